// SPDX-License-Identifier: MIT
// RSA keys and RSASSA-PKCS1-v1_5 signatures (SHA-1, SHA-256) through the crypto door. Keys travel as
// DER: PKCS #1 RSAPrivateKey, PKCS #1 RSAPublicKey and SubjectPublicKeyInfo; they also load from PEM
// files (PKCS #1 or PKCS #8). Signatures and moduli are big-endian bytes.
#pragma once

#include <cstdint>
#include <string>

#include "crypto/krConfig.h"
#include "crypto/krCryptAPI.h"

namespace krinet {

class TkrRsaKey : public TkrConfigObject {
 public:
  // Bits of a generated key.
  int KeyLength() const { return FKeyLength; }
  void SetKeyLength(int AValue) { FKeyLength = AValue; }
  // AT_KEYEXCHANGE (1) or AT_SIGNATURE (2).
  int KeySpec() const { return FKeySpec; }
  void SetKeySpec(int AValue) { FKeySpec = AValue; }

  virtual void Init() = 0;
  virtual void GenerateKey() = 0;
  virtual TkrByteArray GetRsaPrivateKey() = 0;
  virtual TkrByteArray GetRsaPublicKey() = 0;
  virtual TkrByteArray GetPublicKeyInfo() = 0;
  virtual void SetRsaPrivateKey(const TkrByteArray& ABytes) = 0;
  virtual void SetRsaPublicKey(const TkrByteArray& ABytes) = 0;
  virtual void SetPublicKeyInfo(const TkrByteArray& ABytes) = 0;
  virtual void SetRsaPublicKeyParams(const TkrByteArray& AModulus, const TkrByteArray& AExponent) = 0;
  virtual void GetRsaPublicKeyParams(TkrByteArray& AModulus, TkrByteArray& AExponent) = 0;

  // A private or public key from the text of a PEM file.
  void LoadFromPem(const std::string& APem);
  void LoadFromFile(const std::string& AFileName);

 protected:
  // 2048 bits: shorter RSA keys are no longer accepted by verifiers (RFC 8301).
  int FKeyLength = 2048;
  int FKeySpec = AT_KEYEXCHANGE;
};

class TkrCryptApiRsaKey : public TkrRsaKey {
 public:
  TkrCryptApiRsaKey() = default;
  ~TkrCryptApiRsaKey() override;
  TkrCryptApiRsaKey(const TkrCryptApiRsaKey&) = delete;
  TkrCryptApiRsaKey& operator=(const TkrCryptApiRsaKey&) = delete;

  void Init() override;
  void GenerateKey() override;
  TkrByteArray GetRsaPrivateKey() override;
  TkrByteArray GetRsaPublicKey() override;
  TkrByteArray GetPublicKeyInfo() override;
  void SetRsaPrivateKey(const TkrByteArray& ABytes) override;
  void SetRsaPublicKey(const TkrByteArray& ABytes) override;
  void SetPublicKeyInfo(const TkrByteArray& ABytes) override;
  void SetRsaPublicKeyParams(const TkrByteArray& AModulus, const TkrByteArray& AExponent) override;
  void GetRsaPublicKeyParams(TkrByteArray& AModulus, TkrByteArray& AExponent) override;

  virtual std::string GetCSP() { return KR_DEFAULT_PROVIDER; }
  virtual std::uint32_t GetProviderType() { return PROV_RSA_FULL; }

 private:
  void Release();
  void EnsureContext();
  void DestroyKey();
  TkrByteArray Export(std::uint32_t ABlobType);
  void Import(const TkrByteArray& ABytes, std::uint32_t AFlags);
  void RefreshKeyInfo();
  const char* ProviderName();

  HCRYPTPROV FProvider = 0;
  HCRYPTKEY FKey = 0;
  std::unique_ptr<std::string> FProviderName;
};

class TkrSignature : public TkrConfigObject {
 public:
  virtual void Init() = 0;
  virtual void Update(const TkrByteArray& ABuffer, int AIndex, int ACount) = 0;
  // Raises EkrCryptError for "CryptVerifySignature" when the signature does not match.
  virtual void Verify(const TkrByteArray& ASignature) = 0;
  virtual bool VerifySignature(const TkrByteArray& ASignature) = 0;
  virtual TkrByteArray Sign() = 0;
};

class TkrSignatureRsa : public TkrSignature {
 public:
  virtual void SetPrivateKey(TkrRsaKey& AKey) = 0;
  virtual void SetPublicKey(TkrRsaKey& AKey) = 0;
};

class TkrCryptApiSignatureRsa : public TkrSignatureRsa {
 public:
  TkrCryptApiSignatureRsa() = default;
  ~TkrCryptApiSignatureRsa() override;
  TkrCryptApiSignatureRsa(const TkrCryptApiSignatureRsa&) = delete;
  TkrCryptApiSignatureRsa& operator=(const TkrCryptApiSignatureRsa&) = delete;

