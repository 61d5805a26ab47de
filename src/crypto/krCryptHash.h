// SPDX-License-Identifier: MIT
// Message digests computed by a provider through the crypto door: SHA-1 and SHA-256.
#pragma once

#include <cstdint>
#include <string>

#include "crypto/krConfig.h"
#include "crypto/krCryptAPI.h"

namespace krinet {

class TkrHash : public TkrConfigObject {
 public:
  virtual void Init() = 0;
  virtual int GetHashSize() = 0;
  virtual void Update(const TkrByteArray& ABuffer, int AStart, int ACount) = 0;
  // The digest; the object is then ready for the next one.
  virtual void Done(TkrByteArray& AResult) = 0;
};

class TkrCryptApiHash : public TkrHash {
 public:
  TkrCryptApiHash() = default;
  ~TkrCryptApiHash() override;
  TkrCryptApiHash(const TkrCryptApiHash&) = delete;
  TkrCryptApiHash& operator=(const TkrCryptApiHash&) = delete;

  void Init() override;
  // Also usable before Init: the object then initialises itself.
  int GetHashSize() override;
  void Update(const TkrByteArray& ABuffer, int AStart, int ACount) override;
  void Done(TkrByteArray& AResult) override;

  virtual ALG_ID GetHashAlgorithm() = 0;
  virtual std::string GetCSP() = 0;
  virtual std::uint32_t GetProviderType() = 0;

 private:
  void Release();
  const char* ProviderName();

  HCRYPTPROV FProvider = 0;
  HCRYPTHASH FHash = 0;
  int FHashSize = 0;
  std::unique_ptr<std::string> FProviderName;
};

class TkrSha1 : public TkrCryptApiHash {
 public:
  ALG_ID GetHashAlgorithm() override { return CALG_SHA1; }
  std::string GetCSP() override { return KR_DEFAULT_PROVIDER; }
  std::uint32_t GetProviderType() override { return PROV_RSA_FULL; }
};

class TkrSha256 : public TkrCryptApiHash {
 public:
  ALG_ID GetHashAlgorithm() override { return CALG_SHA_256; }
  std::string GetCSP() override { return KR_DEFAULT_PROVIDER; }
  std::uint32_t GetProviderType() override { return PROV_RSA_AES; }
};

}  // namespace krinet
