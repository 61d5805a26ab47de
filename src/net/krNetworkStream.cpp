// SPDX-License-Identifier: MIT
#include "net/krSocket.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "net/krSocketInternal.h"
#include "platform/krSysUtils.h"

namespace krinet {

using namespace krnet;

int TkrNetworkStream::SocketHandle() const {
  return FConnection ? FConnection->Socket().Handle() : KR_INVALID_SOCKET;
}

int TkrNetworkStream::GetBatchSize() {
  if (!FConnection) RaiseSocketError(KR_SOCKET_NOT_ACTIVE);
  const int Batch = FConnection->BatchSize();
  if (Batch < 1) RaiseSocketError(KR_SOCKET_INVALID_BATCH_SIZE);
  // BytesToProceed below 0 means no limit. Otherwise the batch shrinks to what is left: limit
  // 10000 with 8192 done gives 1808, and 0 at the limit, which the transfer methods take as a
  // stop.
  const std::int64_t Limit = FConnection->BytesToProceed();
  if (Limit >= 0 && Limit >= FBytesProceed)
    return static_cast<int>(std::min<std::int64_t>(Batch, Limit - FBytesProceed));
  return Batch;
}

void TkrNetworkStream::SetConnection(TkrConnection* AConnection) {
  FConnection = AConnection;
}

// The connection, byte count, pending action and FNeedClose are not copied; this stream keeps its
// own values.
void TkrNetworkStream::Assign(TkrNetworkStream* ASource) {
  if (!ASource) return;
  FPeerIP = ASource->FPeerIP;
  FPeerPort = ASource->FPeerPort;
  FIP = ASource->FIP;
  FPort = ASource->FPort;
  FHasReadData = ASource->FHasReadData;
}

bool TkrNetworkStream::Connect(TkrIPAddress& AAddress, int APort) {
  FNeedClose = false;
  ClearNextAction();
  OpenClientSession();
  AAddress.SetPort(APort);
  bool Done = true;
  if (::connect(SocketHandle(), AAddress.GetAddress(), static_cast<socklen_t>(AAddress.GetAddressLength())) !=
      0) {
    const int Error = errno;
    // EINTR is treated as pending because an interrupted connect goes on in the background; the
    // caller then waits for the socket to become writable.
    if (!IsWouldBlock(Error) && Error != EINTR) RaiseSocketError(Error);
    Done = false;
  }
  SetPeerAddress(AAddress);
  return Done;
}

void TkrNetworkStream::ConnectEnd() {
  DisableSendDelay(SocketHandle());
  UpdateLocalAddress();
}

void TkrNetworkStream::Bind(TkrIPAddress& AAddress, int APort) {
  AAddress.SetPort(APort);
  if (::bind(SocketHandle(), AAddress.GetAddress(), static_cast<socklen_t>(AAddress.GetAddressLength())) != 0)
    RaiseSocketError(errno);
}

void TkrNetworkStream::BindRange(TkrIPAddress& AAddress, int AFromPort, int AToPort) {
  if (AFromPort < 1 || AToPort < AFromPort || AToPort > 65535) RaiseSocketError(KR_SOCKET_INVALID_PORT);
  // The loop has no end test because the last port's failure raises: with 5000 to 5002 and the
  // first two in use, 5002 is tried and its own error reported. EACCES moves on too, as a range
  // may start among ports that need privileges.
  for (int P = AFromPort;; ++P) {
    AAddress.SetPort(P);
    if (::bind(SocketHandle(), AAddress.GetAddress(), static_cast<socklen_t>(AAddress.GetAddressLength())) ==
        0)
      return;
    const int Error = errno;
    if ((Error != EADDRINUSE && Error != EACCES) || P >= AToPort) RaiseSocketError(Error);
  }
}

void TkrNetworkStream::SetBroadcast() {
  if (FConnection && FConnection->Socket().AddressFamily() == AF_INET6)
    RaiseSocketError(KR_SOCKET_INVALID_FAMILY);
  int On = 1;
  if (::setsockopt(SocketHandle(), SOL_SOCKET, SO_BROADCAST, &On, sizeof On) != 0) RaiseSocketError(errno);
}

void TkrNetworkStream::Listen() {
  FNeedClose = false;
  ClearNextAction();
  const int H = SocketHandle();
  int On = 1;
  // Non-blocking, so that an accept after a wake cannot hang when the waiting peer has gone
  // meanwhile.
  if (::ioctl(H, FIONBIO, &On) != 0) RaiseSocketError(errno);
  const int Backlog = FConnection ? FConnection->ListenBacklog() : KR_DEFAULT_LISTEN_BACKLOG;
  if (::listen(H, Backlog) != 0) RaiseSocketError(errno);
  sockaddr_storage Addr{};
  socklen_t Len = sizeof Addr;
  if (::getsockname(H, reinterpret_cast<sockaddr*>(&Addr), &Len) != 0) RaiseSocketError(errno);
  const int Port = SockAddrPort(Addr);
  FIP = SockAddrToString(reinterpret_cast<sockaddr*>(&Addr));
  FPort = Port;
  if (FConnection) FConnection->SetLocal(FIP, FPort);
}

void TkrNetworkStream::Accept() {
  FNeedClose = false;
  ClearNextAction();
  OpenServerSession();
  sockaddr_storage Addr{};
  socklen_t Len = sizeof Addr;
  const int Family = FConnection ? FConnection->Socket().AddressFamily() : 0;
  // Linux does not pass the listening socket's non-blocking flag on, so it is asked for here;
  // would-block is raised like other errors.
  const int H =
      ::accept4(SocketHandle(), reinterpret_cast<sockaddr*>(&Addr), &Len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (H < 0) RaiseSocketError(errno);
  // Overwrites the stored handle, which until now was the listening one; TkrSocket does not close
  // it, so another owner must hold it.
  if (FConnection) FConnection->Socket().SetHandle(H, Family);
  const sockaddr* SA = reinterpret_cast<sockaddr*>(&Addr);
  const int Port = SockAddrPort(Addr);
  SetPeer(SockAddrToString(SA), Port);
}

void TkrNetworkStream::AcceptEnd() {
  DisableSendDelay(SocketHandle());
  UpdateLocalAddress();
}

void TkrNetworkStream::Close(bool ANotifyPeer) {
  (void)ANotifyPeer;
  ClearNextAction();
}

void TkrNetworkStream::Disconnecting() {}

void TkrNetworkStream::StreamReady() {
  if (FConnection) FConnection->DoReady();
}

bool TkrNetworkStream::ReadData(TkrStream* AData) {
  ClearNextAction();
  if (!AData) return true;
  std::vector<std::uint8_t> Buffer;
  for (;;) {
    const int Size = GetReadBatchSize();
    if (Size < 1) return true;
    if (static_cast<std::size_t>(Size) > Buffer.size()) Buffer.resize(static_cast<std::size_t>(Size));
    const int N = NetRecv(Buffer.data(), Size);
    if (N < 0) {
      const int Error = errno;
      if (Error == EINTR) continue;
      // Data read in earlier rounds is already in AData; False only says that the socket is
      // drained for now.
      if (IsWouldBlock(Error)) return false;
      // A reset link cannot carry anything more: let the read cycle close the connection.
      if (IsConnectionLost(Error)) FNeedClose = true;
      RaiseSocketError(Error);
    }
    if (N > 0) {
      AData->WriteBuffer(Buffer.data(), N);
      UpdateProgress(N);
    } else {
      // Zero bytes from recv means the peer ended its sending side; Size is at least 1, so an
      // empty request cannot look like this.
      FNeedClose = true;
      return true;
    }
    if (NeedStop()) return true;
  }
}

bool TkrNetworkStream::WriteData(TkrStream* AData) {
  ClearNextAction();
  if (!AData || AData->Position() >= AData->Size()) return true;
  return WriteDataCount(AData, -1);
}

bool TkrNetworkStream::WriteDataCount(TkrStream* AData, std::int64_t ACount) {
  ClearNextAction();
  if (ACount == 0 || !AData) return true;
  const std::int64_t Left = AData->Size() - AData->Position();
  if (Left <= 0) return true;
  // A negative or too large ACount becomes the rest: size 100, position 40 and ACount 80 give 60.
  const std::int64_t Count = (ACount < 0 || ACount > Left) ? Left : ACount;
  int Batch = GetWriteBatchSize();
  if (Batch < 1) return true;
  // Streams that hold their bytes in memory are sent from there, without a copy.
  const std::uint8_t* Direct = nullptr;
  // Direct is fetched once, so AData's memory must stay in place through the loop, also while
  // Throttle dispatches messages.
  if (auto* M = dynamic_cast<TkrMemoryStream*>(AData))
    Direct = M->Memory();
  else if (auto* S = dynamic_cast<TkrStringStream*>(AData))
    Direct = reinterpret_cast<const std::uint8_t*>(S->DataString().data());
  if (Direct) {
    std::int64_t Sent = 0;
    for (;;) {
      Batch = GetWriteBatchSize();
      if (Batch < 1) return true;
      const std::int64_t Pos = AData->Position();
      const int Len = static_cast<int>(std::min<std::int64_t>(Batch, Count - Sent));
      const int N = NetSend(Direct + Pos, Len);
      if (N < 0) {
        const int Error = errno;
        if (Error == EINTR) continue;
        if (IsWouldBlock(Error)) return false;
        if (IsConnectionLost(Error)) FNeedClose = true;
        RaiseSocketError(Error);
      }
      // Moves by what send took, which may be less than Len; the next round reads the position
      // again.
      AData->Seek(N, soCurrent);
      UpdateProgress(N);
      Sent += N;
      if (Sent >= Count || NeedStop()) return true;
    }
  }
  std::vector<std::uint8_t> Buffer(static_cast<std::size_t>(Batch));
  std::int64_t Sent = 0;
  for (;;) {
    Batch = GetWriteBatchSize();
    if (Batch < 1) return true;
    if (static_cast<std::size_t>(Batch) > Buffer.size()) Buffer.resize(static_cast<std::size_t>(Batch));
    const int Len = static_cast<int>(std::min<std::int64_t>(Batch, Count - Sent));
    const int Got = static_cast<int>(AData->Read(Buffer.data(), Len));
    if (Got <= 0) return true;
    const int N = NetSend(Buffer.data(), Got);
    if (N < 0) {
      const int Error = errno;
      // Read has already advanced AData, so the unsent block is given back before retrying or
      // leaving. errno is saved first because Seek may change it.
      AData->Seek(-Got, soCurrent);
      if (Error == EINTR) continue;
      if (IsWouldBlock(Error)) return false;
      if (IsConnectionLost(Error)) FNeedClose = true;
      RaiseSocketError(Error);
    }
    // After a partial send the tail goes back too: 8192 read and 5000 sent moves the position back
    // by 3192.
    if (N < Got) AData->Seek(-(Got - N), soCurrent);
    UpdateProgress(N);
    Sent += N;
    if (Sent >= Count || NeedStop()) return true;
  }
}

bool TkrNetworkStream::ReadFrom(TkrStream* AData, std::string& AFromAddress, int& APort) {
  ClearNextAction();
  if (!AData) return true;
  const int Size = GetReadBatchSize();
  if (Size < 1) return true;
  // The batch size is also the largest datagram that arrives whole; recvfrom discards the bytes
  // beyond the buffer.
  std::vector<std::uint8_t> Buffer(static_cast<std::size_t>(Size));
  sockaddr_storage From{};
  socklen_t FromLen = sizeof From;
  ssize_t N;
  do {
    N = ::recvfrom(SocketHandle(), Buffer.data(), static_cast<std::size_t>(Size), 0,
                   reinterpret_cast<sockaddr*>(&From), &FromLen);
  } while (N < 0 && errno == EINTR);
  if (N < 0) {
    const int Error = errno;
    Throttle(Size);
    if (IsWouldBlock(Error)) return false;
    RaiseSocketError(Error);
  }
  Throttle(Size);
  // An empty datagram is valid and does not mean the peer closed, so it writes nothing but still
  // updates the sender.
  if (N > 0) AData->WriteBuffer(Buffer.data(), N);
  UpdateProgress(N);
  UpdateLocalAddress();
  const sockaddr* SA = reinterpret_cast<sockaddr*>(&From);
  const int Port = SockAddrPort(From);
  SetPeer(SockAddrToString(SA), Port);
  AFromAddress = FPeerIP;
  APort = FPeerPort;
  return true;
}

bool TkrNetworkStream::WriteTo(TkrStream* AData, const std::string& AAddress, int APort) {
  ClearNextAction();
  if (!AData || AData->Position() >= AData->Size()) return true;
  const int Batch = GetWriteBatchSize();
  if (Batch < 1) return true;
  std::unique_ptr<TkrIPAddress> Address = TkrIPAddress::CreateIpAddress(AAddress);
  Address->SetPort(APort);
  const int Len = static_cast<int>(std::min<std::int64_t>(Batch, AData->Size() - AData->Position()));
  std::vector<std::uint8_t> Buffer(static_cast<std::size_t>(Len));
  const int Got = static_cast<int>(AData->Read(Buffer.data(), Len));
  ssize_t N;
  do {
    N = ::sendto(SocketHandle(), Buffer.data(), static_cast<std::size_t>(Got), MSG_NOSIGNAL,
                 Address->GetAddress(), static_cast<socklen_t>(Address->GetAddressLength()));
  } while (N < 0 && errno == EINTR);
  // Saved before Throttle and Seek, and meaningful only when N is negative.
  const int Error = errno;
  Throttle(Got);
  if (N < 0) {
    AData->Seek(-Got, soCurrent);
    if (IsWouldBlock(Error)) return false;
    RaiseSocketError(Error);
  }
  if (N < Got) AData->Seek(-(Got - N), soCurrent);
  UpdateProgress(N);
  return true;
}

int TkrNetworkStream::NetRecv(void* ABuffer, int ASize) {
  const ssize_t N = ::recv(SocketHandle(), ABuffer, static_cast<std::size_t>(ASize), 0);
  Throttle(ASize);
  return static_cast<int>(N);
}

int TkrNetworkStream::NetSend(const void* ABuffer, int ALength) {
  // MSG_NOSIGNAL turns a write to a closed link into EPIPE instead of a SIGPIPE, which by default
  // ends the process.
  const ssize_t N = ::send(SocketHandle(), ABuffer, static_cast<std::size_t>(ALength), MSG_NOSIGNAL);
  Throttle(ALength);
  return static_cast<int>(N);
}

int TkrNetworkStream::GetReadBatchSize() {
  return GetBatchSize();
}
int TkrNetworkStream::GetWriteBatchSize() {
  return GetBatchSize();
}

bool TkrNetworkStream::IsProceedLimit() {
  if (!FConnection) return false;
  const std::int64_t Limit = FConnection->BytesToProceed();
  return Limit >= 0 && FBytesProceed >= Limit;
}

// Has to run before a transfer with a new limit, because FBytesProceed otherwise still holds the
// earlier bytes.
void TkrNetworkStream::InitProgress() {
  FBytesProceed = 0;
}

void TkrNetworkStream::UpdateProgress(std::int64_t ABytes) {
  FBytesProceed += ABytes;
  if (FConnection) FConnection->UpdateProgress(ABytes);
}

void TkrNetworkStream::OpenClientSession() {}
void TkrNetworkStream::OpenServerSession() {}

void TkrNetworkStream::SetNextAction(TkrNextAction AAction) {
  if (FNextAction == naNone) FNextAction = AAction;
}

void TkrNetworkStream::SetPeer(const std::string& AIP, int APort) {
  FPeerIP = AIP;
  FPeerPort = APort;
  if (FConnection) FConnection->SetPeerFields(AIP, APort);
}

void TkrNetworkStream::SetPeerAddress(TkrIPAddress& AAddress) {
  SetPeer(AAddress.ToString(), AAddress.GetPort());
}

void TkrNetworkStream::UpdateLocalAddress() {
  if (!FConnection || !FConnection->Active()) return;
  // getsockname needs a buffer of the socket's own family; a sockaddr_in would cut off an IPv6
  // address.
  std::unique_ptr<TkrIPAddress> Address =
      TkrIPAddress::CreateAnyAddress(FConnection->Socket().AddressFamily());
  socklen_t Len = static_cast<socklen_t>(Address->GetAddressLength());
  if (::getsockname(SocketHandle(), Address->GetAddress(), &Len) != 0) RaiseSocketError(errno);
  FIP = Address->ToString();
  FPort = Address->GetPort();
  FConnection->SetLocal(FIP, FPort);
}

void TkrNetworkStream::Throttle(int ABytes) {
  if (!FConnection || FConnection->BitsPerSec() <= 0 || ABytes <= 0) return;
  // Bytes to milliseconds: 8192 bytes at 64000 bits per second pause 8192 * 8000 / 64000 = 1024
  // ms. The 64-bit product keeps large sizes from overflowing.
  const std::int64_t Pause = static_cast<std::int64_t>(ABytes) * 8000 / FConnection->BitsPerSec();
  if (Pause <= 0) return;
  // Callers read errno after NetRecv or NetSend, so the calls below must not change what they see.
  const int SavedErrno = errno;
  const bool Gui = !FConnection->DisableGuiProcessing();
  const std::uint64_t Start = GetTickCount64();
  // poll returns early for messages and signals, so each round computes the remaining time from
  // the start tick.
  for (;;) {
    const std::uint64_t Elapsed = GetTickCount64() - Start;
    if (static_cast<std::int64_t>(Elapsed) >= Pause) break;
    int Wait = static_cast<int>(Pause - static_cast<std::int64_t>(Elapsed));
    pollfd Fds[2];
    nfds_t N = 0;
    // An abort ends the pause too.
    if (FConnection->AbortFd() >= 0) Fds[N++] = {FConnection->AbortFd(), POLLIN, 0};
    if (Gui) {
      Fds[N++] = {DispatchFd(), POLLIN, 0};
      // With a host hook the wait is cut so that PumpMessages runs about every 20 ms even when no
      // descriptor wakes poll.
      if (HasHostHook()) Wait = std::min(Wait, 20);
    }
    const int Rc = ::poll(Fds, N, Wait);
    if (Rc < 0 && errno != EINTR) break;
    if (FConnection->IsAborted()) break;
    if (Gui && (Rc > 0 || HasHostHook())) PumpMessages();
  }
  errno = SavedErrno;
}

bool TkrNetworkStream::NeedStop() {
  return (FConnection && FConnection->IsAborted()) || IsProceedLimit();
}

}  // namespace krinet
