#include "net/krSocket.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/krMessages.h"
#include "platform/krSysUtils.h"
#include "text/krTranslator.h"

namespace {

// Errors that mean the link is gone.
bool IsConnectionLost(int AError) {
  return AError == ENETDOWN || AError == ENETUNREACH || AError == ENETRESET || AError == ECONNABORTED ||
         AError == ECONNRESET || AError == EPIPE;
}

bool IsWouldBlock(int AError) {
  return AError == EAGAIN || AError == EWOULDBLOCK || AError == EINPROGRESS;
}

int SocketError(int AHandle) {
  int Error = 0;
  socklen_t Len = sizeof Error;
  if (::getsockopt(AHandle, SOL_SOCKET, SO_ERROR, &Error, &Len) != 0) return errno;
  return Error;
}

// Host-error codes of name resolution.
int MapGaiError(int ARc) {
  switch (ARc) {
    case EAI_NONAME:
      return 11001;
    case EAI_AGAIN:
      return 11002;
#ifdef EAI_NODATA
    case EAI_NODATA:
      return 11004;
#endif
    default:
      return 11003;
  }
}

addrinfo* ResolveAll(const std::string& AHost) {
  if (AHost.find('\0') != std::string::npos) RaiseSocketError(::gai_strerror(EAI_NONAME), 11001);
  addrinfo Hints{};
  addrinfo* Info = nullptr;
  const int Rc = ::getaddrinfo(AHost.c_str(), nullptr, &Hints, &Info);
  if (Rc != 0) {
    if (Info) ::freeaddrinfo(Info);
    RaiseSocketError(::gai_strerror(Rc), MapGaiError(Rc));
  }
  return Info;
}

struct TAddrInfoGuard {
  addrinfo* Info;
  ~TAddrInfoGuard() {
    if (Info) ::freeaddrinfo(Info);
  }
};

// Runs ProcessMessages, restoring errno around it (handlers make system calls of their own).
void PumpMessages() {
  const int Saved = errno;
  ProcessMessages();
  errno = Saved;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void StartupWinSock() {}
void CleanupWinSock() {}

TkrSocket::~TkrSocket() {
  Close();
}

void TkrSocket::Close() {
  if (FHandle != KR_INVALID_SOCKET) {
    ::shutdown(FHandle, SHUT_RDWR);
    ::close(FHandle);
    FHandle = KR_INVALID_SOCKET;
  }
  FAddressFamily = 0;
}

void TkrSocket::SetHandle(int AHandle, int AAddressFamily) {
  FHandle = AHandle;
  FAddressFamily = AAddressFamily;
}

// ---------------------------------------------------------------------------------------------

void TkrHostResolver::GetIPAddress(const std::string& AHost, bool AUseIpV6, std::string& AIP) {
  TkrHostResolver6 Resolver(AUseIpV6);
  Resolver.GetIPAddress(AHost, AIP);
}

std::string TkrHostResolver::GetIPAddress(const std::string& AHost, bool AUseIpV6) {
  std::string Result;
  GetIPAddress(AHost, AUseIpV6, Result);
  return Result;
}

void TkrHostResolver::GetIPList(const std::string& AHost, bool AUseIpV6, TkrStringList& AList) {
  TkrHostResolver6 Resolver(AUseIpV6);
  Resolver.GetIPList(AHost, AList);
}

std::string TkrHostResolver::GetLocalHost() {
  char Buf[256] = {};
  if (::gethostname(Buf, sizeof Buf - 1) != 0) return std::string();
  return std::string(Buf, ::strnlen(Buf, sizeof Buf));
}

void TkrHostResolver6::GetIPAddress(const std::string& AHost, std::string& AIP) {
  AIP = AHost;
  if (TkrIPAddress::IsValidIpAddress(AHost)) return;
  TAddrInfoGuard Guard{ResolveAll(AHost)};
  const int Preferred = FPreferIpV6 ? AF_INET6 : AF_INET;
  const addrinfo* Chosen = nullptr;
  for (const addrinfo* P = Guard.Info; P; P = P->ai_next)
    if (P->ai_family == Preferred) {
      Chosen = P;
      break;
    }
  if (!Chosen && Guard.Info && (Guard.Info->ai_family == AF_INET || Guard.Info->ai_family == AF_INET6))
    Chosen = Guard.Info;
  AIP = Chosen ? SockAddrToString(Chosen->ai_addr) : std::string();
}

void TkrHostResolver6::GetIPList(const std::string& AHost, TkrStringList& AList) {
  AList.Clear();
  TAddrInfoGuard Guard{ResolveAll(AHost)};
  for (const addrinfo* P = Guard.Info; P; P = P->ai_next)
    if (P->ai_family == AF_INET6 || P->ai_family == AF_INET) {
      // getaddrinfo lists each address once per socket type.
      const std::string Text = SockAddrToString(P->ai_addr);
      if (AList.IndexOf(Text) < 0) AList.Add(Text);
    }
}

// ---------------------------------------------------------------------------------------------
// TkrNetworkStream

int TkrNetworkStream::SocketHandle() const {
  return FConnection ? FConnection->Socket().Handle() : KR_INVALID_SOCKET;
}

int TkrNetworkStream::GetBatchSize() {
  if (!FConnection) RaiseSocketError(SkrConnectionNotActive, KR_SOCKET_NOT_ACTIVE);
  const int Batch = FConnection->BatchSize();
  if (Batch < 1) RaiseSocketError(SkrInvalidBatchSize, KR_SOCKET_INVALID_BATCH_SIZE);
  const std::int64_t Limit = FConnection->BytesToProceed();
  if (Limit >= 0 && Limit >= FBytesProceed)
    return static_cast<int>(std::min<std::int64_t>(Batch, Limit - FBytesProceed));
  return Batch;
}

void TkrNetworkStream::SetConnection(TkrConnection* AConnection) {
  FConnection = AConnection;
}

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
    if (!IsWouldBlock(Error) && Error != EINTR) RaiseSocketError(Error);
    Done = false;
  }
  SetPeerAddress(AAddress);
  return Done;
}

