// SPDX-License-Identifier: MIT
#include "net/krSocket.h"

#include <poll.h>

#include "net/krSocketInternal.h"
#include "platform/krSysUtils.h"

namespace krinet {

using namespace krnet;

bool TkrUdpConnection::ReadData(TkrStream* AData) {
  TkrNetworkStream& Stream = NetworkStream();
  StartTimeOut();
  std::string From;
  int FromPort = 0;
  if (Stream.HasReadData()) {
    Stream.SetHasReadData(false);
    // A false result is not an error; the loop below then waits for data.
    if (Stream.ReadFrom(AData, From, FromPort)) return true;
  }
  do {
    if (!FActive) RaiseSocketError(ENOTSOCK);
    if (!WaitForEvent(POLLIN, FTimeOut)) continue;
    if (FLastRevents & POLLERR) {
      FLastRevents = 0;
      RaiseSocketError(SocketError(FSocket->Handle()));
    }
    FLastRevents = 0;
    if (Stream.ReadFrom(AData, From, FromPort)) break;
  } while (!Stream.NeedStop());
  return true;
}

bool TkrUdpConnection::WriteData(TkrStream* AData) {
  TkrNetworkStream& Stream = NetworkStream();
  StartTimeOut();
  if (!FActive) RaiseSocketError(ENOTSOCK);
  if (Stream.WriteTo(AData, FPeerIP, FPeerPort)) return true;
  do {
    // Once readable data is noted, POLLIN is left out: the unread datagram would otherwise end
    // each wait at once and make the loop spin.
    const short Events = POLLOUT | (Stream.HasReadData() ? 0 : POLLIN);
    if (WaitForEvent(Events, FTimeOut)) {
      const short R = FLastRevents;
      FLastRevents = 0;
      if (R & POLLIN) Stream.SetHasReadData(true);
      if (R & POLLOUT) {
        StartTimeOut();
        if (Stream.WriteTo(AData, FPeerIP, FPeerPort)) break;
      }
      if (R & POLLERR) RaiseSocketError(SocketError(FSocket->Handle()));
    }
  } while (!Stream.NeedStop());
  return true;
}

void TkrUdpClientConnection::Open(const std::string& AIP, int APort) {
  std::unique_ptr<TkrIPAddress> Address = TkrIPAddress::CreateIpAddress(AIP);
  TkrNetworkStream& Stream = NetworkStream();
  const int Family = Address->GetFamily();
  CreateSocket(Family, SOCK_DGRAM, IPPROTO_UDP);
  if (!Trim(FLocalBinding).empty()) {
    std::unique_ptr<TkrIPAddress> Binding = TkrIPAddress::CreateBindingAddress(Trim(FLocalBinding), Family);
    Stream.Bind(*Binding, 0);
  }
  Stream.SetPeer(AIP, APort);
  SelectSocketEvents(FD_READ | FD_WRITE);
  // UDP has no handshake, so the connection becomes active as soon as the socket and peer are set
  // up.
  SetActive(true);
  Stream.StreamReady();
}

}  // namespace krinet
