// SPDX-License-Identifier: MIT
#include "crypto/krCryptHash.h"

namespace krinet {

// Runs a digest through one provider context and one hash object, both opened by Init and freed by
// Release. GetHashSize, Update and Done call Init themselves when no hash object is open. Done
// hands out the digest, then opens a fresh object for the next message.
TkrCryptApiHash::~TkrCryptApiHash() {
  Release();
}

void TkrCryptApiHash::Release() {
  // The hash object goes before the context it was created in; zeroed handles make a repeated call
  // do nothing.
  if (FHash) CryptDestroyHash(FHash);
  FHash = 0;
  if (FProvider) CryptReleaseContext(FProvider, 0);
  FProvider = 0;
}

const char* TkrCryptApiHash::ProviderName() {
  // Cached in a member because the returned pointer refers into this string; a blank name gives
  // nullptr, meaning any provider.
  if (!FProviderName) FProviderName = std::make_unique<std::string>(GetCSP());
  return FProviderName->find_first_not_of(' ') == std::string::npos ? nullptr : FProviderName->c_str();
}

void TkrCryptApiHash::Init() {
  Release();
  if (!CryptAcquireContextA(&FProvider, nullptr, ProviderName(), GetProviderType(), CRYPT_VERIFYCONTEXT))
    RaiseCryptError("CryptAcquireContext");
  if (!CryptCreateHash(FProvider, GetHashAlgorithm(), 0, 0, &FHash)) RaiseCryptError("CryptCreateHash");
  std::uint32_t Size = 0, Len = 4;
  if (!CryptGetHashParam(FHash, HP_HASHSIZE, reinterpret_cast<std::uint8_t*>(&Size), &Len, 0))
    RaiseCryptError("CryptGetHashParam");
  FHashSize = static_cast<int>(Size);
}

int TkrCryptApiHash::GetHashSize() {
  if (!FHash) Init();
  return FHashSize;
}

void TkrCryptApiHash::Update(const TkrByteArray& ABuffer, int AStart, int ACount) {
  if (!FHash) Init();
  if (AStart < 0 || ACount < 0 ||
      static_cast<std::size_t>(AStart) + static_cast<std::size_t>(ACount) > ABuffer.size()) {
    CryptSetLastError(NTE_BAD_LEN);
    RaiseCryptError("CryptHashData");
  }
  if (!CryptHashData(FHash, ABuffer.data() + AStart, static_cast<std::uint32_t>(ACount), 0))
    RaiseCryptError("CryptHashData");
}

void TkrCryptApiHash::Done(TkrByteArray& AResult) {
  if (!FHash) Init();
  TkrByteArray Value(static_cast<std::size_t>(FHashSize));
  std::uint32_t Len = static_cast<std::uint32_t>(Value.size());
  if (!CryptGetHashParam(FHash, HP_HASHVAL, Value.data(), &Len, 0)) RaiseCryptError("CryptGetHashParam");
  Value.resize(Len);
  AResult = std::move(Value);
  // A hash object takes no more data once its digest is read, so the next message needs a new one.
  Init();
}

}  // namespace krinet
