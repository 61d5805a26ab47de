// SPDX-License-Identifier: MIT
// krsend's DKIM signing options: --dkim-key FILE, --dkim-selector S, --dkim-domain D and
// --dkim-canonicalization C (default relaxed/relaxed, which survives the usual changes in transit).
#pragma once

#include <memory>
#include <string>

#include "dkim/krDkim.h"
#include "mime/krMailMessage.h"

using namespace krinet;

class TkrDkimOptions {
 public:
  static const char* const Usage;

  // Takes the --dkim-* options ("--name VALUE" or "--name=VALUE") out of argv, so the other
  // options are parsed as before. Throws std::invalid_argument for a missing value or for only
  // some of key, selector and domain.
  void Take(int& argc, char** argv);
  bool Enabled() const { return !FKeyFile.empty(); }
  // Loads the key and links a signer to AMessage, which then signs what it composes; nothing when
  // no DKIM option was given. The signer lives as long as this object.
  void Apply(TkrMailMessage& AMessage);
  // Gives ASigner the configured domain, selector and canonicalization and loads the key into it.
  void Configure(TkrDkim& ASigner) const;

 private:
  std::string FKeyFile, FSelector, FDomain, FCanonicalization = "relaxed/relaxed";
  std::unique_ptr<TkrDkim> FSigner;
};

// The options of this process.
TkrDkimOptions& KrDkimOptions();