namespace {
// Command protocols write a short line and wait for the reply: without this each such write sits out
// the peer's delayed acknowledgement. Datagram sockets refuse the option, which is harmless.
void DisableSendDelay(int AHandle) {
  int NoDelay = 1;
  ::setsockopt(AHandle, IPPROTO_TCP, TCP_NODELAY, &NoDelay, sizeof NoDelay);
}
}  // namespace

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
  if (AFromPort < 1 || AToPort < AFromPort) RaiseSocketError(SkrInvalidPort, KR_SOCKET_INVALID_PORT);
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
    RaiseSocketError(SkrInvalidAddressFamily, KR_SOCKET_INVALID_FAMILY);
  int On = 1;
  if (::setsockopt(SocketHandle(), SOL_SOCKET, SO_BROADCAST, &On, sizeof On) != 0) RaiseSocketError(errno);
}

void TkrNetworkStream::Listen() {
  FNeedClose = false;
  ClearNextAction();
  const int H = SocketHandle();
  int On = 1;
  if (::ioctl(H, FIONBIO, &On) != 0) RaiseSocketError(errno);
  if (::listen(H, 1) != 0) RaiseSocketError(errno);
  sockaddr_storage Addr{};
  socklen_t Len = sizeof Addr;
  if (::getsockname(H, reinterpret_cast<sockaddr*>(&Addr), &Len) != 0) RaiseSocketError(errno);
  const int Port = Addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&Addr)->sin6_port)
                                              : ntohs(reinterpret_cast<sockaddr_in*>(&Addr)->sin_port);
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
  const int H =
      ::accept4(SocketHandle(), reinterpret_cast<sockaddr*>(&Addr), &Len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (H < 0) RaiseSocketError(errno);
  if (FConnection) FConnection->Socket().SetHandle(H, Family);
  const sockaddr* SA = reinterpret_cast<sockaddr*>(&Addr);
  const int Port = Addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&Addr)->sin6_port)
                                              : ntohs(reinterpret_cast<sockaddr_in*>(&Addr)->sin_port);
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
      if (IsWouldBlock(Error)) return false;
      // A reset link cannot carry anything more: let the read cycle close the connection.
      if (IsConnectionLost(Error)) FNeedClose = true;
      RaiseSocketError(Error);
    }
    if (N > 0) {
      AData->WriteBuffer(Buffer.data(), N);
      UpdateProgress(N);
    } else {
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
  const std::int64_t Count = (ACount < 0 || ACount > Left) ? Left : ACount;
  int Batch = GetWriteBatchSize();
  if (Batch < 1) return true;
  // Streams that hold their bytes in memory are sent from there, without a copy.
  const std::uint8_t* Direct = nullptr;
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
      AData->Seek(-Got, soCurrent);
      if (Error == EINTR) continue;
      if (IsWouldBlock(Error)) return false;
      if (IsConnectionLost(Error)) FNeedClose = true;
      RaiseSocketError(Error);
    }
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
  if (N > 0) AData->WriteBuffer(Buffer.data(), N);
  UpdateProgress(N);
  UpdateLocalAddress();
  const sockaddr* SA = reinterpret_cast<sockaddr*>(&From);
  const int Port = From.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&From)->sin6_port)
                                              : ntohs(reinterpret_cast<sockaddr_in*>(&From)->sin_port);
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
  const std::int64_t Pause = static_cast<std::int64_t>(ABytes) * 8000 / FConnection->BitsPerSec();
  if (Pause <= 0) return;
  const int SavedErrno = errno;
  const bool Gui = !FConnection->DisableGuiProcessing();
  const std::uint64_t Start = GetTickCount64();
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

