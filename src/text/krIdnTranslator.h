// SPDX-License-Identifier: MIT
// Translation of international domain names and mailbox names to their ASCII form ("xn--" + Punycode).
#pragma once

#include <cstdint>
#include <string>

#include "platform/krClasses.h"

namespace krinet {

class EkrIdnError : public EkrException {
 public:
  using EkrException::EkrException;
};

/// Code points are the Unicode scalar values of the UTF-8 text; no case folding or normalisation.
class TkrIdnTranslator {
 public:
  TkrIdnTranslator() = delete;

  /// The name translated label by label (labels split at "."; empty labels kept).
  static std::string GetAscii(const std::string& ADomain);
  /// The label unchanged when it is all ASCII, else "xn--" and its Punycode form.
  static std::string EncodeLabel(const std::string& ALabel);
  /// Whether every byte of AText is ASCII.
  static bool IsAscii(const std::string& AText);

 protected:
  /// Whether AChar is ASCII (a basic code point of Punycode).
  static bool IsBasicChar(char32_t AChar) { return AChar < 128; }
  /// The Punycode digit character for ADigit (0 to 35).
  static char EncodeDigit(int ADigit);
  /// The bias adaptation of Punycode (RFC 3492 6.1).
  static int Adapt(int ADelta, int ANumPoints, bool AFirstTime);
};

}  // namespace krinet
