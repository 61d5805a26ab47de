// SPDX-License-Identifier: MIT
// The TLS modes of a TCP client: whether a connection starts plain or with TLS, the switch of an
// open connection to TLS, and the certificate settings and events handed to each TLS stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client/krTcpClient.h"
#include "security/krTlsStream.h"

namespace krinet {

/// How a client's connection uses TLS.
enum TkrClientTlsMode { ctNone = 0, ctAutomatic = 1, ctImplicit = 2, ctExplicit = 3 };

/// A TCP client with TLS: the TLS mode, the certificate checks and the TLS versions of its connections.
class TkrTcpClientTls : public TkrTcpClient {
 public:
  /// A client owned by AOwner (may be nullptr), not connected, with UseTLS ctNone.
  explicit TkrTcpClientTls(TkrComponent* AOwner = nullptr);

  /// The TLS mode; default ctNone.
  TkrClientTlsMode UseTLS() const { return FUseTLS; }
  /// Sets UseTLS; takes effect at the next Open.
  void SetUseTLS(TkrClientTlsMode AValue) { DoSetUseTLS(AValue); }
  /// The settings handed to each TLS stream (its target name is always Server). Every setter below
  /// changes one of them; a change is announced once.
  const TkrTlsSettings& TlsSettings() const { return FTlsSettings; }
  /// Sets every TLS setting at once (TargetName is always Server).
  void SetTlsSettings(const TkrTlsSettings& AValue) { Set(AValue); }

  /// Certificate errors to accept anyway (cf... flags); default none: every error fails the check.
  TkrCertificateVerifyFlags CertificateFlags() const { return FTlsSettings.CertificateFlags; }
  /// Sets CertificateFlags.
  void SetCertificateFlags(TkrCertificateVerifyFlags AValue) {
    Set(&TkrTlsSettings::CertificateFlags, AValue);
  }
  /// Revocation checking of the server's chain: rfCheckEndOnly, rfCheckAll and rfExcludeRoot (the same as
  /// rfCheckAll on Linux) check against the CRLs OpenSSL has; the cache and retrieval flags have no effect on
  /// Linux. Default none.
  TkrCertificateChainVerifyFlags CertChainFlags() const { return FTlsSettings.CertChainFlags; }
  /// Sets CertChainFlags.
  void SetCertChainFlags(TkrCertificateChainVerifyFlags AValue) {
    Set(&TkrTlsSettings::CertChainFlags, AValue);
  }
  /// Time limit in milliseconds for fetching chain certificates and revocation lists; no effect on Linux
  /// (nothing is fetched). Default 0.
  int CertChainRetrievalTimeout() const { return FTlsSettings.CertChainRetrievalTimeout; }
  /// Sets CertChainRetrievalTimeout.
  void SetCertChainRetrievalTimeout(int AValue) { Set(&TkrTlsSettings::CertChainRetrievalTimeout, AValue); }
  /// The TLS versions allowed (tfUse... flags); default TLS 1.0 to 1.3, of which OpenSSL itself refuses 1.0
  /// and 1.1.
  TkrTlsFlags TLSFlags() const { return FTlsSettings.TLSFlags; }
  /// Sets TLSFlags.
  void SetTLSFlags(TkrTlsFlags AValue) { Set(&TkrTlsSettings::TLSFlags, AValue); }
  /// Whether the system's TLS version choice applies instead of TLSFlags; no effect on Linux (TLSFlags always
  /// applies). Default true.
  bool UseSystemTLSFlags() const { return FTlsSettings.UseSystemTLSFlags; }
  /// Sets UseSystemTLSFlags.
  void SetUseSystemTLSFlags(bool AValue) { Set(&TkrTlsSettings::UseSystemTLSFlags, AValue); }
  /// Whether a client certificate's self-signed root is sent along with its chain; default false.
  bool SendRootCertificate() const { return FTlsSettings.SendRootCertificate; }
  /// Sets SendRootCertificate.
  void SetSendRootCertificate(bool AValue) { Set(&TkrTlsSettings::SendRootCertificate, AValue); }
  /// Whether only strong algorithms are allowed (OpenSSL security level 3: 3072-bit RSA keys and more);
  /// default false.
  bool UseStrongCryptoAlgorithms() const { return FTlsSettings.UseStrongCryptoAlgorithms; }
  /// Sets UseStrongCryptoAlgorithms.
  void SetUseStrongCryptoAlgorithms(bool AValue) { Set(&TkrTlsSettings::UseStrongCryptoAlgorithms, AValue); }
  /// The name of the security package that runs TLS; empty (the default) takes OpenSSL.
  const std::string& SecurityPackage() const { return FTlsSettings.SecurityPackage; }
  /// Sets SecurityPackage.
  void SetSecurityPackage(const std::string& AValue) { Set(&TkrTlsSettings::SecurityPackage, AValue); }

