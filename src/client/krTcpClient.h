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

/// An unaccepted reply (the trimmed reply text and its code) and the client's own conditions.
class EkrTcpClientError : public EkrSocketError {
 public:
  /// An error with a message and an error code (a reply code or a KR_TCP_ or socket code).
  using EkrSocketError::EkrSocketError;
};

/// Error code: FirewallSettings names a proxy type that is not supported.
constexpr int KR_TCP_UNSUPPORTED_FIREWALL = -101;
/// Error code: a command holds a CR or LF, which would start a command of its own.
constexpr int KR_TCP_LINE_BREAK_IN_COMMAND = -102;
/// A reply that goes on without ever giving an end (a final line with a reply code).
constexpr int KR_TCP_REPLY_TOO_LONG = -103;
/// Text of KR_TCP_UNSUPPORTED_FIREWALL.
extern const char* const SkrUnsupportedFirewallType;  // "Unsupported firewall type"

class TkrTcpProxy;

/// The TCP client component: one connection to Server:Port, directly or through a SOCKS proxy or a tunnel.
class TkrTcpClient : public TkrComponent {
 public:
  /// A client owned by AOwner (may be nullptr), not connected.
  explicit TkrTcpClient(TkrComponent* AOwner = nullptr);
  ~TkrTcpClient() override;

  /// Connects and starts the protocol unless already active; a failure leaves the client closed.
  void Open();
  /// Ends the protocol and disconnects; harmless when not connected.
  void Close();
  /// Whether the connection is open.
  bool Active() const { return Connection().Active(); }
  /// Raises "The connection to the server is not active" (-6) unless active.
  void CheckConnected() const;

  /// The proxy's connection when a Proxy is set, else the client's own (created on first use).
  TkrTcpClientConnection& Connection() const { return GetConnection(); }
  /// The protocol's default port, which Port starts with; 0 here.
  virtual int DefaultPort() const { return 0; }
  /// Whether an exchange with the server is under way.
  bool InProgress() const { return FInProgress; }

  /// The host name or IP address to connect to; empty by default.
  const std::string& Server() const { return FServer; }
  /// Sets Server; takes effect at the next Open.
  void SetServer(const std::string& AValue);
  /// The port to connect to; the protocol's DefaultPort by default.
  int Port() const { return FPort; }
  /// Sets Port; takes effect at the next Open.
  void SetPort(int AValue);
  /// The local address (and ":port") the connection is bound to; empty (the default) lets the system choose.
  std::string LocalBinding() const { return Connection().LocalBinding(); }
  /// Sets LocalBinding.
  void SetLocalBinding(const std::string& AValue);
  /// Size in bytes of one read or write of the connection; default 8192.
  int BatchSize() const { return GetBatchSize(); }
  /// Sets BatchSize.
  void SetBatchSize(int AValue) { DoSetBatchSize(AValue); }
  /// Longest wait in milliseconds for any read, write or reply; default 5000. A wait that runs out raises
  /// EkrSocketError.
  int TimeOut() const { return Connection().TimeOut(); }
  /// Sets TimeOut.
  void SetTimeOut(int AValue);
  /// Bandwidth limit in bits per second; 0 (the default) sets none.
  int BitsPerSec() const { return Connection().BitsPerSec(); }
  /// Sets BitsPerSec.
  void SetBitsPerSec(int AValue);
  /// Whether Server is resolved to an IPv6 address; default false (IPv4).
  bool UseIpV6() const { return Connection().UseIpV6(); }
  /// Sets UseIpV6.
  void SetUseIpV6(bool AValue);
  /// Interval in milliseconds at which an idle session is kept alive (SendKeepAlive); 0 (the default) never.
  int KeepAlive() const { return FKeepAlive; }
  /// Sets KeepAlive.
  void SetKeepAlive(int AValue);
  /// The SOCKS proxy the connection goes through (owned by the client); an empty Server (the default)
  /// connects directly.
  TkrFirewallSettings& FirewallSettings() const { return *FFirewallSettings; }
  /// Copies AValue into FirewallSettings.
  void SetFirewallSettings(const TkrFirewallSettings& AValue) { FFirewallSettings->Assign(AValue); }
  /// The tunnel component the connection goes through (not owned), or nullptr (the default).
  TkrTcpProxy* Proxy() const { return GetProxy(); }
  /// Links AValue (not owned; cleared when it goes away) as the tunnel.
  void SetProxy(TkrTcpProxy* AValue);
  /// Longest wait in milliseconds for the connection to be made; 0 (the default) uses TimeOut.
  int ConnectTimeOut() const { return Connection().ConnectTimeOut(); }
  /// Sets ConnectTimeOut.
  void SetConnectTimeOut(int AValue);
  /// Whether waits stop dispatching the thread's queued messages and timers; default false (they dispatch).
  bool DisableGuiProcessing() const { return Connection().DisableGuiProcessing(); }
  /// Sets DisableGuiProcessing.
  void SetDisableGuiProcessing(bool AValue);

