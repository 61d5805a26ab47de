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

bool TkrTcpClientTls::IsStartTlsPort(int APort) const {
  // The protocol's own port and the registered mail ports that switch with STARTTLS: 25 SMTP,
  // 587 submission, 110 POP3, 143 IMAP.
  return APort == DefaultPort() || APort == 25 || APort == 587 || APort == 110 || APort == 143;
}

bool TkrTcpClientTls::IsImplicitTlsPort(int APort) const {
  return APort == 465 || APort == 993 || APort == 995;
}

std::unique_ptr<TkrNetworkStream> TkrTcpClientTls::CreateNetworkStream() {
  // ctAutomatic on a port of neither kind starts plain and decides after connecting.
  if ((FUseTLS == ctAutomatic && IsImplicitTlsPort(Port()) && !IsStartTlsPort(Port())) ||
      FUseTLS == ctImplicit)
    return CreateTlsStream();
  return TkrTcpClient::CreateNetworkStream();
}

void TkrTcpClientTls::OpenConnection(const std::string& AServer, int APort) {
  FPlainGreetingSeen = false;
  TkrTcpClient::OpenConnection(AServer, APort);
  if (FUseTLS != ctAutomatic || IsStartTlsPort(Port()) || IsImplicitTlsPort(Port())) return;
  TkrTcpClientConnection& C = Connection();
  if (!C.Active() || C.IsAborted()) return;
  // A server that speaks first in plain text greets with its reply code; a TLS server waits for
  // the client's hello. Plain text is never chosen for a silent server.
  const int First = C.PeekByte(FTlsDetectTimeOut);
  if (First >= '0' && First <= '9') {
    FPlainGreetingSeen = true;
    return;
  }
  // Closed or aborted: the greeting's read reports it.
  if (First == -2) return;
  C.SetNetworkStream(CreateTlsStream());
  C.StartSession();
}

std::unique_ptr<TkrNetworkStream> TkrTcpClientTls::CreateTlsStream() {
  auto Stream = std::make_unique<TkrTlsNetworkStream>();
  // Works on a copy, so setting the target name leaves FTlsSettings unchanged and announces
  // nothing.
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
  const bool Needed =
      (FUseTLS == ctAutomatic && (IsStartTlsPort(Port()) || FPlainGreetingSeen)) || FUseTLS == ctExplicit;
  if (Needed) StartTls();
  return Needed;
}

void TkrTcpClientTls::StartTls() {
  // The mode stays ctExplicit afterwards, even when the switch fails, so StartTlsIfNeeded will
  // also act on later connections.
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

void TkrTcpClientTls::SetTlsDetectTimeOut(int AValue) {
  KrSetProperty(FTlsDetectTimeOut, AValue < 0 ? 0 : AValue, [this] { DoChanged(); });
}

}  // namespace krinet
