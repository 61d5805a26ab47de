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
using TkrUdpPacketEvent = std::function<void(TkrObject* Sender, TkrStream& AData)>;

class TkrUdpClient : public TkrComponent {
 public:
  explicit TkrUdpClient(TkrComponent* AOwner = nullptr);
  ~TkrUdpClient() override;

  // Resolves Server (IPv6 first with UseIpV6) and opens the connection towards it and Port.
  void Open() { Open(FServer, FPort); }
  virtual void Open(const std::string& AServer, int APort);
  void Close();
  bool Active() const { return FConnection->Active(); }

  // Sends the stream's content from its position as one datagram.
  void SendPacket(TkrStream& AData);
  // Waits up to TimeOut for one datagram and appends it to the stream. PeerIP and PeerPort then
  // tell who sent it, which need not be the server: the caller decides whether to trust it.
  void ReceivePacket(TkrStream& AData);
  // The same with a wait of AWaitTime ms instead of TimeOut.
  void ReceivePacket(TkrStream& AData, int AWaitTime);

  // The numeric address and port the client was opened towards.
  const std::string& ServerIP() const { return FServerIP; }
  int ServerPort() const { return FServerPort; }
  // The sender of the last datagram received.
  const std::string& PeerIP() const { return FPeerIP; }
  int PeerPort() const { return FPeerPort; }
  // Whether the last datagram came from the address and port the client was opened towards.
  bool PeerIsServer() const;

  TkrUdpClientConnection& Connection() const { return *FConnection; }

  const std::string& Server() const { return FServer; }
  void SetServer(const std::string& AValue);
  int Port() const { return FPort; }
  void SetPort(int AValue);
  int DatagramSize() const { return FConnection->BatchSize(); }
  void SetDatagramSize(int AValue);
  int TimeOut() const { return FConnection->TimeOut(); }
  void SetTimeOut(int AValue);
  int BitsPerSec() const { return FConnection->BitsPerSec(); }
  void SetBitsPerSec(int AValue);
  bool UseIpV6() const { return FConnection->UseIpV6(); }
  void SetUseIpV6(bool AValue);
  const std::string& LocalBinding() const { return FConnection->LocalBinding(); }
  void SetLocalBinding(const std::string& AValue);
  /// Whether Open connects the socket to the server (default false): the kernel then delivers only
  /// the server's datagrams and reports a port nobody listens on as ECONNREFUSED at once.
  bool ConnectToServer() const { return FConnectToServer; }
  /// Sets ConnectToServer; takes effect at the next Open.
  void SetConnectToServer(bool AValue);
  const std::string& CharSet() const { return FCharSet; }
  void SetCharSet(const std::string& AValue);
  bool DisableGuiProcessing() const { return FConnection->DisableGuiProcessing(); }
  void SetDisableGuiProcessing(bool AValue);

  TkrNotifyEvent OnChanged;
  TkrUdpPacketEvent OnReceivePacket;
  TkrUdpPacketEvent OnSendPacket;

 protected:
  // Called first when the component is destroyed.
  virtual void BeforeDestroy() {}
  virtual int GetDefaultPort() const { return 0; }

  virtual void DoChanged();
  virtual void DoReceivePacket(TkrStream& AData);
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
