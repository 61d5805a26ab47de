// SPDX-License-Identifier: MIT
#include "security/krCertificate.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "crypto/krCryptAPI.h"
#include "platform/krCommon.h"
#include "security/krOpenSslHandles.h"

namespace krinet {

namespace {

// Loads X.509 certificates from PEM, DER or PKCS #12 input through OpenSSL and copies their
// descriptive data into plain fields. Each loader parses the input and hands the certificate, with
// its key if there is one, to the constructor, which takes references and runs ReadFields once;
// chain and PKCS #12 details are added afterwards. The loaders empty OpenSSL's error queue before
// they start, because RaiseOpenSslError reports the newest entry in it. The small helpers turn
// names, object identifiers and times into text or numbers and mostly answer a missing value with
// an empty result. The list at the end stores certificates with an ownership flag.
std::string UpperHex(const unsigned char* AData, int ALength) {
  static const char Digits[] = "0123456789ABCDEF";
  std::string S;
  for (int I = 0; I < ALength; ++I) {
    S += Digits[AData[I] >> 4];
    S += Digits[AData[I] & 15];
  }
  return S;
}

// Converts an ASN.1 string of whatever character type to UTF-8. OpenSSL allocates the output, so
// it is copied and then freed with OPENSSL_free; a null or unconvertible value gives an empty
// string.
std::string Utf8(const ASN1_STRING* AValue) {
  if (!AValue) return std::string();
  unsigned char* Out = nullptr;
  int Len = ASN1_STRING_to_UTF8(&Out, AValue);
  if (Len < 0) return std::string();
  std::string S(reinterpret_cast<char*>(Out), static_cast<std::size_t>(Len));
  OPENSSL_free(Out);
  return S;
}

std::string EntryText(const X509_NAME* AName, int ANid) {
  // Starting at -1 searches from the first entry, so the first of several attributes of this kind
  // is used.
  int I = X509_NAME_get_index_by_NID(AName, ANid, -1);
  if (I < 0) return std::string();
  return Utf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(AName, I)));
}

// The first DNS name or e-mail address of an alternative-name extension.
std::string FirstAltName(X509* ACert, int ANid, bool AEmailOnly) {
  // The decoded names are a new object that this function must free, which the smart pointer does
  // on each return.
  TkrGeneralNamesPtr Names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(ACert, ANid, nullptr, nullptr)));
  if (!Names) return std::string();
  std::string Result;
  for (int I = 0; I < sk_GENERAL_NAME_num(Names.get()) && Result.empty(); ++I) {
    const GENERAL_NAME* N = sk_GENERAL_NAME_value(Names.get(), I);
    // E-mail and DNS names share the ia5 member of the union; other kinds store different data
    // there and must be skipped. An empty name lets the loop go on to the next.
    if (N->type == GEN_EMAIL || (!AEmailOnly && N->type == GEN_DNS)) Result = Utf8(N->d.ia5);
  }
  return Result;
}

// Simple display name: CN, OU, O, e-mail attribute, else an alternative name.
std::string DisplayName(X509* ACert, const X509_NAME* AName, int AAltNid) {
  for (int Nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    std::string S = EntryText(AName, Nid);
    if (!S.empty()) return S;
  }
  return FirstAltName(ACert, AAltNid, false);
}

std::string OidText(const ASN1_OBJECT* AObject) {
  if (!AObject) return std::string();
  char Buf[128];
  // The final 1 asks for the dotted number even when OpenSSL knows a name. The returned length is
  // that of the full text, even if it did not fit, so it is capped at the 127 characters the
  // buffer can hold.
  int Len = OBJ_obj2txt(Buf, sizeof(Buf), AObject, 1);
  return Len > 0 ? std::string(Buf, static_cast<std::size_t>(std::min<int>(Len, sizeof(Buf) - 1)))
                 : std::string();
}

// Prefers OpenSSL's long name, such as "rsaEncryption", and falls back to the dotted number for an
// identifier it does not know.
std::string OidLabel(const ASN1_OBJECT* AObject) {
  int Nid = OBJ_obj2nid(AObject);
  if (Nid != NID_undef) {
    const char* Ln = OBJ_nid2ln(Nid);
    if (Ln && *Ln) return Ln;
  }
  return OidText(AObject);
}

