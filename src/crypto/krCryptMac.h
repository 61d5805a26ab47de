// SPDX-License-Identifier: MIT
// Keyed digests: HMAC (RFC 2104, 64-byte block) over a provider digest, HMAC-MD5, and the text
// form used by CRAM-MD5.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "crypto/krConfig.h"
#include "crypto/krCryptAPI.h"

namespace krinet {

/// A message authentication code (HMAC), created by name from a TkrConfig registry.
class TkrMac : public TkrConfigObject {
 public:
  /// Starts a new code keyed with ACount bytes of AKey from index AStart.
  virtual void Init(const TkrByteArray& AKey, int AStart, int ACount) = 0;
  /// Starts a new code keyed with AKey.
  virtual void Init(const TkrByteArray& AKey) = 0;
  /// The code's size in bytes.
  virtual int GetHashSize() = 0;
  /// Adds ACount bytes of ABuffer from index AStart.
  virtual void Update(const TkrByteArray& ABuffer, int AStart, int ACount) = 0;
  /// The four bytes of AValue, most significant first.
  virtual void Update(std::uint32_t AValue) = 0;
  /// The MAC of the message so far; the key stays in force for the next message.
  virtual void Done(TkrByteArray& AResult) = 0;
};

/// An HMAC computed by OpenSSL, named by the algorithm identifiers of the old CryptoAPI.
class TkrCryptApiHmac : public TkrMac {
 public:
  /// The block size of the hashes it uses, in bytes.
  static constexpr int BlockSize = 64;

  TkrCryptApiHmac() = default;
  ~TkrCryptApiHmac() override;
  TkrCryptApiHmac(const TkrCryptApiHmac&) = delete;
  TkrCryptApiHmac& operator=(const TkrCryptApiHmac&) = delete;

  /// Starts a new code keyed with ACount bytes of AKey from index AStart.
  void Init(const TkrByteArray& AKey, int AStart, int ACount) override;
  /// Starts a new code keyed with AKey.
  void Init(const TkrByteArray& AKey) override;
  /// Adds ACount bytes of ABuffer from index AStart.
  void Update(const TkrByteArray& ABuffer, int AStart, int ACount) override;
  void Update(std::uint32_t AValue) override;
  void Done(TkrByteArray& AResult) override;

  /// The hash algorithm (CALG_...).
  virtual ALG_ID GetHashAlgorithm() = 0;
  /// The provider name (kept for the CryptoAPI form; OpenSSL ignores it).
  virtual std::string GetCSP() = 0;
  /// The provider type (kept for the CryptoAPI form; OpenSSL ignores it).
  virtual std::uint32_t GetProviderType() = 0;

 private:
  void Release();
  void DestroyHash();
  void CreateHash();
  void HashBytes(const std::uint8_t* AData, std::size_t ACount);
  TkrByteArray ReadDigest();
  const char* ProviderName();

  HCRYPTPROV FProvider = 0;
  HCRYPTHASH FHash = 0;
  std::unique_ptr<std::string> FProviderName;
  std::array<std::uint8_t, BlockSize> FInnerPad{};
  std::array<std::uint8_t, BlockSize> FOuterPad{};
};

/// HMAC-MD5 (16 bytes), for CRAM-MD5.
class TkrHmacMd5 : public TkrCryptApiHmac {
 public:
  /// 16.
  int GetHashSize() override { return 16; }
  /// CALG_MD5.
  ALG_ID GetHashAlgorithm() override { return CALG_MD5; }
  /// The default provider.
  std::string GetCSP() override { return KR_DEFAULT_PROVIDER; }
  /// PROV_RSA_FULL.
  std::uint32_t GetProviderType() override { return PROV_RSA_FULL; }
};

/// HMAC-MD5 of the bytes of AData keyed with the bytes of AKey, as 32 lower-case hex digits; empty
/// when either text is empty.
std::string HmacMd5Hex(const std::string& AData, const std::string& AKey);

}  // namespace krinet
