// SPDX-License-Identifier: MIT
#include "krSelfSigned.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/krClasses.h"

using namespace krinet;

namespace {

// Takes the oldest entry from this thread's OpenSSL error queue, so it has to be called right
// after the failing call.
[[noreturn]] void RaiseOpenSsl(const char* AWhat) {
  char Text[256] = {0};
  ERR_error_string_n(ERR_get_error(), Text, sizeof Text);
  throw EkrException(std::string(AWhat) + ": " + Text);
}

struct TPkeyFree {
  void operator()(EVP_PKEY* P) const { EVP_PKEY_free(P); }
};
struct TX509Free {
  void operator()(X509* P) const { X509_free(P); }
};

bool Exists(const std::string& AFile) {
  struct stat St;
  return ::stat(AFile.c_str(), &St) == 0;
}

void MakeDirectories(const std::string& AFile) {
  // The search starts at 1 to skip the root slash, and the part after the last slash is left out
  // as the file name. "/a/b/c.pem" makes "/a" and then "/a/b".
  for (std::size_t Pos = AFile.find('/', 1); Pos != std::string::npos; Pos = AFile.find('/', Pos + 1)) {
    const std::string Dir = AFile.substr(0, Pos);
    // A folder that exists is accepted and keeps its permissions; 0700 applies only to new ones.
    if (::mkdir(Dir.c_str(), 0700) != 0 && errno != EEXIST) {
      throw EkrException("Cannot create the folder \"" + Dir + "\": " + std::strerror(errno));
    }
  }
}

// Opens AFile for writing with AMode permissions, replacing what was there.
FILE* CreateFile(const std::string& AFile, mode_t AMode) {
  ::unlink(AFile.c_str());
  // The mode given to open counts only for a file it creates. Removing the old file and insisting
  // on a new one with O_EXCL keeps a key from inheriting wider permissions, and a symbolic link in
  // its place is not followed.
  const int Fd = ::open(AFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, AMode);
  if (Fd < 0) throw EkrException("Cannot create file \"" + AFile + "\": " + std::strerror(errno));
  FILE* F = ::fdopen(Fd, "w");
  if (!F) {
    ::close(Fd);
    throw EkrException("Cannot create file \"" + AFile + "\": " + std::strerror(errno));
  }
  // The stream now owns the descriptor, so the caller's fclose closes both.
  return F;
}

void AddExtension(X509* ACert, int ANid, const char* AValue) {
  X509V3_CTX Ctx;
  X509V3_set_ctx_nodb(&Ctx);
  // The certificate is passed as issuer and as subject, since it signs itself.
  X509V3_set_ctx(&Ctx, ACert, ACert, nullptr, nullptr, 0);
  X509_EXTENSION* Ext = X509V3_EXT_conf_nid(nullptr, &Ctx, ANid, AValue);
  if (!Ext) RaiseOpenSsl("Certificate extension");
  // X509_add_ext stores a copy, so the extension made here still has to be freed.
  X509_add_ext(ACert, Ext, -1);
  X509_EXTENSION_free(Ext);
}

}  // namespace

bool EnsureSelfSignedCertificate(const std::string& ACertFile, const std::string& AKeyFile,
                                 const std::string& ACommonName) {
  // Key and certificate work only as a pair, so when one is missing both are made anew.
  if (Exists(ACertFile) && Exists(AKeyFile)) return false;
  MakeDirectories(ACertFile);
  MakeDirectories(AKeyFile);

  std::unique_ptr<EVP_PKEY, TPkeyFree> Key(EVP_RSA_gen(2048));
  if (!Key) RaiseOpenSsl("Key generation");

  std::unique_ptr<X509, TX509Free> Cert(X509_new());
  if (!Cert) RaiseOpenSsl("Certificate");
  // The field counts from zero: 2 means X.509 version 3, which the extensions below require.
  X509_set_version(Cert.get(), 2);
  std::uint8_t Serial[16];
  FILE* Random = std::fopen("/dev/urandom", "rb");
  if (!Random || std::fread(Serial, 1, sizeof Serial, Random) != sizeof Serial) {
    if (Random) std::fclose(Random);
    throw EkrException("Cannot read /dev/urandom");
  }
  std::fclose(Random);
  // With the top bit clear the serial number fits into 16 bytes as a positive DER integer, without
  // an extra leading zero byte.
  Serial[0] &= 0x7F;
  BIGNUM* Bn = BN_bin2bn(Serial, sizeof Serial, nullptr);
  BN_to_ASN1_INTEGER(Bn, X509_get_serialNumber(Cert.get()));
  BN_free(Bn);
  // Starting an hour in the past lets a client whose clock runs slightly behind accept a fresh
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(Cert.get()), -3600);
  // The end is 825 days from now, or 71280000 seconds.
  X509_gmtime_adj(X509_getm_notAfter(Cert.get()), 60L * 60 * 24 * 825);
  X509_set_pubkey(Cert.get(), Key.get());
  X509_NAME* Name = X509_get_subject_name(Cert.get());
  X509_NAME_add_entry_by_txt(Name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("krmailsink"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(Name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(ACommonName.c_str()), -1, -1, 0);
  // An issuer equal to the subject marks the certificate as self-signed, so this must follow the
  // last name entry.
  X509_set_issuer_name(Cert.get(), Name);
  AddExtension(Cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(Cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  AddExtension(Cert.get(), NID_ext_key_usage, "serverAuth");
  // Clients match the host against these names. The common name goes into a comma-separated list,
  // so it has to be a plain DNS name.
  AddExtension(Cert.get(), NID_subject_alt_name, ("DNS:" + ACommonName + ",IP:127.0.0.1,IP:::1").c_str());
  if (X509_sign(Cert.get(), Key.get(), EVP_sha256()) == 0) RaiseOpenSsl("Certificate signature");

  FILE* KeyOut = CreateFile(AKeyFile, 0600);
  const bool KeyOk = PEM_write_PrivateKey(KeyOut, Key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(KeyOut);
  if (!KeyOk) RaiseOpenSsl("Writing the key");
  FILE* CertOut = CreateFile(ACertFile, 0644);
  const bool CertOk = PEM_write_X509(CertOut, Cert.get()) == 1;
  std::fclose(CertOut);
  if (!CertOk) RaiseOpenSsl("Writing the certificate");
  return true;
}
