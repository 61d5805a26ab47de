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

/// Nothing needs starting on this platform; kept so that every client pairs the two calls.
void StartupWinSock();
/// Nothing on this platform; pairs with StartupWinSock.
void CleanupWinSock();

/// The handle of no socket.
constexpr int KR_INVALID_SOCKET = -1;
/// As many waiting peers as the system allows a listening socket.
constexpr int KR_DEFAULT_LISTEN_BACKLOG = SOMAXCONN;

/// Network event bits of a connection (what it asks to be woken for).
constexpr int FD_READ = 0x01;
/// Event bit: the socket can be written.
constexpr int FD_WRITE = 0x02;
/// Event bit: out-of-band data arrived.
constexpr int FD_OOB = 0x04;
/// Event bit: a peer waits to be accepted.
constexpr int FD_ACCEPT = 0x08;
/// Event bit: a connect finished.
constexpr int FD_CONNECT = 0x10;
/// Event bit: the peer closed the connection.
constexpr int FD_CLOSE = 0x20;

/// A socket handle with its address family; closes the socket with itself.
class TkrSocket : public TkrObject {
 public:
  TkrSocket() = default;
  ~TkrSocket() override;
  TkrSocket(const TkrSocket&) = delete;
  TkrSocket& operator=(const TkrSocket&) = delete;

  /// The address family (AF_INET, AF_INET6; 0 without a socket).
  int AddressFamily() const { return FAddressFamily; }
  /// The descriptor; KR_INVALID_SOCKET without a socket.
  int Handle() const { return FHandle; }

  /// shutdown (both ways, result ignored) and close; the handle is reset even when close fails.
  virtual void Close();
  /// Replaces the handle without closing the previous one.
  virtual void SetHandle(int AHandle, int AAddressFamily);

 private:
  int FAddressFamily = 0;
  int FHandle = KR_INVALID_SOCKET;
};

// ---------------------------------------------------------------------------------------------
// Name resolution

/// Host name resolution (getaddrinfo).
class TkrHostResolver : public TkrObject {
 public:
  ~TkrHostResolver() override = default;

  /// AIP := AHost when it is numeric text, else the resolved address text.
  virtual void GetIPAddress(const std::string& AHost, std::string& AIP) = 0;
  /// Every IPv6 and IPv4 address of AHost, in the resolver's order.
  virtual void GetIPList(const std::string& AHost, TkrStringList& AList) = 0;

  /// With AUseIpV6 the first IPv6 address wins, without it the first IPv4 address; when the preferred
  /// family has none, the first address. Failures raise EkrSocketError with codes 11001-11004.
  static void GetIPAddress(const std::string& AHost, bool AUseIpV6, std::string& AIP);
  /// The preferred address of AHost as text (see the other overload).
  static std::string GetIPAddress(const std::string& AHost, bool AUseIpV6);
  /// Every address of AHost, the preferred family first when AUseIpV6.
  static void GetIPList(const std::string& AHost, bool AUseIpV6, TkrStringList& AList);
  /// The machine's host name, or empty text.
  static std::string GetLocalHost();
};

/// The resolver of IPv6 and IPv4 addresses.
class TkrHostResolver6 : public TkrHostResolver {
 public:
  /// A resolver that prefers IPv6 addresses when APreferIpV6.
  explicit TkrHostResolver6(bool APreferIpV6) : FPreferIpV6(APreferIpV6) {}
  void GetIPAddress(const std::string& AHost, std::string& AIP) override;
  void GetIPList(const std::string& AHost, TkrStringList& AList) override;
  /// Whether IPv6 addresses come first.
  bool PreferIpV6() const { return FPreferIpV6; }

 private:
  bool FPreferIpV6;
};

// ---------------------------------------------------------------------------------------------
// Network streams

/// What a network stream asks its connection to do next: nothing, read or write.
enum TkrNextAction : std::uint8_t { naNone = 0, naRead = 1, naWrite = 2 };

class TkrConnection;

/// The byte stream of a connection on its socket; TLS and SOCKS streams derive from it and wrap another.
class TkrNetworkStream : public TkrObject {
 public:
  TkrNetworkStream() = default;
  ~TkrNetworkStream() override = default;
  TkrNetworkStream(const TkrNetworkStream&) = delete;
  TkrNetworkStream& operator=(const TkrNetworkStream&) = delete;

