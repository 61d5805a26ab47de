// SPDX-License-Identifier: MIT
// The TLS context: credentials from the protocol and validation settings, the handshake token
// exchange, the verification of the server certificate, record encryption and decryption and the
// closing message. The context only transforms bytes between memory streams; the TLS network
// stream moves them over the connection.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "platform/krStreams.h"
#include "security/krCertificate.h"
#include "security/krSspi.h"

namespace krinet {

/// A set over an enumeration: bit n stands for the value n.
template <class E>
class TkrFlagSet {
 public:
  constexpr TkrFlagSet() = default;
  /// A set of AValues.
  constexpr TkrFlagSet(std::initializer_list<E> AValues) {
    for (E V : AValues) FBits |= 1u << static_cast<unsigned>(V);
  }
  /// The set whose bits are ABits (28 is {tfUseTLS, tfUseTLS11, tfUseTLS12}).
  constexpr TkrFlagSet(std::uint32_t ABits) : FBits(ABits) {}
  /// A single value is not a bit pattern: write {AValue}.
  TkrFlagSet(E) = delete;
  /// The set whose bits are ABits.
  static constexpr TkrFlagSet FromBits(std::uint32_t ABits) {
    TkrFlagSet S;
    S.FBits = ABits;
    return S;
  }
  /// Whether AValue is in the set.
  constexpr bool Contains(E AValue) const { return (FBits >> static_cast<unsigned>(AValue)) & 1u; }
  /// Adds AValue.
  constexpr void Include(E AValue) { FBits |= 1u << static_cast<unsigned>(AValue); }
  /// Removes AValue.
  constexpr void Exclude(E AValue) { FBits &= ~(1u << static_cast<unsigned>(AValue)); }
  /// Whether the set is empty.
  constexpr bool Empty() const { return FBits == 0; }
  /// The set as bits (bit n is value n).
  constexpr std::uint32_t Bits() const { return FBits; }
  /// Whether both sets hold the same values.
  constexpr bool operator==(const TkrFlagSet&) const = default;

