// SPDX-License-Identifier: MIT
// Encoding of bytes as "%" and two hexadecimal digits.
#pragma once

#include <cstdint>
#include <string>

#include "platform/krClasses.h"

namespace krinet {

/// Percent-encoding of text (the %XX form of URLs and RFC 2231 parameter values).
class TkrPercentEncoder : public TkrObject {
 public:
  TkrPercentEncoder() = default;
  ~TkrPercentEncoder() override = default;

  /// When set, a "%" followed by two hexadecimal digits is copied instead of being encoded again.
  bool KeepEscapedChars() const { return FKeepEscapedChars; }
  /// Sets KeepEscapedChars (default false).
  void SetKeepEscapedChars(bool AValue) { FKeepEscapedChars = AValue; }
  /// Characters that are always encoded.
  const std::string& UnsafeChars() const { return FUnsafeChars; }
  /// Sets UnsafeChars.
  void SetUnsafeChars(const std::string& AValue);

  /// Whether AByte is written as %XX.
  virtual bool NeedsEncoding(std::uint8_t AByte);
  /// The byte a plain (not encoded) character AChar stands for; the character itself here.
  virtual std::uint8_t DecodeChar(char AChar);
  /// The character a byte that needs no encoding is written as; the byte itself here.
  virtual char EncodeChar(std::uint8_t AByte);
  /// The bytes of AText with every %XX decoded.
  virtual TkrByteArray DecodeToBytes(const std::string& AText);
  /// ABytes with the bytes that need it written as %XX.
  virtual std::string EncodeBytes(const TkrByteArray& ABytes);
  /// AText converted to ACharSet, then percent-encoded.
  virtual std::string Encode(const std::string& AText, const std::string& ACharSet);
  /// AText percent-decoded, then converted from ACharSet.
  virtual std::string Decode(const std::string& AText, const std::string& ACharSet);

 private:
  bool FKeepEscapedChars = false;
  std::string FUnsafeChars;
  bool FUnsafeCached = false;
  TkrByteArray FUnsafeBytes;
};

}  // namespace krinet