  int KeySpec() const { return FKeySpec; }
  void SetKeySpec(int AValue) { FKeySpec = AValue; }
  // Bits of the key set last (0 before one is set).
  int KeyBits() const;

  void Init() override;
  void Update(const TkrByteArray& ABuffer, int AIndex, int ACount) override;
  void Verify(const TkrByteArray& ASignature) override;
  bool VerifySignature(const TkrByteArray& ASignature) override;
  TkrByteArray Sign() override;
  void SetPrivateKey(TkrRsaKey& AKey) override;
  void SetPublicKey(TkrRsaKey& AKey) override;

  virtual ALG_ID GetHashAlgorithm() = 0;
  virtual std::string GetCSP() = 0;
  virtual std::uint32_t GetProviderType() = 0;

 private:
  void Release();
  void EnsureInit();
  void ImportKey(const TkrByteArray& ABytes);
  const char* ProviderName();

  HCRYPTPROV FProvider = 0;
  HCRYPTKEY FKey = 0;
  HCRYPTHASH FHash = 0;
  std::unique_ptr<std::string> FProviderName;
  int FKeySpec = AT_KEYEXCHANGE;
};

class TkrSignatureRsaSha1 : public TkrCryptApiSignatureRsa {
 public:
  ALG_ID GetHashAlgorithm() override { return CALG_SHA1; }
  std::string GetCSP() override { return KR_DEFAULT_PROVIDER; }
  std::uint32_t GetProviderType() override { return PROV_RSA_FULL; }
};

class TkrSignatureRsaSha256 : public TkrCryptApiSignatureRsa {
 public:
  ALG_ID GetHashAlgorithm() override { return CALG_SHA_256; }
  std::string GetCSP() override { return KR_DEFAULT_PROVIDER; }
  std::uint32_t GetProviderType() override { return PROV_RSA_AES; }
};

// An Ed25519 key pair (RFC 8032); keys travel as their raw 32 bytes, as DKIM records carry them.
class TkrEd25519Key : public TkrConfigObject {
 public:
  TkrEd25519Key() = default;
  ~TkrEd25519Key() override;
  TkrEd25519Key(const TkrEd25519Key&) = delete;
  TkrEd25519Key& operator=(const TkrEd25519Key&) = delete;

  void Init();
  void GenerateKey();
  TkrByteArray GetPrivateKey();
  TkrByteArray GetPublicKey();
  void SetPrivateKey(const TkrByteArray& ABytes);
  void SetPublicKey(const TkrByteArray& ABytes);
  // A PKCS #8 PEM private key, as openssl genpkey -algorithm ed25519 writes it.
  void LoadFromPem(const std::string& APem);
  bool HasPrivateKey() const { return FPrivate; }

 private:
  void Release();
  void Import(const TkrByteArray& ABytes, bool APrivate);
  TkrByteArray Export(bool APrivate);

  HCRYPTPROV FProvider = 0;
  HCRYPTKEY FKey = 0;
  bool FPrivate = false;
};

// ed25519-sha256 (RFC 8463): PureEdDSA over the SHA-256 digest of the data.
class TkrSignatureEd25519Sha256 : public TkrSignature {
 public:
  TkrSignatureEd25519Sha256() = default;
  ~TkrSignatureEd25519Sha256() override;
  TkrSignatureEd25519Sha256(const TkrSignatureEd25519Sha256&) = delete;
  TkrSignatureEd25519Sha256& operator=(const TkrSignatureEd25519Sha256&) = delete;

  void Init() override;
  void Update(const TkrByteArray& ABuffer, int AIndex, int ACount) override;
  void Verify(const TkrByteArray& ASignature) override;
  bool VerifySignature(const TkrByteArray& ASignature) override;
  TkrByteArray Sign() override;
  void SetPrivateKey(TkrEd25519Key& AKey);
  void SetPublicKey(TkrEd25519Key& AKey);

 private:
  void Release();
  void EnsureInit();

  HCRYPTPROV FProvider = 0;
  HCRYPTKEY FKey = 0;
  HCRYPTHASH FHash = 0;
};

}  // namespace krinet