 private:
  std::uint32_t FBits = 0;
};

/// The TLS versions a session may use (tfUseSSL2 and tfUseSSL3 are refused by OpenSSL 3).
enum TkrTlsFlag { tfUseSSL2, tfUseSSL3, tfUseTLS, tfUseTLS11, tfUseTLS12, tfUseTLS13 };
/// A set of TLS versions.
using TkrTlsFlags = TkrFlagSet<TkrTlsFlag>;

/// Certificate errors a check accepts anyway: a name mismatch, an expired or not yet valid date, an unknown
/// authority, revocation, wrong usage, chain policy errors.
enum TkrCertificateVerifyFlag {
  cfIgnoreCommonNameInvalid,
  cfIgnoreDateInvalid,
  cfIgnoreUnknownAuthority,
  cfIgnoreRevocation,
  cfIgnoreWrongUsage,
  cfIgnoreChainPolicyErrors
};
/// A set of certificate errors to accept.
using TkrCertificateVerifyFlags = TkrFlagSet<TkrCertificateVerifyFlag>;

/// Revocation checks of a peer's certificate chain (CertChainFlags). On Linux OpenSSL checks against the
/// revocation lists it has and fetches nothing, so the cache and retrieval flags have no effect there.
enum TkrCertificateChainVerifyFlag {
  /// Checks the revocation of the end certificate only.
  rfCheckEndOnly,
  /// Checks the revocation of every certificate of the chain.
  rfCheckAll,
  /// Every certificate but the root; on Linux the same check as rfCheckAll.
  rfExcludeRoot,
  /// Caches the end certificate; no effect on Linux.
  rfCacheEndCert,
  /// Checks revocation from the cache only; no effect on Linux.
  rfCheckCacheOnly,
  /// Fetches chain and revocation data from the cache only; no effect on Linux.
  rfUseCacheOnlyUrlRetrieval,
  /// Does not update the trusted roots automatically; no effect on Linux.
  rfDisableRootAutoUpdate,
  /// CertChainRetrievalTimeout bounds all fetches together; no effect on Linux.
  rfAccumulativeTimeout
};
/// A set of revocation-check flags.
using TkrCertificateChainVerifyFlags = TkrFlagSet<TkrCertificateChainVerifyFlag>;

/// TLS 1.0 and 1.1 stay enabled here, but OpenSSL's own floor refuses them.
inline constexpr TkrTlsFlags KR_DEFAULT_TLS_FLAGS{tfUseTLS, tfUseTLS11, tfUseTLS12, tfUseTLS13};

/// The flags that enable AMinimum and every later version (a "lowest version" setting). For TLS 1.3
/// alone the set keeps tfUseSSL3, which OpenSSL 3 does not have: without any protocol bit the set
/// would mean the provider's defaults, which include TLS 1.2.
constexpr TkrTlsFlags KrTlsFlagsFrom(TkrTlsFlag AMinimum) {
  if (AMinimum >= tfUseTLS13) return TkrTlsFlags{tfUseSSL3, tfUseTLS13};
  TkrTlsFlags Flags{tfUseTLS13};
  for (int F = AMinimum; F < tfUseTLS13; ++F) Flags.Include(static_cast<TkrTlsFlag>(F));
  return Flags;
}

/// The protocol and certificate settings of a TLS session, held once by the client component, the TLS
/// stream and the context, and handed from one to the next in one piece.
struct TkrTlsSettings {
  /// Certificate errors accepted anyway; default none.
  TkrCertificateVerifyFlags CertificateFlags;
  /// Revocation checks of the peer's chain; default none.
  TkrCertificateChainVerifyFlags CertChainFlags;
  /// Time limit for fetching chain data in milliseconds; no effect on Linux. Default 0.
  int CertChainRetrievalTimeout = 0;
  /// The TLS versions allowed; default TLS 1.0 to 1.3 (OpenSSL refuses 1.0 and 1.1).
  TkrTlsFlags TLSFlags = KR_DEFAULT_TLS_FLAGS;
  /// Whether the system's TLS version choice applies; no effect on Linux. Default true.
  bool UseSystemTLSFlags = true;
  /// Whether a self-signed root goes with the own chain; default false.
  bool SendRootCertificate = false;
  /// Whether only strong algorithms are allowed (OpenSSL security level 3); default false.
  bool UseStrongCryptoAlgorithms = false;
  /// The security package; empty (the default) takes OpenSSL.
  std::string SecurityPackage;
  /// OpenSSL security level the server's chain must meet (0 to 5; default 2: RSA and DH keys of at
  /// least 2048 bits, ECC of at least 224, no SHA-1 signature below the trust anchor). Lower it only
  /// on purpose, for an old server; the TLS context's own level is lowered with it.
  int CertificateSecurityLevel = 2;
  /// A PEM file of CRLs consulted when CertChainFlags ask for revocation checking (besides the OCSP
  /// response the server staples); empty: none.
  std::string CrlFile;
  /// The server name checked against the certificate and sent for SNI (client sessions).
  std::string TargetName;
  /// Server sessions only.
  bool RequestClientCertificate = false;