// ---------------------------------------------------------------------------------------------
// TkrConnection

TkrConnection::TkrConnection() : FSocket(std::make_unique<TkrSocket>()) {}

TkrConnection::~TkrConnection() {
  try {
    Close(false);
    CloseSocket();
  } catch (...) {
  }
  TkrConnection::FreeResources();
}

bool TkrConnection::NeedClose() {
  return FNetworkStream && FNetworkStream->NeedClose();
}

void TkrConnection::FreeResources() {
  FSocket.reset();
  FNetworkStream.reset();
}

void TkrConnection::DoProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes) {
  if (OnProgress) OnProgress(this, ABytesProceed, ATotalBytes);
}

void TkrConnection::DoReady() {
  if (OnReady) OnReady(this);
}

void TkrConnection::SetActive(bool AValue) {
  FActive = AValue;
}

void TkrConnection::Close(bool ANotifyPeer) {
  try {
    CloseSession(ANotifyPeer);
  } catch (...) {
    CloseSocket();
    throw;
  }
  // The socket is closed even when the stream still has an exchange pending: Close always ends closed.
  CloseSocket();
}

void TkrConnection::CloseSession(bool ANotifyPeer) {
  if (!FActive || !FNetworkStream) return;
  FNetworkStream->Close(ANotifyPeer);
  if (ANotifyPeer) DispatchNextAction();
}

void TkrConnection::DispatchNextAction() {}

void TkrConnection::Abort() {
  FIsAborted = true;
}

TkrNetworkStream& TkrConnection::NetworkStream() const {
  if (!FNetworkStream) RaiseSocketError(SkrNetworkStreamRequired, KR_SOCKET_STREAM_REQUIRED);
  return *FNetworkStream;
}

void TkrConnection::SetNetworkStream(std::unique_ptr<TkrNetworkStream> AStream) {
  if (AStream && AStream.get() == FNetworkStream.get()) {
    (void)AStream.release();
    return;
  }
  if (AStream && FNetworkStream) AStream->Assign(FNetworkStream.get());
  FNetworkStream = std::move(AStream);
  if (FNetworkStream) FNetworkStream->SetConnection(this);
}

std::unique_ptr<TkrNetworkStream> TkrConnection::ReleaseNetworkStream() {
  return std::move(FNetworkStream);
}

void TkrConnection::ResetAbort() {
  FIsAborted = false;
  if (AbortFd() >= 0) {
    std::uint64_t Value;
    while (::read(AbortFd(), &Value, sizeof Value) > 0) {
    }
  }
}

void TkrConnection::AdoptHandle(int AHandle, int AFamily) {
  ResetAbort();
  // A handle left over from a failed open is closed rather than leaked.
  if (!FActive && FSocket->Handle() != KR_INVALID_SOCKET) FSocket->Close();
  FSocket->SetHandle(AHandle, AFamily);
}

void TkrConnection::CreateSocket(int AFamily, int AType, int AProtocol) {
  ResetAbort();
  if (!FActive && FSocket->Handle() != KR_INVALID_SOCKET) FSocket->Close();
  const int H = ::socket(AFamily, AType | SOCK_NONBLOCK | SOCK_CLOEXEC, AProtocol);
  if (H < 0) RaiseSocketError(errno);
  FSocket->SetHandle(H, AFamily);
}

void TkrConnection::CloseSocket() {
  if (FActive && FNetworkStream) FNetworkStream->Disconnecting();
  SetActive(false);
  if (FSocket) FSocket->Close();
}

void TkrConnection::InitProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes) {
  FBytesProceed = ABytesProceed;
  if (FNetworkStream) FNetworkStream->InitProgress();
  FTotalBytes = ATotalBytes;
}

void TkrConnection::UpdateProgress(std::int64_t ABytes) {
  FBytesProceed += ABytes;
  DoProgress(FBytesProceed, FTotalBytes);
}