  /// The connection's batch size in bytes.
  virtual int GetBatchSize();
  /// Binds the stream to AConnection (not owned).
  virtual void SetConnection(TkrConnection* AConnection);
  /// Takes over the addresses and HasReadData of the stream this one replaces.
  virtual void Assign(TkrNetworkStream* ASource);
  /// True when the connect finished at once.
  virtual bool Connect(TkrIPAddress& AAddress, int APort);
  /// Ends a connect (nothing here).
  virtual void ConnectEnd();
  /// Binds the socket to AAddress:APort; raises EkrSocketError on failure.
  virtual void Bind(TkrIPAddress& AAddress, int APort);
  /// Binds to the first free port of the range.
  virtual void BindRange(TkrIPAddress& AAddress, int AFromPort, int AToPort);
  /// Allows broadcasts on a datagram socket.
  virtual void SetBroadcast();
  /// Listens with the connection's ListenBacklog.
  virtual void Listen();
  /// Accepts a waiting peer.
  virtual void Accept();
  /// Ends an accept (nothing here).
  virtual void AcceptEnd();
  /// Derived streams send their protocol's closing message when ANotifyPeer is set.
  virtual void Close(bool ANotifyPeer);
  /// Called just before an active connection's socket is closed.
  virtual void Disconnecting();
  /// Tells the connection that the stream is ready for data.
  virtual void StreamReady();
  /// Drains what the socket holds into AData (up to the read limit); False when it ended on
  /// would-block. nullptr reads nothing.
  virtual bool ReadData(TkrStream* AData);
  /// Sends AData from its position; False on would-block, with AData positioned at the first unsent byte.
  virtual bool WriteData(TkrStream* AData);
  /// ACount < 0: the rest of AData.
  virtual bool WriteDataCount(TkrStream* AData, std::int64_t ACount);
  /// One datagram into AData; AFromAddress and APort get the sender. False on would-block.
  virtual bool ReadFrom(TkrStream* AData, std::string& AFromAddress, int& APort);
  /// One datagram of at most the write batch size from AData's position.
  virtual bool WriteTo(TkrStream* AData, const std::string& AAddress, int APort);
  /// recv/send on the socket followed by Throttle; return what the system call returned (errno kept).
  virtual int NetRecv(void* ABuffer, int ASize);
  /// send on the socket followed by Throttle; returns what send returned (errno kept).
  virtual int NetSend(const void* ABuffer, int ALength);
  /// Bytes read at a time.
  virtual int GetReadBatchSize();
  /// Bytes written at a time.
  virtual int GetWriteBatchSize();
  /// Whether the read limit (BytesToProceed) is reached.
  virtual bool IsProceedLimit();
  /// Starts counting progress.
  virtual void InitProgress();
  /// Counts ABytes more bytes moved.
  virtual void UpdateProgress(std::int64_t ABytes);
  /// Called by Connect before connect and by the connection's StartSession.
  virtual void OpenClientSession();
  /// Called by Accept before accept.
  virtual void OpenServerSession();

  /// The first request wins: stores AAction only while nothing is pending.
  void SetNextAction(TkrNextAction AAction);
  /// Forgets the pending next action.
  void ClearNextAction() { FNextAction = naNone; }
  /// The pending next action.
  TkrNextAction NextAction() const { return FNextAction; }
  /// Stores the peer's address and port.
  void SetPeer(const std::string& AIP, int APort);
  /// Stores the peer's address and port from AAddress.
  void SetPeerAddress(TkrIPAddress& AAddress);
  /// Local address of the socket into stream and connection (only while the connection is active).
  void UpdateLocalAddress();
  /// Bandwidth limit: pauses ABytes * 8000 / BitsPerSec ms, dispatching messages meanwhile.
  void Throttle(int ABytes);
  /// The connection was aborted or the read limit is reached.
  bool NeedStop();