  /// Whether every setting is equal.
  bool operator==(const TkrTlsSettings&) const = default;
};

/// The state of a TLS session after a call: what the caller must do next.
enum TkrTlsState : std::uint8_t {
  tlsOk = 0,
  tlsIdle = 1,
  tlsRenegotiate = 2,
  tlsSendToken = 3,
  tlsWaitToken = 4,
  tlsIncompleteToken = 5,
  tlsCompleteNeeded = 6,
  tlsContinueNeeded = 7,
  tlsContextExpired = 8,
  tlsIncompleteMessage = 9,
  tlsExtraData = 10,
  tlsPartialData = 11,
  tlsNeedCertificate = 12
};

/// Credential flags and protocol bits.
constexpr std::uint32_t SCHANNEL_CRED_VERSION = 4;
/// Credential flag: the library checks the peer certificate itself.
constexpr std::uint32_t SCH_CRED_MANUAL_CRED_VALIDATION = 0x8;
/// Credential flag: no default client certificate.
constexpr std::uint32_t SCH_CRED_NO_DEFAULT_CREDS = 0x10;
/// Credential flag: the self-signed root goes with the chain.
constexpr std::uint32_t SCH_SEND_ROOT_CERT = 0x40000;
/// Credential flag: strong algorithms only.
constexpr std::uint32_t SCH_USE_STRONG_CRYPTO = 0x400000;
/// Protocol bit: SSL 2 server.
constexpr std::uint32_t SP_PROT_SSL2_SERVER = 0x4;
/// Protocol bit: SSL 2 client.
constexpr std::uint32_t SP_PROT_SSL2_CLIENT = 0x8;
/// Protocol bit: SSL 3 server.
constexpr std::uint32_t SP_PROT_SSL3_SERVER = 0x10;
/// Protocol bit: SSL 3 client.
constexpr std::uint32_t SP_PROT_SSL3_CLIENT = 0x20;
/// Protocol bit: TLS 1.0 server.
constexpr std::uint32_t SP_PROT_TLS1_SERVER = 0x40;
/// Protocol bit: TLS 1.0 client.
constexpr std::uint32_t SP_PROT_TLS1_CLIENT = 0x80;
/// Protocol bit: TLS 1.1 server.
constexpr std::uint32_t SP_PROT_TLS1_1_SERVER = 0x100;
/// Protocol bit: TLS 1.1 client.
constexpr std::uint32_t SP_PROT_TLS1_1_CLIENT = 0x200;
/// Protocol bit: TLS 1.2 server.
constexpr std::uint32_t SP_PROT_TLS1_2_SERVER = 0x400;
/// Protocol bit: TLS 1.2 client.
constexpr std::uint32_t SP_PROT_TLS1_2_CLIENT = 0x800;
/// Protocol bit: TLS 1.3 server.
constexpr std::uint32_t SP_PROT_TLS1_3_SERVER = 0x1000;
/// Protocol bit: TLS 1.3 client.
constexpr std::uint32_t SP_PROT_TLS1_3_CLIENT = 0x2000;

/// The context requirements of a client session.
constexpr std::uint32_t KR_ISC_REQ_FLAGS = 0xC11C;
/// The context requirements of a server session.
constexpr std::uint32_t KR_ASC_REQ_FLAGS = 0x1811C;
/// Server requirement: a client certificate.
constexpr std::uint32_t ASC_REQ_MUTUAL_AUTH = 0x2;
/// The control token that starts a shutdown.
constexpr std::uint32_t SCHANNEL_SHUTDOWN = 1;

/// Chain-building and SSL-policy values derived from the settings.
constexpr std::uint32_t CERT_CHAIN_REVOCATION_CHECK_END_CERT = 0x10000000;
/// Chain flag: revocation of every certificate.
constexpr std::uint32_t CERT_CHAIN_REVOCATION_CHECK_CHAIN = 0x20000000;
/// Chain flag: revocation of every certificate but the root.
constexpr std::uint32_t CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT = 0x40000000;
/// Chain flag: cache the end certificate (no effect on Linux).
constexpr std::uint32_t CERT_CHAIN_CACHE_END_CERT = 0x1;
/// Chain flag: revocation from the cache only (no effect on Linux).
constexpr std::uint32_t CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY = 0x80000000;
/// Chain flag: retrieval from the cache only (no effect on Linux).
constexpr std::uint32_t CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL = 0x4;
/// Chain flag: no automatic root update (no effect on Linux).
constexpr std::uint32_t CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE = 0x100;
/// Chain flag: one time limit for all retrievals (no effect on Linux).
constexpr std::uint32_t CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT = 0x8000000;
/// Policy flag: accept a revoked or unchecked certificate.
constexpr std::uint32_t SECURITY_FLAG_IGNORE_REVOCATION = 0x80;
/// Policy flag: accept an unknown authority.
constexpr std::uint32_t SECURITY_FLAG_IGNORE_UNKNOWN_CA = 0x100;
/// Policy flag: accept a wrong key usage.
constexpr std::uint32_t SECURITY_FLAG_IGNORE_WRONG_USAGE = 0x200;
/// Policy flag: accept a name mismatch.
constexpr std::uint32_t SECURITY_FLAG_IGNORE_CERT_CN_INVALID = 0x1000;
/// Policy flag: accept an invalid date.
constexpr std::uint32_t SECURITY_FLAG_IGNORE_CERT_DATE_INVALID = 0x2000;

/// Attributes of the TLS package beyond the standard ones.
constexpr std::uint32_t KR_ATTR_PEER_CHAIN = 0x80000001;  // STACK_OF(X509)** (borrowed)
/// Attribute: whether the handshake is complete (bool*).
constexpr std::uint32_t KR_ATTR_HANDSHAKE_COMPLETE = 0x80000002;  // bool*
/// Attribute: peer bytes kept by the context (std::uint32_t*).
constexpr std::uint32_t KR_ATTR_PENDING_INPUT = 0x80000003;  // std::uint32_t*
/// The OCSP response the server stapled, DER: TkrByteArray* (empty when none came).
constexpr std::uint32_t KR_ATTR_STAPLED_OCSP = 0x80000004;

/// What the TLS package takes as authentication data when credentials are acquired.
struct TkrTlsCredentialData {
  /// SCHANNEL_CRED_VERSION.
  std::uint32_t dwVersion = SCHANNEL_CRED_VERSION;
  /// Credential flags (SCH_...).
  std::uint32_t dwFlags = 0;
  /// The protocol bits enabled (SP_PROT_...).
  std::uint32_t grbitEnabledProtocols = 0;
  /// Whether TLS 1.3 is enabled.
  bool EnableTls13 = false;  // tfUseTLS13: has no protocol bit of its own
  /// The own certificates (not owned).
  std::vector<TkrCertificate*> paCred;
  /// The context's security level is lowered to this when it is lower (-1: left as configured).
  int SecurityLevel = -1;
  /// A client asks the server to staple its certificate's OCSP response (status_request).
  bool RequestOcspStatus = false;
};

/// The status result of a call that the library checks: 0 and the informational statuses map to
/// a state, SEC_E_INCOMPLETE_MESSAGE to tlsIncompleteMessage; anything else raises EkrSSPIError.
TkrTlsState CheckSspiStatus(int AStatus);
/// CheckSspiStatus with AAltCode as the library code of a failure.
TkrTlsState CheckSspiStatus(int AStatus, int AAltCode);

/// One TLS session on a security package: handshake, records, shutdown and the check of the peer.
class TkrTlsSspi : public TkrSspi {
 public:
  /// Loads the package layer and chooses the package; raises EkrSSPIError.
  TkrTlsSspi();
  ~TkrTlsSspi() override;

