// SPDX-License-Identifier: MIT
// Sockets, name resolution, network streams and connections.
//
// A connection owns one socket and one network stream. The connection decides when to read or write:
// it waits on poll() for the socket, its abort descriptor and the thread's message dispatch, with an
// inactivity time-out, and loops until an operation is complete. The stream decides how bytes move:
// the plain TkrNetworkStream calls recv/send; derived streams (SOCKS, TLS) put a protocol between the
// caller's data and the socket and steer the connection through next-action requests.
//
// One header, one source per job: krSocket.cpp (start-up, socket handles), krHostResolver.cpp,
// krNetworkStream.cpp, krConnection.cpp (the connection base), krConnectionWait.cpp (waits with
// message dispatch, time-out and abort), krTcpConnection.cpp (TCP client and server connections) and
// krUdpConnection.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/krIpAddress.h"
#include "net/krSocketUtils.h"
#include "platform/krClasses.h"
#include "platform/krStreams.h"

namespace krinet {

// ---------------------------------------------------------------------------------------------
// Start-up and socket handles

// Nothing needs starting on this platform; kept so that every client pairs the two calls.
void StartupWinSock();
void CleanupWinSock();

constexpr int KR_INVALID_SOCKET = -1;
// As many waiting peers as the system allows a listening socket.
constexpr int KR_DEFAULT_LISTEN_BACKLOG = SOMAXCONN;

// Network event bits of a connection (what it asks to be woken for).
constexpr int FD_READ = 0x01;
constexpr int FD_WRITE = 0x02;
constexpr int FD_OOB = 0x04;
constexpr int FD_ACCEPT = 0x08;
constexpr int FD_CONNECT = 0x10;
constexpr int FD_CLOSE = 0x20;

class TkrSocket : public TkrObject {
 public:
  TkrSocket() = default;
  ~TkrSocket() override;
  TkrSocket(const TkrSocket&) = delete;
  TkrSocket& operator=(const TkrSocket&) = delete;

  int AddressFamily() const { return FAddressFamily; }
  int Handle() const { return FHandle; }

  // shutdown (both ways, result ignored) and close; the handle is reset even when close fails.
  virtual void Close();
  // Replaces the handle without closing the previous one.
  virtual void SetHandle(int AHandle, int AAddressFamily);

 private:
  int FAddressFamily = 0;
  int FHandle = KR_INVALID_SOCKET;
};

// ---------------------------------------------------------------------------------------------
// Name resolution

class TkrHostResolver : public TkrObject {
 public:
  ~TkrHostResolver() override = default;

  // AIP := AHost when it is numeric text, else the resolved address text.
  virtual void GetIPAddress(const std::string& AHost, std::string& AIP) = 0;
  // Every IPv6 and IPv4 address of AHost, in the resolver's order.
  virtual void GetIPList(const std::string& AHost, TkrStringList& AList) = 0;

  // With AUseIpV6 the first IPv6 address wins, without it the first IPv4 address; when the preferred
  // family has none, the first address. Failures raise EkrSocketError with codes 11001-11004.
  static void GetIPAddress(const std::string& AHost, bool AUseIpV6, std::string& AIP);
  static std::string GetIPAddress(const std::string& AHost, bool AUseIpV6);
  static void GetIPList(const std::string& AHost, bool AUseIpV6, TkrStringList& AList);
  // The machine's host name, or empty text.
  static std::string GetLocalHost();
};

class TkrHostResolver6 : public TkrHostResolver {
 public:
  explicit TkrHostResolver6(bool APreferIpV6) : FPreferIpV6(APreferIpV6) {}
  void GetIPAddress(const std::string& AHost, std::string& AIP) override;
  void GetIPList(const std::string& AHost, TkrStringList& AList) override;
  bool PreferIpV6() const { return FPreferIpV6; }

