// The TLS modes of a TCP client: whether a connection starts plain or with TLS, the switch of an
// open connection to TLS, and the certificate settings and events handed to each TLS stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client/krTcpClient.h"
#include "security/krTlsStream.h"

enum TkrClientTlsMode { ctNone = 0, ctAutomatic = 1, ctImplicit = 2, ctExplicit = 3 };

class TkrTcpClientTls : public TkrTcpClient {
 public:
  explicit TkrTcpClientTls(TkrComponent* AOwner = nullptr);

  TkrClientTlsMode UseTLS() const { return FUseTLS; }
  void SetUseTLS(TkrClientTlsMode AValue) { DoSetUseTLS(AValue); }
  TkrCertificateVerifyFlags CertificateFlags() const { return FCertificateFlags; }
  void SetCertificateFlags(TkrCertificateVerifyFlags AValue);
  TkrCertificateChainVerifyFlags CertChainFlags() const { return FCertChainFlags; }
  void SetCertChainFlags(TkrCertificateChainVerifyFlags AValue);
  int CertChainRetrievalTimeout() const { return FCertChainRetrievalTimeout; }
  void SetCertChainRetrievalTimeout(int AValue);
  TkrTlsFlags TLSFlags() const { return FTLSFlags; }
  void SetTLSFlags(TkrTlsFlags AValue);
  bool UseSystemTLSFlags() const { return FUseSystemTLSFlags; }
  void SetUseSystemTLSFlags(bool AValue);
  bool SendRootCertificate() const { return FSendRootCertificate; }
  void SetSendRootCertificate(bool AValue);
  bool UseStrongCryptoAlgorithms() const { return FUseStrongCryptoAlgorithms; }
  void SetUseStrongCryptoAlgorithms(bool AValue);
  const std::string& SecurityPackage() const { return FSecurityPackage; }
  void SetSecurityPackage(const std::string& AValue);

  // Raised when the server asks for a client certificate; Sender is this client.
  TkrGetCertificateEvent OnGetCertificate;
  // Raised after the server's certificate was checked; AVerified may be changed either way.
  TkrVerifyPeerEvent OnVerifyServer;

  // Switches the open connection to TLS now. Protocol clients send their STARTTLS command first.
  virtual void StartTls();
  // Runs StartTls when the mode asks for explicit TLS; tells whether it did.
  bool StartTlsIfNeeded();

 protected:
  virtual void DoSetUseTLS(TkrClientTlsMode AValue);
  std::unique_ptr<TkrNetworkStream> CreateNetworkStream() override;
  // A TLS stream carrying this client's settings and forwarding its certificate events.
  std::unique_ptr<TkrNetworkStream> CreateTlsStream();
  virtual void DoGetCertificate(TkrCertificate*& ACertificate, TkrCertificateList& AExtraCerts,
                                bool& Handled);
  virtual void DoVerifyServer(TkrCertificate* ACertificate, const std::string& AStatusText, int AStatusCode,
                              bool& AVerified);

 private:
  TkrClientTlsMode FUseTLS = ctNone;
  TkrCertificateVerifyFlags FCertificateFlags;
  TkrCertificateChainVerifyFlags FCertChainFlags;
  int FCertChainRetrievalTimeout = 0;
  TkrTlsFlags FTLSFlags = KR_DEFAULT_TLS_FLAGS;
  bool FUseSystemTLSFlags = true;
  bool FSendRootCertificate = false;
  bool FUseStrongCryptoAlgorithms = false;
  std::string FSecurityPackage;
};