  /// Makes the closing message of the session into AOutput.
  virtual TkrTlsState Shutdown(TkrMemoryStream& AOutput) = 0;
  /// One step of the handshake with the peer bytes AData; AExtraCerts are the own certificates.
  virtual TkrTlsState Handshake(TkrMemoryStream& AData, TkrCertificateList& AExtraCerts,
                                bool ACertificateAsked) = 0;

  /// ACount plain bytes from AInput's position become records appended to AOutput (AInput is moved
  /// back by ACount afterwards: the caller advances it).
  TkrTlsState Encrypt(TkrStream& AInput, TkrMemoryStream& AOutput, int ACount);
  /// ACount plain bytes at AData become records of at most cbMaximumMessage bytes each, handed to
  /// ASink as they are made: encrypted from the caller's memory into the destination, not staged.
  void Encrypt(const std::uint8_t* AData, std::size_t ACount, TkrSecOutputSink& ASink);
  /// Records from AInput's position are decrypted into AOutput; an incomplete last record goes to
  /// AExtra (which may be AInput itself).
  TkrTlsState Decrypt(TkrMemoryStream& AInput, TkrStream& AOutput, TkrMemoryStream& AExtra);
  /// The record sizes of the session.
  const TkrSecPkgContext_StreamSizes& GetStreamSizes();

  /// True when the handshake is complete (also when it completed with a last token still to send).
  bool HandshakeComplete() const;
  /// The negotiated protocol and cipher; empty before the handshake is complete.
  TkrSecPkgContext_ConnectionInfo ConnectionInfo();
  /// Bytes of the peer kept by the context that a Decrypt call will process first.
  int PendingInput();

