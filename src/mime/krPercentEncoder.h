// SPDX-License-Identifier: MIT
// Encoding of bytes as "%" and two hexadecimal digits.
#pragma once

#include <cstdint>
#include <string>

#include "platform/krClasses.h"

namespace krinet {

class TkrPercentEncoder : public TkrObject {
 public:
  TkrPercentEncoder() = default;
  ~TkrPercentEncoder() override = default;

  // When set, a "%" followed by two hexadecimal digits is copied instead of being encoded again.
  bool KeepEscapedChars() const { return FKeepEscapedChars; }
  void SetKeepEscapedChars(bool AValue) { FKeepEscapedChars = AValue; }
  // Characters that are always encoded.
  const std::string& UnsafeChars() const { return FUnsafeChars; }
  void SetUnsafeChars(const std::string& AValue);

  virtual bool NeedsEncoding(std::uint8_t AByte);
  virtual std::uint8_t DecodeChar(char AChar);
  virtual char EncodeChar(std::uint8_t AByte);
  virtual TkrByteArray DecodeToBytes(const std::string& AText);
  virtual std::string EncodeBytes(const TkrByteArray& ABytes);
  virtual std::string Encode(const std::string& AText, const std::string& ACharSet);
  virtual std::string Decode(const std::string& AText, const std::string& ACharSet);

 private:
  bool FKeepEscapedChars = false;
  std::string FUnsafeChars;
  bool FUnsafeCached = false;
  TkrByteArray FUnsafeBytes;
};

}  // namespace krinet
