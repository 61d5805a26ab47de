// SPDX-License-Identifier: MIT
// The TLS modes of a TCP client: whether a connection starts plain or with TLS, the switch of an
// open connection to TLS, and the certificate settings and events handed to each TLS stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client/krTcpClient.h"
#include "platform/krCommon.h"
#include "security/krTlsStream.h"

namespace krinet {

enum TkrClientTlsMode { ctNone = 0, ctAutomatic = 1, ctImplicit = 2, ctExplicit = 3 };

class TkrTcpClientTls : public TkrTcpClient {
 public:
  explicit TkrTcpClientTls(TkrComponent* AOwner = nullptr);

  TkrClientTlsMode UseTLS() const { return FUseTLS; }
  void SetUseTLS(TkrClientTlsMode AValue) { DoSetUseTLS(AValue); }
  // The settings handed to each TLS stream (its target name is always Server). Every setter below
  // changes one of them; a change is announced once.
  const TkrTlsSettings& TlsSettings() const { return FTlsSettings; }
  void SetTlsSettings(const TkrTlsSettings& AValue) {
    KrSetProperty(FTlsSettings, AValue, [this] { DoChanged(); });
  }

  TkrCertificateVerifyFlags CertificateFlags() const { return FTlsSettings.CertificateFlags; }
  void SetCertificateFlags(TkrCertificateVerifyFlags AValue) {
    Set(&TkrTlsSettings::CertificateFlags, AValue);
  }
  TkrCertificateChainVerifyFlags CertChainFlags() const { return FTlsSettings.CertChainFlags; }
  void SetCertChainFlags(TkrCertificateChainVerifyFlags AValue) {
    Set(&TkrTlsSettings::CertChainFlags, AValue);
  }
  int CertChainRetrievalTimeout() const { return FTlsSettings.CertChainRetrievalTimeout; }
  void SetCertChainRetrievalTimeout(int AValue) { Set(&TkrTlsSettings::CertChainRetrievalTimeout, AValue); }
  TkrTlsFlags TLSFlags() const { return FTlsSettings.TLSFlags; }
  void SetTLSFlags(TkrTlsFlags AValue) { Set(&TkrTlsSettings::TLSFlags, AValue); }
  bool UseSystemTLSFlags() const { return FTlsSettings.UseSystemTLSFlags; }
  void SetUseSystemTLSFlags(bool AValue) { Set(&TkrTlsSettings::UseSystemTLSFlags, AValue); }
  bool SendRootCertificate() const { return FTlsSettings.SendRootCertificate; }
  void SetSendRootCertificate(bool AValue) { Set(&TkrTlsSettings::SendRootCertificate, AValue); }
  bool UseStrongCryptoAlgorithms() const { return FTlsSettings.UseStrongCryptoAlgorithms; }
  void SetUseStrongCryptoAlgorithms(bool AValue) { Set(&TkrTlsSettings::UseStrongCryptoAlgorithms, AValue); }
  const std::string& SecurityPackage() const { return FTlsSettings.SecurityPackage; }
  void SetSecurityPackage(const std::string& AValue) { Set(&TkrTlsSettings::SecurityPackage, AValue); }

  // Raised when the server asks for a client certificate; Sender is this client.
  TkrGetCertificateEvent OnGetCertificate;
  // Raised after the server's certificate was checked; AVerified may be changed either way.
  TkrVerifyPeerEvent OnVerifyServer;

  /// How long (ms, default 1000) ctAutomatic waits for a greeting on a port it cannot classify: a
  /// server that greets in plain text within it gets STARTTLS, a silent one the TLS handshake.
  int TlsDetectTimeOut() const { return FTlsDetectTimeOut; }
  /// Sets TlsDetectTimeOut; negative values count as 0 (no wait: TLS at once).
  void SetTlsDetectTimeOut(int AValue) {
    KrSetProperty(FTlsDetectTimeOut, AValue < 0 ? 0 : AValue, [this] { DoChanged(); });
  }
  /// True when ctAutomatic found the server of the open connection greeting in plain text on a port
  /// it could not classify: the protocol switches to TLS with its STARTTLS command.
  bool PlainGreetingSeen() const { return FPlainGreetingSeen; }

  // Switches the open connection to TLS now. Protocol clients send their STARTTLS command first.
  virtual void StartTls();
  // Runs StartTls when the mode asks for explicit TLS; tells whether it did.
  bool StartTlsIfNeeded();

 protected:
  virtual void DoSetUseTLS(TkrClientTlsMode AValue);
  // Whether ctAutomatic starts plain and switches with STARTTLS on APort (every other port has TLS
  // from the first byte). The protocol's default port; a protocol may name more.
  virtual bool IsStartTlsPort(int APort) const;
  /// Whether ctAutomatic starts TLS at once on APort: the registered implicit-TLS mail ports (465
  /// submissions, 993 IMAPS, 995 POP3S). Ports that are neither this nor IsStartTlsPort are detected
  /// from the server's first bytes.
  virtual bool IsImplicitTlsPort(int APort) const;
  std::unique_ptr<TkrNetworkStream> CreateNetworkStream() override;
  /// Connects, then on a port of neither kind under ctAutomatic looks at the server's first bytes:
  /// a plain-text greeting (a digit) stays plain for STARTTLS, anything else or silence gets TLS.
  void OpenConnection(const std::string& AServer, int APort) override;
  // A TLS stream carrying this client's settings and forwarding its certificate events.
  std::unique_ptr<TkrNetworkStream> CreateTlsStream();
  virtual void DoGetCertificate(TkrCertificate*& ACertificate, TkrCertificateList& AExtraCerts,
                                bool& Handled);
  virtual void DoVerifyServer(TkrCertificate* ACertificate, const std::string& AStatusText, int AStatusCode,
                              bool& AVerified);

 private:
  template <typename T, typename U>
  void Set(T TkrTlsSettings::*AField, const U& AValue) {
    KrSetProperty(FTlsSettings.*AField, AValue, [this] { DoChanged(); });
  }

  TkrClientTlsMode FUseTLS = ctNone;
  TkrTlsSettings FTlsSettings;
  int FTlsDetectTimeOut = 1000;
  bool FPlainGreetingSeen = false;
};

}  // namespace krinet
