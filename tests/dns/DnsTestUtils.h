// SPDX-License-Identifier: MIT
// Helpers of the DNS tests: datagrams written as hex text.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>

#include "platform/krClasses.h"

using namespace krinet;

namespace krdnstest {

// "ab 01 c0" -> bytes; blanks are ignored.
inline TkrByteArray Hex(const std::string& AText) {
  TkrByteArray Result;
  int High = -1;
  for (char C : AText) {
    if (std::isspace(static_cast<unsigned char>(C))) continue;
    const int V = std::isdigit(static_cast<unsigned char>(C)) ? C - '0' : std::tolower(C) - 'a' + 10;
    if (High < 0) {
      High = V;
    } else {
      Result.push_back(static_cast<std::uint8_t>(High * 16 + V));
      High = -1;
    }
  }
  return Result;
}

inline std::string ToHex(const TkrByteArray& ABytes) {
  static const char* Digits = "0123456789abcdef";
  std::string S;
  for (auto B : ABytes) {
    S += Digits[B >> 4];
    S += Digits[B & 15];
  }
  return S;
}

}  // namespace krdnstest
