// SPDX-License-Identifier: MIT
// Test certificates made in-process: a test CA, certificates issued by it or self-signed, with
// chosen names, validity, serial and extensions, written as PEM files into a private directory.
#pragma once

#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

using namespace krinet;

namespace testpki {

struct TIssued;

struct TOptions {
  std::string CommonName = "localhost";
  std::vector<std::string> AltNames = {"DNS:localhost", "IP:127.0.0.1", "IP:::1"};
  long NotBeforeDays = -1;
  long NotAfterDays = 30;
  std::vector<unsigned char> Serial;  // big-endian; empty = random
  bool SelfSigned = false;
  bool IsCa = false;
  std::string ExtendedKeyUsage = "serverAuth";  // empty = no extension
  std::string Email;                            // e-mail attribute in the subject
  int RsaBits = 0;                              // an RSA key of this size; 0 = EC P-256
  const EVP_MD* (*Digest)() = EVP_sha256;       // the issuer's signature digest
  const TIssued* Issuer = nullptr;              // the issuing CA; nullptr = this PKI's root
};

// Copies share the same two pointers and free nothing; the copy in TPki's FIssued is the one they
// are freed through.
struct TIssued {
  EVP_PKEY* Key = nullptr;
  X509* Cert = nullptr;
  std::string CertFile;
  std::string KeyFile;
};

// A test PKI: a root CA of its own name (each PKI's differs, so that no chain can reach the root of
// another by name) and what it issues.
class TPki {
 public:
  TPki() {
    char Templ[] = "/tmp/kr-tls-XXXXXX";
    if (!mkdtemp(Templ)) throw std::runtime_error("mkdtemp");
    FDir = Templ;
    static int Made = 0;
    FCaName = "krinet Test CA " + std::to_string(++Made);
    TOptions CaOpt;
    CaOpt.CommonName = FCaName;
    CaOpt.AltNames.clear();
    CaOpt.IsCa = true;
    CaOpt.SelfSigned = true;
    CaOpt.ExtendedKeyUsage.clear();
    CaOpt.NotAfterDays = 365;
    Ca = Issue("ca", CaOpt);
  }
  ~TPki() {
    for (auto& I : FIssued) {
      X509_free(I.Cert);
      EVP_PKEY_free(I.Key);
    }
    std::error_code Ec;
    std::filesystem::remove_all(FDir, Ec);
  }
  TPki(const TPki&) = delete;
  TPki& operator=(const TPki&) = delete;

  const std::string& Dir() const { return FDir; }
  // The common name of this PKI's root.
  const std::string& CaName() const { return FCaName; }

  // An intermediate CA issued by the root.
  TIssued IssueIntermediate(const std::string& AName) {
    TOptions O;
    O.CommonName = FCaName + " / " + AName;
    O.AltNames.clear();
    O.IsCa = true;
    O.ExtendedKeyUsage.clear();
    O.NotAfterDays = 365;
    return Issue(AName, O);
  }

  // One PEM file with the certificates given, in order.
  std::string WriteBundle(const std::string& AName, const std::vector<const TIssued*>& ACerts) {
    std::string File = FDir + "/" + AName + ".pem";
    WritePem(File, [&](FILE* F) {
      for (const TIssued* C : ACerts) PEM_write_X509(F, C->Cert);
    });
    return File;
  }