  /// The connection (not owned), or nullptr.
  TkrConnection* Connection() const { return FConnection; }
  /// The local address.
  const std::string& IP() const { return FIP; }
  /// The local port.
  int Port() const { return FPort; }
  /// The peer's address.
  const std::string& PeerIP() const { return FPeerIP; }
  /// The peer's port.
  int PeerPort() const { return FPeerPort; }
  /// Whether data is waiting to be read without a wait (held by the stream).
  bool HasReadData() const { return FHasReadData; }
  /// Sets HasReadData.
  void SetHasReadData(bool AValue) { FHasReadData = AValue; }
  /// Bytes moved so far.
  std::int64_t BytesProceed() const { return FBytesProceed; }
  /// Whether the stream asks for the connection to be closed.
  bool NeedClose() const { return FNeedClose; }
  /// Sets NeedClose.
  void SetNeedClose(bool AValue) { FNeedClose = AValue; }

 protected:
  /// The socket handle of the connection, or KR_INVALID_SOCKET.
  int SocketHandle() const;

  /// The connection (not owned).
  TkrConnection* FConnection = nullptr;
  /// See NextAction.
  TkrNextAction FNextAction = naNone;
  /// See IP.
  std::string FIP;
  /// See Port.
  int FPort = 0;
  /// See PeerIP.
  std::string FPeerIP;
  /// See PeerPort.
  int FPeerPort = 0;
  /// See HasReadData.
  bool FHasReadData = false;
  /// See BytesProceed.
  std::int64_t FBytesProceed = 0;
  /// See NeedClose.
  bool FNeedClose = false;
};

// ---------------------------------------------------------------------------------------------
// Connections

/// A connection: a socket, its network stream (owned), progress, limits and the wake-up rules.
class TkrConnection : public TkrObject {
 public:
  TkrConnection();
  ~TkrConnection() override;
  TkrConnection(const TkrConnection&) = delete;
  TkrConnection& operator=(const TkrConnection&) = delete;

