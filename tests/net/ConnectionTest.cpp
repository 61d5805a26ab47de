// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/KrAssert.h"
#include "net/LoopbackPeer.h"
#include "net/krSocket.h"
#include "platform/krMessages.h"
#include "platform/krStreams.h"

using namespace krinet;

using krtest::ExpectRaise;
using krtest::TDuringWaits;
using krtest::TLoopbackPeer;

namespace {

// Drives client, server and datagram connections against peers on the loopback interface and
// checks the data, the error codes and whether the connection stays active. A connection needs its
// network stream before Open; writes pass through that stream, and ReadData appends what arrives
// to a memory stream, which is compared as a string. Whatever has to happen while a call blocks is
// run from that call's own waits, by a window timer, the host hook or a TDuringWaits callback that
// goes on until it returns true. Time-outs are generous where data is expected and short where the
// time-out is itself the result.
std::string Text(TkrMemoryStream& AStream) {
  return std::string(reinterpret_cast<const char*>(AStream.Memory()),
                     static_cast<std::size_t>(AStream.Size()));
}

// A client connection with a plain stream and a short time-out.
struct TClient {
  TkrTcpClientConnection C;
  // ATimeOut is in milliseconds. The stream has to be in place before Open, which raises -5
  // without one.
  explicit TClient(int ATimeOut = 2000) {
    C.SetNetworkStream(std::make_unique<TkrNetworkStream>());
    C.SetTimeOut(ATimeOut);
  }
};

// A message target whose timer runs AAction once per tick.
class TTimer {
 public:
  TTimer(std::uint32_t AMs, std::function<void()> AAction) : FAction(std::move(AAction)) {
    // The callback captures this, so a TTimer has to stay where it was built for as long as its
    // window exists.
    FWindow = CreateMessageWindow([this](TkrMessage& M) {
      if (M.Msg == WM_TIMER) {
        // Counted before the action runs, so an action that tests Fired == 3 acts within the third
        // tick itself.
        ++Fired;
        FAction();
      }
    });
    SetTimer(FWindow, 1, AMs);
  }
  // Destroying the window here keeps a later tick from reaching a callback whose object is gone.
  ~TTimer() { DestroyMessageWindow(FWindow); }
  int Fired = 0;

 private:
  std::function<void()> FAction;
  TkrWindowHandle FWindow;
};

}  // namespace

TEST(Connection, ReadData_DeliversPiecesAndTheDataSentBeforeAClose) {
  TLoopbackPeer Peer;
  TClient T;
  T.C.Open("127.0.0.1", Peer.Port());
  ASSERT_TRUE(T.C.Active());
  EXPECT_EQ(T.C.PeerIP(), "127.0.0.1");
  EXPECT_EQ(T.C.PeerPort(), Peer.Port());
  EXPECT_EQ(T.C.IP(), "127.0.0.1");
  EXPECT_GT(T.C.Port(), 0);
  TkrMemoryStream Data;
  Peer.Send("hello ");
  T.C.ReadData(&Data);
  EXPECT_EQ(Text(Data), "hello ");
  Peer.Send("world");
  // The last bytes and the close may be seen by one read or by two, so the loop that follows runs
  // until the connection is inactive instead of counting reads.
  Peer.Close();
  while (T.C.Active()) T.C.ReadData(&Data);
  EXPECT_EQ(Text(Data), "hello world");
  // The peer closed: the connection is closed and further reads and writes say so.
  ExpectRaise<EkrSocketError>([&] { T.C.ReadData(&Data); },
                              {.Code = -8, .Text = "The server closed the connection"});
  ExpectRaise<EkrSocketError>([&] { T.C.WriteString("QUIT\r\n", ""); },
                              {.Code = -8, .Text = "The server closed the connection"});
  // A connection closed here is no socket any more, as before.
  TClient Never;
  // This connection was never opened, so the error is the system's ENOTSOCK and not the -8 that
  // the peer's close gave above.
  ExpectRaise<EkrSocketError>([&] { Never.C.ReadData(&Data); }, {.Code = ENOTSOCK});
}

TEST(Connection, ReadData_DataAndCloseTogetherAreBothHonoured) {
  TLoopbackPeer Peer;
  TClient T;
  T.C.Open("127.0.0.1", Peer.Port());
  Peer.Send("last words");
  Peer.Close();
  TkrMemoryStream Data;
  // A single read has to deliver the bytes and notice the close. No second call follows, so both
  // checks below depend on this one.
  T.C.ReadData(&Data);
  EXPECT_EQ(Text(Data), "last words");
  EXPECT_FALSE(T.C.Active());
}