void TkrConnection::WriteString(const std::string& AText, const std::string& ACharSet) {
  if (AText.empty()) return;
  TkrMemoryStream Data;
  if (ACharSet.empty())
    Data.WriteString(AText);
  else
    Data.WriteBytes(TkrTranslator::GetBytes(AText, ACharSet));
  Data.SetPosition(0);
  WriteData(&Data);
}

// ---------------------------------------------------------------------------------------------
// TkrSyncConnection

TkrSyncConnection::TkrSyncConnection() {
  FAbortFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (FAbortFd < 0) RaiseSocketError(errno);
}

TkrSyncConnection::~TkrSyncConnection() {
  try {
    Close(false);
    CloseSocket();
  } catch (...) {
  }
  TkrSyncConnection::FreeResources();
}

void TkrSyncConnection::FreeResources() {
  if (FAbortFd >= 0) ::close(FAbortFd);
  FAbortFd = -1;
  TkrConnection::FreeResources();
}

void TkrSyncConnection::Abort() {
  TkrConnection::Abort();
  if (FAbortFd >= 0) {
    // Stays readable until the next socket is created, so every later wait ends at once too.
    const std::uint64_t One = 1;
    [[maybe_unused]] const ssize_t N = ::write(FAbortFd, &One, sizeof One);
  }
}

void TkrSyncConnection::StartTimeOut() {
  FStartTick = GetTickCount();
}

void TkrSyncConnection::SelectSocketEvents(int AEvents) {
  FSelectedEvents = AEvents;
}

bool TkrSyncConnection::WaitForEvent(short APollEvents, int ATimeOut) {
  const bool Gui = !FDisableGuiProcessing;
  // The socket is looked at once even when the time is already up (a time-out of 0 polls).
  bool Polled = false;
  for (;;) {
    int Wait = -1;
    if (ATimeOut >= 0) {
      const std::uint32_t Elapsed = GetTickCount() - FStartTick;
      if (Elapsed >= static_cast<std::uint32_t>(ATimeOut)) {
        if (Polled) RaiseSocketError(SkrTimeoutError, KR_SOCKET_TIMEOUT);
        Wait = 0;
      } else {
        Wait = static_cast<int>(static_cast<std::uint32_t>(ATimeOut) - Elapsed);
      }
    }
    // The host's own event loop has no descriptor of ours: give it a turn at least every 20 ms.
    if (Gui && HasHostHook() && (Wait < 0 || Wait > 20)) Wait = 20;

    const int Handle = FSocket ? FSocket->Handle() : KR_INVALID_SOCKET;
    pollfd Fds[3];
    nfds_t N = 0;
    Fds[N++] = {Handle, APollEvents, 0};
    const nfds_t AbortIndex = N;
    if (FAbortFd >= 0) Fds[N++] = {FAbortFd, POLLIN, 0};
    const nfds_t DispatchIndex = N;
    if (Gui) Fds[N++] = {DispatchFd(), POLLIN, 0};

    const int Rc = ::poll(Fds, N, Wait);
    if (Rc < 0) {
      if (errno == EINTR) continue;
      RaiseSocketError(errno);
    }
    Polled = true;
    if (Rc == 0) {
      if (!(Gui && HasHostHook())) continue;  // the time-out check at the top raises
      PumpMessages();
      if (FIsAborted || !FSocket || FSocket->Handle() != Handle) return false;
      continue;
    }
    if (Handle != KR_INVALID_SOCKET && Fds[0].revents != 0) {
      FLastRevents = Fds[0].revents;
      return true;
    }
    if (FAbortFd >= 0 && Fds[AbortIndex].revents != 0) return false;
    if (Gui && Fds[DispatchIndex].revents != 0) {
      PumpMessages();
      if (ATimeOut >= 0 && GetTickCount() - FStartTick > static_cast<std::uint32_t>(ATimeOut))
        RaiseSocketError(SkrTimeoutError, KR_SOCKET_TIMEOUT);
      return false;
    }
    if (Handle == KR_INVALID_SOCKET) return false;
  }
}

