// SPDX-License-Identifier: MIT
#include "dns/krUdpClient.h"

#include <sys/socket.h>

#include <cerrno>

#include "net/krIpAddress.h"
#include "platform/krCommon.h"

namespace krinet {

namespace {

// Address texts in one form, so that "::1" and "0:0::1" compare equal.
std::string CanonicalIP(const std::string& AIP) {
  TkrIPAddress6 Address;
  // Text that does not parse comes back unchanged, so it then matches only the identical text.
  return Address.Parse(AIP) ? Address.ToString() : AIP;
}

}  // namespace

// The connection object exists from here on because the property setters below use it without a
// null check. StartupWinSock is paired with CleanupWinSock in the destructor.
TkrUdpClient::TkrUdpClient(TkrComponent* AOwner) : TkrComponent(AOwner) {
  StartupWinSock();
  FConnection = std::make_unique<TkrUdpClientConnection>();
  FConnection->SetBatchSize(8192);
  FConnection->SetTimeOut(5000);
  FPort = GetDefaultPort();
}

TkrUdpClient::~TkrUdpClient() {
  BeforeDestroy();
  Destroying();
  // An exception leaving a destructor would end the program, so a failing Close is swallowed and
  // the remaining teardown still runs.
  try {
    Close();
  } catch (...) {
  }
  // The connection goes before CleanupWinSock, so no socket object outlives the socket layer's
  // shutdown.
  FConnection.reset();
  CleanupWinSock();
}

void TkrUdpClient::Open(const std::string& AServer, int APort) {
  const std::string IP = TkrHostResolver::GetIPAddress(AServer, UseIpV6());
  // Checked before the old connection is closed, so a port such as 0 or 65536 leaves an open
  // client as it was.
  if (APort <= 0 || APort > 65535) RaiseSocketError(SkrInvalidPort, KR_SOCKET_INVALID_PORT);
  FConnection->Close(false);
  FConnection->SetNetworkStream(std::make_unique<TkrNetworkStream>());
  FConnection->Open(IP, APort);
  if (FConnectToServer) ConnectSocket(IP, APort);
  // Kept in the same form as FPeerIP, which lets PeerIsServer compare plain strings.
  FServerIP = CanonicalIP(IP);
  FServerPort = APort;
  // Forgetting the last sender keeps PeerIsServer false until a datagram arrives on the new
  // connection.
  FPeerIP.clear();
  FPeerPort = 0;
}

void TkrUdpClient::ConnectSocket(const std::string& AIP, int APort) {
  // A connected socket hears the kernel's port-unreachable as ECONNREFUSED at once, so a server
  // that is not there costs no time-out.
  std::unique_ptr<TkrIPAddress> Address = TkrIPAddress::CreateIpAddress(AIP);
  Address->SetPort(APort);
  if (::connect(FConnection->Socket().Handle(), Address->GetAddress(),
                static_cast<socklen_t>(Address->GetAddressLength())) != 0) {
    // Saved first, since closing the socket may overwrite errno.
    const int Error = errno;
    FConnection->Close(false);
    RaiseSocketError(Error);
  }
}

void TkrUdpClient::Close() {
  if (FConnection && FConnection->Active()) FConnection->Close(false);
}

void TkrUdpClient::SendPacket(TkrStream& AData) {
  const std::int64_t Start = AData.Position();
  FConnection->WriteData(&AData);
  // Back to where the sent bytes begin, so that an OnSendPacket handler can read them.
  AData.SetPosition(Start);
  DoSendPacket(AData);
}

void TkrUdpClient::ReceivePacket(TkrStream& AData) {
  ReceivePacket(AData, TimeOut());
}

void TkrUdpClient::ReceivePacket(TkrStream& AData, int AWaitTime) {
  const int Saved = FConnection->TimeOut();
  FConnection->SetTimeOut(AWaitTime);
  // The guard puts the old time-out back even when the read raises, so AWaitTime holds for this
  // one call.
  TkrScopeGuard Restore([&] { FConnection->SetTimeOut(Saved); });
  const std::int64_t Start = AData.Position();
  FConnection->ReadData(&AData);
  // Reading a datagram makes its sender the stream's peer; sending goes to the server still.
  TkrNetworkStream& Stream = FConnection->NetworkStream();
  // The sender has to be read before SetPeer below replaces it with the server.
  FPeerIP = CanonicalIP(Stream.PeerIP());
  FPeerPort = Stream.PeerPort();
  Stream.SetPeer(FServerIP, FServerPort);
  AData.SetPosition(Start);
  DoReceivePacket(AData);
}

// ReceivePacket hands over a datagram whoever sent it, so the caller must ask here before relying
// on it. Address and port must both match: a reply from port 5353 fails when the server was opened
// on port 53.
bool TkrUdpClient::PeerIsServer() const {
  return !FServerIP.empty() && FPeerIP == FServerIP && FPeerPort == FServerPort;
}

void TkrUdpClient::SetServer(const std::string& AValue) {
  KrSetProperty(FServer, AValue, [this] { DoChanged(); });
}

void TkrUdpClient::SetPort(int AValue) {
  KrSetProperty(FPort, AValue, [this] { DoChanged(); });
}

void TkrUdpClient::SetDatagramSize(int AValue) {
  // The value lives in the connection alone, and setting an equal value returns early without
  // raising OnChanged.
  if (FConnection->BatchSize() == AValue) return;
  FConnection->SetBatchSize(AValue);
  DoChanged();
}

void TkrUdpClient::SetTimeOut(int AValue) {
  if (FConnection->TimeOut() == AValue) return;
  FConnection->SetTimeOut(AValue);
  DoChanged();
}

void TkrUdpClient::SetBitsPerSec(int AValue) {
  if (FConnection->BitsPerSec() == AValue) return;
  FConnection->SetBitsPerSec(AValue);
  DoChanged();
}

void TkrUdpClient::SetUseIpV6(bool AValue) {
  if (FConnection->UseIpV6() == AValue) return;
  FConnection->SetUseIpV6(AValue);
  DoChanged();
}

void TkrUdpClient::SetLocalBinding(const std::string& AValue) {
  if (FConnection->LocalBinding() == AValue) return;
  FConnection->SetLocalBinding(AValue);
  DoChanged();
}

void TkrUdpClient::SetConnectToServer(bool AValue) {
  // Open reads this flag, so a change takes effect at the next Open and leaves a socket already
  // open as it is.
  KrSetProperty(FConnectToServer, AValue, [this] { DoChanged(); });
}

void TkrUdpClient::SetCharSet(const std::string& AValue) {
  KrSetProperty(FCharSet, AValue, [this] { DoChanged(); });
}

void TkrUdpClient::SetDisableGuiProcessing(bool AValue) {
  if (FConnection->DisableGuiProcessing() == AValue) return;
  FConnection->SetDisableGuiProcessing(AValue);
  DoChanged();
}

void TkrUdpClient::DoChanged() {
  // Calling an empty std::function would throw, hence the test before each event.
  if (OnChanged) OnChanged(this);
}

void TkrUdpClient::DoReceivePacket(TkrStream& AData) {
  if (OnReceivePacket) OnReceivePacket(this, AData);
}

void TkrUdpClient::DoSendPacket(TkrStream& AData) {
  if (OnSendPacket) OnSendPacket(this, AData);
}

}  // namespace krinet