  TIssued Issue(const std::string& AName, const TOptions& O) {
    TIssued R;
    R.Key = O.RsaBits ? EVP_RSA_gen(static_cast<unsigned>(O.RsaBits)) : EVP_EC_gen("P-256");
    R.Cert = X509_new();
    X509_set_version(R.Cert, 2);
    ASN1_INTEGER* Serial = ASN1_INTEGER_new();
    std::vector<unsigned char> S = O.Serial;
    if (S.empty()) {
      static unsigned Counter = 0;
      unsigned V = static_cast<unsigned>(std::time(nullptr)) ^ (++Counter * 2654435761u);
      S = {static_cast<unsigned char>(0x10 | (V >> 24 & 0x0f)), static_cast<unsigned char>(V >> 16),
           static_cast<unsigned char>(V >> 8), static_cast<unsigned char>(V)};
    }
    ASN1_STRING_set(Serial, S.data(), static_cast<int>(S.size()));
    X509_set_serialNumber(R.Cert, Serial);
    ASN1_INTEGER_free(Serial);
    X509_gmtime_adj(X509_getm_notBefore(R.Cert), O.NotBeforeDays * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(R.Cert), O.NotAfterDays * 86400L);
    X509_set_pubkey(R.Cert, R.Key);
    X509_NAME* Name = X509_get_subject_name(R.Cert);
    if (!O.CommonName.empty())
      X509_NAME_add_entry_by_txt(Name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(O.CommonName.c_str()), -1, -1, 0);
    X509_NAME_add_entry_by_txt(Name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("krinet tests"), -1, -1, 0);
    if (!O.Email.empty())
      X509_NAME_add_entry_by_txt(Name, "emailAddress", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(O.Email.c_str()), -1, -1, 0);
    const TIssued& By = O.Issuer ? *O.Issuer : Ca;
    X509* Issuer = O.SelfSigned ? R.Cert : By.Cert;
    EVP_PKEY* IssuerKey = O.SelfSigned ? R.Key : By.Key;
    X509_set_issuer_name(R.Cert, X509_get_subject_name(Issuer));
    X509V3_CTX Ctx;
    X509V3_set_ctx_nodb(&Ctx);
    X509V3_set_ctx(&Ctx, Issuer, R.Cert, nullptr, nullptr, 0);
    AddExt(R.Cert, &Ctx, NID_basic_constraints, O.IsCa ? "critical,CA:TRUE" : "CA:FALSE");
    AddExt(R.Cert, &Ctx, NID_subject_key_identifier, "hash");
    if (O.IsCa) AddExt(R.Cert, &Ctx, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
    if (!O.AltNames.empty()) {
      std::string San;
      for (const auto& A : O.AltNames) San += (San.empty() ? "" : ",") + A;
      AddExt(R.Cert, &Ctx, NID_subject_alt_name, San.c_str());
    }
    if (!O.ExtendedKeyUsage.empty()) AddExt(R.Cert, &Ctx, NID_ext_key_usage, O.ExtendedKeyUsage.c_str());
    if (X509_sign(R.Cert, IssuerKey, O.Digest()) <= 0) throw std::runtime_error("X509_sign");
    R.CertFile = FDir + "/" + AName + ".pem";
    R.KeyFile = FDir + "/" + AName + ".key";
    WritePem(R.CertFile, [&](FILE* F) { PEM_write_X509(F, R.Cert); });
    WritePem(R.KeyFile,
             [&](FILE* F) { PEM_write_PrivateKey(F, R.Key, nullptr, nullptr, 0, nullptr, nullptr); });
    FIssued.push_back(R);
    return R;
  }

  // A PKCS #12 file with the certificate, its key and the CA.
  std::string WritePfx(const TIssued& AIssued, const std::string& AName, const std::string& APassword,
                       const char* AFriendlyName) {
    STACK_OF(X509)* Chain = sk_X509_new_null();
    sk_X509_push(Chain, Ca.Cert);
    PKCS12* P12 =
        PKCS12_create(APassword.c_str(), AFriendlyName, AIssued.Key, AIssued.Cert, Chain, 0, 0, 0, 0, 0);
    // Frees the list only; the CA certificate in it still belongs to FIssued.
    sk_X509_free(Chain);
    if (!P12) throw std::runtime_error("PKCS12_create");
    std::string File = FDir + "/" + AName + ".p12";
    FILE* F = std::fopen(File.c_str(), "wb");
    i2d_PKCS12_fp(F, P12);
    std::fclose(F);
    PKCS12_free(P12);
    return File;
  }

  // A PEM CRL of AIssuer (this PKI's root by default) that lists ARevoked, current for a day.
  std::string WriteCrl(const std::string& AName, const std::vector<const TIssued*>& ARevoked,
                       const TIssued* AIssuer = nullptr) {
    const TIssued& By = AIssuer ? *AIssuer : Ca;
    X509_CRL* Crl = X509_CRL_new();
    X509_CRL_set_version(Crl, 1);
    X509_CRL_set_issuer_name(Crl, X509_get_subject_name(By.Cert));
    ASN1_TIME* Last = X509_gmtime_adj(nullptr, -3600);
    ASN1_TIME* Next = X509_gmtime_adj(nullptr, 86400);
    X509_CRL_set1_lastUpdate(Crl, Last);
    X509_CRL_set1_nextUpdate(Crl, Next);
    for (const TIssued* R : ARevoked) {
      X509_REVOKED* Entry = X509_REVOKED_new();
      X509_REVOKED_set_serialNumber(Entry, X509_get_serialNumber(R->Cert));
      X509_REVOKED_set_revocationDate(Entry, Last);
      X509_CRL_add0_revoked(Crl, Entry);
    }
    ASN1_TIME_free(Last);
    ASN1_TIME_free(Next);
    X509_CRL_sort(Crl);
    if (X509_CRL_sign(Crl, By.Key, EVP_sha256()) <= 0) throw std::runtime_error("X509_CRL_sign");
    std::string File = FDir + "/" + AName + ".crl.pem";
    WritePem(File, [&](FILE* F) { PEM_write_X509_CRL(F, Crl); });
    X509_CRL_free(Crl);
    return File;
  }

  // A DER OCSP response for ALeaf (issued by the root) saying "good", signed by the root, valid from
  // AThisDays to ANextDays from now: for times the openssl command cannot set.
  std::string WriteOcspResponse(const std::string& AName, const TIssued& ALeaf, long AThisDays,
                                long ANextDays) {
    OCSP_BASICRESP* Basic = OCSP_BASICRESP_new();
    OCSP_CERTID* Id = OCSP_cert_to_id(nullptr, ALeaf.Cert, Ca.Cert);
    ASN1_TIME* This = X509_gmtime_adj(nullptr, AThisDays * 86400L);
    ASN1_TIME* Next = X509_gmtime_adj(nullptr, ANextDays * 86400L);
    OCSP_basic_add1_status(Basic, Id, V_OCSP_CERTSTATUS_GOOD, 0, nullptr, This, Next);
    if (OCSP_basic_sign(Basic, Ca.Cert, Ca.Key, EVP_sha256(), nullptr, 0) != 1)
      throw std::runtime_error("OCSP_basic_sign");
    OCSP_RESPONSE* Response = OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, Basic);
    std::string File = FDir + "/" + AName + ".ocsp.der";
    unsigned char* Der = nullptr;
    const int Len = i2d_OCSP_RESPONSE(Response, &Der);
    FILE* F = std::fopen(File.c_str(), "wb");
    if (Len > 0) std::fwrite(Der, 1, static_cast<std::size_t>(Len), F);
    std::fclose(F);
    OPENSSL_free(Der);
    OCSP_RESPONSE_free(Response);
    OCSP_CERTID_free(Id);
    ASN1_TIME_free(This);
    ASN1_TIME_free(Next);
    OCSP_BASICRESP_free(Basic);
    return File;
  }

