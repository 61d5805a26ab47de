// SPDX-License-Identifier: MIT
#include "krSendTls.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <memory>
#include <stdexcept>

// Compares a server certificate with a pinned SHA-256 digest, or verifies it with OpenSSL against
// a given CA file. A pin has to go through the normalizing function first, because the later match
// is an exact comparison with 64 lower-case hex digits. The printed form of a fingerprint can be
// fed back in as a pin.
std::string KrNormalizeFingerprint(const std::string& AText) {
  std::string Hex;
  if (AText.size() < 7 || (AText.compare(0, 7, "sha256:") != 0 && AText.compare(0, 7, "SHA256:") != 0))
    throw std::invalid_argument("--tls-fingerprint takes sha256: and the hexadecimal digest, not " + AText);
  for (std::size_t I = 7; I < AText.size(); ++I) {
    const unsigned char C = static_cast<unsigned char>(AText[I]);
    // Colons are skipped wherever they stand, so "ab:cd" and "abcd" give the same digits.
    if (C == ':') continue;
    if (!std::isxdigit(C))
      throw std::invalid_argument("--tls-fingerprint: not a hexadecimal digest: " + AText);
    Hex += static_cast<char>(std::tolower(C));
  }
  if (Hex.size() != 64)
    throw std::invalid_argument("--tls-fingerprint: a SHA-256 digest has 32 bytes: " + AText);
  return Hex;
}

namespace {

// Returns an empty string when there is no certificate or the digest fails; callers have to tell
// that from a digest.
std::string DigestHex(const TkrCertificate& ACertificate) {
  unsigned char Digest[EVP_MAX_MD_SIZE];
  unsigned int Length = 0;
  if (!ACertificate.Context() || X509_digest(ACertificate.Context(), EVP_sha256(), Digest, &Length) != 1)
    return std::string();
  static const char HexDigits[] = "0123456789abcdef";
  std::string Hex;
  for (unsigned int I = 0; I < Length; ++I) {
    // The high half of the byte comes first: 0xAB gives "a", then "b".
    Hex += HexDigits[Digest[I] >> 4];
    Hex += HexDigits[Digest[I] & 15];
  }
  return Hex;
}

}  // namespace

std::string KrCertificateFingerprint(const TkrCertificate& ACertificate) {
  const std::string Hex = DigestHex(ACertificate);
  std::string R = "sha256:";
  for (std::size_t I = 0; I < Hex.size(); I += 2) R += (I ? ":" : "") + Hex.substr(I, 2);
  return R;
}

bool KrFingerprintMatches(const TkrCertificate& ACertificate, const std::string& APinned) {
  const std::string Hex = DigestHex(ACertificate);
  // A failed digest must not match, not even an empty pin.
  return !Hex.empty() && Hex == APinned;
}

bool KrVerifyWithCaFile(const TkrCertificate& ACertificate, const std::string& ACaFile,
                        const std::string& AHost, std::string& AReason) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> Store(X509_STORE_new(), X509_STORE_free);
  // The store starts empty and gets its certificates from ACaFile alone, so the system's trust
  // store plays no part.
  if (!Store || X509_STORE_load_file(Store.get(), ACaFile.c_str()) != 1) {
    AReason = "cannot read CA certificates from " + ACaFile;
    return false;
  }
  struct TChainFree {
    // Frees the stack but not the certificates in it, which still belong to ACertificate.
    void operator()(STACK_OF(X509) * AChain) const { sk_X509_free(AChain); }
  };
  std::unique_ptr<STACK_OF(X509), TChainFree> Chain(sk_X509_new_null());
  for (const TkrX509Ptr& C : ACertificate.Chain()) sk_X509_push(Chain.get(), C.get());
  // Declared after the store and the chain, so it is destroyed before them; it uses both.
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> Ctx(X509_STORE_CTX_new(),
                                                                      X509_STORE_CTX_free);
  if (!Ctx || X509_STORE_CTX_init(Ctx.get(), Store.get(), ACertificate.Context(), Chain.get()) != 1) {
    AReason = "cannot set up the verification";
    return false;
  }
  X509_VERIFY_PARAM* Param = X509_STORE_CTX_get0_param(Ctx.get());
  X509_VERIFY_PARAM_set_purpose(Param, X509_PURPOSE_SSL_SERVER);
  std::string Host = AHost;
  // An address literal such as "[::1]" loses its brackets, since inet_pton does not accept them.
  if (Host.size() > 2 && Host.front() == '[' && Host.back() == ']') Host = Host.substr(1, Host.size() - 2);
  unsigned char Binary[16];
  // The parse only tells an address from a name, because certificates list the two in different
  // fields; Binary itself is not used further.
  if (::inet_pton(AF_INET, Host.c_str(), Binary) == 1 || ::inet_pton(AF_INET6, Host.c_str(), Binary) == 1)
    X509_VERIFY_PARAM_set1_ip_asc(Param, Host.c_str());
  else
    X509_VERIFY_PARAM_set1_host(Param, Host.c_str(), 0);
  if (X509_verify_cert(Ctx.get()) == 1) return true;
  AReason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(Ctx.get()));
  return false;
}
