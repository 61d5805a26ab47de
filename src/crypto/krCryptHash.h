// SPDX-License-Identifier: MIT
// Message digests computed by a provider through the crypto door: SHA-1 and SHA-256.
#pragma once

#include <cstdint>
#include <string>

#include "crypto/krConfig.h"
#include "crypto/krCryptAPI.h"

namespace krinet {

/// A message digest, created by name from a TkrConfig registry ("sha1", "sha256").
class TkrHash : public TkrConfigObject {
 public:
  /// Starts a new digest.
  virtual void Init() = 0;
  /// The digest's size in bytes.
  virtual int GetHashSize() = 0;
  /// Adds ACount bytes of ABuffer from index AStart.
  virtual void Update(const TkrByteArray& ABuffer, int AStart, int ACount) = 0;
  /// The digest; the object is then ready for the next one.
  virtual void Done(TkrByteArray& AResult) = 0;
};

/// A digest computed by OpenSSL, named by the algorithm identifiers of the old CryptoAPI.
class TkrCryptApiHash : public TkrHash {
 public:
  TkrCryptApiHash() = default;
  ~TkrCryptApiHash() override;
  TkrCryptApiHash(const TkrCryptApiHash&) = delete;
  TkrCryptApiHash& operator=(const TkrCryptApiHash&) = delete;

  /// Starts a new digest.
  void Init() override;
  /// Also usable before Init: the object then initialises itself.
  int GetHashSize() override;
  /// Adds ACount bytes of ABuffer from index AStart.
  void Update(const TkrByteArray& ABuffer, int AStart, int ACount) override;
  void Done(TkrByteArray& AResult) override;

  /// The algorithm (CALG_...).
  virtual ALG_ID GetHashAlgorithm() = 0;
  /// The provider name (kept for the CryptoAPI form; OpenSSL ignores it).
  virtual std::string GetCSP() = 0;
  /// The provider type (kept for the CryptoAPI form; OpenSSL ignores it).
  virtual std::uint32_t GetProviderType() = 0;

 private:
  void Release();
  const char* ProviderName();

  HCRYPTPROV FProvider = 0;
  HCRYPTHASH FHash = 0;
  int FHashSize = 0;
  std::unique_ptr<std::string> FProviderName;
};

/// SHA-1 (20 bytes).
class TkrSha1 : public TkrCryptApiHash {
 public:
  /// CALG_SHA1.
  ALG_ID GetHashAlgorithm() override { return CALG_SHA1; }
  /// The default provider.
  std::string GetCSP() override { return KR_DEFAULT_PROVIDER; }
  /// PROV_RSA_FULL.
  std::uint32_t GetProviderType() override { return PROV_RSA_FULL; }
};

/// SHA-256 (32 bytes).
class TkrSha256 : public TkrCryptApiHash {
 public:
  /// CALG_SHA_256.
  ALG_ID GetHashAlgorithm() override { return CALG_SHA_256; }
  /// The default provider.
  std::string GetCSP() override { return KR_DEFAULT_PROVIDER; }
  /// PROV_RSA_AES.
  std::uint32_t GetProviderType() override { return PROV_RSA_AES; }
};

}  // namespace krinet
