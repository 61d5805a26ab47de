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

/// An RSA key pair, created by name ("rsa") from a TkrConfig registry; keys move as DER.
class TkrRsaKey : public TkrConfigObject {
 public:
  /// Bits of a generated key.
  int KeyLength() const { return FKeyLength; }
  /// Sets KeyLength (default 2048).
  void SetKeyLength(int AValue) { FKeyLength = AValue; }
  /// AT_KEYEXCHANGE (1) or AT_SIGNATURE (2).
  int KeySpec() const { return FKeySpec; }
  /// Sets KeySpec.
  void SetKeySpec(int AValue) { FKeySpec = AValue; }

  /// Prepares the key object; the key itself comes from GenerateKey or a Set... call.
  virtual void Init() = 0;
  /// Makes a new key pair of KeyLength bits.
  virtual void GenerateKey() = 0;
  /// The private key as PKCS #1 RSAPrivateKey DER; raises EkrCryptError without one.
  virtual TkrByteArray GetRsaPrivateKey() = 0;
  /// The public key as PKCS #1 RSAPublicKey DER.
  virtual TkrByteArray GetRsaPublicKey() = 0;
  /// The public key as SubjectPublicKeyInfo DER (what a DKIM key record's p= holds).
  virtual TkrByteArray GetPublicKeyInfo() = 0;
  /// Takes a PKCS #1 RSAPrivateKey DER private key; raises EkrCryptError for bytes that are not one.
  virtual void SetRsaPrivateKey(const TkrByteArray& ABytes) = 0;
  /// Takes a PKCS #1 RSAPublicKey DER public key; raises EkrCryptError for bytes that are not one.
  virtual void SetRsaPublicKey(const TkrByteArray& ABytes) = 0;
  /// Takes a SubjectPublicKeyInfo DER public key; raises EkrCryptError for bytes that are not one.
  virtual void SetPublicKeyInfo(const TkrByteArray& ABytes) = 0;
  /// Takes a public key from its modulus and exponent (big-endian bytes).
  virtual void SetRsaPublicKeyParams(const TkrByteArray& AModulus, const TkrByteArray& AExponent) = 0;
  /// The modulus and exponent of the public key (big-endian bytes).
  virtual void GetRsaPublicKeyParams(TkrByteArray& AModulus, TkrByteArray& AExponent) = 0;

  /// A private or public key from the text of a PEM file.
  void LoadFromPem(const std::string& APem);
  /// LoadFromPem with the text of the file AFileName; raises EkrCryptError when it cannot be read.
  void LoadFromFile(const std::string& AFileName);

 protected:
  /// 2048 bits: shorter RSA keys are no longer accepted by verifiers (RFC 8301).
  int FKeyLength = 2048;
  /// Protected store of KeySpec.
  int FKeySpec = AT_KEYEXCHANGE;
};

/// The RSA key implementation, on OpenSSL behind the CryptoAPI-style calls.
class TkrCryptApiRsaKey : public TkrRsaKey {
 public:
  TkrCryptApiRsaKey() = default;
  ~TkrCryptApiRsaKey() override;
  TkrCryptApiRsaKey(const TkrCryptApiRsaKey&) = delete;
  TkrCryptApiRsaKey& operator=(const TkrCryptApiRsaKey&) = delete;

  /// Prepares the key object.
  void Init() override;
  /// Makes a new key pair of KeyLength bits.
  void GenerateKey() override;
  /// The private key as PKCS #1 RSAPrivateKey DER.
  TkrByteArray GetRsaPrivateKey() override;
  /// The public key as PKCS #1 RSAPublicKey DER.
  TkrByteArray GetRsaPublicKey() override;
  /// The public key as SubjectPublicKeyInfo DER.
  TkrByteArray GetPublicKeyInfo() override;
  /// Takes a PKCS #1 RSAPrivateKey DER private key.
  void SetRsaPrivateKey(const TkrByteArray& ABytes) override;
  /// Takes a PKCS #1 RSAPublicKey DER public key.
  void SetRsaPublicKey(const TkrByteArray& ABytes) override;
  /// Takes a SubjectPublicKeyInfo DER public key.
  void SetPublicKeyInfo(const TkrByteArray& ABytes) override;
  /// Takes a public key from its modulus and exponent.
  void SetRsaPublicKeyParams(const TkrByteArray& AModulus, const TkrByteArray& AExponent) override;
  /// The modulus and exponent of the public key.
  void GetRsaPublicKeyParams(TkrByteArray& AModulus, TkrByteArray& AExponent) override;

  /// The provider name (kept for the CryptoAPI form; OpenSSL ignores it).
  virtual std::string GetCSP() { return KR_DEFAULT_PROVIDER; }
  /// The provider type (kept for the CryptoAPI form; OpenSSL ignores it).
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

/// A signature algorithm, created by name ("rsa-sha256", "ed25519-sha256", ...) from a TkrConfig registry.
class TkrSignature : public TkrConfigObject {
 public:
  /// Starts a new signature.
  virtual void Init() = 0;
  /// Adds ACount bytes of ABuffer from index AIndex to the signed data.
  virtual void Update(const TkrByteArray& ABuffer, int AIndex, int ACount) = 0;
  /// Raises EkrCryptError for "CryptVerifySignature" when the signature does not match.
  virtual void Verify(const TkrByteArray& ASignature) = 0;
  /// Whether ASignature matches the data and the public key.
  virtual bool VerifySignature(const TkrByteArray& ASignature) = 0;
  /// The signature of the data with the private key.
  virtual TkrByteArray Sign() = 0;
};

/// An RSA signature algorithm.
class TkrSignatureRsa : public TkrSignature {
 public:
  /// Uses the private key of AKey for Sign (AKey is not owned and must outlive the signing).
  virtual void SetPrivateKey(TkrRsaKey& AKey) = 0;
  /// Uses the public key of AKey for verification (AKey is not owned).
  virtual void SetPublicKey(TkrRsaKey& AKey) = 0;
};

/// RSA PKCS #1 v1.5 signatures on OpenSSL behind the CryptoAPI-style calls.
class TkrCryptApiSignatureRsa : public TkrSignatureRsa {
 public:
  TkrCryptApiSignatureRsa() = default;
  ~TkrCryptApiSignatureRsa() override;
  TkrCryptApiSignatureRsa(const TkrCryptApiSignatureRsa&) = delete;
  TkrCryptApiSignatureRsa& operator=(const TkrCryptApiSignatureRsa&) = delete;