TEST(Connection, SilentPeerTimesOutAndTheConnectionStaysActive) {
  TLoopbackPeer Peer;
  TClient T(200);
  T.C.Open("127.0.0.1", Peer.Port());
  TkrMemoryStream Data;
  ExpectRaise<EkrSocketError>([&] { T.C.ReadData(&Data); }, {.Code = -1, .Text = "Timeout error occured"});
  // A time-out is not fatal: the error is raised but the connection stays open, unlike after a
  // reset.
  EXPECT_TRUE(T.C.Active());
  T.C.Close(false);
}

TEST(Connection, ZeroTimeOutTakesWhatIsThereAndOtherwiseTimesOut) {
  TLoopbackPeer Peer;
  TClient T;
  T.C.Open("127.0.0.1", Peer.Port());
  Peer.Send("ready");
  // With a time-out of zero the read does not wait for data to arrive, so the bytes must already
  // be in the socket or the first read would raise -1.
  ASSERT_TRUE(krtest::WaitReadable(T.C.Socket().Handle()));
  T.C.SetTimeOut(0);
  TkrMemoryStream Data;
  T.C.ReadData(&Data);
  EXPECT_EQ(Text(Data), "ready");
  // The first read emptied the socket, so the same call now times out.
  ExpectRaise<EkrSocketError>([&] { T.C.ReadData(&Data); }, {.Code = -1, .Text = "Timeout error occured"});
  EXPECT_TRUE(T.C.Active());
  T.C.Close(false);
}

TEST(Connection, ResetDuringAReadRaisesAndClosesTheConnection) {
  TLoopbackPeer Peer;
  TClient T(3000);
  T.C.Open("127.0.0.1", Peer.Port());
  T.C.WriteString("go", "");
  // The exchange shows that both ends are up and that no data is pending before the peer resets
  // the connection.
  EXPECT_EQ(Peer.Receive("go"), "go");
  Peer.Reset();
  TkrMemoryStream Data;
  ExpectRaise<EkrSocketError>([&] { T.C.ReadData(&Data); }, {.Code = ECONNRESET});
  // After a reset the connection is closed as well, whereas a time-out leaves it active.
  EXPECT_FALSE(T.C.Active());
}

TEST(Connection, ConnectToAClosedPortRaisesTheRefusedError) {
  TClient T;
  ExpectRaise<EkrSocketError>([&] { T.C.Open("127.0.0.1", krtest::ClosedPort()); },
                              {.Code = ECONNREFUSED, .Text = std::strerror(ECONNREFUSED)});
  EXPECT_FALSE(T.C.Active());
}

TEST(Connection, OpenRefusesBadAddressesAndPorts) {
  TClient T;
  // Open takes numeric addresses only: a host name is refused as an invalid address and is not
  // looked up.
  ExpectRaise<EkrSocketError>([&] { T.C.Open("no.such.host", 25); },
                              {.Code = -2, .Text = "Invalid host address"});
  for (int Port : {-1, 65536, 71001}) {
    SCOPED_TRACE(Port);
    ExpectRaise<EkrSocketError>([&] { T.C.Open("127.0.0.1", Port); },
                                {.Code = -3, .Text = "Invalid port number"});
  }
  // Address and port are both valid here, which leaves the absent stream as the only reason to
  // refuse.
  TkrTcpClientConnection NoStream;
  ExpectRaise<EkrSocketError>([&] { NoStream.Open("127.0.0.1", 25); },
                              {.Code = -5, .Text = "NetworkStream is required"});
  EXPECT_FALSE(T.C.Active());
}

TEST(Connection, AbortFromATimerEndsTheWaitWithoutAnError) {
  TLoopbackPeer Peer;
  TClient T(5000);
  T.C.Open("127.0.0.1", Peer.Port());
  // The tick comes 50 ms into a wait that may last 5000, and the read's own message dispatch
  // delivers it, so Abort is called from inside ReadData.
  TTimer Timer(50, [&] { T.C.Abort(); });
  TkrMemoryStream Data;
  // An aborted read returns normally with nothing added, so a caller has to ask IsAborted to tell
  // it from a read that brought data.
  EXPECT_NO_THROW(T.C.ReadData(&Data));
  EXPECT_EQ(Data.Size(), 0);
  EXPECT_GE(Timer.Fired, 1);
  EXPECT_TRUE(T.C.IsAborted());
}

