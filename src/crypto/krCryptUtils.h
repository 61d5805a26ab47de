// SPDX-License-Identifier: MIT
// Memory for key material and the crypto layer's own error conditions.
#pragma once

#include <cstdint>

#include "crypto/krCryptAPI.h"
#include "text/krUtils.h"

namespace krinet {

/// Error codes of the crypto classes' own conditions (OpenSSL failures carry OpenSSL's code).
constexpr int KR_CRYPT_E_NO_KEY = -4;
/// Error code: an RSA public exponent longer than 4 bytes.
constexpr int KR_CRYPT_E_EXPONENT_TOO_LONG = -5;
/// Error code: a PEM text that cannot be read.
constexpr int KR_CRYPT_E_PEM = -6;

/// Raises EkrCryptError with the text of one of the codes above.
[[noreturn]] void RaiseCryptCondition(int ACode);

/// The block that carries CryptoAPI input and output buffers. Its memory is wiped before it is
/// given back, since it holds key material.
class TkrCryptData : public TkrBinaryData {
 public:
  TkrCryptData() = default;
  /// A block of ASize bytes.
  explicit TkrCryptData(int ASize) { Allocate(ASize); }
  ~TkrCryptData() override { Clear(); }

 protected:
  /// Wipes and frees AData.
  void FreeMemory(std::uint8_t*& AData) override;
  /// Allocates ASize bytes for AData.
  void AllocateMemory(std::uint8_t*& AData, int ASize) override;

 private:
  int FAllocated = 0;
};

}  // namespace krinet
