#include "client/krTcpClientTls.h"

TkrTcpClientTls::TkrTcpClientTls(TkrComponent* AOwner) : TkrTcpClient(AOwner) {}

void TkrTcpClientTls::DoSetUseTLS(TkrClientTlsMode AValue) {
  if (FUseTLS == AValue) return;
  FUseTLS = AValue;
  DoChanged();
}

#define KR_TLS_SETTER(Name, Type, Field)         \
  void TkrTcpClientTls::Set##Name(Type AValue) { \
    if (Field == AValue) return;                 \
    Field = AValue;                              \
    DoChanged();                                 \
  }
KR_TLS_SETTER(CertificateFlags, TkrCertificateVerifyFlags, FCertificateFlags)
KR_TLS_SETTER(CertChainFlags, TkrCertificateChainVerifyFlags, FCertChainFlags)
KR_TLS_SETTER(CertChainRetrievalTimeout, int, FCertChainRetrievalTimeout)
KR_TLS_SETTER(TLSFlags, TkrTlsFlags, FTLSFlags)
KR_TLS_SETTER(UseSystemTLSFlags, bool, FUseSystemTLSFlags)
KR_TLS_SETTER(SendRootCertificate, bool, FSendRootCertificate)
KR_TLS_SETTER(UseStrongCryptoAlgorithms, bool, FUseStrongCryptoAlgorithms)
KR_TLS_SETTER(SecurityPackage, const std::string&, FSecurityPackage)
#undef KR_TLS_SETTER

std::unique_ptr<TkrNetworkStream> TkrTcpClientTls::CreateNetworkStream() {
  if ((FUseTLS == ctAutomatic && Port() != DefaultPort()) || FUseTLS == ctImplicit) return CreateTlsStream();
  return TkrTcpClient::CreateNetworkStream();
}

std::unique_ptr<TkrNetworkStream> TkrTcpClientTls::CreateTlsStream() {
  auto Stream = std::make_unique<TkrTlsNetworkStream>();
  Stream->SetCertificateFlags(FCertificateFlags);
  Stream->SetCertChainFlags(FCertChainFlags);
  Stream->SetCertChainRetrievalTimeout(FCertChainRetrievalTimeout);
  Stream->SetTLSFlags(FTLSFlags);
  Stream->SetUseSystemTLSFlags(FUseSystemTLSFlags);
  Stream->SetSendRootCertificate(FSendRootCertificate);
  Stream->SetUseStrongCryptoAlgorithms(FUseStrongCryptoAlgorithms);
  Stream->SetTargetName(Server());
  Stream->SetSecurityPackage(FSecurityPackage);
  Stream->OnGetCertificate = [this](TkrObject*, TkrCertificate*& ACertificate,
                                    TkrCertificateList& AExtraCerts,
                                    bool& Handled) { DoGetCertificate(ACertificate, AExtraCerts, Handled); };
  Stream->OnVerifyPeer = [this](TkrObject*, TkrCertificate* ACertificate, const std::string& AStatusText,
                                int AStatusCode, bool& AVerified) {
    DoVerifyServer(ACertificate, AStatusText, AStatusCode, AVerified);
  };
  return Stream;
}

void TkrTcpClientTls::DoGetCertificate(TkrCertificate*& ACertificate, TkrCertificateList& AExtraCerts,
                                       bool& Handled) {
  if (OnGetCertificate) OnGetCertificate(this, ACertificate, AExtraCerts, Handled);
}

void TkrTcpClientTls::DoVerifyServer(TkrCertificate* ACertificate, const std::string& AStatusText,
                                     int AStatusCode, bool& AVerified) {
  if (OnVerifyServer) OnVerifyServer(this, ACertificate, AStatusText, AStatusCode, AVerified);
}

bool TkrTcpClientTls::StartTlsIfNeeded() {
  const bool Needed = (FUseTLS == ctAutomatic && Port() == DefaultPort()) || FUseTLS == ctExplicit;
  if (Needed) StartTls();
  return Needed;
}

void TkrTcpClientTls::StartTls() {
  if (FUseTLS == ctNone) SetUseTLS(ctExplicit);
  try {
    Connection().SetNetworkStream(CreateTlsStream());
    Connection().StartSession();
  } catch (...) {
    // Close without the protocol's goodbye: the exchange is marked as running.
    const bool Saved = InProgress();
    SetInProgress(true);
    try {
      Close();
    } catch (const EkrSocketError&) {
    }
    SetInProgress(Saved);
    throw;
  }
}