// The peer answers from the third tick of a timer, which only a dispatching wait delivers; a wait
// that does not dispatch sees no tick and no answer, and times out.
TEST(Connection, WaitsDispatchTimersUnlessGuiProcessingIsDisabled) {
  for (bool Disable : {false, true}) {
    SCOPED_TRACE(Disable);
    TLoopbackPeer Peer;
    // When dispatching is off the full time-out passes, so it is kept short; 150 ms still has room
    // for about seven ticks of 20 ms, which gives the check for zero ticks its meaning.
    TClient T(Disable ? 150 : 3000);
    T.C.SetDisableGuiProcessing(Disable);
    T.C.Open("127.0.0.1", Peer.Port());
    TTimer Timer(20, [&] {
      // Equality makes the peer send once, though the timer may go on ticking.
      if (Timer.Fired == 3) Peer.Send("x");
    });
    TkrMemoryStream Data;
    if (Disable) {
      ExpectRaise<EkrSocketError>([&] { T.C.ReadData(&Data); }, {.Code = -1});
      EXPECT_EQ(Timer.Fired, 0);
    } else {
      T.C.ReadData(&Data);
      EXPECT_EQ(Text(Data), "x");
      EXPECT_GE(Timer.Fired, 3);
    }
    T.C.Close(false);
  }
}

TEST(Connection, ZeroBatchSizeRaisesInvalidBatchSize) {
  TLoopbackPeer Peer;
  TClient T;
  T.C.Open("127.0.0.1", Peer.Port());
  // Data is waiting, so the read has work to do and its error cannot be a time-out.
  Peer.Send("data");
  // The size is accepted when set; reading and writing each refuse it with -4 when they come to
  // use it.
  T.C.SetBatchSize(0);
  TkrMemoryStream Data;
  ExpectRaise<EkrSocketError>([&] { T.C.ReadData(&Data); }, {.Code = -4, .Text = "Invalid Batch Size"});
  TkrStringStream Out("abc");
  ExpectRaise<EkrSocketError>([&] { T.C.WriteData(&Out); }, {.Code = -4, .Text = "Invalid Batch Size"});
  T.C.Close(false);
}

TEST(Connection, ReadLimitStopsAfterExactlyTheBytesAsked) {
  TLoopbackPeer Peer;
  TClient T;
  T.C.Open("127.0.0.1", Peer.Port());
  Peer.Send("0123456789abcdef");
  ASSERT_TRUE(krtest::WaitReadable(T.C.Socket().Handle()));
  TkrNetworkStream& S = T.C.NetworkStream();
  TkrMemoryStream Data;
  // Ten of the sixteen bytes may be taken now. That leaves abcdef in the socket, which the last
  // read fetches once -1 has lifted the limit.
  T.C.SetBytesToProceed(10);
  S.InitProgress();
  while (Data.Size() < 10) T.C.ReadData(&Data);
  EXPECT_EQ(Text(Data), "0123456789");
  // At the limit a read takes nothing and does not mistake that for a close.
  EXPECT_TRUE(S.ReadData(&Data));
  EXPECT_FALSE(S.NeedClose());
  T.C.SetBytesToProceed(-1);
  T.C.ReadData(&Data);
  EXPECT_EQ(Text(Data), "0123456789abcdef");
  T.C.Close(false);
}

// The peer reads only while the client waits for room in its socket, so every wait is one the
// write could not avoid.
TEST(Connection, WriteData_CompletesAfterWouldBlockWithEveryByteInOrder) {
  // 8 MiB is far more than the 64 KiB asked for at each end, so the write cannot finish until the
  // peer has read.
  std::string Payload(8 << 20, '\0');
  // The letters repeat every 26 bytes, which does not divide the usual block sizes: a lost 64 KiB
  // block would shift the rest by 16 letters (65536 mod 26) and show in the comparison.
  for (std::size_t I = 0; I < Payload.size(); ++I) Payload[I] = static_cast<char>('a' + I % 26);
  TLoopbackPeer Peer(AF_INET, 64 << 10);
  TClient T(5000);
  T.C.Open("127.0.0.1", Peer.Port());
  const int SendBuffer = 64 << 10;
  ::setsockopt(T.C.Socket().Handle(), SOL_SOCKET, SO_SNDBUF, &SendBuffer, sizeof SendBuffer);
  std::string Received;
  TDuringWaits Reader([&] {
    Received += Peer.Available();
    // Returning false keeps the callback in place for later waits; the peer has to go on reading
    // until the write is through.
    return false;
  });
  std::int64_t Progress = 0;
  T.C.OnProgress = [&](TkrObject*, std::int64_t ABytes, std::int64_t) { Progress = ABytes; };
  T.C.InitProgress(0, static_cast<std::int64_t>(Payload.size()));
  TkrStringStream Out(Payload);
  T.C.WriteData(&Out);
  // The position tells what was handed to the socket, which can be ahead of what the peer has
  // taken.
  EXPECT_EQ(Out.Position(), static_cast<std::int64_t>(Payload.size()));
  // Progress counts what the peer has taken: all of it only once the send queue has drained.
  EXPECT_LE(Progress, static_cast<std::int64_t>(Payload.size()) - T.C.SendQueueBytes());
  // Waiting for the queue to empty also brings the last progress report, so Progress reaches the
  // full size only after this call.
  EXPECT_TRUE(T.C.WaitUntilSent());
  EXPECT_EQ(T.C.SendQueueBytes(), 0);
  EXPECT_EQ(Progress, static_cast<std::int64_t>(Payload.size()));
  EXPECT_GT(Reader.Runs(), 0);  // the write did wait for room
  T.C.Close(true);
  // Bytes that arrived after the last wait are still in the peer's socket and complete the text.
  Received += Peer.ReceiveAll();
  // Compared inside EXPECT_TRUE so that a failure prints two sizes and not two strings of 8 MiB.
  EXPECT_TRUE(Received == Payload) << Received.size() << " of " << Payload.size() << " bytes";
}