  /// Whether the stream or the peer has ended the connection.
  virtual bool NeedClose();
  /// Frees the socket and the state of the connection.
  virtual void FreeResources();
  /// Raises OnProgress.
  virtual void DoProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes);
  /// Raises OnReady.
  virtual void DoReady();
  /// Marks the connection active or not.
  virtual void SetActive(bool AValue);
  /// Ends the stream's session (notifying the peer when asked) and closes the socket.
  virtual void Close(bool ANotifyPeer);
  /// Ends the stream's session, notifying the peer when ANotifyPeer.
  virtual void CloseSession(bool ANotifyPeer);
  /// Reads what arrives into AData; false when nothing could be read yet.
  virtual bool ReadData(TkrStream* AData) = 0;
  /// Writes AData; false when the socket takes nothing more now.
  virtual bool WriteData(TkrStream* AData) = 0;
  /// Does what the stream asked for next.
  virtual void DispatchNextAction();
  /// Makes every wait of the connection end now, until the next socket is created.
  virtual void Abort();
  /// Abort for a user who cancels: besides ending every wait, the link is reset at once (the peer gets
  /// a reset, never the data still queued here), so a transfer cut short is never completed by the
  /// system. Safe to call from a signal handler. Nothing happens to the link without a socket.
  void Cancel();
  /// Bytes written to the socket that the peer has not acknowledged yet (Linux SIOCOUTQ); 0 without
  /// a socket or when the system cannot tell.
  int SendQueueBytes() const;

  /// Raises "NetworkStream is required" (-5) when there is none.
  TkrNetworkStream& NetworkStream() const;
  /// The network stream, or nullptr.
  TkrNetworkStream* GetNetworkStream() const { return FNetworkStream.get(); }
  /// Whether a network stream is set.
  bool HasNetworkStream() const { return static_cast<bool>(FNetworkStream); }
  /// Takes ownership; the new stream takes over the old one's addresses, then the old one is freed.
  void SetNetworkStream(std::unique_ptr<TkrNetworkStream> AStream);
  /// Gives up ownership of the current stream without freeing it (for a stream that wraps it).
  std::unique_ptr<TkrNetworkStream> ReleaseNetworkStream();

  /// Creates a socket of AFamily, AType and AProtocol; raises EkrSocketError on failure.
  void CreateSocket(int AFamily, int AType, int AProtocol);
  /// Closes the socket.
  void CloseSocket();
  /// Starts progress counting at ABytesProceed of ATotalBytes.
  void InitProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes);
  /// Counts ABytes more bytes and raises OnProgress.
  void UpdateProgress(std::int64_t ABytes);
  /// AText as bytes in ACharSet; empty text writes nothing.
  void WriteString(const std::string& AText, const std::string& ACharSet);

  /// The socket (owned by the connection).
  TkrSocket& Socket() { return *FSocket; }
  /// The socket (owned by the connection).
  const TkrSocket& Socket() const { return *FSocket; }
  /// Bytes read or written at a time; default 8192.
  int BatchSize() const { return FBatchSize; }
  /// Sets BatchSize.
  void SetBatchSize(int AValue) { FBatchSize = AValue; }
  /// Bandwidth limit in bits per second; 0 (the default) sets none.
  int BitsPerSec() const { return FBitsPerSec; }
  /// Sets BitsPerSec.
  void SetBitsPerSec(int AValue) { FBitsPerSec = AValue; }
  /// Whether Abort was called since the socket was made.
  bool IsAborted() const { return FIsAborted; }
  /// Whether the connection is open.
  bool Active() const { return FActive; }
  /// Bytes moved so far.
  std::int64_t BytesProceed() const { return FBytesProceed; }
  /// Bytes expected in all (for progress); 0 when unknown.
  std::int64_t TotalBytes() const { return FTotalBytes; }
  /// The read limit in bytes; -1 (the default) for none.
  std::int64_t BytesToProceed() const { return FBytesToProceed; }
  /// Sets BytesToProceed.
  void SetBytesToProceed(std::int64_t AValue) { FBytesToProceed = AValue; }
  /// The local address.
  const std::string& IP() const { return FIP; }
  /// The local port.
  int Port() const { return FPort; }
  /// The peer's address.
  const std::string& PeerIP() const { return FPeerIP; }
  /// The peer's port.
  int PeerPort() const { return FPeerPort; }
  /// Whether IPv6 is preferred; default false.
  bool UseIpV6() const { return FUseIpV6; }
  /// Sets UseIpV6.
  void SetUseIpV6(bool AValue) { FUseIpV6 = AValue; }
  /// Whether waits stop dispatching the thread's queued messages and timers; default false.
  bool DisableGuiProcessing() const { return FDisableGuiProcessing; }
  /// Sets DisableGuiProcessing.
  void SetDisableGuiProcessing(bool AValue) { FDisableGuiProcessing = AValue; }
  /// How many peers a listening socket queues before they are accepted.
  int ListenBacklog() const { return FListenBacklog; }
  /// Sets ListenBacklog.
  void SetListenBacklog(int AValue) { FListenBacklog = AValue; }

  /// Descriptor that polls readable once the connection is aborted; -1 when there is none.
  virtual int AbortFd() const { return -1; }

  /// Progress of a transfer in bytes.
  TkrProgressEvent OnProgress;
  /// Raised when the stream is ready for data.
  TkrNotifyEvent OnReady;

 protected:
  friend class TkrNetworkStream;
  /// Clears the abort state (IsAborted and the abort descriptor) for a new socket.
  void ResetAbort();
  /// Close(false) for the error paths, where the first error is the one to report.
  void CloseQuietly() noexcept;
  /// Takes AHandle as the socket (closing a handle left over from a failed open).
  void AdoptHandle(int AHandle, int AFamily);
  /// Stores the local address and port.
  void SetLocal(const std::string& AIP, int APort) {
    FIP = AIP;
    FPort = APort;
  }
  /// Stores the peer's address and port.
  void SetPeerFields(const std::string& AIP, int APort) {
    FPeerIP = AIP;
    FPeerPort = APort;
  }

  /// See Socket.
  std::unique_ptr<TkrSocket> FSocket;
  /// See BatchSize.
  int FBatchSize = 8192;
  /// See BitsPerSec.
  int FBitsPerSec = 0;
  /// See IsAborted.
  bool FIsAborted = false;
  /// The network stream (owned).
  std::unique_ptr<TkrNetworkStream> FNetworkStream;
  /// See Active.
  bool FActive = false;
  /// See BytesProceed.
  std::int64_t FBytesProceed = 0;
  /// See TotalBytes.
  std::int64_t FTotalBytes = 0;
  /// See BytesToProceed.
  std::int64_t FBytesToProceed = -1;
  /// See IP.
  std::string FIP;
  /// See Port.
  int FPort = 0;
  /// See PeerIP.
  std::string FPeerIP;
  /// See PeerPort.
  int FPeerPort = 0;
  /// See UseIpV6.
  bool FUseIpV6 = false;
  /// See DisableGuiProcessing.
  bool FDisableGuiProcessing = false;
  /// See ListenBacklog.
  int FListenBacklog = KR_DEFAULT_LISTEN_BACKLOG;
};