 private:
  bool FPreferIpV6;
};

// ---------------------------------------------------------------------------------------------
// Network streams

enum TkrNextAction : std::uint8_t { naNone = 0, naRead = 1, naWrite = 2 };

class TkrConnection;

class TkrNetworkStream : public TkrObject {
 public:
  TkrNetworkStream() = default;
  ~TkrNetworkStream() override = default;
  TkrNetworkStream(const TkrNetworkStream&) = delete;
  TkrNetworkStream& operator=(const TkrNetworkStream&) = delete;

  virtual int GetBatchSize();
  virtual void SetConnection(TkrConnection* AConnection);
  // Takes over the addresses and HasReadData of the stream this one replaces.
  virtual void Assign(TkrNetworkStream* ASource);
  // True when the connect finished at once.
  virtual bool Connect(TkrIPAddress& AAddress, int APort);
  virtual void ConnectEnd();
  virtual void Bind(TkrIPAddress& AAddress, int APort);
  // Binds to the first free port of the range.
  virtual void BindRange(TkrIPAddress& AAddress, int AFromPort, int AToPort);
  virtual void SetBroadcast();
  // Listens with the connection's ListenBacklog.
  virtual void Listen();
  virtual void Accept();
  virtual void AcceptEnd();
  // Derived streams send their protocol's closing message when ANotifyPeer is set.
  virtual void Close(bool ANotifyPeer);
  // Called just before an active connection's socket is closed.
  virtual void Disconnecting();
  virtual void StreamReady();
  // Drains what the socket holds into AData (up to the read limit); False when it ended on
  // would-block. nullptr reads nothing.
  virtual bool ReadData(TkrStream* AData);
  // Sends AData from its position; False on would-block, with AData positioned at the first unsent byte.
  virtual bool WriteData(TkrStream* AData);
  // ACount < 0: the rest of AData.
  virtual bool WriteDataCount(TkrStream* AData, std::int64_t ACount);
  // One datagram into AData; AFromAddress and APort get the sender. False on would-block.
  virtual bool ReadFrom(TkrStream* AData, std::string& AFromAddress, int& APort);
  // One datagram of at most the write batch size from AData's position.
  virtual bool WriteTo(TkrStream* AData, const std::string& AAddress, int APort);
  // recv/send on the socket followed by Throttle; return what the system call returned (errno kept).
  virtual int NetRecv(void* ABuffer, int ASize);
  virtual int NetSend(const void* ABuffer, int ALength);
  virtual int GetReadBatchSize();
  virtual int GetWriteBatchSize();
  virtual bool IsProceedLimit();
  virtual void InitProgress();
  virtual void UpdateProgress(std::int64_t ABytes);
  // Called by Connect before connect and by the connection's StartSession.
  virtual void OpenClientSession();
  // Called by Accept before accept.
  virtual void OpenServerSession();

  // The first request wins: stores AAction only while nothing is pending.
  void SetNextAction(TkrNextAction AAction);
  void ClearNextAction() { FNextAction = naNone; }
  TkrNextAction NextAction() const { return FNextAction; }
  void SetPeer(const std::string& AIP, int APort);
  void SetPeerAddress(TkrIPAddress& AAddress);
  // Local address of the socket into stream and connection (only while the connection is active).
  void UpdateLocalAddress();
  // Bandwidth limit: pauses ABytes * 8000 / BitsPerSec ms, dispatching messages meanwhile.
  void Throttle(int ABytes);
  // The connection was aborted or the read limit is reached.
  bool NeedStop();

  TkrConnection* Connection() const { return FConnection; }
  const std::string& IP() const { return FIP; }
  int Port() const { return FPort; }
  const std::string& PeerIP() const { return FPeerIP; }
  int PeerPort() const { return FPeerPort; }
  bool HasReadData() const { return FHasReadData; }
  void SetHasReadData(bool AValue) { FHasReadData = AValue; }
  std::int64_t BytesProceed() const { return FBytesProceed; }
  bool NeedClose() const { return FNeedClose; }
  void SetNeedClose(bool AValue) { FNeedClose = AValue; }

 protected:
  // The socket handle of the connection, or KR_INVALID_SOCKET.
  int SocketHandle() const;

