// SPDX-License-Identifier: MIT
#include "client/krTcpClientTls.h"

#include "platform/krCommon.h"

namespace krinet {

TkrTcpClientTls::TkrTcpClientTls(TkrComponent* AOwner) : TkrTcpClient(AOwner) {}

void TkrTcpClientTls::Set(const TkrTlsSettings& AValue) {
  KrSetProperty(FTlsSettings, AValue, [this] { DoChanged(); });
}

void TkrTcpClientTls::DoSetUseTLS(TkrClientTlsMode AValue) {
  KrSetProperty(FUseTLS, AValue, [this] { DoChanged(); });
}

std::unique_ptr<TkrNetworkStream> TkrTcpClientTls::CreateNetworkStream() {
  if ((FUseTLS == ctAutomatic && !IsStartTlsPort(Port())) || FUseTLS == ctImplicit) return CreateTlsStream();
  return TkrTcpClient::CreateNetworkStream();
}

std::unique_ptr<TkrNetworkStream> TkrTcpClientTls::CreateTlsStream() {
  auto Stream = std::make_unique<TkrTlsNetworkStream>();
  TkrTlsSettings Settings = FTlsSettings;
  Settings.TargetName = Server();
  Stream->SetTlsSettings(Settings);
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
  const bool Needed = (FUseTLS == ctAutomatic && IsStartTlsPort(Port())) || FUseTLS == ctExplicit;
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
    TkrScopeGuard Restore([&] { SetInProgress(Saved); });
    try {
      Close();
    } catch (const EkrSocketError&) {
    }
    throw;
  }
}

}  // namespace krinet
