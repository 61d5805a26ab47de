// SPDX-License-Identifier: MIT
#include "mime/krPercentEncoder.h"

#include <algorithm>

#include "text/krTranslator.h"

namespace krinet {

namespace {
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Returns -1 for a non-hex character, which callers use as the test for a valid escape.
int HexValue(char AChar) {
  const auto C = static_cast<unsigned char>(AChar);
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  return -1;
}
}  // namespace

void TkrPercentEncoder::SetUnsafeChars(const std::string& AValue) {
  if (AValue == FUnsafeChars) return;
  FUnsafeChars = AValue;
  // Makes the next NeedsEncoding call rebuild FUnsafeBytes from the new characters.
  FUnsafeCached = false;
}

bool TkrPercentEncoder::NeedsEncoding(std::uint8_t AByte) {
  if (!FUnsafeCached) {
    FUnsafeBytes = TkrTranslator::GetBytes(FUnsafeChars, "us-ascii");
    FUnsafeCached = true;
  }
  // Control bytes and everything from 0x7F up are escaped whatever the list holds; space (0x20)
  // and other printable ASCII only when listed.
  if (AByte < 0x20 || AByte >= 0x7F) return true;
  return std::find(FUnsafeBytes.begin(), FUnsafeBytes.end(), AByte) != FUnsafeBytes.end();
}

std::uint8_t TkrPercentEncoder::DecodeChar(char AChar) {
  return static_cast<std::uint8_t>(AChar);
}

char TkrPercentEncoder::EncodeChar(std::uint8_t AByte) {
  return static_cast<char>(AByte);
}

std::string TkrPercentEncoder::EncodeBytes(const TkrByteArray& ABytes) {
  std::string Result;
  Result.reserve(ABytes.size());
  const std::size_t N = ABytes.size();
  for (std::size_t I = 0; I < N; ++I) {
    const std::uint8_t B = ABytes[I];
    // The bound needs two bytes after the "%", so a trailing "%4" is not taken as an escape.
    if (FKeepEscapedChars && B == '%' && I + 2 < N && HexValue(static_cast<char>(ABytes[I + 1])) >= 0 &&
        HexValue(static_cast<char>(ABytes[I + 2])) >= 0) {
      Result.append(reinterpret_cast<const char*>(&ABytes[I]), 3);
      I += 2;
    } else if (NeedsEncoding(B)) {
      Result += '%';
      // High digit first: 0xE9 gives 14 and 9, hence "%E9".
      Result += kHexDigits[B >> 4];
      Result += kHexDigits[B & 15];
    } else {
      Result += EncodeChar(B);
    }
  }
  return Result;
}

TkrByteArray TkrPercentEncoder::DecodeToBytes(const std::string& AText) {
  TkrByteArray Result;
  Result.reserve(AText.size());
  const std::size_t N = AText.size();
  std::size_t I = 0;
  while (I < N) {
    if (AText[I] == '%') {
      const int Hi = I + 1 < N ? HexValue(AText[I + 1]) : -1;
      // Lo is looked up only after a valid Hi, and neither index passes the end of the text.
      const int Lo = Hi >= 0 && I + 2 < N ? HexValue(AText[I + 2]) : -1;
      if (Hi >= 0 && Lo >= 0) {
        Result.push_back(static_cast<std::uint8_t>(Hi * 16 + Lo));
        I += 3;
        continue;
      }
      // Not an escape: the "%" stays and what follows is read as plain text.
      Result.push_back('%');
      // Only the "%" is consumed, so an escape right behind it still decodes: "%%41" becomes "%A".
      ++I;
      continue;
    }
    Result.push_back(DecodeChar(AText[I]));
    ++I;
  }
  return Result;
}

std::string TkrPercentEncoder::Encode(const std::string& AText, const std::string& ACharSet) {
  return EncodeBytes(TkrTranslator::GetBytes(AText, ACharSet));
}

std::string TkrPercentEncoder::Decode(const std::string& AText, const std::string& ACharSet) {
  return TkrTranslator::GetString(DecodeToBytes(AText), ACharSet);
}

}  // namespace krinet