  TkrConnection* FConnection = nullptr;
  TkrNextAction FNextAction = naNone;
  std::string FIP;
  int FPort = 0;
  std::string FPeerIP;
  int FPeerPort = 0;
  bool FHasReadData = false;
  std::int64_t FBytesProceed = 0;
  bool FNeedClose = false;
};

// ---------------------------------------------------------------------------------------------
// Connections

class TkrConnection : public TkrObject {
 public:
  TkrConnection();
  ~TkrConnection() override;
  TkrConnection(const TkrConnection&) = delete;
  TkrConnection& operator=(const TkrConnection&) = delete;

  virtual bool NeedClose();
  virtual void FreeResources();
  virtual void DoProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes);
  virtual void DoReady();
  virtual void SetActive(bool AValue);
  // Ends the stream's session (notifying the peer when asked) and closes the socket.
  virtual void Close(bool ANotifyPeer);
  virtual void CloseSession(bool ANotifyPeer);
  virtual bool ReadData(TkrStream* AData) = 0;
  virtual bool WriteData(TkrStream* AData) = 0;
  virtual void DispatchNextAction();
  // Makes every wait of the connection end now, until the next socket is created.
  virtual void Abort();
  /// Abort for a user who cancels: besides ending every wait, the link is reset at once (the peer gets
  /// a reset, never the data still queued here), so a transfer cut short is never completed by the
  /// system. Safe to call from a signal handler. Nothing happens to the link without a socket.
  void Cancel();
  /// Bytes written to the socket that the peer has not acknowledged yet (Linux SIOCOUTQ); 0 without
  /// a socket or when the system cannot tell.
  int SendQueueBytes() const;

  // Raises "NetworkStream is required" (-5) when there is none.
  TkrNetworkStream& NetworkStream() const;
  TkrNetworkStream* GetNetworkStream() const { return FNetworkStream.get(); }
  bool HasNetworkStream() const { return static_cast<bool>(FNetworkStream); }
  // Takes ownership; the new stream takes over the old one's addresses, then the old one is freed.
  void SetNetworkStream(std::unique_ptr<TkrNetworkStream> AStream);
  // Gives up ownership of the current stream without freeing it (for a stream that wraps it).
  std::unique_ptr<TkrNetworkStream> ReleaseNetworkStream();

  void CreateSocket(int AFamily, int AType, int AProtocol);
  void CloseSocket();
  void InitProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes);
  void UpdateProgress(std::int64_t ABytes);
  // AText as bytes in ACharSet; empty text writes nothing.
  void WriteString(const std::string& AText, const std::string& ACharSet);

  TkrSocket& Socket() { return *FSocket; }
  const TkrSocket& Socket() const { return *FSocket; }
  int BatchSize() const { return FBatchSize; }
  void SetBatchSize(int AValue) { FBatchSize = AValue; }
  int BitsPerSec() const { return FBitsPerSec; }
  void SetBitsPerSec(int AValue) { FBitsPerSec = AValue; }
  bool IsAborted() const { return FIsAborted; }
  bool Active() const { return FActive; }
  std::int64_t BytesProceed() const { return FBytesProceed; }
  std::int64_t TotalBytes() const { return FTotalBytes; }
  std::int64_t BytesToProceed() const { return FBytesToProceed; }
  void SetBytesToProceed(std::int64_t AValue) { FBytesToProceed = AValue; }
  const std::string& IP() const { return FIP; }
  int Port() const { return FPort; }
  const std::string& PeerIP() const { return FPeerIP; }
  int PeerPort() const { return FPeerPort; }
  bool UseIpV6() const { return FUseIpV6; }
  void SetUseIpV6(bool AValue) { FUseIpV6 = AValue; }
  bool DisableGuiProcessing() const { return FDisableGuiProcessing; }
  void SetDisableGuiProcessing(bool AValue) { FDisableGuiProcessing = AValue; }
  // How many peers a listening socket queues before they are accepted.
  int ListenBacklog() const { return FListenBacklog; }
  void SetListenBacklog(int AValue) { FListenBacklog = AValue; }

  // Descriptor that polls readable once the connection is aborted; -1 when there is none.
  virtual int AbortFd() const { return -1; }

  TkrProgressEvent OnProgress;
  TkrNotifyEvent OnReady;

 protected:
  friend class TkrNetworkStream;
  // Clears the abort state (IsAborted and the abort descriptor) for a new socket.
  void ResetAbort();
  // Close(false) for the error paths, where the first error is the one to report.
  void CloseQuietly() noexcept;
  // Takes AHandle as the socket (closing a handle left over from a failed open).
  void AdoptHandle(int AHandle, int AFamily);
  void SetLocal(const std::string& AIP, int APort) {
    FIP = AIP;
    FPort = APort;
  }
  void SetPeerFields(const std::string& AIP, int APort) {
    FPeerIP = AIP;
    FPeerPort = APort;
  }

  std::unique_ptr<TkrSocket> FSocket;
  int FBatchSize = 8192;
  int FBitsPerSec = 0;
  bool FIsAborted = false;
  std::unique_ptr<TkrNetworkStream> FNetworkStream;
  bool FActive = false;
  std::int64_t FBytesProceed = 0;
  std::int64_t FTotalBytes = 0;
  std::int64_t FBytesToProceed = -1;
  std::string FIP;
  int FPort = 0;
  std::string FPeerIP;
  int FPeerPort = 0;
  bool FUseIpV6 = false;
  bool FDisableGuiProcessing = false;
  int FListenBacklog = KR_DEFAULT_LISTEN_BACKLOG;
};