  /// Index of the package in use among the known ones.
  int PackageIndex() const { return FPackageIndex; }
  /// The name of the package in use.
  std::string PackageName() const;
  /// The verification status (0 when the peer verified).
  int Status() const { return FStatus; }
  /// The text that goes with a verification status (OpenSSL's verification text).
  const std::string& StatusText() const { return FStatusText; }
  /// The peer's certificate (owned by the context), or nullptr.
  TkrCertificate* Certificate() const { return FCertificate.get(); }
  /// Whether the peer's certificate verified.
  bool Verified() const { return FVerified; }

  /// Every setting at once; a client context uses TargetName, a server context RequestClientCertificate.
  const TkrTlsSettings& TlsSettings() const { return FSettings; }
  /// Sets every setting at once.
  void SetTlsSettings(const TkrTlsSettings& AValue) { FSettings = AValue; }

  /// Certificate errors accepted anyway.
  TkrCertificateVerifyFlags CertificateFlags() const { return FSettings.CertificateFlags; }
  /// Sets CertificateFlags.
  void SetCertificateFlags(TkrCertificateVerifyFlags AValue) { FSettings.CertificateFlags = AValue; }
  /// The TLS versions allowed.
  TkrTlsFlags TLSFlags() const { return FSettings.TLSFlags; }
  /// Sets TLSFlags.
  void SetTLSFlags(TkrTlsFlags AValue) { FSettings.TLSFlags = AValue; }
  /// The security package; empty takes OpenSSL.
  const std::string& SecurityPackage() const { return FSettings.SecurityPackage; }
  /// Sets SecurityPackage.
  void SetSecurityPackage(const std::string& AValue) { FSettings.SecurityPackage = AValue; }
  /// Whether the self-signed root goes with the own chain.
  bool SendRootCertificate() const { return FSettings.SendRootCertificate; }
  /// Sets SendRootCertificate.
  void SetSendRootCertificate(bool AValue) { FSettings.SendRootCertificate = AValue; }
  /// Whether only strong algorithms are allowed.
  bool UseStrongCryptoAlgorithms() const { return FSettings.UseStrongCryptoAlgorithms; }
  /// Sets UseStrongCryptoAlgorithms.
  void SetUseStrongCryptoAlgorithms(bool AValue) { FSettings.UseStrongCryptoAlgorithms = AValue; }
  /// Revocation checks of the peer's chain.
  TkrCertificateChainVerifyFlags CertChainFlags() const { return FSettings.CertChainFlags; }
  /// Sets CertChainFlags.
  void SetCertChainFlags(TkrCertificateChainVerifyFlags AValue) { FSettings.CertChainFlags = AValue; }
  /// Time limit for fetching chain data; no effect on Linux.
  int CertChainRetrievalTimeout() const { return FSettings.CertChainRetrievalTimeout; }
  /// Sets CertChainRetrievalTimeout.
  void SetCertChainRetrievalTimeout(int AValue) { FSettings.CertChainRetrievalTimeout = AValue; }
  /// Whether the system's version choice applies; no effect on Linux.
  bool UseSystemTLSFlags() const { return FSettings.UseSystemTLSFlags; }
  /// Sets UseSystemTLSFlags.
  void SetUseSystemTLSFlags(bool AValue) { FSettings.UseSystemTLSFlags = AValue; }
  /// The security level the server's chain is verified at (see TkrTlsSettings).
  int CertificateSecurityLevel() const { return FSettings.CertificateSecurityLevel; }
  /// Sets the security level the server's chain is verified at.
  void SetCertificateSecurityLevel(int AValue) { FSettings.CertificateSecurityLevel = AValue; }
  /// The CRL file consulted for revocation checking (see TkrTlsSettings).
  const std::string& CrlFile() const { return FSettings.CrlFile; }
  /// Sets the CRL file consulted for revocation checking.
  void SetCrlFile(const std::string& AValue) { FSettings.CrlFile = AValue; }

