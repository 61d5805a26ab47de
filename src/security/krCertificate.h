// SPDX-License-Identifier: MIT
// X.509 certificates: the descriptive fields of a certificate read once when the object is made, the
// private key that may go with it, loading both from PEM or PKCS #12 files, and a list of
// certificates that may or may not own them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/krClasses.h"
#include "platform/krSysUtils.h"

/// OpenSSL's own types, declared here so that this header needs none of OpenSSL's.
typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace krinet {

/// Owned references to OpenSSL's certificate and key objects.
struct TkrX509Free {
  /// Releases one reference to AObject.
  void operator()(X509* AObject) const noexcept;
};
/// Deleter of TkrPKeyPtr: releases one reference to an OpenSSL key.
struct TkrPKeyFree {
  /// Releases one reference to AObject.
  void operator()(EVP_PKEY* AObject) const noexcept;
};
/// An owned reference to an OpenSSL certificate.
using TkrX509Ptr = std::unique_ptr<X509, TkrX509Free>;
/// An owned reference to an OpenSSL key.
using TkrPKeyPtr = std::unique_ptr<EVP_PKEY, TkrPKeyFree>;

/// An X.509 certificate (an OpenSSL X509 it holds a reference to), its private key when loaded with one, and
/// its chain.
class TkrCertificate : public TkrObject {
 public:
  /// Takes its own reference to AContext (the caller keeps and releases its own). AKey, when given,
  /// is the certificate's private key; a reference is taken to it as well.
  explicit TkrCertificate(X509* AContext, EVP_PKEY* AKey = nullptr);
  ~TkrCertificate() override = default;
  TkrCertificate(const TkrCertificate&) = delete;
  TkrCertificate& operator=(const TkrCertificate&) = delete;

  /// A certificate with its private key from PEM files. AKeyFile empty: the key is read from
  /// ACertFile too. Further certificates in ACertFile become the chain. APassword decrypts the key.
  /// Failures raise EkrCryptError with OpenSSL's text.
  static std::unique_ptr<TkrCertificate> LoadFromPemFile(const std::string& ACertFile,
                                                         const std::string& AKeyFile = std::string(),
                                                         const std::string& APassword = std::string());
  /// A certificate without key from PEM or DER bytes.
  static std::unique_ptr<TkrCertificate> LoadFromBytes(const TkrByteArray& AData);
  /// A certificate, its key and its chain from a PKCS #12 file.
  static std::unique_ptr<TkrCertificate> LoadFromPfxFile(const std::string& AFileName,
                                                         const std::string& APassword = std::string());

  /// The OpenSSL certificate (owned by this object; valid while it lives).
  X509* Context() const { return FContext.get(); }
  /// The private key, or nullptr.
  EVP_PKEY* PrivateKey() const { return FPrivateKey.get(); }
  /// Whether a private key was loaded with the certificate.
  bool HasPrivateKey() const { return FPrivateKey != nullptr; }
  /// Intermediate certificates loaded with this one (sent with it as a client or server chain).
  const std::vector<TkrX509Ptr>& Chain() const { return FChain; }

  /// The subject as a display text (its common name, or else the first subject alternative name).
  const std::string& SubjectName() const { return FSubjectName; }
  /// The subject's e-mail address (emailAddress or rfc822Name alternative name); empty when it has none.
  const std::string& EmailAddress() const { return FEmailAddress; }
  /// The issuer as a display text, as SubjectName.
  const std::string& IssuerName() const { return FIssuerName; }
  /// End of the validity period (a TkrDateTime, UTC).
  TkrDateTime NotAfter() const { return FNotAfter; }
  /// Start of the validity period (a TkrDateTime, UTC).
  TkrDateTime NotBefore() const { return FNotBefore; }
  /// The serial number in upper-case hex.
  const std::string& SerialNumberHex() const { return FSerialNumberHex; }
  /// The friendly name (alias) of a PKCS #12 file; empty otherwise.
  const std::string& CertFriendlyName() const { return FCertFriendlyName; }
  /// The X.509 version field: 0 for v1, 2 for v3.
  std::uint8_t FormatVersion() const { return FFormatVersion; }
  /// The PKCS #12 file the key came from; empty otherwise.
  const std::string& KeyContainerName() const { return FKeyContainerName; }
  /// The OID of the public key algorithm ("1.2.840.113549.1.1.1").
  const std::string& PublicKeyAlgorithmOid() const { return FPublicKeyAlgorithmOid; }
  /// The name of the public key algorithm ("rsaEncryption").
  const std::string& PublicKeyAlgorithmLabel() const { return FPublicKeyAlgorithmLabel; }
  /// The OID of the signature algorithm.
  const std::string& SignatureAlgorithmOid() const { return FSignatureAlgorithmOid; }
  /// The name of the signature algorithm ("sha256WithRSAEncryption").
  const std::string& SignatureAlgorithmLabel() const { return FSignatureAlgorithmLabel; }
  /// The extended key usage OIDs, separated by commas; empty when the extension is absent.
  const std::string& EnhancedKeyUsageList() const { return FEnhancedKeyUsageList; }
  /// The SHA-1 fingerprint of the DER certificate in upper-case hex.
  const std::string& Sha1Thumbprint() const { return FSha1Thumbprint; }
  /// The subject key identifier in upper-case hex; empty when absent.
  const std::string& SubjectKeyIdHex() const { return FSubjectKeyIdHex; }
  /// The public key's size in bits.
  int PublicKeyBits() const { return FPublicKeyBits; }

 private:
  void ReadFields();

  TkrX509Ptr FContext;
  TkrPKeyPtr FPrivateKey;
  std::vector<TkrX509Ptr> FChain;
  std::string FSubjectName;
  std::string FEmailAddress;
  std::string FIssuerName;
  TkrDateTime FNotAfter = 0;
  TkrDateTime FNotBefore = 0;
  std::string FSerialNumberHex;
  std::string FCertFriendlyName;
  std::uint8_t FFormatVersion = 0;
  std::string FKeyContainerName;
  std::string FPublicKeyAlgorithmOid;
  std::string FPublicKeyAlgorithmLabel;
  std::string FSignatureAlgorithmOid;
  std::string FSignatureAlgorithmLabel;
  std::string FEnhancedKeyUsageList;
  std::string FSha1Thumbprint;
  std::string FSubjectKeyIdHex;
  int FPublicKeyBits = 0;
};

/// A list of certificates that frees them or not, as set when it is made.
class TkrCertificateList : public TkrObject {
 public:
  /// An empty list; AOwnsItems: the list deletes its items.
  explicit TkrCertificateList(bool AOwnsItems) : FOwnsItems(AOwnsItems) {}
  ~TkrCertificateList() override = default;
  TkrCertificateList(const TkrCertificateList&) = delete;
  TkrCertificateList& operator=(const TkrCertificateList&) = delete;

  /// Appends ACertificate (owned by the list when OwnsItems) and returns its index.
  int Add(TkrCertificate* ACertificate);
  /// Number of certificates.
  int Count() const { return static_cast<int>(FItems.size()); }
  /// Raises EkrListError for an index out of range.
  TkrCertificate* Items(int AIndex) const;
  /// The item at AIndex; raises EkrListError for an index out of range.
  TkrCertificate& operator[](int AIndex) const { return *Items(AIndex); }
  /// First item, for range-for.
  TkrIndexIterator<TkrCertificateList> begin() const { return {this, 0}; }
  /// Past the last item.
  TkrIndexIterator<TkrCertificateList> end() const { return {this, Count()}; }
  /// Frees the items first when the list owns them.
  void Clear() { FItems.clear(); }
  /// Whether the list deletes its items.
  bool OwnsItems() const { return FOwnsItems; }

 private:
  /// Frees an item only for a list that owns its items.
  struct TItemRelease {
    bool Owns;
    void operator()(TkrCertificate* ACertificate) const noexcept {
      if (Owns) delete ACertificate;
    }
  };
  bool FOwnsItems;
  std::vector<std::unique_ptr<TkrCertificate, TItemRelease>> FItems;
};

}  // namespace krinet