constexpr int KR_INFINITE = -1;

// What one wake of the socket reported, by event bit, with the error code of each.
struct TkrNetworkEvents {
  int Events = 0;
  int ConnectError = 0;
  int ReadError = 0;
  int WriteError = 0;
  int CloseError = 0;
};

// A blocking connection with inactivity time-out and abort.
class TkrSyncConnection : public TkrConnection {
 public:
  TkrSyncConnection();
  ~TkrSyncConnection() override;

  void FreeResources() override;
  void Abort() override;
  int AbortFd() const override { return FAbortFd; }

  int TimeOut() const { return FTimeOut; }
  void SetTimeOut(int AValue) { FTimeOut = AValue; }
  const std::string& LocalBinding() const { return FLocalBinding; }
  void SetLocalBinding(const std::string& AValue) { FLocalBinding = AValue; }

  // Restarts the inactivity period.
  void StartTimeOut();
  // A limit in milliseconds from now that no wait goes past, however often data moves; it bounds a
  // whole exchange (a reply dripping in byte by byte, also inside TLS records). A negative value
  // removes it.
  void SetDeadline(int AMilliseconds);
  void ClearDeadline() { SetDeadline(-1); }
  // The events the connection waits for (FD_* bits).
  void SelectSocketEvents(int AEvents);
  int SelectedEvents() const { return FSelectedEvents; }

 protected:
  // Waits for APollEvents on the socket, the abort descriptor and (unless DisableGuiProcessing) the
  // thread's message dispatch, which it runs. True when the socket is ready; False after an abort or
  // dispatched messages. Raises "Timeout error occured" (-1) once ATimeOut ms (KR_INFINITE: never)
  // have passed since the start tick.
  bool WaitForEvent(short APollEvents, int ATimeOut);
  // What the last ready socket reported, in terms of the selected events.
  TkrNetworkEvents EnumNetworkEvents();

  int FTimeOut = 5000;
  int FAbortFd = -1;
  std::uint32_t FStartTick = 0;
  bool FHasDeadline = false;
  std::uint32_t FDeadlineTick = 0;
  std::string FLocalBinding;
  int FSelectedEvents = 0;
  short FLastRevents = 0;
};

class TkrTcpServerConnection;

class TkrTcpConnection : public TkrSyncConnection {
 public:
  TkrTcpConnection() = default;

