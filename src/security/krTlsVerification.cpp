// SPDX-License-Identifier: MIT
// Verification of the server certificate: the chain built against the system trust store with the
// peer's other certificates as intermediates, the target name checked, and the outcome mapped to a
// chain-policy status that the certificate flags may ignore.
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <algorithm>

#include "security/krOpenSslHandles.h"
#include "security/krSspiTls.h"

namespace krinet {

namespace {

// Errors the verification met, in the order found.
struct TVerifyErrors {
  std::vector<int> Codes;
};

int CollectVerifyError(int AOk, X509_STORE_CTX* ACtx) {
  if (!AOk) {
    auto* E = static_cast<TVerifyErrors*>(X509_STORE_CTX_get_app_data(ACtx));
    if (E) E->Codes.push_back(X509_STORE_CTX_get_error(ACtx));
  }
  return 1;  // go on, so that every kind of error is seen
}

TkrSecStatus StatusOfVerifyError(int ACode) {
  switch (ACode) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
      return CERT_E_UNTRUSTEDROOT;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return CERT_E_EXPIRED;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_EMAIL_MISMATCH:
      return CERT_E_CN_NO_MATCH;
    case X509_V_ERR_INVALID_PURPOSE:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
    case X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE:
      return CERT_E_WRONG_USAGE;
    case X509_V_ERR_CERT_REVOKED:
      return CRYPT_E_REVOKED;
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
      return CRYPT_E_REVOCATION_OFFLINE;
    default:
      return TRUST_E_FAIL;
  }
}

}  // namespace

bool TkrTlsClientSspi::VerifyServer() {
  FCertificate.reset();
  FStatusText.clear();
  TkrSecurityFunctionTable* T = GetFunctionTable();
  X509* RawPeer = nullptr;
  TkrSecStatus S = T->QueryContextAttributesA(FContext, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &RawPeer);
  const TkrX509Ptr Peer(RawPeer);
  if (S != 0 || !Peer) {
    SetSspiStatusText(S ? S : SEC_E_CERT_UNKNOWN, "The server sent no certificate");
    RaiseSspiError(S ? S : SEC_E_CERT_UNKNOWN, -11);
  }
  FCertificate = std::make_unique<TkrCertificate>(Peer.get());
  STACK_OF(X509)* Chain = nullptr;
  T->QueryContextAttributesA(FContext, KR_ATTR_PEER_CHAIN, &Chain);

  const TkrX509StorePtr Store(X509_STORE_new());
  const TkrX509StoreCtxPtr Ctx(X509_STORE_CTX_new());
  TVerifyErrors Errors;
  int Ok = -1;
  if (Store && Ctx && X509_STORE_set_default_paths(Store.get()) == 1 &&
      X509_STORE_CTX_init(Ctx.get(), Store.get(), Peer.get(), Chain) == 1) {
    X509_VERIFY_PARAM* Param = X509_STORE_CTX_get0_param(Ctx.get());
    std::uint32_t Chained = ChainFlags(FSettings.CertChainFlags);
    if (Chained & CERT_CHAIN_REVOCATION_CHECK_END_CERT)
      X509_VERIFY_PARAM_set_flags(Param, X509_V_FLAG_CRL_CHECK);
    else if (Chained & (CERT_CHAIN_REVOCATION_CHECK_CHAIN | CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT))
      X509_VERIFY_PARAM_set_flags(Param, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    X509_STORE_CTX_set_purpose(Ctx.get(), X509_PURPOSE_SSL_SERVER);
    // Weak keys and SHA-1 signatures fail here as they do in the handshake of a verifying client; the
    // trust anchor's own self-signature is not checked.
    int Level = std::clamp(FSettings.CertificateSecurityLevel, 0, 5);
    if (FSettings.UseStrongCryptoAlgorithms) Level = std::max(Level, 3);
    X509_VERIFY_PARAM_set_auth_level(Param, Level);
    unsigned char IpBuf[16];
    int NameSet;
    if (inet_pton(AF_INET, FSettings.TargetName.c_str(), IpBuf) == 1 ||
        inet_pton(AF_INET6, FSettings.TargetName.c_str(), IpBuf) == 1)
      NameSet = X509_VERIFY_PARAM_set1_ip_asc(Param, FSettings.TargetName.c_str());
    else
      NameSet = X509_VERIFY_PARAM_set1_host(Param, FSettings.TargetName.c_str(), FSettings.TargetName.size());
    // A name OpenSSL refuses (an embedded NUL) would leave no name to check: count it as a mismatch.
    if (NameSet != 1) Errors.Codes.push_back(X509_V_ERR_HOSTNAME_MISMATCH);
    X509_STORE_CTX_set_app_data(Ctx.get(), &Errors);
    X509_STORE_CTX_set_verify_cb(Ctx.get(), CollectVerifyError);
    Ok = X509_verify_cert(Ctx.get());
  }
  if (Ok < 0) {
    SetSspiStatusText(TRUST_E_FAIL, KrOpenSslErrorText());
    RaiseSspiError(TRUST_E_FAIL, -11);
  }
  ERR_clear_error();

  std::uint32_t Checks = PolicyChecks(FSettings.CertificateFlags);
  bool IgnoreChain = PolicyFlags(FSettings.CertificateFlags) == 0xFFFF;
  auto Ignored = [&](TkrSecStatus AStatus) {
    switch (AStatus) {
      case CERT_E_CN_NO_MATCH:
        return IgnoreChain || (Checks & SECURITY_FLAG_IGNORE_CERT_CN_INVALID) != 0;
      case CERT_E_EXPIRED:
        return IgnoreChain || (Checks & SECURITY_FLAG_IGNORE_CERT_DATE_INVALID) != 0;
      case CERT_E_UNTRUSTEDROOT:
        return IgnoreChain || (Checks & SECURITY_FLAG_IGNORE_UNKNOWN_CA) != 0;
      case CRYPT_E_REVOKED:
      case CRYPT_E_REVOCATION_OFFLINE:
        return IgnoreChain || (Checks & SECURITY_FLAG_IGNORE_REVOCATION) != 0;
      case CERT_E_WRONG_USAGE:
        return IgnoreChain || (Checks & SECURITY_FLAG_IGNORE_WRONG_USAGE) != 0;
      default:
        return IgnoreChain;
    }
  };
  // The chain's own faults come before the name, as the SSL policy reports them.
  const TkrSecStatus Order[] = {CERT_E_UNTRUSTEDROOT,       CERT_E_EXPIRED,     CRYPT_E_REVOKED,
                                CRYPT_E_REVOCATION_OFFLINE, CERT_E_WRONG_USAGE, TRUST_E_FAIL,
                                CERT_E_CN_NO_MATCH};
  FStatus = 0;
  for (TkrSecStatus Candidate : Order) {
    if (Ignored(Candidate)) continue;
    for (int Code : Errors.Codes)
      if (StatusOfVerifyError(Code) == Candidate) {
        FStatus = Candidate;
        FStatusText = X509_verify_cert_error_string(Code);
        break;
      }
    if (FStatus) break;
  }
  if (FStatus) SetSspiStatusText(FStatus, FStatusText);
  return FStatus == 0;
}

}  // namespace krinet