  // DER bytes of a certificate.
  static std::vector<unsigned char> Der(X509* ACert) {
    // A null output pointer asks for the length alone. The second call advances the pointer it is
    // given, hence the separate P.
    int Len = i2d_X509(ACert, nullptr);
    std::vector<unsigned char> B(static_cast<std::size_t>(Len));
    unsigned char* P = B.data();
    i2d_X509(ACert, &P);
    return B;
  }

  TIssued Ca;

 private:
  static void AddExt(X509* ACert, X509V3_CTX* ACtx, int ANid, const char* AValue) {
    X509_EXTENSION* E = X509V3_EXT_conf_nid(nullptr, ACtx, ANid, AValue);
    if (!E) throw std::runtime_error(std::string("extension ") + AValue);
    // -1 appends. The certificate receives a copy, so E is still ours to free.
    X509_add_ext(ACert, E, -1);
    X509_EXTENSION_free(E);
  }
  template <class F>
  static void WritePem(const std::string& AFile, F AWrite) {
    FILE* Fp = std::fopen(AFile.c_str(), "w");
    if (!Fp) throw std::runtime_error("cannot write " + AFile);
    AWrite(Fp);
    std::fclose(Fp);
  }

  std::string FDir;
  std::string FCaName;
  std::vector<TIssued> FIssued;
};

// Trusts the test CA for the lifetime of the object through OpenSSL's SSL_CERT_FILE.
class TTrustCa {
 public:
  explicit TTrustCa(const std::string& ACaFile) {
    const char* Old = std::getenv("SSL_CERT_FILE");
    FHadOld = Old != nullptr;
    // Copied at once, because setenv may invalidate the string getenv returned. FHadOld tells a
    // variable that was set but empty from one that was not set.
    if (Old) FOld = Old;
    setenv("SSL_CERT_FILE", ACaFile.c_str(), 1);
  }
  ~TTrustCa() {
    if (FHadOld)
      setenv("SSL_CERT_FILE", FOld.c_str(), 1);
    else
      unsetenv("SSL_CERT_FILE");
  }

 private:
  bool FHadOld = false;
  std::string FOld;
};

}  // namespace testpki