  /// AT_KEYEXCHANGE (1) or AT_SIGNATURE (2).
  int KeySpec() const { return FKeySpec; }
  /// Sets KeySpec.
  void SetKeySpec(int AValue) { FKeySpec = AValue; }
  /// Bits of the key set last (0 before one is set).
  int KeyBits() const;

  /// Starts a new signature.
  void Init() override;
  /// Adds ACount bytes of ABuffer from index AIndex.
  void Update(const TkrByteArray& ABuffer, int AIndex, int ACount) override;
  void Verify(const TkrByteArray& ASignature) override;
  /// Whether ASignature matches.
  bool VerifySignature(const TkrByteArray& ASignature) override;
  /// The signature of the data.
  TkrByteArray Sign() override;
  /// Uses the private key of AKey.
  void SetPrivateKey(TkrRsaKey& AKey) override;
  /// Uses the public key of AKey.
  void SetPublicKey(TkrRsaKey& AKey) override;

  /// The hash algorithm (CALG_...).
  virtual ALG_ID GetHashAlgorithm() = 0;
  /// The provider name (ignored by OpenSSL).
  virtual std::string GetCSP() = 0;
  /// The provider type (ignored by OpenSSL).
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

/// rsa-sha1.
class TkrSignatureRsaSha1 : public TkrCryptApiSignatureRsa {
 public:
  /// CALG_SHA1.
  ALG_ID GetHashAlgorithm() override { return CALG_SHA1; }
  /// The default provider.
  std::string GetCSP() override { return KR_DEFAULT_PROVIDER; }
  /// PROV_RSA_FULL.
  std::uint32_t GetProviderType() override { return PROV_RSA_FULL; }
};

/// rsa-sha256.
class TkrSignatureRsaSha256 : public TkrCryptApiSignatureRsa {
 public:
  /// CALG_SHA_256.
  ALG_ID GetHashAlgorithm() override { return CALG_SHA_256; }
  /// The default provider.
  std::string GetCSP() override { return KR_DEFAULT_PROVIDER; }
  /// PROV_RSA_AES.
  std::uint32_t GetProviderType() override { return PROV_RSA_AES; }
};

/// An Ed25519 key pair (RFC 8032); keys travel as their raw 32 bytes, as DKIM records carry them.
class TkrEd25519Key : public TkrConfigObject {
 public:
  TkrEd25519Key() = default;
  ~TkrEd25519Key() override;
  TkrEd25519Key(const TkrEd25519Key&) = delete;
  TkrEd25519Key& operator=(const TkrEd25519Key&) = delete;

  /// Prepares the key object.
  void Init();
  /// Makes a new key pair.
  void GenerateKey();
  /// The raw 32-byte private key (seed); raises EkrCryptError without one.
  TkrByteArray GetPrivateKey();
  /// The raw 32-byte public key.
  TkrByteArray GetPublicKey();
  /// Takes a raw 32-byte private key; raises EkrCryptError for another length.
  void SetPrivateKey(const TkrByteArray& ABytes);
  /// Takes a raw 32-byte public key; raises EkrCryptError for another length.
  void SetPublicKey(const TkrByteArray& ABytes);
  /// A PKCS #8 PEM private key, as openssl genpkey -algorithm ed25519 writes it.
  void LoadFromPem(const std::string& APem);
  /// Whether a private key is set.
  bool HasPrivateKey() const { return FPrivate; }

 private:
  void Release();
  void Import(const TkrByteArray& ABytes, bool APrivate);
  TkrByteArray Export(bool APrivate);

  HCRYPTPROV FProvider = 0;
  HCRYPTKEY FKey = 0;
  bool FPrivate = false;
};

/// ed25519-sha256 (RFC 8463): PureEdDSA over the SHA-256 digest of the data.
class TkrSignatureEd25519Sha256 : public TkrSignature {
 public:
  TkrSignatureEd25519Sha256() = default;
  ~TkrSignatureEd25519Sha256() override;
  TkrSignatureEd25519Sha256(const TkrSignatureEd25519Sha256&) = delete;
  TkrSignatureEd25519Sha256& operator=(const TkrSignatureEd25519Sha256&) = delete;

  /// Starts a new signature.
  void Init() override;
  /// Adds ACount bytes of ABuffer from index AIndex.
  void Update(const TkrByteArray& ABuffer, int AIndex, int ACount) override;
  void Verify(const TkrByteArray& ASignature) override;
  /// Whether ASignature matches.
  bool VerifySignature(const TkrByteArray& ASignature) override;
  /// The signature of the data.
  TkrByteArray Sign() override;
  /// Uses the private key of AKey (not owned).
  void SetPrivateKey(TkrEd25519Key& AKey);
  /// Uses the public key of AKey (not owned).
  void SetPublicKey(TkrEd25519Key& AKey);

 private:
  void Release();
  void EnsureInit();

  HCRYPTPROV FProvider = 0;
  HCRYPTKEY FKey = 0;
  HCRYPTHASH FHash = 0;
};

}  // namespace krinet