// Returns 0 when the time is missing or any conversion step fails, so 0 also stands for an unknown
// date.
TkrDateTime ToLocalDateTime(const ASN1_TIME* ATime) {
  std::tm Tm{};
  if (!ATime || ASN1_TIME_to_tm(ATime, &Tm) != 1) return 0;
  std::time_t T = timegm(&Tm);
  std::tm Local{};
  if (!localtime_r(&T, &Local)) return 0;
  TkrDateTime D = 0, Tod = 0;
  if (!TryEncodeDate(Local.tm_year + 1900, Local.tm_mon + 1, Local.tm_mday, D) ||
      !TryEncodeTime(Local.tm_hour, Local.tm_min, Local.tm_sec, 0, Tod))
    return 0;
  // The fraction counts away from zero for days before the epoch of TkrDateTime: day -1 at 06:00
  // is -1 - 0.25 = -1.25, not -0.75.
  return D >= 0 ? D + Tod : D - Tod;
}

[[noreturn]] void RaiseOpenSslError(const char* AFunction) {
  // ERR_get_error removes the oldest entry first, so draining the queue leaves the newest one in
  // Err. With an empty queue the code is 0 and the text empty.
  unsigned long Err = 0, E;
  while ((E = ERR_get_error()) != 0) Err = E;
  CryptSetLastError(static_cast<std::int32_t>(Err), Err ? ERR_error_string(Err, nullptr) : "");
  RaiseCryptError(AFunction);
}

// Closes the file when the scope ends, also when a raised error leaves it early. A failed open
// leaves F null, which OpenOrRaise checks.
struct TFile {
  std::FILE* F;
  explicit TFile(const std::string& AName) : F(std::fopen(AName.c_str(), "rb")) {}
  ~TFile() {
    if (F) std::fclose(F);
  }
};

// Call this directly after making the TFile: the message relies on errno as fopen left it, and
// another library call in between could change it.
std::FILE* OpenOrRaise(TFile& AFile, const std::string& AName) {
  if (!AFile.F) {
    CryptSetLastError(errno, "Cannot open file \"" + AName + "\". " + std::strerror(errno));
    RaiseCryptError("fopen");
  }
  return AFile.F;
}

// Hands OpenSSL the password passed as user data. The copy is capped at ASize so it cannot overrun
// the buffer, and no terminating zero is needed because the length is returned.
int PasswordCallback(char* ABuf, int ASize, int, void* AUser) {
  const auto* Password = static_cast<const std::string*>(AUser);
  int Len = static_cast<int>(std::min<std::size_t>(Password->size(), static_cast<std::size_t>(ASize)));
  std::memcpy(ABuf, Password->data(), static_cast<std::size_t>(Len));
  return Len;
}

}  // namespace

void TkrX509Free::operator()(X509* AObject) const noexcept {
  X509_free(AObject);
}
void TkrPKeyFree::operator()(EVP_PKEY* AObject) const noexcept {
  EVP_PKEY_free(AObject);
}

// Holds references of its own, so the loaders can let theirs go. If ReadFields raises, the members
// already built release what they hold.
TkrCertificate::TkrCertificate(X509* AContext, EVP_PKEY* AKey)
    : FContext(KrShareX509(AContext)), FPrivateKey(KrSharePKey(AKey)) {
  ReadFields();
}

