// SPDX-License-Identifier: MIT
#include "crypto/krCryptUtils.h"

#include <cstring>

#include "platform/krCommon.h"

namespace krinet {

namespace {

// Gives the crypto layer's own error codes their texts, and manages key memory so that it is
// overwritten before it is freed.
constexpr TkrErrorText kCryptErrors[] = {
    {KR_CRYPT_E_NO_KEY, "A key is required to complete the operation"},
    {KR_CRYPT_E_EXPONENT_TOO_LONG, "The RSA public exponent is longer than 4 bytes"},
    {KR_CRYPT_E_PEM, "The key file holds no RSA key in PEM form"},
};

}  // namespace

void RaiseCryptCondition(int ACode) {
  throw EkrCryptError(KrErrorTextOf(kCryptErrors, ACode), ACode);
}

void TkrCryptData::FreeMemory(std::uint8_t*& AData) {
  if (AData) {
    // Writing through a volatile pointer keeps the compiler from dropping stores to memory about
    // to be freed.
    volatile std::uint8_t* P = AData;
    for (int I = 0; I < FAllocated; ++I) P[I] = 0;
    delete[] AData;
  }
  AData = nullptr;
  FAllocated = 0;
}

void TkrCryptData::AllocateMemory(std::uint8_t*& AData, int ASize) {
  AData = ASize > 0 ? new std::uint8_t[static_cast<std::size_t>(ASize)] : nullptr;
  // Remembers the full size, which FreeMemory needs for wiping.
  FAllocated = ASize > 0 ? ASize : 0;
}

}  // namespace krinet