TEST(Connection, ResetDuringASendRaisesAndClosesTheConnection) {
  TLoopbackPeer Peer;
  TClient T(3000);
  T.C.Open("127.0.0.1", Peer.Port());
  T.C.WriteString("go", "");
  EXPECT_EQ(Peer.Receive("go"), "go");
  Peer.Reset();
  ASSERT_TRUE(krtest::WaitReadable(T.C.Socket().Handle()));  // the reset has arrived
  std::string Big(4 << 20, 'z');
  const auto E = ExpectRaise<EkrSocketError>([&] {
    // Up to eight writes of 4 MiB are tried, as the error need not appear on the first; the loop
    // also ends once the connection is inactive.
    for (int I = 0; I < 8 && T.C.Active(); ++I) {
      TkrStringStream Out(Big);
      T.C.WriteData(&Out);
    }
  });
  if (E) {
    // Which code appears depends on how the reset is noticed: as the reset itself, as a write to a
    // broken connection, or as a close by the peer.
    EXPECT_TRUE(E->ErrorCode() == ECONNRESET || E->ErrorCode() == EPIPE || E->ErrorCode() == -8)
        << E->ErrorCode() << " " << E->Message();
  }
  EXPECT_FALSE(T.C.Active());
}

TEST(Connection, WorksOverIpV6Loopback) {
  std::unique_ptr<TLoopbackPeer> Peer;
  try {
    // The peer's constructor throws when it cannot be set up on IPv6, and the test is then skipped
    // and not failed.
    Peer = std::make_unique<TLoopbackPeer>(AF_INET6);
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  TClient T;
  T.C.Open("::1", Peer->Port());
  EXPECT_EQ(T.C.PeerIP(), "::1");
  EXPECT_EQ(T.C.IP(), "::1");
  T.C.WriteString("ping\n", "");
  // The peer echoes what it received up to the newline, so one exchange covers both directions.
  Peer->Send(Peer->Receive("\n"));
  TkrMemoryStream Data;
  while (Data.Size() < 5 && T.C.Active()) T.C.ReadData(&Data);
  EXPECT_EQ(Text(Data), "ping\n");
}

TEST(Connection, ReplacingTheStreamCarriesItsAddressesOver) {
  TLoopbackPeer Peer;
  TClient T;
  T.C.Open("127.0.0.1", Peer.Port());
  auto* Old = T.C.GetNetworkStream();
  // Set to true on the old stream so that the check on the new one can tell a carried-over flag
  // from a fresh one.
  Old->SetHasReadData(true);
  T.C.SetNetworkStream(std::make_unique<TkrNetworkStream>());
  TkrNetworkStream& New = T.C.NetworkStream();
  // The new stream was built while the old one still existed, so the addresses must differ. Old is
  // only compared here, not followed, because the connection has given it up.
  EXPECT_NE(&New, Old);
  EXPECT_EQ(New.PeerIP(), "127.0.0.1");
  EXPECT_EQ(New.PeerPort(), Peer.Port());
  EXPECT_EQ(New.Port(), T.C.Port());
  EXPECT_TRUE(New.HasReadData());
  // The replacement must also point back to its connection, not just hold the addresses.
  EXPECT_EQ(New.Connection(), &T.C);
  T.C.Close(false);
}

TEST(Connection, ServerSideListensAcceptsAndTalks) {
  TkrTcpServerConnection Listener;
  Listener.SetNetworkStream(std::make_unique<TkrNetworkStream>());
  Listener.SetTimeOut(2000);
  // Port 0 lets the system choose a free port, and Port() then reports the one it chose.
  Listener.Listen("127.0.0.1", 0);
  ASSERT_GT(Listener.Port(), 0);

  TClient Client;
  // The connect succeeds before Accept is called because the listening socket queues it.
  Client.C.Open("127.0.0.1", Listener.Port());
  TkrTcpConnection Peer;
  Peer.SetNetworkStream(std::make_unique<TkrNetworkStream>());
  Peer.SetTimeOut(2000);
  ASSERT_TRUE(Listener.Accept(Peer));
  EXPECT_TRUE(Peer.Active());
  // The two ends must mirror each other: the accepted side sees the client's local port as its
  // peer port and shares the listener's port as its own.
  EXPECT_EQ(Peer.PeerPort(), Client.C.Port());
  EXPECT_EQ(Peer.Port(), Listener.Port());

  Client.C.WriteString("220 ready\r\n", "");
  // TCP may deliver the 11 bytes in pieces, so the loop after this reads until they are all there.
  TkrMemoryStream Data;
  while (Data.Size() < 11) Peer.ReadData(&Data);
  EXPECT_EQ(Text(Data), "220 ready\r\n");
  Peer.WriteString("bye", "");
  TkrMemoryStream Back;
  Client.C.ReadData(&Back);
  EXPECT_EQ(Text(Back), "bye");
  Peer.Close(true);
  // The listener still listens after handing the peer over.
  EXPECT_TRUE(Listener.Active());
}

TEST(Connection, Listen_QueuesManyPeersBeforeTheyAreAccepted) {
  TkrTcpServerConnection Listener;
  Listener.SetNetworkStream(std::make_unique<TkrNetworkStream>());
  Listener.Listen("127.0.0.1", 0);
  // Nothing is accepted yet: each connect completes only while the queue has room for it.
  std::vector<std::unique_ptr<TClient>> Waiting;
  for (int I = 0; I < 32; ++I) {
    SCOPED_TRACE(I);
    // The time-out of one second turns a connect that finds no room in the queue into an error
    // instead of a long wait.
    Waiting.push_back(std::make_unique<TClient>(1000));
    ASSERT_NO_THROW(Waiting.back()->C.Open("127.0.0.1", Listener.Port()));
  }
  TkrTcpConnection Peer;
  Peer.SetNetworkStream(std::make_unique<TkrNetworkStream>());
  Peer.SetTimeOut(1000);
  EXPECT_TRUE(Listener.Accept(Peer));
  // Accept hands over the oldest waiting peer first.
  EXPECT_EQ(Peer.PeerPort(), Waiting.front()->C.Port());
}

TEST(Connection, BindRangeSkipsBusyPortsAndChecksTheRange) {
  TkrTcpServerConnection Busy;
  Busy.SetNetworkStream(std::make_unique<TkrNetworkStream>());
  Busy.Listen("127.0.0.1", 0);
  const int Taken = Busy.Port();

  TkrTcpConnection C;
  C.SetNetworkStream(std::make_unique<TkrNetworkStream>());
  // BindRange works on a socket that already exists, so it is created by hand; Open is not used
  // here.
  C.CreateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  auto Address = TkrIPAddress::CreateIpAddress("127.0.0.1");
  // A range is refused as a whole when its first port is 0, when it runs backwards or when its end
  // is above 65535, even if, as with 65530 to 65536, it holds usable ports.
  ExpectRaise<EkrSocketError>([&] { C.NetworkStream().BindRange(*Address, 0, 10); },
                              {.Code = -3, .Text = "Invalid port number"});
  ExpectRaise<EkrSocketError>([&] { C.NetworkStream().BindRange(*Address, 20, 10); },
                              {.Code = -3, .Text = "Invalid port number"});
  ExpectRaise<EkrSocketError>([&] { C.NetworkStream().BindRange(*Address, 65530, 65536); },
                              {.Code = -3, .Text = "Invalid port number"});
  // A range of one busy port has nothing to move on to, so the system's error comes through.
  ExpectRaise<EkrSocketError>([&] { C.NetworkStream().BindRange(*Address, Taken, Taken); },
                              {.Code = EADDRINUSE});
  // The range starts at the busy port, so success means that the port was skipped and a later one
  // bound.
  C.NetworkStream().BindRange(*Address, Taken, Taken + 50);
  sockaddr_in A{};
  socklen_t L = sizeof A;
  ::getsockname(C.Socket().Handle(), reinterpret_cast<sockaddr*>(&A), &L);
  // The port is read from the socket itself, so the check does not rest on what the connection
  // reports.
  EXPECT_GT(ntohs(A.sin_port), Taken);
}

TEST(Connection, UdpClientSendsAndReceivesDatagrams) {
  const int Peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in A is still zero, so the system picks one; getsockname then writes it back into A
  // for Open to use.
  ASSERT_EQ(::bind(Peer, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
  socklen_t L = sizeof A;
  ::getsockname(Peer, reinterpret_cast<sockaddr*>(&A), &L);
  TkrUdpClientConnection U;
  U.SetNetworkStream(std::make_unique<TkrNetworkStream>());
  U.SetTimeOut(2000);
  U.Open("127.0.0.1", ntohs(A.sin_port));
  ASSERT_TRUE(U.Active());
  TkrStringStream Query("query");
  U.WriteData(&Query);
  {
    // The peer echoes the datagram back to where it came from.
    char Buf[512];
    sockaddr_in From{};
    socklen_t FL = sizeof From;
    ASSERT_TRUE(krtest::WaitReadable(Peer));
    // The peer's socket is not connected, so the sender's address has to be taken from the
    // datagram to know where to send the reply.
    const ssize_t N = ::recvfrom(Peer, Buf, sizeof Buf, 0, reinterpret_cast<sockaddr*>(&From), &FL);
    ASSERT_GT(N, 0);
    ::sendto(Peer, Buf, static_cast<std::size_t>(N), 0, reinterpret_cast<sockaddr*>(&From), FL);
  }
  TkrMemoryStream Answer;
  U.ReadData(&Answer);
  ::close(Peer);
  EXPECT_EQ(Text(Answer), "query");
  EXPECT_EQ(U.PeerPort(), ntohs(A.sin_port));
  EXPECT_EQ(U.PeerIP(), "127.0.0.1");
  EXPECT_NO_THROW(U.NetworkStream().SetBroadcast());
  TkrUdpClientConnection U6;
  U6.SetNetworkStream(std::make_unique<TkrNetworkStream>());
  U6.CreateSocket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
  // Broadcast exists in IPv4 only, so an IPv6 socket is refused with the library's own error. No
  // address or Open is needed to see it.
  ExpectRaise<EkrSocketError>([&] { U6.NetworkStream().SetBroadcast(); },
                              {.Code = -7, .Text = "Invalid address family"});
}

namespace {

// A stream with a little exchange of its own before the session is ready: it sends "HELO\n", waits
// for a line back, and only then passes data through.
class THandshakeStream : public TkrNetworkStream {
 public:
  int Stage = 0;  // 0 to send, 1 to read the answer, 2 ready
  std::string Answer;
  int Ready = 0;

  // Asks for a write first, which makes the connection call WriteData so that the greeting can go
  // out.
  void OpenClientSession() override {
    Stage = 0;
    SetNextAction(naWrite);
  }
  bool WriteData(TkrStream* AData) override {
    if (Stage == 0) {
      TkrStringStream Hello("HELO\n");
      // The qualified call goes to the base class; an unqualified one would enter this override
      // again while Stage is still 0.
      TkrNetworkStream::WriteData(&Hello);
      Stage = 1;
      // A read has to be requested after the greeting, because the exchange can only go on with
      // the peer's answer.
      SetNextAction(naRead);
      return true;
    }
    return TkrNetworkStream::WriteData(AData);
  }
  // During the exchange the bytes go to Answer and not to AData, so the caller's stream stays free
  // of handshake text. An answer may come in pieces: WEL has no newline and asks for another read,
  // COME with its newline completes the line and moves on to stage 2.
  bool ReadData(TkrStream* AData) override {
    if (Stage == 1) {
      TkrMemoryStream In;
      const bool R = TkrNetworkStream::ReadData(&In);
      Answer.append(reinterpret_cast<const char*>(In.Memory()), static_cast<std::size_t>(In.Size()));
      if (Answer.find('\n') == std::string::npos)
        SetNextAction(naRead);
      else
        Stage = 2;
      return R;
    }
    return TkrNetworkStream::ReadData(AData);
  }
  // The signal is passed on only after the exchange is complete, so a call that comes too early
  // does not announce the session as ready.
  void StreamReady() override {
    if (Stage == 2) {
      ++Ready;
      TkrNetworkStream::StreamReady();
    }
  }
};

}  // namespace

// The peer answers the greeting in two pieces, the second only once the stream has read the first,
// all from the waits inside Open.
TEST(Connection, OpenDrivesTheStreamsOwnExchangeBeforeItIsReady) {
  TLoopbackPeer Peer;
  TkrTcpClientConnection C;
  C.SetTimeOut(2000);
  auto Stream = std::make_unique<THandshakeStream>();
  // Ownership moves to the connection on the next line; the reference lets the test go on watching
  // the stream that C now holds.
  THandshakeStream& S = *Stream;
  C.SetNetworkStream(std::move(Stream));
  int ReadyEvents = 0;
  C.OnReady = [&](TkrObject*) { ++ReadyEvents; };
  std::string Greeting;
  int Step = 0;
  TDuringWaits Script([&] {
    // The greeting may arrive in parts, so the script collects it until it is whole. It then sends
    // WEL, and the rest only once S.Answer shows that a read has taken it, which forces two
    // separate reads.
    if (Step == 0) {
      Greeting += Peer.Available();
      if (Greeting != "HELO\n") return false;
      Peer.Send("WEL");
      ++Step;
    } else if (S.Answer == "WEL") {
      Peer.Send("COME\n");
      return true;
    }
    return false;
  });
  C.Open("127.0.0.1", Peer.Port());
  // Both pieces were sent before Open returned, which shows that Open itself ran the exchange.
  EXPECT_TRUE(Script.Done());
  EXPECT_EQ(S.Answer, "WELCOME\n");
  EXPECT_EQ(S.Ready, 1);
  // Readiness is reported once, although the stream needed a write and two reads to get there.
  EXPECT_EQ(ReadyEvents, 1);
  C.WriteString("data!", "");
  // After the exchange the stream passes data through unchanged, so the echo has to match what was
  // written.
  Peer.Send(Peer.Receive("!"));
  TkrMemoryStream Echo;
  while (Echo.Size() < 5 && C.Active()) C.ReadData(&Echo);
  EXPECT_EQ(Text(Echo), "data!");
}

TEST(Connection, WaitsGiveTheHostEventLoopTurnsUnlessGuiProcessingIsDisabled) {
  for (bool Disable : {false, true}) {
    SCOPED_TRACE(Disable);
    // The peer answers from the host's third turn; without turns the read times out.
    TLoopbackPeer Peer;
    TClient T(Disable ? 150 : 3000);
    // The switch that stops timer messages in waits also stops the host's turns.
    T.C.SetDisableGuiProcessing(Disable);
    T.C.Open("127.0.0.1", Peer.Port());
    int Turns = 0;
    SetHostHook([&] {
      if (++Turns == 3) Peer.Send("x");
    });
    TkrMemoryStream Data;
    if (Disable) {
      ExpectRaise<EkrSocketError>([&] { T.C.ReadData(&Data); }, {.Code = -1});
      EXPECT_EQ(Turns, 0);
    } else {
      T.C.ReadData(&Data);
      EXPECT_EQ(Text(Data), "x");
      EXPECT_GE(Turns, 3);
    }
    // The hook refers to Turns and Peer, which end with this pass of the loop, so it must be
    // removed before they go.
    SetHostHook({});
    T.C.Close(false);
  }
}

TEST(Connection, SendCork_HoldsSmallWritesUntilReleased) {
  TLoopbackPeer Peer;
  TClient T;
  T.C.Open("127.0.0.1", Peer.Port());
  const auto Corked = [&] {
    // Starts at -1 so that a failed query is not mistaken for either state of the option.
    int Value = -1;
    socklen_t Len = sizeof Value;
    ::getsockopt(T.C.Socket().Handle(), IPPROTO_TCP, TCP_CORK, &Value, &Len);
    return Value;
  };
  {
    TkrSendCork Cork(T.C);
    EXPECT_EQ(Corked(), 1);
    T.C.WriteString("bulk ", "");
    // Released before the scope ends; the destructor then runs on a cork that is already off, and
    // the check after the block shows that the option stays off.
    Cork.Release();
    EXPECT_EQ(Corked(), 0);
    T.C.WriteString("end\n", "");
  }
  EXPECT_EQ(Corked(), 0);
  // Corking may delay the bytes but must neither lose nor reorder them.
  EXPECT_EQ(Peer.Receive("end\n"), "bulk end\n");
}

TEST(Connection, BitsPerSec_PausesAfterEachBatchAndDispatchesMeanwhile) {
  TLoopbackPeer Peer;
  TClient T;
  T.C.Open("127.0.0.1", Peer.Port());
  // 10-byte batches at 8000 bit/s: a pause of 10 ms after each of the ten sends.
  T.C.SetBatchSize(10);
  // Ten bytes are 80 bits, and 80 / 8000 s is 10 ms. The 100-byte payload thus takes about 100 ms,
  // room for some twenty ticks of 5 ms, of which the check asks for only five.
  T.C.SetBitsPerSec(8000);
  TTimer Timer(5, [] {});
  std::string Payload;
  // Ten runs of one digit each, so every batch carries its own digit and a missing or misplaced
  // batch is visible.
  for (char C = '0'; C <= '9'; ++C) Payload += std::string(10, C);
  TkrStringStream Out(Payload);
  T.C.WriteData(&Out);
  EXPECT_EQ(Out.Position(), Out.Size());
  EXPECT_GE(Timer.Fired, 5);  // the pauses kept the thread's timers running
  T.C.SetBitsPerSec(0);
  T.C.Close(true);
  EXPECT_EQ(Peer.ReceiveAll(), Payload);
}

// The time-out is an inactivity limit: each piece that moves restarts it, and a wait starts it
// afresh however long the connection was idle before.
TEST(Connection, TimeOutRestartsOnProgressAndAtTheStartOfEachWait) {
  using TClock = std::chrono::steady_clock;
  const int TimeOut = 300;
  {
    SCOPED_TRACE("a write that keeps making slow progress for several time-outs");
    std::string Payload(160 << 10, '\0');
    for (std::size_t I = 0; I < Payload.size(); ++I) Payload[I] = static_cast<char>('a' + I % 26);
    // Small buffers at both ends hold only a part of the 160 KiB, so the write depends on the slow
    // reader nearly to its end.
    TLoopbackPeer Peer(AF_INET, 16 << 10);
    TClient T(TimeOut);
    T.C.Open("127.0.0.1", Peer.Port());
    const int SendBuffer = 16 << 10;
    ::setsockopt(T.C.Socket().Handle(), SOL_SOCKET, SO_SNDBUF, &SendBuffer, sizeof SendBuffer);
    std::string Received;
    int Pieces = 0;
    auto Last = TClock::now();
    // A piece of 16 KiB every 80 ms, from the client's own waits: well inside the time-out each time.
    TDuringWaits Reader([&] {
      if (TClock::now() - Last < std::chrono::milliseconds(80)) return false;
      char Buf[16 << 10];
      // This runs inside the client's wait, so it must not block: a blocking receive would hold up
      // the very write that is to supply the data.
      const ssize_t N = ::recv(Peer.Fd(), Buf, sizeof Buf, MSG_DONTWAIT);
      if (N > 0) {
        Received.append(Buf, static_cast<std::size_t>(N));
        ++Pieces;
      }
      // Reset even when nothing was there, so the next attempt is again at least 80 ms away.
      Last = TClock::now();
      return false;
    });
    TkrStringStream Out(Payload);
    T.C.WriteData(&Out);
    EXPECT_EQ(Out.Position(), static_cast<std::int64_t>(Payload.size()));
    // Five pieces at least 80 ms apart: the write outlived its time-out, the case this row is about.
    EXPECT_GE(Pieces, 5);
    T.C.Close(true);
    Received += Peer.ReceiveAll();
    EXPECT_TRUE(Received == Payload) << Received.size() << " of " << Payload.size() << " bytes";
  }
  {
    SCOPED_TRACE("a read after an idle period twice the time-out");
    TLoopbackPeer Peer;
    TClient T(TimeOut);
    T.C.Open("127.0.0.1", Peer.Port());
    Peer.Send("first\n");
    TkrMemoryStream First;
    T.C.ReadData(&First);
    EXPECT_EQ(Text(First), "first\n");
    krtest::SleepMs(2 * TimeOut);  // nothing waits meanwhile
    // The data comes half a time-out into the read's wait.
    std::optional<TClock::time_point> WaitStart;
    TDuringWaits Sender([&] {
      // Time is taken from the first callback and not from the construction of Sender, so the
      // delay is measured within the read's own wait.
      if (!WaitStart) WaitStart = TClock::now();
      // The data comes 150 ms into the wait but more than 750 ms after the first piece. A limit
      // counted from the last activity would have run out before the read began.
      if (TClock::now() - *WaitStart < std::chrono::milliseconds(TimeOut / 2)) return false;
      Peer.Send("second\n");
      return true;
    });
    TkrMemoryStream Second;
    T.C.ReadData(&Second);
    EXPECT_EQ(Text(Second), "second\n");
    EXPECT_TRUE(Sender.Done());
  }
}