// Fills the descriptive fields from the certificate; without one they keep their defaults.
// Pointers from the get0 calls are borrowed from the certificate and must not be freed.
void TkrCertificate::ReadFields() {
  if (!FContext) return;
  X509* C = FContext.get();
  const X509_NAME* Subject = X509_get_subject_name(C);
  FSubjectName = DisplayName(C, Subject, NID_subject_alt_name);
  FIssuerName = DisplayName(C, X509_get_issuer_name(C), NID_issuer_alt_name);

  // The first e-mail attribute of the subject, else the first e-mail alternative name.
  for (int I = 0; I < X509_NAME_entry_count(Subject) && FEmailAddress.empty(); ++I) {
    const X509_NAME_ENTRY* E = X509_NAME_get_entry(Subject, I);
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(E)) == NID_pkcs9_emailAddress)
      FEmailAddress = Utf8(X509_NAME_ENTRY_get_data(E));
  }
  if (FEmailAddress.empty()) FEmailAddress = FirstAltName(C, NID_subject_alt_name, true);

  FNotAfter = ToLocalDateTime(X509_get0_notAfter(C));
  FNotBefore = ToLocalDateTime(X509_get0_notBefore(C));

  const ASN1_INTEGER* Serial = X509_get0_serialNumber(C);
  // Every byte gives two digits, so a serial number of 10 reads "0A".
  if (Serial) FSerialNumberHex = UpperHex(ASN1_STRING_get0_data(Serial), ASN1_STRING_length(Serial));

  long Version = X509_get_version(C);
  // The stored number is one less than the version's name, so 2 means v3; values outside 0 to 2
  // are recorded as 0.
  FFormatVersion = (Version >= 0 && Version <= 2) ? static_cast<std::uint8_t>(Version) : 0;

  ASN1_OBJECT* KeyAlg = nullptr;
  if (X509_PUBKEY_get0_param(&KeyAlg, nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(C)) == 1) {
    FPublicKeyAlgorithmOid = OidText(KeyAlg);
    FPublicKeyAlgorithmLabel = OidLabel(KeyAlg);
  }
  const X509_ALGOR* SigAlg = nullptr;
  X509_get0_signature(nullptr, &SigAlg, C);
  if (SigAlg) {
    const ASN1_OBJECT* Obj = nullptr;
    X509_ALGOR_get0(&Obj, nullptr, nullptr, SigAlg);
    FSignatureAlgorithmOid = OidText(Obj);
    FSignatureAlgorithmLabel = OidLabel(Obj);
  }

  // Crit tells why a null result came back: -1 means the extension is absent, -2 that it occurs
  // more than once, and 0 or 1 that it was found but could not be decoded. Only absence may leave
  // the usage list empty.
  int Crit = -1;
  TkrKeyUsagePtr Usage(
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(C, NID_ext_key_usage, &Crit, nullptr)));
  if (Usage) {
    for (int I = 0; I < sk_ASN1_OBJECT_num(Usage.get()); ++I) {
      std::string Oid = OidText(sk_ASN1_OBJECT_value(Usage.get(), I));
      if (Oid.empty()) continue;
      if (!FEnhancedKeyUsageList.empty()) FEnhancedKeyUsageList += ',';
      FEnhancedKeyUsageList += Oid;
    }
  } else if (Crit >= 0 || Crit == -2) {
    // The extension is there but cannot be read (malformed, or present twice).
    RaiseOpenSslError("CertGetEnhancedKeyUsage");
  }

  unsigned char Md[EVP_MAX_MD_SIZE];
  unsigned int MdLen = 0;
  // SHA-1 gives 20 bytes, hence 40 hex digits; if the digest fails the field stays empty.
  if (X509_digest(C, EVP_sha1(), Md, &MdLen) == 1) FSha1Thumbprint = UpperHex(Md, static_cast<int>(MdLen));

  const ASN1_OCTET_STRING* Skid = X509_get0_subject_key_id(C);
  if (Skid) FSubjectKeyIdHex = UpperHex(ASN1_STRING_get0_data(Skid), ASN1_STRING_length(Skid));

  EVP_PKEY* Pub = X509_get0_pubkey(C);
  // OpenSSL returns no key when it cannot decode the public key, and the size is then 0.
  FPublicKeyBits = Pub ? EVP_PKEY_get_bits(Pub) : 0;
  // Optional reads above may have left errors behind; clearing them keeps a later failure from
  // being confused with these.
  ERR_clear_error();
}

std::unique_ptr<TkrCertificate> TkrCertificate::LoadFromPemFile(const std::string& ACertFile,
                                                                const std::string& AKeyFile,
                                                                const std::string& APassword) {
  ERR_clear_error();
  TFile CertFile(ACertFile);
  std::FILE* F = OpenOrRaise(CertFile, ACertFile);
  // A copy is needed because the guard overwrites the characters in place and APassword is const.
  std::string Password = APassword;
  TkrScopeGuard WipePassword([&Password] { std::fill(Password.begin(), Password.end(), '\0'); });
  TkrX509Ptr Cert(PEM_read_X509(F, nullptr, PasswordCallback, &Password));
  if (!Cert) RaiseOpenSslError("PEM_read_X509");
  // Reading goes on from where the first certificate ended, so the file must list the main
  // certificate first; the chain keeps the file's order.
  std::vector<TkrX509Ptr> Chain;
  while (X509* Extra = PEM_read_X509(F, nullptr, PasswordCallback, &Password)) Chain.emplace_back(Extra);
  // The loop stops on a read that fails, normally at the end of the file, and that leaves an error
  // in the queue.
  ERR_clear_error();

  const std::string& KeyName = AKeyFile.empty() ? ACertFile : AKeyFile;
  // Opening the file anew starts at its beginning, so in a combined file the key may stand before
  // or after the certificates.
  TFile KeyFile(KeyName);
  TkrPKeyPtr Key(PEM_read_PrivateKey(OpenOrRaise(KeyFile, KeyName), nullptr, PasswordCallback, &Password));
  if (!Key) RaiseOpenSslError("PEM_read_PrivateKey");
  // A key that does not belong to the certificate is refused here rather than when it is first
  // used.
  if (X509_check_private_key(Cert.get(), Key.get()) != 1) RaiseOpenSslError("X509_check_private_key");
  auto Result = std::make_unique<TkrCertificate>(Cert.get(), Key.get());
  Result->FChain = std::move(Chain);
  return Result;
}

