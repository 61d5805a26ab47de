// SPDX-License-Identifier: MIT
#include "client/krTcpClient.h"

#include <cerrno>

#include "client/krHttpProxy.h"
#include "client/krSocks.h"
#include "platform/krCommon.h"
#include "text/krUtils.h"

namespace krinet {

// Runs the life of one client connection: opening it directly, through a firewall stream or over
// another component's tunnel, keeping it alive by timer, and closing it. Transport settings such
// as time-outs and batch size live in the connection object, so their setters write there, while
// server, port and keep-alive interval are held here. Open connects, starts the timer and then
// raises OnOpen; Close stops the timer before it disconnects. The in-progress flag ties these
// paths together, since the timer checks it before sending anything.
const char* const SkrUnsupportedFirewallType = "Unsupported firewall type";

namespace {
constexpr std::uintptr_t KeepAliveTimerId = 1;

const TkrErrorText kClientErrors[] = {
    {KR_TCP_UNSUPPORTED_FIREWALL, SkrUnsupportedFirewallType},
};
}  // namespace

TkrTcpClient::TkrTcpClient(TkrComponent* AOwner) : TkrComponent(AOwner) {
  StartupWinSock();
  FFirewallSettings = std::make_unique<TkrFirewallSettings>();
  // No proxy can be set yet, so this creates the client's own connection and the defaults below
  // land on it.
  TkrTcpClientConnection& C = GetConnection();
  C.SetBatchSize(8192);
  C.SetTimeOut(60000);
  C.SetUseIpV6(false);
  C.SetBitsPerSec(0);
  FKeepAlive = 0;
  // A virtual call in a constructor reaches this class's version, so the port starts as 0 until a
  // descendant calls ResetPortToDefault.
  FPort = DefaultPort();
}

// Virtual calls made here no longer reach a descendant's overrides, so a descendant that needs its
// own goodbye or clean-up must close in its own destructor. Exceptions are swallowed because one
// leaving a destructor would end the program.
TkrTcpClient::~TkrTcpClient() {
  Destroying();
  try {
    Close();
  } catch (...) {
  }
  try {
    ReleaseResources();
  } catch (...) {
  }
  // The window's callback captures this client, so the window goes before the members the callback
  // would use.
  if (FWindow) DeallocateWindow(FWindow);
  FWindow = 0;
  if (FProxy) FProxy->RemoveFreeNotification(this);
  FProxy = nullptr;
  FConnection.reset();
  FFirewallSettings.reset();
  CleanupWinSock();
}

void TkrTcpClient::Open() {
  if (Active()) return;
  // A failed open closes without the protocol's goodbye (the exchange counts as running) and
  // re-raises its first error: whatever the clean-up raises is dropped.
  TkrScopeGuard CloseOnError([this] {
    TkrValueRestorer<bool> Running(FInProgress, true);
    try {
      StopKeepAlive();
    } catch (...) {
    }
    try {
      InternalClose(false);
    } catch (...) {
    }
  });
  InternalOpen();
  StartKeepAlive();
  DoOpen();
  // Dismissed last, so an exception from an OnOpen handler also closes the new connection.
  CloseOnError.Dismiss();
}

void TkrTcpClient::Close() {
  StopKeepAlive();
  // Read before closing, since afterwards it could not tell whether there was a session to
  // announce. InternalClose runs either way, but OnClose is raised only for a connection that was
  // open.
  const bool WasActive = Active();
  InternalClose(true);
  if (WasActive) DoClose();
}

void TkrTcpClient::CheckConnected() const {
  if (!Active()) RaiseSocketError(SkrConnectionNotActive, KR_SOCKET_NOT_ACTIVE);
}

void TkrTcpClient::SetServer(const std::string& AValue) {
  KrSetProperty(FServer, AValue, [this] { DoChanged(); });
}

void TkrTcpClient::SetPort(int AValue) {
  KrSetProperty(FPort, AValue, [this] { DoChanged(); });
}

void TkrTcpClient::SetLocalBinding(const std::string& AValue) {
  // With a proxy set, this compares and changes the proxy's connection, yet the change is
  // announced by this client. The same holds for the other setters that go through Connection().
  if (Connection().LocalBinding() == AValue) return;
  Connection().SetLocalBinding(AValue);
  DoChanged();
}

int TkrTcpClient::GetBatchSize() const {
  return Connection().BatchSize();
}

void TkrTcpClient::DoSetBatchSize(int AValue) {
  if (Connection().BatchSize() == AValue) return;
  Connection().SetBatchSize(AValue);
  DoChanged();
}

void TkrTcpClient::SetTimeOut(int AValue) {
  if (Connection().TimeOut() == AValue) return;
  Connection().SetTimeOut(AValue);
  DoChanged();
}

void TkrTcpClient::SetBitsPerSec(int AValue) {
  if (Connection().BitsPerSec() == AValue) return;
  Connection().SetBitsPerSec(AValue);
  DoChanged();
}

void TkrTcpClient::SetUseIpV6(bool AValue) {
  if (Connection().UseIpV6() == AValue) return;
  Connection().SetUseIpV6(AValue);
  DoChanged();
}

void TkrTcpClient::SetKeepAlive(int AValue) {
  // Only stores the interval; a running timer keeps its old one until its next tick restarts it.
  // Going from 30000 to 10000 lets the current 30 seconds run out first, and going to 0 allows one
  // last tick.
  KrSetProperty(FKeepAlive, AValue, [this] { DoChanged(); });
}

void TkrTcpClient::SetProxy(TkrTcpProxy* AValue) {
  // A client that was its own proxy would make GetConnection call itself without end.
  if (FProxy == AValue || AValue == static_cast<TkrComponent*>(this)) return;
  if (FProxy) FProxy->RemoveFreeNotification(this);
  FProxy = AValue;
  if (FProxy) FProxy->FreeNotification(this);
}

void TkrTcpClient::SetConnectTimeOut(int AValue) {
  if (Connection().ConnectTimeOut() == AValue) return;
  Connection().SetConnectTimeOut(AValue);
  DoChanged();
}

void TkrTcpClient::SetDisableGuiProcessing(bool AValue) {
  if (Connection().DisableGuiProcessing() == AValue) return;
  Connection().SetDisableGuiProcessing(AValue);
  DoChanged();
}

void TkrTcpClient::Notification(TkrComponent* AComponent, TkrOperation AOperation) {
  TkrComponent::Notification(AComponent, AOperation);
  // The proxy is not owned, so the pointer is dropped when the proxy goes away; GetConnection then
  // falls back to the client's own connection.
  if (AOperation == opRemove && AComponent == static_cast<TkrComponent*>(FProxy)) FProxy = nullptr;
}

std::unique_ptr<TkrNetworkStream> TkrTcpClient::CreateNetworkStream() {
  return std::make_unique<TkrNetworkStream>();
}

// The choice is made on every call, so setting a proxy switches all connection-backed settings to
// the proxy's values. Those set earlier stay on the client's own connection and count again once
// the proxy is cleared.
TkrTcpClientConnection& TkrTcpClient::GetConnection() const {
  if (FProxy) return FProxy->Connection();
  if (!FConnection) FConnection = std::make_unique<TkrTcpClientConnection>();
  return *FConnection;
}

void TkrTcpClient::OpenConnection(const std::string& AServer, int APort) {
  TkrTcpClientConnection& C = Connection();
  if (FProxy) {
    // The tunnel must exist first: the new stream's session then runs through it, on the proxy's
    // connection, which is what C refers to here.
    FProxy->OpenTunnel(AServer, APort);
    C.SetNetworkStream(CreateNetworkStream());
    C.StartSession();
    return;
  }
  C.SetNetworkStream(nullptr);
  // A limit left by a session that failed must not cut this one's connect.
  C.ClearDeadline();
  std::unique_ptr<TkrNetworkStream> Stream = CreateNetworkStream();
  if (!FFirewallSettings->Server().empty()) {
    C.SetNetworkStream(CreateFirewallStream(std::move(Stream), AServer, APort));
    // The socket goes to the proxy's address and port; the real target is known only to the
    // stream. For target port 25 behind a proxy on port 1080, the connection is made to 1080 and
    // the stream is given 25.
    C.Open(TkrHostResolver::GetIPAddress(FFirewallSettings->Server(), C.UseIpV6()),
           FFirewallSettings->Port());
  } else {
    C.SetNetworkStream(std::move(Stream));
    C.Open(TkrHostResolver::GetIPAddress(AServer, C.UseIpV6()), APort);
  }
}

// Wraps AStream in the negotiation stream for the configured type, taking ownership of it. AStream
// comes from the virtual CreateNetworkStream, so a TLS stream can sit inside the wrapper.
std::unique_ptr<TkrNetworkStream> TkrTcpClient::CreateFirewallStream(
    std::unique_ptr<TkrNetworkStream> AStream, const std::string& AServer, int APort) {
  std::unique_ptr<TkrSocksNetworkStream> Stream;
  switch (FFirewallSettings->FirewallType()) {
    case ftSocks4:
      Stream = std::make_unique<TkrSocks4NetworkStream>(std::move(AStream));
      break;
    case ftSocks5:
      Stream = std::make_unique<TkrSocks5NetworkStream>(std::move(AStream));
      break;
    case ftSocks4a:
      Stream = std::make_unique<TkrSocks4aNetworkStream>(std::move(AStream));
      break;
    case ftHttpConnect:
      Stream = std::make_unique<TkrHttpConnectNetworkStream>(std::move(AStream));
      break;
    default:
      throw EkrTcpClientError(KrErrorTextOf(kClientErrors, KR_TCP_UNSUPPORTED_FIREWALL),
                              KR_TCP_UNSUPPORTED_FIREWALL);
  }
  Stream->SetTargetPort(APort);
  Stream->SetNegotiationTimeOut(ProxyNegotiationTimeOut());
  Stream->SetUserName(FFirewallSettings->UserName());
  Stream->SetPassword(FFirewallSettings->Password());
  // A failure here frees the new stream (and the one it took) on the way out. SOCKS 4 and 4a carry
  // IPv4 only, so they take the IPv4 address whatever the connection to the proxy prefers.
  if (FFirewallSettings->NeedResolveIP()) {
    // The name is passed on unresolved, so no local lookup of the target takes place.
    Stream->SetTargetServer(AServer);
  } else {
    const bool PreferIpV6 = (FFirewallSettings->FirewallType() == ftSocks5 ||
                             FFirewallSettings->FirewallType() == ftHttpConnect) &&
                            Connection().UseIpV6();
    Stream->SetTargetServer(TkrHostResolver::GetIPAddress(AServer, PreferIpV6));
  }
  return Stream;
}

void TkrTcpClient::InternalOpen() {
  // Checked before any network work, so a zero or negative size fails without a connection
  // attempt.
  if (BatchSize() <= 0) RaiseSocketError(SkrInvalidBatchSize, KR_SOCKET_INVALID_BATCH_SIZE);
  OpenConnection(FServer, FPort);
}

void TkrTcpClient::InternalClose(bool ANotifyPeer) {
  TkrTcpClientConnection& C = Connection();
  C.Abort();
  C.Close(ANotifyPeer);
}

void TkrTcpClient::ReleaseResources() {}

void TkrTcpClient::SendKeepAlive() {}

void TkrTcpClient::DoChanged() {
  if (OnChanged) OnChanged(this);
}

void TkrTcpClient::DoOpen() {
  if (OnOpen) OnOpen(this);
}

void TkrTcpClient::DoClose() {
  if (OnClose) OnClose(this);
}

void TkrTcpClient::StartKeepAlive() {
  std::lock_guard<TkrCriticalSection> G(FKeepAliveLock);
  // An interval of zero or less means no timer, and then no window is created either. Once made,
  // the window is kept for later sessions until the destructor.
  if (FKeepAlive <= 0) return;
  if (!FWindow) {
    FWindow = AllocateWindow([this](TkrMessage& AMessage) {
      if (AMessage.Msg == WM_TIMER && AMessage.WParam == KeepAliveTimerId) KeepAliveTimer();
    });
    if (!FWindow) RaiseSocketError(ENOMEM);
  }
  if (!SetTimer(FWindow, KeepAliveTimerId, static_cast<std::uint32_t>(FKeepAlive))) RaiseSocketError(EINVAL);
  FTimerRunning = true;
}

void TkrTcpClient::StopKeepAlive() {
  std::lock_guard<TkrCriticalSection> G(FKeepAliveLock);
  if (FWindow && FTimerRunning) {
    KillTimer(FWindow, KeepAliveTimerId);
    FTimerRunning = false;
  }
}

void TkrTcpClient::KeepAliveTimer() {
  // Stopping first makes the timer one-shot: no second tick can arrive while SendKeepAlive waits,
  // and the next interval counts from the end of the send.
  StopKeepAlive();
  // The timer fires from the message dispatch of a wait too: a keep-alive command must never be
  // interleaved with the exchange that is waiting.
  if (!FInProgress && Active()) {
    try {
      SendKeepAlive();
    } catch (...) {
    }
  }
  // Checked again because the send may have ended the connection. A tick skipped for a running
  // exchange, or a send that failed with the connection still open, is simply tried again one
  // interval later.
  if (Active()) StartKeepAlive();
}

}  // namespace krinet