/// A time-out that never runs out.
constexpr int KR_INFINITE = -1;

/// What one wake of the socket reported, by event bit, with the error code of each.
struct TkrNetworkEvents {
  /// The event bits reported (FD_...).
  int Events = 0;
  /// The error of a connect (0 for none).
  int ConnectError = 0;
  /// The error of a read.
  int ReadError = 0;
  /// The error of a write.
  int WriteError = 0;
  /// The error of a close.
  int CloseError = 0;
};

/// A blocking connection with inactivity time-out and abort.
class TkrSyncConnection : public TkrConnection {
 public:
  TkrSyncConnection();
  ~TkrSyncConnection() override;

  /// Frees the socket, the abort descriptor and the state.
  void FreeResources() override;
  void Abort() override;
  int AbortFd() const override { return FAbortFd; }

  /// Longest silence in milliseconds any wait allows; default 5000.
  int TimeOut() const { return FTimeOut; }
  /// Sets TimeOut.
  void SetTimeOut(int AValue) { FTimeOut = AValue; }
  /// The local address (and ":port") to bind to; empty (the default) lets the system choose.
  const std::string& LocalBinding() const { return FLocalBinding; }
  /// Sets LocalBinding.
  void SetLocalBinding(const std::string& AValue) { FLocalBinding = AValue; }

  /// Restarts the inactivity period.
  void StartTimeOut();
  /// A limit in milliseconds from now that no wait goes past, however often data moves; it bounds a
  /// whole exchange (a reply dripping in byte by byte, also inside TLS records). A negative value
  /// removes it.
  void SetDeadline(int AMilliseconds);
  /// Removes the deadline.
  void ClearDeadline() { SetDeadline(-1); }
  /// The events the connection waits for (FD_* bits).
  void SelectSocketEvents(int AEvents);
  /// The FD_ bits waited for.
  int SelectedEvents() const { return FSelectedEvents; }

 protected:
  /// Waits for APollEvents on the socket, the abort descriptor and (unless DisableGuiProcessing) the
  /// thread's message dispatch, which it runs. True when the socket is ready; False after an abort or
  /// dispatched messages. Raises "Timeout error occured" (-1) once ATimeOut ms (KR_INFINITE: never)
  /// have passed since the start tick.
  bool WaitForEvent(short APollEvents, int ATimeOut);
  /// What the last ready socket reported, in terms of the selected events.
  TkrNetworkEvents EnumNetworkEvents();

  /// See TimeOut.
  int FTimeOut = 5000;
  /// The abort descriptor, or -1.
  int FAbortFd = -1;
  /// Start of the inactivity period.
  std::uint32_t FStartTick = 0;
  /// Whether a deadline is set.
  bool FHasDeadline = false;
  /// The tick of the deadline.
  std::uint32_t FDeadlineTick = 0;
  /// See LocalBinding.
  std::string FLocalBinding;
  /// See SelectedEvents.
  int FSelectedEvents = 0;
  /// The poll events of the last wake.
  short FLastRevents = 0;
};

class TkrTcpServerConnection;

/// A TCP connection: reads and writes with the wait rules of TkrSyncConnection.
class TkrTcpConnection : public TkrSyncConnection {
 public:
  TkrTcpConnection() = default;

  /// Whether the peer or the stream ended the connection.
  bool NeedClose() override;
  /// Marks the connection active or not (a newly active one has not been closed by the peer).
  void SetActive(bool AValue) override;
  /// One read cycle: at least one read event (or the data flagged by HasReadData), then whatever the
  /// stream's protocol asks for. Data read stays in AData also when the cycle raises.
  bool ReadData(TkrStream* AData) override;
  /// Sends AData from its position to its end (or until the connection closed).
  bool WriteData(TkrStream* AData) override;
  /// Does what the stream asked for next.
  void DispatchNextAction() override;

  /// Whether the peer has closed the connection.
  bool PeerClosed() const { return FPeerClosed; }

