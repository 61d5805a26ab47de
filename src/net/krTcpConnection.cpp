// SPDX-License-Identifier: MIT
#include "net/krSocket.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#ifdef __linux__
#include <linux/sockios.h>
#endif

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "net/krSocketInternal.h"
#include "platform/krCommon.h"
#include "platform/krSysUtils.h"

namespace krinet {

using namespace krnet;

// ---------------------------------------------------------------------------------------------
// TkrTcpConnection

bool TkrTcpConnection::NeedClose() {
  return FPeerClosed || TkrConnection::NeedClose();
}

// FPeerClosed is cleared only on activation. SetActive(false) leaves it set, so a later read or
// write can still report KR_SOCKET_PEER_CLOSED through RaiseInactive.
void TkrTcpConnection::SetActive(bool AValue) {
  TkrConnection::SetActive(AValue);
  if (AValue) FPeerClosed = false;
}

void TkrTcpConnection::ReadOnce(TkrStream* AData) {
  TkrNetworkStream& Stream = NetworkStream();
  StartTimeOut();
  // A peer that went away leaves the connection closed, also when the cycle raises; data read in
  // this cycle stays in AData either way.
  TkrScopeGuard CloseOnError([this] {
    if (NeedClose()) CloseQuietly();
  });
  // Data noticed by an earlier WriteOnce is read without polling. The flag is cleared first, since
  // clearing it afterwards would wipe one set during the read.
  if (Stream.HasReadData()) {
    Stream.SetHasReadData(false);
    Stream.ReadData(AData);
    // The read may have closed the connection; a leftover next action would then send ReadData
    // into another cycle on an inactive connection.
    if (!FActive) Stream.ClearNextAction();
  } else {
    do {
      if (!FActive) RaiseInactive();
      if (Stream.NeedClose()) break;
      // When the wait ends without an event, continue jumps to the NeedStop test at the bottom,
      // not to the top of the body.
      if (!WaitForEvent(POLLIN | POLLRDHUP, FTimeOut)) continue;
      const TkrNetworkEvents E = EnumNetworkEvents();
      // A close can arrive together with the last data. An orderly one is only noted here, so the
      // FD_READ step still delivers that data before the connection is closed after the loop.
      if (E.Events & FD_CLOSE) {
        if (E.CloseError != 0) {
          if (IsConnectionLost(E.CloseError)) Stream.SetNeedClose(true);
          RaiseSocketError(E.CloseError);
        }
        FPeerClosed = true;
      }
      if (E.Events & FD_READ) {
        if (E.ReadError != 0) RaiseSocketError(E.ReadError);
        Stream.ReadData(AData);
        break;
      }
      if (FPeerClosed) break;
    } while (!Stream.NeedStop());
  }
  CloseOnError.Dismiss();
  if (NeedClose()) Close(false);
}

void TkrTcpConnection::RaiseInactive() {
  // A connection the peer ended says so; one that was never open or was closed here is no socket.
  RaiseSocketError(NeedClose() ? KR_SOCKET_PEER_CLOSED : ENOTSOCK);
}

void TkrTcpConnection::SetCorked(bool ACorked) {
  if (FSocket) SetSendCork(FSocket->Handle(), ACorked);
}

TkrSendCork::TkrSendCork(TkrTcpConnection& AConnection)
    : FConnection(AConnection), FHandle(AConnection.Socket().Handle()) {
  FConnection.SetCorked(true);
}

void TkrSendCork::Release() {
  if (FHandle == KR_INVALID_SOCKET) return;
  // The handle is compared because the connection may have moved to another socket since the cork
  // was set. Clearing FHandle afterwards makes a second Release do nothing.
  if (FConnection.Socket().Handle() == FHandle) FConnection.SetCorked(false);
  FHandle = KR_INVALID_SOCKET;
}

bool TkrTcpConnection::ReadData(TkrStream* AData) {
  TkrNetworkStream& Stream = NetworkStream();
  for (;;) {
    ReadOnce(AData);
    while (Stream.NextAction() == naWrite && !FIsAborted) WriteData(nullptr);
    if (Stream.NextAction() == naRead && !FIsAborted) continue;
    return true;
  }
}

void TkrTcpConnection::WriteOnce(TkrStream* AData) {
  TkrNetworkStream& Stream = NetworkStream();
  StartTimeOut();
  if (!FActive) RaiseInactive();
  if (Stream.NeedClose()) {
    Close(false);
    return;
  }
  TkrScopeGuard CloseOnError([&Stream, this] {
    if (Stream.NeedClose()) CloseQuietly();
  });
  if (Stream.WriteData(AData)) {
    CloseOnError.Dismiss();
    return;
  }
  do {
    // Readable data is only noted once: polling for it again would spin until it is read.
    const short Events = POLLOUT | (Stream.HasReadData() ? 0 : (POLLIN | POLLRDHUP));
    if (WaitForEvent(Events, FTimeOut)) {
      const TkrNetworkEvents E = EnumNetworkEvents();
      if (E.Events & FD_READ) {
        if (E.ReadError != 0) RaiseSocketError(E.ReadError);
        Stream.SetHasReadData(true);
      }
      if (E.Events & FD_WRITE) {
        if (E.WriteError != 0) RaiseSocketError(E.WriteError);
        // Each time the socket becomes writable the timeout starts again, so it does not limit a
        // long transfer as a whole.
        StartTimeOut();
        if (Stream.WriteData(AData)) break;
      }
      if (E.Events & FD_CLOSE) {
        if (E.CloseError != 0) {
          if (IsConnectionLost(E.CloseError)) Stream.SetNeedClose(true);
          RaiseSocketError(E.CloseError);
        }
        Close(false);
        break;
      }
    }
    if (Stream.NeedClose()) {
      Close(false);
      break;
    }
  } while (!Stream.NeedStop());
  CloseOnError.Dismiss();
}

// AData goes out in the first cycle only; later cycles pass nullptr and leave the stream to its
// own pending work. The active check heads the loop because a cycle may have closed the
// connection.
bool TkrTcpConnection::WriteData(TkrStream* AData) {
  TkrNetworkStream& Stream = NetworkStream();
  WriteOnce(AData);
  for (;;) {
    if (FIsAborted || !FActive) return true;
    if (Stream.NextAction() == naRead) {
      ReadData(nullptr);
      continue;
    }
    if (Stream.NextAction() == naWrite) {
      WriteOnce(nullptr);
      continue;
    }
    return true;
  }
}

bool TkrTcpConnection::WaitUntilSent(bool AAcknowledged) {
  const int Handle = FSocket ? FSocket->Handle() : KR_INVALID_SOCKET;
  // The bytes still to wait for: unacknowledged ones, or those not yet sent at all.
  const auto Pending = [&] {
#ifdef SIOCOUTQNSD
    int Unsent = 0;
    if (!AAcknowledged && Handle != KR_INVALID_SOCKET && ::ioctl(Handle, SIOCOUTQNSD, &Unsent) == 0)
      return std::max(Unsent, 0);
#endif
    return SendQueueBytes();
  };
  int Queued = Pending();
  const bool Gui = !FDisableGuiProcessing;
  StartTimeOut();
  // No event says "acknowledged": the queue is looked at again after a short pause that grows from
  // 50 us to 10 ms, so a fast peer costs about one round trip (a loopback one far less than 1 ms).
  int PauseUs = 50;
  bool ReportedDrained = false;
  while (Queued > 0) {
    if (FIsAborted || !FActive || !FSocket || FSocket->Handle() != Handle) return false;
    if (FTimeOut >= 0 && GetTickCount() - FStartTick >= static_cast<std::uint32_t>(FTimeOut))
      RaiseSocketError(KR_SOCKET_TIMEOUT);
    pollfd Fds[3];
    nfds_t N = 0;
    Fds[N++] = {Handle, 0, 0};  // errors and hang-ups only
    if (FAbortFd >= 0) Fds[N++] = {FAbortFd, POLLIN, 0};
    if (Gui) Fds[N++] = {DispatchFd(), POLLIN, 0};
    const timespec Pause{0, static_cast<long>(PauseUs) * 1000};
    const int Rc = ::ppoll(Fds, N, &Pause, nullptr);
    if (Rc < 0 && errno != EINTR) RaiseSocketError(errno);
    PauseUs = std::min(PauseUs * 2, 10000);
    if (Rc > 0 && (Fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))) {
      if (Fds[0].revents & POLLNVAL) RaiseSocketError(ENOTSOCK);
      const int Error = SocketError(Handle);
      if (FNetworkStream) FNetworkStream->SetNeedClose(true);
      RaiseSocketError(Error != 0 ? Error : ECONNRESET);
    }
    if (Gui && (Rc > 0 || HasHostHook())) PumpMessages();
    const int Now = Pending();
    if (Now < Queued) {
      StartTimeOut();
      UpdateProgress(0);
      ReportedDrained = Now == 0;
    }
    Queued = Now;
  }
  // A peer fast enough to have acknowledged everything before the first look still gets the closing
  // report: the last one made while writing counted those bytes as not yet taken.
  if (AAcknowledged && !ReportedDrained && FActive && !FIsAborted) UpdateProgress(0);
  return FActive && !FIsAborted;
}