TkrNetworkEvents TkrSyncConnection::EnumNetworkEvents() {
  TkrNetworkEvents E;
  const short R = FLastRevents;
  FLastRevents = 0;
  const int Handle = FSocket ? FSocket->Handle() : KR_INVALID_SOCKET;
  if (R & POLLNVAL) RaiseSocketError(ENOTSOCK);
  if (FSelectedEvents & FD_CONNECT) {
    if (R & (POLLOUT | POLLERR | POLLHUP)) {
      E.Events |= FD_CONNECT;
      E.ConnectError = SocketError(Handle);
      if (E.ConnectError == 0 && (R & (POLLERR | POLLHUP)) && !(R & POLLOUT)) E.ConnectError = ECONNREFUSED;
    }
    return E;
  }
  // A peer's FIN reads as readable: the stream drains the data and meets the end itself, so data
  // sent just before a close is never lost.
  if ((FSelectedEvents & FD_READ) && (R & (POLLIN | POLLRDHUP))) E.Events |= FD_READ;
  if ((FSelectedEvents & FD_WRITE) && (R & POLLOUT)) E.Events |= FD_WRITE;
  if (R & POLLERR) {
    E.Events |= FD_CLOSE;
    E.CloseError = SocketError(Handle);
    if (E.CloseError == 0) E.CloseError = ECONNRESET;
  } else if ((R & POLLHUP) && !(R & POLLIN)) {
    E.Events |= FD_CLOSE;
  }
  return E;
}

// ---------------------------------------------------------------------------------------------
// TkrTcpConnection

bool TkrTcpConnection::NeedClose() {
  return FPeerClosed || TkrConnection::NeedClose();
}

void TkrTcpConnection::SetActive(bool AValue) {
  TkrConnection::SetActive(AValue);
  if (AValue) FPeerClosed = false;
}

void TkrTcpConnection::ReadOnce(TkrStream* AData) {
  TkrNetworkStream& Stream = NetworkStream();
  StartTimeOut();
  try {
    if (Stream.HasReadData()) {
      Stream.SetHasReadData(false);
      Stream.ReadData(AData);
      if (!FActive) Stream.ClearNextAction();
    } else {
      do {
        if (!FActive) RaiseSocketError(ENOTSOCK);
        if (Stream.NeedClose()) break;
        if (!WaitForEvent(POLLIN | POLLRDHUP, FTimeOut)) continue;
        const TkrNetworkEvents E = EnumNetworkEvents();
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
  } catch (...) {
    if (NeedClose()) Close(false);
    throw;
  }
  if (NeedClose()) Close(false);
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
  if (!FActive) RaiseSocketError(ENOTSOCK);
  if (Stream.NeedClose()) {
    Close(false);
    return;
  }
  try {
    if (Stream.WriteData(AData)) return;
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
  } catch (...) {
    if (Stream.NeedClose()) Close(false);
    throw;
  }
}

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
  if (!FActive) RaiseSocketError(SkrConnectionNotActive, KR_SOCKET_NOT_ACTIVE);
  Stream.ConnectEnd();
  Stream.StreamReady();
}

void TkrTcpClientConnection::StartSession() {
  if (!FActive) RaiseSocketError(SkrConnectionNotActive, KR_SOCKET_NOT_ACTIVE);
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

void TkrTcpServerConnection::Listen(const std::string& AIP, int APort) {
  std::unique_ptr<TkrIPAddress> Address = AIP.empty()
                                              ? TkrIPAddress::CreateBindingAddress(std::string(), AF_INET)
                                              : TkrIPAddress::CreateIpAddress(AIP);
  TkrNetworkStream& Stream = NetworkStream();
  CreateSocket(Address->GetFamily(), SOCK_STREAM, IPPROTO_TCP);
  int On = 1;
  ::setsockopt(FSocket->Handle(), SOL_SOCKET, SO_REUSEADDR, &On, sizeof On);
  Stream.Bind(*Address, APort);
  Stream.Listen();
  SelectSocketEvents(FD_ACCEPT);
  SetActive(true);
}

bool TkrTcpServerConnection::Accept(TkrTcpConnection& AClient) {
  if (!FActive) RaiseSocketError(SkrConnectionNotActive, KR_SOCKET_NOT_ACTIVE);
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
  try {
    ClientStream.Accept();
  } catch (...) {
    if (AClient.FSocket->Handle() == Listener) AClient.FSocket->SetHandle(KR_INVALID_SOCKET, 0);
    throw;
  }
  AClient.SelectSocketEvents(FD_READ | FD_WRITE | FD_CLOSE);
  AClient.SetActive(true);
  ClientStream.AcceptEnd();
  AClient.DispatchNextAction();
  if (!AClient.Active()) RaiseSocketError(SkrConnectionNotActive, KR_SOCKET_NOT_ACTIVE);
  ClientStream.StreamReady();
  return true;
}

// ---------------------------------------------------------------------------------------------
// UDP

bool TkrUdpConnection::ReadData(TkrStream* AData) {
  TkrNetworkStream& Stream = NetworkStream();
  StartTimeOut();
  std::string From;
  int FromPort = 0;
  if (Stream.HasReadData()) {
    Stream.SetHasReadData(false);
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
  SetActive(true);
  Stream.StreamReady();
}