  /// Waits until the peer has acknowledged every byte written so far (the send queue is empty), or
  /// with AAcknowledged false only until every byte has gone out to the peer (a peer that has no reply
  /// to send may hold its acknowledgement back for tens of ms), raising OnProgress as the queue drains.
  /// False when the connection was aborted meanwhile (or is not active); raises "Timeout error occured"
  /// (-1) when the queue has not moved for TimeOut ms, and the socket's error when the link fails.
  bool WaitUntilSent(bool AAcknowledged = true);
  /// Waits up to AMilliseconds for the peer's first byte without taking it from the socket: the byte
  /// (0 to 255), -1 when the peer stayed silent that long, -2 when it closed the connection or the
  /// connection was aborted or is not active.
  int PeekByte(int AMilliseconds);

  /// Connections send small writes at once (no Nagle delay), which is right for commands but splits
  /// bulk data into one segment per write. While corked only full segments go out; uncorking sends
  /// what is held at once. Nothing happens without a socket.
  void SetCorked(bool ACorked);

 protected:
  friend class TkrTcpServerConnection;
  /// Reading or writing a closed connection: "The server closed the connection" (-8) after the peer
  /// ended it, else ENOTSOCK.
  [[noreturn]] void RaiseInactive();
  /// One read into AData.
  void ReadOnce(TkrStream* AData);
  /// One write from AData.
  void WriteOnce(TkrStream* AData);

  /// See PeerClosed.
  bool FPeerClosed = false;
};

/// Corks a connection for the rest of the scope, or until Release. The socket corked is the one
/// released: a connection reopened meanwhile is left alone.
class TkrSendCork {
 public:
  /// Corks AConnection until Release or the end of the scope.
  explicit TkrSendCork(TkrTcpConnection& AConnection);
  ~TkrSendCork() { Release(); }
  TkrSendCork(const TkrSendCork&) = delete;
  TkrSendCork& operator=(const TkrSendCork&) = delete;
  /// Uncorks the socket corked (once).
  void Release();

 private:
  TkrTcpConnection& FConnection;
  int FHandle;
};

/// The client side of a TCP connection.
class TkrTcpClientConnection : public TkrTcpConnection {
 public:
  TkrTcpClientConnection() = default;

  /// AIP is numeric text. Returns once the connection is active and the stream's session is ready,
  /// or after an abort with the connection closed.
  void Open(const std::string& AIP, int APort);
  /// Starts the current stream's session on the open connection (after a stream was swapped in).
  void StartSession();

  /// Longest wait in milliseconds for the connect; 0 (the default) uses TimeOut.
  int ConnectTimeOut() const { return FConnectTimeOut; }
  /// Sets ConnectTimeOut.
  void SetConnectTimeOut(int AValue) { FConnectTimeOut = AValue; }

 private:
  int FConnectTimeOut = 0;
};

/// A listening socket that hands each accepted peer to a connection of its own.
class TkrTcpServerConnection : public TkrTcpConnection {
 public:
  TkrTcpServerConnection() = default;

  /// Binds to AIP (numeric; empty = any IPv4 address) and APort (0 = any free port) and listens with
  /// up to ABacklog peers waiting to be accepted (the system caps it); Port then holds the port bound.
  void Listen(const std::string& AIP, int APort, int ABacklog = KR_DEFAULT_LISTEN_BACKLOG);
  /// Waits up to TimeOut for a peer and makes AClient its active connection, running AClient's stream
  /// server session. False when the wait was aborted. AClient needs its stream set first.
  bool Accept(TkrTcpConnection& AClient);
};

/// A UDP connection.
class TkrUdpConnection : public TkrSyncConnection {
 public:
  TkrUdpConnection() = default;
  /// Waits for one datagram (or takes the one flagged by HasReadData).
  bool ReadData(TkrStream* AData) override;
  /// Sends one datagram to PeerIP/PeerPort.
  bool WriteData(TkrStream* AData) override;
};

/// The client side of a UDP connection.
class TkrUdpClientConnection : public TkrUdpConnection {
 public:
  TkrUdpClientConnection() = default;
  /// Opens a socket towards the numeric address AIP and APort.
  void Open(const std::string& AIP, int APort);
};

}  // namespace krinet
