// SPDX-License-Identifier: MIT
// Verification of the server certificate: the chain built against the system trust store with the
// peer's other certificates as intermediates, the target name checked, revocation (when asked) from
// the OCSP response the server stapled and a CRL file, and the outcome mapped to a chain-policy
// status that the certificate flags may ignore.
#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "security/krOpenSslHandles.h"
#include "security/krSspiTls.h"

namespace krinet {

namespace {

// Errors the verification met, in the order found, with the depth in the chain of each.
struct TVerifyErrors {
  std::vector<int> Codes;
  std::vector<int> Depths;
};

int CollectVerifyError(int AOk, X509_STORE_CTX* ACtx) {
  if (!AOk) {
    auto* E = static_cast<TVerifyErrors*>(X509_STORE_CTX_get_app_data(ACtx));
    if (E) {
      E->Codes.push_back(X509_STORE_CTX_get_error(ACtx));
      E->Depths.push_back(X509_STORE_CTX_get_error_depth(ACtx));
    }
  }
  return 1;  // go on, so that every kind of error is seen
}

using TOcspResponsePtr = std::unique_ptr<OCSP_RESPONSE, TkrOpenSslFree<OCSP_RESPONSE_free>>;
using TOcspBasicPtr = std::unique_ptr<OCSP_BASICRESP, TkrOpenSslFree<OCSP_BASICRESP_free>>;
using TOcspCertIdPtr = std::unique_ptr<OCSP_CERTID, TkrOpenSslFree<OCSP_CERTID_free>>;
using TCrlPtr = std::unique_ptr<X509_CRL, TkrOpenSslFree<X509_CRL_free>>;

// What one source says about a certificate's revocation.
enum TRevocation { rvNone, rvGood, rvRevoked };

// The stapled response for the leaf of AChain (leaf first, its issuer next): its signer must be the
// issuer or a responder the issuer named, it must be current and name the leaf. AWhy says why a
// response gave no answer.
TRevocation CheckStapledResponse(const TkrByteArray& ADer, STACK_OF(X509) * AChain, X509_STORE* AStore,
                                 std::string& AWhy) {
  if (ADer.empty()) {
    AWhy = "the server stapled no OCSP response";
    return rvNone;
  }
  const unsigned char* P = ADer.data();
  const TOcspResponsePtr Response(d2i_OCSP_RESPONSE(nullptr, &P, static_cast<long>(ADer.size())));
  if (!Response || P != ADer.data() + ADer.size()) {
    AWhy = "the stapled OCSP response cannot be read";
    return rvNone;
  }
  if (OCSP_response_status(Response.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
    AWhy = std::string("the stapled OCSP response says: ") +
           OCSP_response_status_str(OCSP_response_status(Response.get()));
    return rvNone;
  }
  const TOcspBasicPtr Basic(OCSP_response_get1_basic(Response.get()));
  if (!Basic || sk_X509_num(AChain) < 2) {
    AWhy = "the stapled OCSP response cannot be checked without the certificate's issuer";
    return rvNone;
  }
  X509* Leaf = sk_X509_value(AChain, 0);
  X509* Issuer = sk_X509_value(AChain, 1);
  if (OCSP_basic_verify(Basic.get(), AChain, AStore, 0) <= 0) {
    AWhy = "the stapled OCSP response is not signed by the certificate's issuer or its responder";
    return rvNone;
  }
  const TOcspCertIdPtr Id(OCSP_cert_to_id(nullptr, Leaf, Issuer));
  int Status = -1, Reason = -1;
  ASN1_GENERALIZEDTIME *RevokedAt = nullptr, *ThisUpdate = nullptr, *NextUpdate = nullptr;
  if (!Id || OCSP_resp_find_status(Basic.get(), Id.get(), &Status, &Reason, &RevokedAt, &ThisUpdate,
                                   &NextUpdate) != 1) {
    AWhy = "the stapled OCSP response does not cover the certificate";
    return rvNone;
  }
  // Five minutes of leeway for clocks that differ.
  if (OCSP_check_validity(ThisUpdate, NextUpdate, 300, -1) != 1) {
    AWhy = "the stapled OCSP response is outside its validity period";
    return rvNone;
  }
  if (Status == V_OCSP_CERTSTATUS_GOOD) return rvGood;
  if (Status == V_OCSP_CERTSTATUS_REVOKED) return rvRevoked;
  AWhy = "the OCSP responder does not know the certificate";
  return rvNone;
}

// Adds the CRLs of AFile to AStore; false (AWhy says why) when the file holds none that can be read.
bool LoadCrls(const std::string& AFile, X509_STORE* AStore, std::string& AWhy) {
  FILE* F = std::fopen(AFile.c_str(), "r");
  if (!F) {
    AWhy = "the CRL file " + AFile + " cannot be opened";
    return false;
  }
  int Loaded = 0;
  while (X509_CRL* Raw = PEM_read_X509_CRL(F, nullptr, nullptr, nullptr)) {
    const TCrlPtr Crl(Raw);
    if (X509_STORE_add_crl(AStore, Crl.get()) == 1) ++Loaded;
  }
  std::fclose(F);
  ERR_clear_error();
  if (Loaded == 0) AWhy = "the CRL file " + AFile + " holds no CRL";
  return Loaded > 0;
}

// Several codes share one status, so a flag that ignores expiry also covers a certificate that is
// not yet valid. Codes without a case count as TRUST_E_FAIL rather than passing.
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
  // Weak keys and SHA-1 signatures fail here as they do in the handshake of a verifying client; the
  // trust anchor's own self-signature is not checked.
  int Level = std::clamp(FSettings.CertificateSecurityLevel, 0, 5);
  if (FSettings.UseStrongCryptoAlgorithms) Level = std::max(Level, 3);
  if (Store && Ctx && X509_STORE_set_default_paths(Store.get()) == 1 &&
      X509_STORE_CTX_init(Ctx.get(), Store.get(), Peer.get(), Chain) == 1) {
    X509_VERIFY_PARAM* Param = X509_STORE_CTX_get0_param(Ctx.get());
    X509_STORE_CTX_set_purpose(Ctx.get(), X509_PURPOSE_SSL_SERVER);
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

  // Revocation, when asked: the leaf from the stapled OCSP response or the CRL file, the CAs above
  // it (for the whole chain) from the CRL file; the trust anchor itself is never looked up.
  std::string RevocationText;
  TkrSecStatus Revocation = 0;
  const std::uint32_t Chained = ChainFlags(FSettings.CertChainFlags);
  const bool WholeChain =
      (Chained & (CERT_CHAIN_REVOCATION_CHECK_CHAIN | CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT)) != 0;
  if (WholeChain || (Chained & CERT_CHAIN_REVOCATION_CHECK_END_CERT)) {
    const TkrX509StackPtr Built(X509_STORE_CTX_get1_chain(Ctx.get()));
    TkrByteArray Stapled;
    T->QueryContextAttributesA(FContext, KR_ATTR_STAPLED_OCSP, &Stapled);
    std::string OcspWhy;
    const TRevocation Ocsp = CheckStapledResponse(Stapled, Built.get(), Store.get(), OcspWhy);
    ERR_clear_error();
    const int Count = Built ? sk_X509_num(Built.get()) : 0;
    const int Last = WholeChain ? Count - 2 : 0;
    // depth -> the CRL pass's verdict: rvGood (no CRL error), rvRevoked, or rvNone with its text
    std::vector<TRevocation> ByCrl(static_cast<std::size_t>(std::max(Count, 1)), rvNone);
    std::vector<std::string> CrlWhy(ByCrl.size(), "no CRL file was given");
    if (!FSettings.CrlFile.empty()) {
      const TkrX509StorePtr CrlStore(X509_STORE_new());
      const TkrX509StoreCtxPtr CrlCtx(X509_STORE_CTX_new());
      std::string Why;
      if (CrlStore && CrlCtx && X509_STORE_set_default_paths(CrlStore.get()) == 1 &&
          LoadCrls(FSettings.CrlFile, CrlStore.get(), Why) &&
          X509_STORE_CTX_init(CrlCtx.get(), CrlStore.get(), Peer.get(), Chain) == 1) {
        X509_VERIFY_PARAM* P = X509_STORE_CTX_get0_param(CrlCtx.get());
        X509_VERIFY_PARAM_set_flags(P, X509_V_FLAG_CRL_CHECK | (WholeChain ? X509_V_FLAG_CRL_CHECK_ALL : 0));
        X509_VERIFY_PARAM_set_auth_level(P, Level);
        X509_STORE_CTX_set_purpose(CrlCtx.get(), X509_PURPOSE_SSL_SERVER);
        TVerifyErrors CrlErrors;
        X509_STORE_CTX_set_app_data(CrlCtx.get(), &CrlErrors);
        X509_STORE_CTX_set_verify_cb(CrlCtx.get(), CollectVerifyError);
        X509_verify_cert(CrlCtx.get());
        std::fill(ByCrl.begin(), ByCrl.end(), rvGood);
        for (std::size_t I = 0; I < CrlErrors.Codes.size(); ++I) {
          const int Code = CrlErrors.Codes[I];
          const auto Depth = static_cast<std::size_t>(CrlErrors.Depths[I]);
          const TkrSecStatus St = StatusOfVerifyError(Code);
          if (Depth >= ByCrl.size() || (St != CRYPT_E_REVOKED && St != CRYPT_E_REVOCATION_OFFLINE)) continue;
          if (St == CRYPT_E_REVOKED) {
            ByCrl[Depth] = rvRevoked;
          } else if (ByCrl[Depth] != rvRevoked) {
            ByCrl[Depth] = rvNone;
            CrlWhy[Depth] = X509_verify_cert_error_string(Code);
          }
        }
      } else {
        std::fill(CrlWhy.begin(), CrlWhy.end(), Why.empty() ? KrOpenSslErrorText() : Why);
      }
      ERR_clear_error();
    }
    for (int Depth = 0; Depth <= std::max(Last, 0) && Revocation == 0; ++Depth) {
      const auto D = static_cast<std::size_t>(Depth);
      const TRevocation Own = Depth == 0 && Ocsp != rvNone ? Ocsp : rvNone;
      if (Own == rvRevoked || ByCrl[D] == rvRevoked) {
        Revocation = CRYPT_E_REVOKED;
        RevocationText = X509_verify_cert_error_string(X509_V_ERR_CERT_REVOKED);
      } else if (Own != rvGood && ByCrl[D] != rvGood) {
        Revocation = CRYPT_E_REVOCATION_OFFLINE;
        RevocationText = Depth == 0 ? OcspWhy + "; " + CrlWhy[D] : CrlWhy[D];
      }
    }
  }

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
    if (Candidate == Revocation) {
      FStatus = Revocation;
      FStatusText = RevocationText;
      break;
    }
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
