// SPDX-License-Identifier: MIT
// The registry the DKIM component creates its algorithms from.
#pragma once

#include "crypto/krConfig.h"

namespace krinet {

/// The algorithm registry of the DKIM component.
class TkrDkimConfig : public TkrConfig {
 public:
  /// "sha1", "sha256", "rsa-sha1", "rsa-sha256", "simple", "relaxed" and "rsa", in this order, then
  /// "ed25519-sha256" and its key "ed25519".
  TkrDkimConfig();
};

}  // namespace krinet
