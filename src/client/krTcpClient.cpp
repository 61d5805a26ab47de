#include "client/krTcpClient.h"

#include <cerrno>

#include "text/krUtils.h"

const char* const SkrUnsupportedFirewallType = "Unsupported firewall type";

namespace {
constexpr std::uintptr_t KeepAliveTimerId = 1;
}

TkrTcpClient::TkrTcpClient(TkrComponent* AOwner) : TkrComponent(AOwner) {
  StartupWinSock();
  FFirewallSettings = std::make_unique<TkrFirewallSettings>();
  TkrTcpClientConnection& C = GetConnection();
  C.SetBatchSize(8192);
  C.SetTimeOut(60000);
  C.SetUseIpV6(false);
  C.SetBitsPerSec(0);
  FKeepAlive = 0;
  FPort = DefaultPort();
}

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
  try {
    InternalOpen();
    StartKeepAlive();
    DoOpen();
  } catch (...) {
    const bool Saved = FInProgress;
    FInProgress = true;
    try {
      StopKeepAlive();
    } catch (const EkrSocketError&) {
    }
    try {
      InternalClose(false);
    } catch (const EkrSocketError&) {
    }
    FInProgress = Saved;
    throw;
  }
}

void TkrTcpClient::Close() {
  StopKeepAlive();
  const bool WasActive = Active();
  InternalClose(true);
  if (WasActive) DoClose();
}

void TkrTcpClient::CheckConnected() const {
  if (!Active()) RaiseSocketError(SkrConnectionNotActive, KR_SOCKET_NOT_ACTIVE);
}

void TkrTcpClient::SetServer(const std::string& AValue) {
  if (FServer == AValue) return;
  FServer = AValue;
  DoChanged();
}

void TkrTcpClient::SetPort(int AValue) {
  if (FPort == AValue) return;
  FPort = AValue;
  DoChanged();
}

void TkrTcpClient::SetLocalBinding(const std::string& AValue) {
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
  if (FKeepAlive == AValue) return;
  FKeepAlive = AValue;
  DoChanged();
}

void TkrTcpClient::SetProxy(TkrTcpProxy* AValue) {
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
  if (AOperation == opRemove && AComponent == static_cast<TkrComponent*>(FProxy)) FProxy = nullptr;
}

std::unique_ptr<TkrNetworkStream> TkrTcpClient::CreateNetworkStream() {
  return std::make_unique<TkrNetworkStream>();
}

TkrTcpClientConnection& TkrTcpClient::GetConnection() const {
  if (FProxy) return FProxy->Connection();
  if (!FConnection) FConnection = std::make_unique<TkrTcpClientConnection>();
  return *FConnection;
}

void TkrTcpClient::OpenConnection(const std::string& AServer, int APort) {
  TkrTcpClientConnection& C = Connection();
  if (FProxy) {
    FProxy->OpenTunnel(AServer, APort);
    C.SetNetworkStream(CreateNetworkStream());
    C.StartSession();
    return;
  }
  C.SetNetworkStream(nullptr);
  std::unique_ptr<TkrNetworkStream> Stream = CreateNetworkStream();
  if (!FFirewallSettings->Server().empty()) {
    C.SetNetworkStream(CreateFirewallStream(std::move(Stream), AServer, APort));
    C.Open(TkrHostResolver::GetIPAddress(FFirewallSettings->Server(), C.UseIpV6()),
           FFirewallSettings->Port());
  } else {
    C.SetNetworkStream(std::move(Stream));
    C.Open(TkrHostResolver::GetIPAddress(AServer, C.UseIpV6()), APort);
  }
}

std::unique_ptr<TkrNetworkStream> TkrTcpClient::CreateFirewallStream(
    std::unique_ptr<TkrNetworkStream> AStream, const std::string& AServer, int APort) {
  (void)AStream;
  (void)AServer;
  (void)APort;
  // No SOCKS stream is linked into this build, so every firewall type is refused.
  throw EkrTcpClientError(SkrUnsupportedFirewallType, KR_TCP_UNSUPPORTED_FIREWALL);
}

void TkrTcpClient::InternalOpen() {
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
  StopKeepAlive();
  // The timer fires from the message dispatch of a wait too: a keep-alive command must never be
  // interleaved with the exchange that is waiting.
  if (!FInProgress && Active()) {
    try {
      SendKeepAlive();
    } catch (...) {
    }
  }
  if (Active()) StartKeepAlive();
}
