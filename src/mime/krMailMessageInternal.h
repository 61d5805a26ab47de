// SPDX-License-Identifier: MIT
// Helpers shared by the sources of the mail message unit; not part of its interface.
#pragma once

#include <string>

#include "mime/krMailMessage.h"

namespace krinet {

namespace krmime {

// A value that goes into one header line: every run of CR and LF becomes one space, so that outside
// text can never start a header field or line of its own.
std::string OneLine(const std::string& AValue);

inline bool StartsWith(const std::string& AText, const std::string& APrefix) {
  return AText.compare(0, APrefix.size(), APrefix) == 0;
}

// A received file name without its directory part: the sender does not choose where it is stored.
inline std::string ReceivedFileName(const std::string& AName) {
  std::string R = ExtractFileNamePart(AName);
  if (R == "." || R == "..") R = "_";
  return R;
}

// A random number from 0 to AUpper - 1.
int RandomBelow(int AUpper);

// Multipart parts nested deeper than this are kept as opaque attachment parts, so a small hostile
// message cannot make the parser build an unbounded tree.
constexpr int kMaxMultipartNesting = 16;

}  // namespace krmime

}  // namespace krinet
