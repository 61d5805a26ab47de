// SPDX-License-Identifier: MIT
#include "crypto/krCryptMac.h"

#include <cstring>

#include "platform/krSysUtils.h"
#include "text/krUtils.h"

namespace krinet {

// Computes HMAC as two hash passes within one provider context. Init turns the key into an inner
// and an outer pad; the first Update of a message opens a hash object and feeds it the inner pad
// before the data. Done hashes the outer pad followed by the inner digest and leaves no hash
// object open, so the next Update begins a new message under the same pads. Init must come first,
// since it opens the context that CreateHash uses.
TkrCryptApiHmac::~TkrCryptApiHmac() {
  Release();
}

const char* TkrCryptApiHmac::ProviderName() {
  if (!FProviderName) FProviderName = std::make_unique<std::string>(GetCSP());
  return FProviderName->find_first_not_of(' ') == std::string::npos ? nullptr : FProviderName->c_str();
}

void TkrCryptApiHmac::DestroyHash() {
  if (FHash) CryptDestroyHash(FHash);
  FHash = 0;
}

void TkrCryptApiHmac::Release() {
  DestroyHash();
  if (FProvider) CryptReleaseContext(FProvider, 0);
  FProvider = 0;
  FProviderName.reset();
  // The pads are derived from the key: do not leave them behind.
  FInnerPad.fill(0);
  FOuterPad.fill(0);
}

void TkrCryptApiHmac::CreateHash() {
  if (!CryptCreateHash(FProvider, GetHashAlgorithm(), 0, 0, &FHash)) RaiseCryptError("CryptCreateHash");
}

void TkrCryptApiHmac::HashBytes(const std::uint8_t* AData, std::size_t ACount) {
  if (!CryptHashData(FHash, AData, static_cast<std::uint32_t>(ACount), 0)) RaiseCryptError("CryptHashData");
}

// Reading the digest ends the hash object's intake, so callers destroy the object afterwards.
TkrByteArray TkrCryptApiHmac::ReadDigest() {
  TkrByteArray Value(static_cast<std::size_t>(GetHashSize()));
  std::uint32_t Len = static_cast<std::uint32_t>(Value.size());
  if (!CryptGetHashParam(FHash, HP_HASHVAL, Value.data(), &Len, 0)) RaiseCryptError("CryptGetHashParam");
  Value.resize(Len);
  return Value;
}

void TkrCryptApiHmac::Init(const TkrByteArray& AKey, int AStart, int ACount) {
  Release();
  if (!CryptAcquireContextA(&FProvider, nullptr, ProviderName(), GetProviderType(), CRYPT_VERIFYCONTEXT))
    RaiseCryptError("CryptAcquireContext");
  std::array<std::uint8_t, BlockSize> K{};
  std::size_t Start = AStart < 0 ? 0 : static_cast<std::size_t>(AStart);
  std::size_t Avail = Start < AKey.size() ? AKey.size() - Start : 0;
  // The range is clamped to the key instead of refused: 10 key bytes with AStart 4 and ACount 20
  // give N = 6.
  std::size_t N = ACount < 0 ? 0 : std::min(static_cast<std::size_t>(ACount), Avail);
  // A key of up to 64 bytes is used as it is, with K's initial zeros as padding; a longer one is
  // replaced by its digest, which for MD5 means 16 bytes followed by 48 zeros.
  if (N <= BlockSize) {
    if (N) std::memcpy(K.data(), AKey.data() + Start, N);
  } else {
    CreateHash();
    HashBytes(AKey.data() + Start, N);
    TkrByteArray D = ReadDigest();
    DestroyHash();
    std::memcpy(K.data(), D.data(), std::min(D.size(), K.size()));
  }
  for (int I = 0; I < BlockSize; ++I) {
    FInnerPad[I] = K[I] ^ 0x36;
    FOuterPad[I] = K[I] ^ 0x5C;
  }
  K.fill(0);
}

void TkrCryptApiHmac::Init(const TkrByteArray& AKey) {
  Init(AKey, 0, static_cast<int>(AKey.size()));
}

void TkrCryptApiHmac::Update(const TkrByteArray& ABuffer, int AStart, int ACount) {
  // Both values are widened before the addition, so the sum cannot overflow int; AStart 5 with
  // ACount 4 on 8 bytes gives 9 and raises.
  if (AStart < 0 || ACount < 0 ||
      static_cast<std::size_t>(AStart) + static_cast<std::size_t>(ACount) > ABuffer.size()) {
    CryptSetLastError(NTE_BAD_LEN);
    RaiseCryptError("CryptHashData");
  }
  if (!FHash) {
    CreateHash();
    HashBytes(FInnerPad.data(), FInnerPad.size());
  }
  HashBytes(ABuffer.data() + AStart, static_cast<std::size_t>(ACount));
}

void TkrCryptApiHmac::Update(std::uint32_t AValue) {
  TkrByteArray B{static_cast<std::uint8_t>(AValue >> 24), static_cast<std::uint8_t>(AValue >> 16),
                 static_cast<std::uint8_t>(AValue >> 8), static_cast<std::uint8_t>(AValue)};
  Update(B, 0, 4);
}

void TkrCryptApiHmac::Done(TkrByteArray& AResult) {
  TkrByteArray Inner = ReadDigest();
  // The finished inner object cannot serve the outer pass, and CreateHash overwrites FHash without
  // freeing what it held.
  DestroyHash();
  CreateHash();
  HashBytes(FOuterPad.data(), FOuterPad.size());
  HashBytes(Inner.data(), Inner.size());
  AResult = ReadDigest();
  DestroyHash();
}

std::string HmacMd5Hex(const std::string& AData, const std::string& AKey) {
  if (AData.empty() || AKey.empty()) return std::string();
  TkrHmacMd5 Mac;
  Mac.Init(TkrByteArray(AKey.begin(), AKey.end()));
  TkrByteArray Data(AData.begin(), AData.end()), Result;
  Mac.Update(Data, 0, static_cast<int>(Data.size()));
  Mac.Done(Result);
  return LowerCase(BytesToHex(Result));
}

}  // namespace krinet