  /// Raised when the server asks for a client certificate; Sender is this client.
  TkrGetCertificateEvent OnGetCertificate;
  /// Raised after the server's certificate was checked; AVerified may be changed either way.
  TkrVerifyPeerEvent OnVerifyServer;

  /// How long (ms, default 1000) ctAutomatic waits for a greeting on a port it cannot classify: a
  /// server that greets in plain text within it gets STARTTLS, a silent one the TLS handshake.
  int TlsDetectTimeOut() const { return FTlsDetectTimeOut; }
  /// Sets TlsDetectTimeOut; negative values count as 0 (no wait: TLS at once).
  void SetTlsDetectTimeOut(int AValue);
  /// True when ctAutomatic found the server of the open connection greeting in plain text on a port
  /// it could not classify: the protocol switches to TLS with its STARTTLS command.
  bool PlainGreetingSeen() const { return FPlainGreetingSeen; }

  /// Switches the open connection to TLS now. Protocol clients send their STARTTLS command first.
  virtual void StartTls();
  /// Runs StartTls when the mode asks for explicit TLS; tells whether it did.
  bool StartTlsIfNeeded();

 protected:
  /// Stores the TLS mode, announcing a change; descendants may do more with it.
  virtual void DoSetUseTLS(TkrClientTlsMode AValue);
  /// Whether ctAutomatic starts plain and switches with STARTTLS on APort. The protocol's default
  /// port; a protocol may name more.
  virtual bool IsStartTlsPort(int APort) const;
  /// Whether ctAutomatic starts TLS at once on APort: the registered implicit-TLS mail ports (465
  /// submissions, 993 IMAPS, 995 POP3S). Ports that are neither this nor IsStartTlsPort are detected
  /// from the server's first bytes.
  virtual bool IsImplicitTlsPort(int APort) const;
  /// The stream of a new connection: TLS from the first byte, or plain to be switched by StartTls.
  std::unique_ptr<TkrNetworkStream> CreateNetworkStream() override;
  /// Connects, then on a port of neither kind under ctAutomatic looks at the server's first bytes:
  /// a plain-text greeting (a digit) stays plain for STARTTLS, anything else or silence gets TLS.
  void OpenConnection(const std::string& AServer, int APort) override;
  /// A TLS stream carrying this client's settings and forwarding its certificate events.
  std::unique_ptr<TkrNetworkStream> CreateTlsStream();
  /// Raises OnGetCertificate; ACertificate is not owned by the caller, AExtraCerts go with it.
  virtual void DoGetCertificate(TkrCertificate*& ACertificate, TkrCertificateList& AExtraCerts,
                                bool& Handled);
  /// Raises OnVerifyServer; AVerified comes in as the check's result and may be changed.
  virtual void DoVerifyServer(TkrCertificate* ACertificate, const std::string& AStatusText, int AStatusCode,
                              bool& AVerified);

 private:
  /// Stores a changed value and announces the change (the property setter rule).
  void Set(const TkrTlsSettings& AValue);
  template <typename T, typename U>
  void Set(T TkrTlsSettings::*AField, const U& AValue) {
    if (FTlsSettings.*AField == AValue) return;
    FTlsSettings.*AField = AValue;
    DoChanged();
  }

  TkrClientTlsMode FUseTLS = ctNone;
  TkrTlsSettings FTlsSettings;
  int FTlsDetectTimeOut = 1000;
  bool FPlainGreetingSeen = false;
};

}  // namespace krinet
