// SPDX-License-Identifier: MIT
// Helpers for big-endian integers held as bytes.
#pragma once

#include "platform/krClasses.h"

namespace krinet {

/// Helpers for big-endian integers held as bytes (static members only).
class TkrBigIntegerHelper {
 public:
  TkrBigIntegerHelper() = delete;
  /// The bytes from the first non-zero one on; an empty or all-zero array is returned unchanged.
  static TkrByteArray TrimLeadingZeros(const TkrByteArray& ABytes);
};

}  // namespace krinet
