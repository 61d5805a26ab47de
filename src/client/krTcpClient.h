// SPDX-License-Identifier: MIT
// The TCP client component: one client connection, the server and transport settings, opening and
// closing (directly, through a SOCKS proxy or through a tunnel component), and a keep-alive timer.
#pragma once

#include <memory>
#include <string>

#include "client/krFirewallUtils.h"
#include "net/krSocket.h"
#include "platform/krClasses.h"
#include "platform/krMessages.h"
#include "platform/krSysUtils.h"

namespace krinet {

// An unaccepted reply (the trimmed reply text and its code) and the client's own conditions.
class EkrTcpClientError : public EkrSocketError {
 public:
  using EkrSocketError::EkrSocketError;
};

constexpr int KR_TCP_UNSUPPORTED_FIREWALL = -101;
constexpr int KR_TCP_LINE_BREAK_IN_COMMAND = -102;
// A reply that goes on without ever giving an end (a final line with a reply code).
constexpr int KR_TCP_REPLY_TOO_LONG = -103;
extern const char* const SkrUnsupportedFirewallType;  // "Unsupported firewall type"

class TkrTcpProxy;

class TkrTcpClient : public TkrComponent {
 public:
  explicit TkrTcpClient(TkrComponent* AOwner = nullptr);
  ~TkrTcpClient() override;

  // Connects and starts the protocol unless already active; a failure leaves the client closed.
  void Open();
  // Ends the protocol and disconnects; harmless when not connected.
  void Close();
  bool Active() const { return Connection().Active(); }
  // Raises "The connection to the server is not active" (-6) unless active.
  void CheckConnected() const;

  // The proxy's connection when a Proxy is set, else the client's own (created on first use).
  TkrTcpClientConnection& Connection() const { return GetConnection(); }
  virtual int DefaultPort() const { return 0; }
  bool InProgress() const { return FInProgress; }

  const std::string& Server() const { return FServer; }
  void SetServer(const std::string& AValue);
  int Port() const { return FPort; }
  void SetPort(int AValue);
  std::string LocalBinding() const { return Connection().LocalBinding(); }
  void SetLocalBinding(const std::string& AValue);
  int BatchSize() const { return GetBatchSize(); }
  void SetBatchSize(int AValue) { DoSetBatchSize(AValue); }
  int TimeOut() const { return Connection().TimeOut(); }
  void SetTimeOut(int AValue);
  int BitsPerSec() const { return Connection().BitsPerSec(); }
  void SetBitsPerSec(int AValue);
  bool UseIpV6() const { return Connection().UseIpV6(); }
  void SetUseIpV6(bool AValue);
  int KeepAlive() const { return FKeepAlive; }
  void SetKeepAlive(int AValue);
  TkrFirewallSettings& FirewallSettings() const { return *FFirewallSettings; }
  void SetFirewallSettings(const TkrFirewallSettings& AValue) { FFirewallSettings->Assign(AValue); }
  TkrTcpProxy* Proxy() const { return GetProxy(); }
  void SetProxy(TkrTcpProxy* AValue);
  int ConnectTimeOut() const { return Connection().ConnectTimeOut(); }
  void SetConnectTimeOut(int AValue);
  bool DisableGuiProcessing() const { return Connection().DisableGuiProcessing(); }
  void SetDisableGuiProcessing(bool AValue);

  TkrNotifyEvent OnChanged;
  TkrNotifyEvent OnOpen;
  TkrNotifyEvent OnClose;

 protected:
  void Notification(TkrComponent* AComponent, TkrOperation AOperation) override;

  virtual int GetBatchSize() const;
  virtual void DoSetBatchSize(int AValue);
  // A new plain stream; the TLS layer overrides it.
  virtual std::unique_ptr<TkrNetworkStream> CreateNetworkStream();
  virtual TkrTcpClientConnection& GetConnection() const;
  virtual TkrTcpProxy* GetProxy() const { return FProxy; }
  virtual void OpenConnection(const std::string& AServer, int APort);
  virtual void InternalOpen();
  virtual void InternalClose(bool ANotifyPeer);
  virtual void ReleaseResources();
  // Sent by the keep-alive timer, never while an exchange is in progress; nothing here.
  virtual void SendKeepAlive();

  virtual void DoChanged();
  virtual void DoOpen();
  virtual void DoClose();

  /// Limit in ms on a whole proxy negotiation (0: twice TimeOut, KR_INFINITE: none); a command
  /// client gives its whole-reply limit.
  virtual int ProxyNegotiationTimeOut() const { return 0; }
  // The SOCKS stream of FirewallSettings around AStream.
  std::unique_ptr<TkrNetworkStream> CreateFirewallStream(std::unique_ptr<TkrNetworkStream> AStream,
                                                         const std::string& AServer, int APort);
  void StartKeepAlive();
  void StopKeepAlive();
  void SetInProgress(bool AValue) { FInProgress = AValue; }
  // For descendants whose DefaultPort differs: the constructor of the base cannot reach the override.
  void ResetPortToDefault() { FPort = DefaultPort(); }

 private:
  void KeepAliveTimer();

  std::string FServer;
  int FPort = 0;
  int FKeepAlive = 0;
  std::unique_ptr<TkrFirewallSettings> FFirewallSettings;
  mutable std::unique_ptr<TkrTcpClientConnection> FConnection;
  TkrTcpProxy* FProxy = nullptr;
  TkrCriticalSection FKeepAliveLock;
  TkrWindowHandle FWindow = 0;
  bool FTimerRunning = false;
  bool FInProgress = false;
};

// A component that makes its connection carry a tunnel to a target.
class TkrTcpProxy : public TkrTcpClient {
 public:
  using TkrTcpClient::TkrTcpClient;
  virtual void OpenTunnel(const std::string& AServer, int APort) = 0;
  virtual void CloseTunnel() = 0;
};

}  // namespace krinet
