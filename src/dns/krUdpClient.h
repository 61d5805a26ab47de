// SPDX-License-Identifier: MIT
// The UDP client component: one datagram out, one datagram back, over a UDP client connection with
// an inactivity time-out.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "net/krSocket.h"
#include "platform/krClasses.h"

namespace krinet {

class TkrUdpClient;
/// An event with a datagram's data (received or sent).
using TkrUdpPacketEvent = std::function<void(TkrObject* Sender, TkrStream& AData)>;

/// A UDP client component: datagrams to and from one server (the DNS resolver's transport).
class TkrUdpClient : public TkrComponent {
 public:
  /// A client owned by AOwner (may be nullptr), not open.
  explicit TkrUdpClient(TkrComponent* AOwner = nullptr);
  ~TkrUdpClient() override;

  /// Resolves Server (IPv6 first with UseIpV6) and opens the connection towards it and Port.
  void Open() { Open(FServer, FPort); }
  /// Resolves AServer and opens the connection towards it and APort; raises EkrSocketError when that fails.
  virtual void Open(const std::string& AServer, int APort);
  /// Closes the connection; harmless when not open.
  void Close();
  /// Whether the connection is open.
  bool Active() const { return FConnection->Active(); }

  /// Sends the stream's content from its position as one datagram.
  void SendPacket(TkrStream& AData);
  /// Waits up to TimeOut for one datagram and appends it to the stream. PeerIP and PeerPort then
  /// tell who sent it, which need not be the server: the caller decides whether to trust it.
  void ReceivePacket(TkrStream& AData);
  /// The same with a wait of AWaitTime ms instead of TimeOut.
  void ReceivePacket(TkrStream& AData, int AWaitTime);

  /// The numeric address and port the client was opened towards.
  const std::string& ServerIP() const { return FServerIP; }
  /// The port the client was opened towards.
  int ServerPort() const { return FServerPort; }
  /// The sender of the last datagram received.
  const std::string& PeerIP() const { return FPeerIP; }
  /// The port of the sender of the last datagram received.
  int PeerPort() const { return FPeerPort; }
  /// Whether the last datagram came from the address and port the client was opened towards.
  bool PeerIsServer() const;

  /// The UDP connection (owned by the client).
  TkrUdpClientConnection& Connection() const { return *FConnection; }

  /// The host name or IP address to send to; empty by default.
  const std::string& Server() const { return FServer; }
  /// Sets Server; takes effect at the next Open.
  void SetServer(const std::string& AValue);
  /// The port to send to; the protocol's default by default.
  int Port() const { return FPort; }
  /// Sets Port.
  void SetPort(int AValue);
  /// The largest datagram in bytes.
  int DatagramSize() const { return FConnection->BatchSize(); }
  /// Sets DatagramSize.
  void SetDatagramSize(int AValue);
  /// Longest wait in milliseconds for a datagram; default 5000.
  int TimeOut() const { return FConnection->TimeOut(); }
  /// Sets TimeOut.
  void SetTimeOut(int AValue);
  /// Bandwidth limit in bits per second; 0 (the default) sets none.
  int BitsPerSec() const { return FConnection->BitsPerSec(); }
  /// Sets BitsPerSec.
  void SetBitsPerSec(int AValue);
  /// Whether Server is resolved to IPv6 first; default false.
  bool UseIpV6() const { return FConnection->UseIpV6(); }
  /// Sets UseIpV6.
  void SetUseIpV6(bool AValue);
  /// The local address the socket is bound to; empty (the default) lets the system choose.
  const std::string& LocalBinding() const { return FConnection->LocalBinding(); }
  /// Sets LocalBinding.
  void SetLocalBinding(const std::string& AValue);
  /// Whether Open connects the socket to the server (default false): the kernel then delivers only
  /// the server's datagrams and reports a port nobody listens on as ECONNREFUSED at once.
  bool ConnectToServer() const { return FConnectToServer; }
  /// Sets ConnectToServer; takes effect at the next Open.
  void SetConnectToServer(bool AValue);
  /// The charset of text data; empty by default.
  const std::string& CharSet() const { return FCharSet; }
  /// Sets CharSet.
  void SetCharSet(const std::string& AValue);
  /// Whether waits stop dispatching the thread's queued messages and timers; default false.
  bool DisableGuiProcessing() const { return FConnection->DisableGuiProcessing(); }
  /// Sets DisableGuiProcessing.
  void SetDisableGuiProcessing(bool AValue);

  /// Raised after a property changed.
  TkrNotifyEvent OnChanged;
  /// Raised after a datagram was received.
  TkrUdpPacketEvent OnReceivePacket;
  /// Raised after a datagram was sent.
  TkrUdpPacketEvent OnSendPacket;

 protected:
  /// Called first when the component is destroyed.
  virtual void BeforeDestroy() {}
  /// The protocol's default port; 0 here.
  virtual int GetDefaultPort() const { return 0; }

  /// Raises OnChanged.
  virtual void DoChanged();
  /// Raises OnReceivePacket.
  virtual void DoReceivePacket(TkrStream& AData);
  /// Raises OnSendPacket.
  virtual void DoSendPacket(TkrStream& AData);

 private:
  void ConnectSocket(const std::string& AIP, int APort);
  std::unique_ptr<TkrUdpClientConnection> FConnection;
  std::string FServer;
  int FPort = 0;
  std::string FCharSet;
  bool FConnectToServer = false;
  std::string FServerIP;
  int FServerPort = 0;
  std::string FPeerIP;
  int FPeerPort = 0;
};

}  // namespace krinet