std::unique_ptr<TkrCertificate> TkrCertificate::LoadFromBytes(const TkrByteArray& AData) {
  ERR_clear_error();
  TkrX509Ptr Cert;
  {
    // The BIO reads AData in place without copying, so the bytes must stay valid while it is in
    // use.
    TkrBioPtr Bio(BIO_new_mem_buf(AData.data(), static_cast<int>(AData.size())));
    Cert.reset(PEM_read_bio_X509(Bio.get(), nullptr, nullptr, nullptr));
  }
  if (!Cert) {
    // d2i_X509 moves the pointer it is given, hence the separate variable.
    const unsigned char* P = AData.data();
    Cert.reset(d2i_X509(nullptr, &P, static_cast<long>(AData.size())));
  }
  if (!Cert) RaiseOpenSslError("d2i_X509");
  ERR_clear_error();
  return std::make_unique<TkrCertificate>(Cert.get());
}

std::unique_ptr<TkrCertificate> TkrCertificate::LoadFromPfxFile(const std::string& AFileName,
                                                                const std::string& APassword) {
  ERR_clear_error();
  TFile File(AFileName);
  TkrPkcs12Ptr P12(d2i_PKCS12_fp(OpenOrRaise(File, AFileName), nullptr));
  if (!P12) RaiseOpenSslError("d2i_PKCS12_fp");
  EVP_PKEY* RawKey = nullptr;
  X509* RawCert = nullptr;
  STACK_OF(X509)* RawCa = nullptr;
  const int Ok = PKCS12_parse(P12.get(), APassword.c_str(), &RawKey, &RawCert, &RawCa);
  // The outputs get owners before the result is checked, so a raise below still frees whatever was
  // returned.
  TkrPKeyPtr Key(RawKey);
  TkrX509Ptr Cert(RawCert);
  TkrX509StackPtr Ca(RawCa);
  // A file without a certificate for the key counts as a failure, while a certificate without a
  // key is accepted.
  if (Ok != 1 || !Cert) RaiseOpenSslError("PKCS12_parse");
  auto Result = std::make_unique<TkrCertificate>(Cert.get(), Key.get());
  int AliasLen = 0;
  if (unsigned char* Alias = X509_alias_get0(Cert.get(), &AliasLen))
    Result->FCertFriendlyName.assign(reinterpret_cast<char*>(Alias), static_cast<std::size_t>(AliasLen));
  if (Key) Result->FKeyContainerName = AFileName;
  // Ca is null when the file holds no further certificates. sk_X509_value only lends its pointer,
  // so the chain takes a reference of its own.
  for (int I = 0; Ca && I < sk_X509_num(Ca.get()); ++I)
    Result->FChain.push_back(KrShareX509(sk_X509_value(Ca.get(), I)));
  ERR_clear_error();
  return Result;
}

// ---------------------------------------------------------------------------------------------

int TkrCertificateList::Add(TkrCertificate* ACertificate) {
  // Each item carries a copy of the ownership flag in its deleter, so removing it either deletes
  // the certificate or leaves it to its owner.
  FItems.emplace_back(ACertificate, TItemRelease{FOwnsItems});
  return Count() - 1;
}

TkrCertificate* TkrCertificateList::Items(int AIndex) const {
  // The check must come before the cast, which would turn a negative index into a huge one. The
  // returned pointer stays under the list's ownership rule.
  KrCheckListIndex(AIndex, Count());
  return FItems[static_cast<std::size_t>(AIndex)].get();
}

}  // namespace krinet