  /// Raised after a property changed.
  TkrNotifyEvent OnChanged;
  /// Raised after the connection opened and the protocol started.
  TkrNotifyEvent OnOpen;
  /// Raised after the connection closed.
  TkrNotifyEvent OnClose;

 protected:
  void Notification(TkrComponent* AComponent, TkrOperation AOperation) override;

  /// The batch size of the connection.
  virtual int GetBatchSize() const;
  /// Sets the batch size of the connection.
  virtual void DoSetBatchSize(int AValue);
  /// A new plain stream; the TLS layer overrides it.
  virtual std::unique_ptr<TkrNetworkStream> CreateNetworkStream();
  /// The connection in use: the proxy's when a Proxy is set, else the client's own.
  virtual TkrTcpClientConnection& GetConnection() const;
  /// The tunnel component, or nullptr.
  virtual TkrTcpProxy* GetProxy() const { return FProxy; }
  /// Connects to AServer:APort (through FirewallSettings when set).
  virtual void OpenConnection(const std::string& AServer, int APort);
  /// Connects and starts the protocol (Open without its checks).
  virtual void InternalOpen();
  /// Ends the connection; ANotifyPeer: the protocol says goodbye first.
  virtual void InternalClose(bool ANotifyPeer);
  /// Frees what the session held after the connection ended.
  virtual void ReleaseResources();
  /// Sent by the keep-alive timer, never while an exchange is in progress; nothing here.
  virtual void SendKeepAlive();

  /// Raises OnChanged.
  virtual void DoChanged();
  /// Raises OnOpen.
  virtual void DoOpen();
  /// Raises OnClose.
  virtual void DoClose();

  /// Limit in ms on a whole proxy negotiation (0: twice TimeOut, KR_INFINITE: none); a command
  /// client gives its whole-reply limit.
  virtual int ProxyNegotiationTimeOut() const { return 0; }
  /// The SOCKS stream of FirewallSettings around AStream.
  std::unique_ptr<TkrNetworkStream> CreateFirewallStream(std::unique_ptr<TkrNetworkStream> AStream,
                                                         const std::string& AServer, int APort);
  /// Starts the keep-alive timer when KeepAlive is set.
  void StartKeepAlive();
  /// Stops the keep-alive timer.
  void StopKeepAlive();
  /// Marks an exchange as under way (or not).
  void SetInProgress(bool AValue) { FInProgress = AValue; }
  /// For descendants whose DefaultPort differs: the constructor of the base cannot reach the override.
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

/// A component that makes its connection carry a tunnel to a target.
class TkrTcpProxy : public TkrTcpClient {
 public:
  /// A tunnel component owned by AOwner (may be nullptr).
  using TkrTcpClient::TkrTcpClient;
  /// Opens the tunnel from the proxy to AServer:APort over the proxy's connection.
  virtual void OpenTunnel(const std::string& AServer, int APort) = 0;
  /// Closes the tunnel.
  virtual void CloseTunnel() = 0;
};

}  // namespace krinet
