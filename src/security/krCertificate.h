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

// OpenSSL's own types, declared here so that this header needs none of OpenSSL's.
typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace krinet {

// Owned references to OpenSSL's certificate and key objects.
struct TkrX509Free {
  void operator()(X509* AObject) const noexcept;
};
struct TkrPKeyFree {
  void operator()(EVP_PKEY* AObject) const noexcept;
};
using TkrX509Ptr = std::unique_ptr<X509, TkrX509Free>;
using TkrPKeyPtr = std::unique_ptr<EVP_PKEY, TkrPKeyFree>;

class TkrCertificate : public TkrObject {
 public:
  // Takes its own reference to AContext (the caller keeps and releases its own). AKey, when given,
  // is the certificate's private key; a reference is taken to it as well.
  explicit TkrCertificate(X509* AContext, EVP_PKEY* AKey = nullptr);
  ~TkrCertificate() override = default;
  TkrCertificate(const TkrCertificate&) = delete;
  TkrCertificate& operator=(const TkrCertificate&) = delete;

  // A certificate with its private key from PEM files. AKeyFile empty: the key is read from
  // ACertFile too. Further certificates in ACertFile become the chain. APassword decrypts the key.
  // Failures raise EkrCryptError with OpenSSL's text.
  static std::unique_ptr<TkrCertificate> LoadFromPemFile(const std::string& ACertFile,
                                                         const std::string& AKeyFile = std::string(),
                                                         const std::string& APassword = std::string());
  // A certificate without key from PEM or DER bytes.
  static std::unique_ptr<TkrCertificate> LoadFromBytes(const TkrByteArray& AData);
  // A certificate, its key and its chain from a PKCS #12 file.
  static std::unique_ptr<TkrCertificate> LoadFromPfxFile(const std::string& AFileName,
                                                         const std::string& APassword = std::string());

  X509* Context() const { return FContext.get(); }
  // The private key, or nullptr.
  EVP_PKEY* PrivateKey() const { return FPrivateKey.get(); }
  bool HasPrivateKey() const { return FPrivateKey != nullptr; }
  // Intermediate certificates loaded with this one (sent with it as a client or server chain).
  const std::vector<TkrX509Ptr>& Chain() const { return FChain; }

  const std::string& SubjectName() const { return FSubjectName; }
  const std::string& EmailAddress() const { return FEmailAddress; }
  const std::string& IssuerName() const { return FIssuerName; }
  TkrDateTime NotAfter() const { return FNotAfter; }
  TkrDateTime NotBefore() const { return FNotBefore; }
  const std::string& SerialNumberHex() const { return FSerialNumberHex; }
  const std::string& CertFriendlyName() const { return FCertFriendlyName; }
  std::uint8_t FormatVersion() const { return FFormatVersion; }
  const std::string& KeyContainerName() const { return FKeyContainerName; }
  const std::string& PublicKeyAlgorithmOid() const { return FPublicKeyAlgorithmOid; }
  const std::string& PublicKeyAlgorithmLabel() const { return FPublicKeyAlgorithmLabel; }
  const std::string& SignatureAlgorithmOid() const { return FSignatureAlgorithmOid; }
  const std::string& SignatureAlgorithmLabel() const { return FSignatureAlgorithmLabel; }
  const std::string& EnhancedKeyUsageList() const { return FEnhancedKeyUsageList; }
  const std::string& Sha1Thumbprint() const { return FSha1Thumbprint; }
  const std::string& SubjectKeyIdHex() const { return FSubjectKeyIdHex; }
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

class TkrCertificateList : public TkrObject {
 public:
  explicit TkrCertificateList(bool AOwnsItems) : FOwnsItems(AOwnsItems) {}
  ~TkrCertificateList() override = default;
  TkrCertificateList(const TkrCertificateList&) = delete;
  TkrCertificateList& operator=(const TkrCertificateList&) = delete;

  int Add(TkrCertificate* ACertificate);
  int Count() const { return static_cast<int>(FItems.size()); }
  // Raises EkrListError for an index out of range.
  TkrCertificate* Items(int AIndex) const;
  /// The item at AIndex; raises EkrListError for an index out of range.
  TkrCertificate& operator[](int AIndex) const { return *Items(AIndex); }
  /// First item, for range-for.
  TkrIndexIterator<TkrCertificateList> begin() const { return {this, 0}; }
  /// Past the last item.
  TkrIndexIterator<TkrCertificateList> end() const { return {this, Count()}; }
  // Frees the items first when the list owns them.
  void Clear() { FItems.clear(); }
  bool OwnsItems() const { return FOwnsItems; }

 private:
  // Frees an item only for a list that owns its items.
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