  /// The protocol bits that ATLSFlags enable for a client or a server.
  static std::uint32_t EnabledProtocols(TkrTlsFlags ATLSFlags, bool AServer);
  /// The chain-building flags of ACertChainFlags.
  static std::uint32_t ChainFlags(TkrCertificateChainVerifyFlags ACertChainFlags);
  /// The SSL policy's dwFlags and fdwChecks for ACertificateFlags.
  static std::uint32_t PolicyFlags(TkrCertificateVerifyFlags ACertificateFlags);
  /// The SSL policy's fdwChecks for ACertificateFlags.
  static std::uint32_t PolicyChecks(TkrCertificateVerifyFlags ACertificateFlags);

 protected:
  /// The authentication data for acquiring credentials.
  TkrTlsCredentialData BuildCredentials(bool AServer) const;
  /// Replaces the credentials; false (nothing acquired) when AForce is false and AList is empty.
  bool AcquireCredentials(TkrCertificateList& AList, bool AForce, std::uint32_t ACredentialUse,
                          TkrTlsCredentialData& ACred);
  /// Frees the credentials and the context.
  void FreeHandles();
  /// Takes the peer certificate from the context into Certificate.
  void FetchPeerCertificate();
  /// Makes the closing message into AOutput.
  TkrTlsState ShutdownContext(TkrMemoryStream& AOutput);

  /// See PackageIndex.
  int FPackageIndex = 0;
  /// The credentials.
  TkrCredHandle FCredentials;
  /// The context.
  TkrCtxtHandle FContext;
  /// See GetStreamSizes.
  TkrSecPkgContext_StreamSizes FStreamSizes;
  /// See Status.
  int FStatus = 0;
  /// See StatusText.
  std::string FStatusText;
  /// See Certificate.
  std::unique_ptr<TkrCertificate> FCertificate;
  /// See Verified.
  bool FVerified = false;
  /// See TlsSettings.
  TkrTlsSettings FSettings;
  /// Whether the next handshake step is the first.
  bool FFirstCall = true;
  /// Reused buffers of Encrypt.
  TkrSecBufferDesc FEncryptBuffers;
};

/// A client TLS session.
class TkrTlsClientSspi : public TkrTlsSspi {
 public:
  TkrTlsClientSspi();
  /// Makes the closing message into AOutput.
  TkrTlsState Shutdown(TkrMemoryStream& AOutput) override;
  /// One step of the client handshake.
  TkrTlsState Handshake(TkrMemoryStream& AData, TkrCertificateList& AExtraCerts,
                        bool ACertificateAsked) override;

  /// The server name checked against the certificate and sent for SNI.
  const std::string& TargetName() const { return FSettings.TargetName; }
  /// Sets TargetName.
  void SetTargetName(const std::string& AValue) { FSettings.TargetName = AValue; }

  /// Verifies the peer certificate against the trust store and TargetName; sets Status.
  bool VerifyServer();

 private:
  TkrTlsState ContinueHandshake(TkrMemoryStream& AData, TkrCertificateList& AExtraCerts,
                                bool ACertificateAsked);
};

/// A server TLS session.
class TkrTlsServerSspi : public TkrTlsSspi {
 public:
  TkrTlsServerSspi() = default;
  /// Makes the closing message into AOutput.
  TkrTlsState Shutdown(TkrMemoryStream& AOutput) override;
  /// AExtraCerts holds the server certificate (with its private key) on the first call.
  TkrTlsState Handshake(TkrMemoryStream& AData, TkrCertificateList& AExtraCerts,
                        bool ACertificateAsked) override;

  /// Whether the client is asked for a certificate; default false.
  bool RequestClientCertificate() const { return FSettings.RequestClientCertificate; }
  /// Sets RequestClientCertificate.
  void SetRequestClientCertificate(bool AValue) { FSettings.RequestClientCertificate = AValue; }

 private:
  bool FClientCertificateFetched = false;
};

/// The bytes of a memory or string stream from its position, read in place; nullptr for other streams.
const std::uint8_t* KrStreamMemory(TkrStream& AStream);

/// The date-time now written as a floating-point number: the initial target name of a client.
std::string DefaultTlsTargetName();

}  // namespace krinet