int TkrTcpConnection::PeekByte(int AMilliseconds) {
  const int Handle = FSocket ? FSocket->Handle() : KR_INVALID_SOCKET;
  const bool Gui = !FDisableGuiProcessing;
  const std::uint64_t Start = GetTickCount64();
  for (;;) {
    if (FIsAborted || !FActive || !FSocket || FSocket->Handle() != Handle) return -2;
    std::uint8_t Byte = 0;
    const ssize_t N = ::recv(Handle, &Byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (N == 1) return Byte;
    if (N == 0) return -2;
    if (errno != EINTR && !IsWouldBlock(errno)) {
      if (IsConnectionLost(errno)) return -2;
      RaiseSocketError(errno);
    }
    const std::int64_t Left =
        static_cast<std::int64_t>(AMilliseconds) - static_cast<std::int64_t>(GetTickCount64() - Start);
    if (Left <= 0) return -1;
    int Wait = static_cast<int>(std::min<std::int64_t>(Left, 1000));
    if (Gui && HasHostHook()) Wait = std::min(Wait, 20);
    pollfd Fds[3];
    nfds_t Count = 0;
    Fds[Count++] = {Handle, POLLIN | POLLRDHUP, 0};
    if (FAbortFd >= 0) Fds[Count++] = {FAbortFd, POLLIN, 0};
    if (Gui) Fds[Count++] = {DispatchFd(), POLLIN, 0};
    const int Rc = ::poll(Fds, Count, Wait);
    if (Rc < 0 && errno != EINTR) RaiseSocketError(errno);
    if (Gui && (Rc > 0 || HasHostHook())) PumpMessages();
  }
}

void TkrTcpConnection::DispatchNextAction() {
  if (!FNetworkStream) return;
  switch (FNetworkStream->NextAction()) {
    case naRead:
      ReadData(nullptr);
      break;
    case naWrite:
      WriteData(nullptr);
      break;
    case naNone:
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// TkrTcpClientConnection

void TkrTcpClientConnection::Open(const std::string& AIP, int APort) {
  std::unique_ptr<TkrIPAddress> Address = TkrIPAddress::CreateIpAddress(AIP);
  TkrNetworkStream& Stream = NetworkStream();
  const int Family = Address->GetFamily();
  CreateSocket(Family, SOCK_STREAM, IPPROTO_TCP);
  SelectSocketEvents(FD_CONNECT);
  if (!Trim(FLocalBinding).empty()) {
    std::unique_ptr<TkrIPAddress> Binding = TkrIPAddress::CreateBindingAddress(Trim(FLocalBinding), Family);
    Stream.Bind(*Binding, 0);
  }
  if (!Stream.Connect(*Address, APort)) {
    StartTimeOut();
    // A zero FConnectTimeOut falls back to FTimeOut: 0 and 30 give 30, while 5 and 30 give 5.
    const int Limit = FConnectTimeOut != 0 ? FConnectTimeOut : FTimeOut;
    do {
      if (WaitForEvent(POLLOUT, Limit)) {
        const TkrNetworkEvents E = EnumNetworkEvents();
        if (E.Events & FD_CONNECT) {
          if (E.ConnectError != 0) RaiseSocketError(E.ConnectError);
          break;
        }
      }
    } while (!FIsAborted);
  }
  SelectSocketEvents(FD_READ | FD_WRITE | FD_CLOSE);
  if (FIsAborted) {
    Close(false);
    return;
  }
  SetActive(true);
  DispatchNextAction();
  // The dispatched reads and writes may have closed the connection; without this check ConnectEnd
  // would run on a closed one.
  if (!FActive) RaiseSocketError(KR_SOCKET_NOT_ACTIVE);
  Stream.ConnectEnd();
  Stream.StreamReady();
}

void TkrTcpClientConnection::StartSession() {
  if (!FActive) RaiseSocketError(KR_SOCKET_NOT_ACTIVE);
  TkrNetworkStream& Stream = NetworkStream();
  Stream.OpenClientSession();
  if (FIsAborted) {
    Close(false);
    return;
  }
  DispatchNextAction();
  Stream.StreamReady();
}

// ---------------------------------------------------------------------------------------------
// TkrTcpServerConnection

void TkrTcpServerConnection::Listen(const std::string& AIP, int APort, int ABacklog) {
  std::unique_ptr<TkrIPAddress> Address = AIP.empty()
                                              ? TkrIPAddress::CreateBindingAddress(std::string(), AF_INET)
                                              : TkrIPAddress::CreateIpAddress(AIP);
  TkrNetworkStream& Stream = NetworkStream();
  CreateSocket(Address->GetFamily(), SOCK_STREAM, IPPROTO_TCP);
  // The option must be set before Bind to have an effect. It lets a restarted server take a port
  // whose old connections are still in TIME_WAIT.
  int On = 1;
  ::setsockopt(FSocket->Handle(), SOL_SOCKET, SO_REUSEADDR, &On, sizeof On);
  Stream.Bind(*Address, APort);
  SetListenBacklog(ABacklog);
  Stream.Listen();
  SelectSocketEvents(FD_ACCEPT);
  SetActive(true);
}

// Returns false only when aborted; failures raise. A wait that ends without an event leads to
// another round.
bool TkrTcpServerConnection::Accept(TkrTcpConnection& AClient) {
  if (!FActive) RaiseSocketError(KR_SOCKET_NOT_ACTIVE);
  TkrNetworkStream& ClientStream = AClient.NetworkStream();
  StartTimeOut();
  for (;;) {
    if (FIsAborted) return false;
    if (WaitForEvent(POLLIN, FTimeOut)) {
      if (FLastRevents & (POLLERR | POLLNVAL)) RaiseSocketError(SocketError(FSocket->Handle()));
      break;
    }
  }
  FLastRevents = 0;
  if (AClient.Active()) AClient.Close(false);
  // The client's stream accepts on the listening handle and replaces it with the accepted one.
  const int Listener = FSocket->Handle();
  AClient.AdoptHandle(Listener, FSocket->AddressFamily());
  {
    // A failed accept must not leave the client owning the listening handle.
    TkrScopeGuard Disown([&AClient, Listener] {
      // This runs after a successful accept too. By then the handle differs from Listener, so
      // nothing is cleared and the guard needs no Dismiss.
      if (AClient.FSocket->Handle() == Listener) AClient.FSocket->SetHandle(KR_INVALID_SOCKET, 0);
    });
    ClientStream.Accept();
  }
  AClient.SelectSocketEvents(FD_READ | FD_WRITE | FD_CLOSE);
  AClient.SetActive(true);
  ClientStream.AcceptEnd();
  AClient.DispatchNextAction();
  if (!AClient.Active()) RaiseSocketError(KR_SOCKET_NOT_ACTIVE);
  ClientStream.StreamReady();
  return true;
}

}  // namespace krinet