  bool NeedClose() override;
  void SetActive(bool AValue) override;
  // One read cycle: at least one read event (or the data flagged by HasReadData), then whatever the
  // stream's protocol asks for. Data read stays in AData also when the cycle raises.
  bool ReadData(TkrStream* AData) override;
  // Sends AData from its position to its end (or until the connection closed).
  bool WriteData(TkrStream* AData) override;
  void DispatchNextAction() override;

  bool PeerClosed() const { return FPeerClosed; }

  /// Waits until the peer has acknowledged every byte written so far (the send queue is empty),
  /// raising OnProgress as the queue drains. False when the connection was aborted meanwhile (or is
  /// not active); raises "Timeout error occured" (-1) when the queue has not moved for TimeOut ms, and
  /// the socket's error when the link fails.
  bool WaitUntilSent();
  /// Waits up to AMilliseconds for the peer's first byte without taking it from the socket: the byte
  /// (0 to 255), -1 when the peer stayed silent that long, -2 when it closed the connection or the
  /// connection was aborted or is not active.
  int PeekByte(int AMilliseconds);

  // Connections send small writes at once (no Nagle delay), which is right for commands but splits
  // bulk data into one segment per write. While corked only full segments go out; uncorking sends
  // what is held at once. Nothing happens without a socket.
  void SetCorked(bool ACorked);

 protected:
  friend class TkrTcpServerConnection;
  // Reading or writing a closed connection: "The server closed the connection" (-8) after the peer
  // ended it, else ENOTSOCK.
  [[noreturn]] void RaiseInactive();
  void ReadOnce(TkrStream* AData);
  void WriteOnce(TkrStream* AData);

  bool FPeerClosed = false;
};

// Corks a connection for the rest of the scope, or until Release. The socket corked is the one
// released: a connection reopened meanwhile is left alone.
class TkrSendCork {
 public:
  explicit TkrSendCork(TkrTcpConnection& AConnection);
  ~TkrSendCork() { Release(); }
  TkrSendCork(const TkrSendCork&) = delete;
  TkrSendCork& operator=(const TkrSendCork&) = delete;
  void Release();

 private:
  TkrTcpConnection& FConnection;
  int FHandle;
};

class TkrTcpClientConnection : public TkrTcpConnection {
 public:
  TkrTcpClientConnection() = default;

  // AIP is numeric text. Returns once the connection is active and the stream's session is ready,
  // or after an abort with the connection closed.
  void Open(const std::string& AIP, int APort);
  // Starts the current stream's session on the open connection (after a stream was swapped in).
  void StartSession();

  int ConnectTimeOut() const { return FConnectTimeOut; }
  void SetConnectTimeOut(int AValue) { FConnectTimeOut = AValue; }

 private:
  int FConnectTimeOut = 0;
};

// A listening socket that hands each accepted peer to a connection of its own.
class TkrTcpServerConnection : public TkrTcpConnection {
 public:
  TkrTcpServerConnection() = default;

  // Binds to AIP (numeric; empty = any IPv4 address) and APort (0 = any free port) and listens with
  // up to ABacklog peers waiting to be accepted (the system caps it); Port then holds the port bound.
  void Listen(const std::string& AIP, int APort, int ABacklog = KR_DEFAULT_LISTEN_BACKLOG);
  // Waits up to TimeOut for a peer and makes AClient its active connection, running AClient's stream
  // server session. False when the wait was aborted. AClient needs its stream set first.
  bool Accept(TkrTcpConnection& AClient);
};

class TkrUdpConnection : public TkrSyncConnection {
 public:
  TkrUdpConnection() = default;
  // Waits for one datagram (or takes the one flagged by HasReadData).
  bool ReadData(TkrStream* AData) override;
  // Sends one datagram to PeerIP/PeerPort.
  bool WriteData(TkrStream* AData) override;
};

class TkrUdpClientConnection : public TkrUdpConnection {
 public:
  TkrUdpClientConnection() = default;
  void Open(const std::string& AIP, int APort);
};

}  // namespace krinet
