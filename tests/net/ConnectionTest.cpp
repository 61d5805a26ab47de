#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "net/SocketErrorAssert.h"
#include "net/TestServer.h"
#include "net/krSocket.h"
#include "platform/krMessages.h"
#include "platform/krStreams.h"

using krtest::ExpectSocketError;
using krtest::TTestServer;

namespace {

std::string Text(TkrMemoryStream& AStream) {
  return std::string(reinterpret_cast<const char*>(AStream.Memory()),
                     static_cast<std::size_t>(AStream.Size()));
}

// A client connection with a plain stream and a short time-out.
struct TClient {
  TkrTcpClientConnection C;
  explicit TClient(int ATimeOut = 2000) {
    C.SetNetworkStream(std::make_unique<TkrNetworkStream>());
    C.SetTimeOut(ATimeOut);
  }
};

// A message target whose timer runs AAction once per tick.
class TTimer {
 public:
  TTimer(std::uint32_t AMs, std::function<void()> AAction) : FAction(std::move(AAction)) {
    FWindow = CreateMessageWindow([this](TkrMessage& M) {
      if (M.Msg == WM_TIMER) {
        ++Fired;
        FAction();
      }
    });
    SetTimer(FWindow, 1, AMs);
  }
  ~TTimer() { DestroyMessageWindow(FWindow); }
  int Fired = 0;

 private:
  std::function<void()> FAction;
  TkrWindowHandle FWindow;
};

}  // namespace

TEST(Connection, ReadData_DeliversPiecesAndTheDataSentBeforeAClose) {
  TTestServer Server([](int Fd) {
    krtest::SendAll(Fd, "hello ");
    krtest::SleepMs(50);
    krtest::SendAll(Fd, "world");
  });
  TClient T;
  T.C.Open("127.0.0.1", Server.Port());
  ASSERT_TRUE(T.C.Active());
  EXPECT_EQ(T.C.PeerIP(), "127.0.0.1");
  EXPECT_EQ(T.C.PeerPort(), Server.Port());
  EXPECT_EQ(T.C.IP(), "127.0.0.1");
  EXPECT_GT(T.C.Port(), 0);
  TkrMemoryStream Data;
  while (T.C.Active()) T.C.ReadData(&Data);
  EXPECT_EQ(Text(Data), "hello world");
  // The peer closed: the connection is closed and further reads and writes say so.
  ExpectSocketError([&] { T.C.ReadData(&Data); }, -8, "The server closed the connection");
  ExpectSocketError([&] { T.C.WriteString("QUIT\r\n", ""); }, -8, "The server closed the connection");
  // A connection closed here is no socket any more, as before.
  TClient Never;
  ExpectSocketError([&] { Never.C.ReadData(&Data); }, ENOTSOCK);
}

TEST(Connection, ReadData_DataAndCloseTogetherAreBothHonoured) {
  TTestServer Server([](int Fd) { krtest::SendAll(Fd, "last words"); });
  TClient T;
  T.C.Open("127.0.0.1", Server.Port());
  Server.Join();
  TkrMemoryStream Data;
  T.C.ReadData(&Data);
  EXPECT_EQ(Text(Data), "last words");
  EXPECT_FALSE(T.C.Active());
}

TEST(Connection, SilentPeerTimesOutAndTheConnectionStaysActive) {
  TTestServer Server([](int Fd) { krtest::RecvAll(Fd, 3000); });
  TClient T(200);
  T.C.Open("127.0.0.1", Server.Port());
  TkrMemoryStream Data;
  ExpectSocketError([&] { T.C.ReadData(&Data); }, -1, "Timeout error occured");
  EXPECT_TRUE(T.C.Active());
  T.C.Close(false);
}

TEST(Connection, ZeroTimeOutTakesWhatIsThereAndOtherwiseTimesOut) {
  TTestServer Server([](int Fd) {
    krtest::SendAll(Fd, "ready");
    krtest::RecvAll(Fd, 1000);
  });
  TClient T;
  T.C.Open("127.0.0.1", Server.Port());
  krtest::SleepMs(50);
  T.C.SetTimeOut(0);
  TkrMemoryStream Data;
  T.C.ReadData(&Data);
  EXPECT_EQ(Text(Data), "ready");
  ExpectSocketError([&] { T.C.ReadData(&Data); }, -1, "Timeout error occured");
  EXPECT_TRUE(T.C.Active());
  T.C.Close(false);
}

TEST(Connection, ResetDuringAReadRaisesAndClosesTheConnection) {
  TTestServer Server([](int Fd) {
    krtest::RecvUntil(Fd, "go", 2000);
    linger L{1, 0};  // close with a reset
    ::setsockopt(Fd, SOL_SOCKET, SO_LINGER, &L, sizeof L);
  });
  TClient T(3000);
  T.C.Open("127.0.0.1", Server.Port());
  T.C.WriteString("go", "");
  TkrMemoryStream Data;
  ExpectSocketError([&] { T.C.ReadData(&Data); }, ECONNRESET);
  EXPECT_FALSE(T.C.Active());
}

TEST(Connection, ConnectToAClosedPortRaisesTheRefusedError) {
  TClient T;
  try {
    T.C.Open("127.0.0.1", krtest::ClosedPort());
    ADD_FAILURE() << "connected to a closed port";
  } catch (const EkrSocketError& E) {
    EXPECT_EQ(E.ErrorCode(), ECONNREFUSED);
    EXPECT_EQ(E.Message(), std::strerror(ECONNREFUSED));
  }
  EXPECT_FALSE(T.C.Active());
}

TEST(Connection, OpenRefusesBadAddressesAndPorts) {
  TClient T;
  ExpectSocketError([&] { T.C.Open("no.such.host", 25); }, -2, "Invalid host address");
  for (int Port : {-1, 65536, 71001}) {
    SCOPED_TRACE(Port);
    ExpectSocketError([&] { T.C.Open("127.0.0.1", Port); }, -3, "Invalid port number");
  }
  TkrTcpClientConnection NoStream;
  ExpectSocketError([&] { NoStream.Open("127.0.0.1", 25); }, -5, "NetworkStream is required");
  EXPECT_FALSE(T.C.Active());
}

TEST(Connection, AbortFromATimerEndsTheWaitWithoutAnError) {
  TTestServer Server([](int Fd) { krtest::RecvAll(Fd, 3000); });
  TClient T(5000);
  T.C.Open("127.0.0.1", Server.Port());
  TTimer Timer(50, [&] { T.C.Abort(); });
  TkrMemoryStream Data;
  EXPECT_NO_THROW(T.C.ReadData(&Data));
  EXPECT_EQ(Data.Size(), 0);
  EXPECT_GE(Timer.Fired, 1);
  EXPECT_TRUE(T.C.IsAborted());
}

TEST(Connection, WaitsDispatchTimersUnlessGuiProcessingIsDisabled) {
  for (bool Disable : {false, true}) {
    SCOPED_TRACE(Disable);
    TTestServer Server([](int Fd) {
      krtest::SleepMs(400);
      krtest::SendAll(Fd, "x");
      krtest::RecvAll(Fd, 1000);
    });
    TClient T(3000);
    T.C.SetDisableGuiProcessing(Disable);
    T.C.Open("127.0.0.1", Server.Port());
    TTimer Timer(20, [] {});
    TkrMemoryStream Data;
    T.C.ReadData(&Data);
    EXPECT_EQ(Text(Data), "x");
    if (Disable)
      EXPECT_EQ(Timer.Fired, 0);
    else
      EXPECT_GE(Timer.Fired, 2);
    T.C.Close(false);
  }
}

TEST(Connection, ZeroBatchSizeRaisesInvalidBatchSize) {
  TTestServer Server([](int Fd) {
    krtest::SendAll(Fd, "data");
    krtest::RecvAll(Fd, 1000);
  });
  TClient T;
  T.C.Open("127.0.0.1", Server.Port());
  T.C.SetBatchSize(0);
  TkrMemoryStream Data;
  ExpectSocketError([&] { T.C.ReadData(&Data); }, -4, "Invalid Batch Size");
  TkrStringStream Out("abc");
  ExpectSocketError([&] { T.C.WriteData(&Out); }, -4, "Invalid Batch Size");
  T.C.Close(false);
}

TEST(Connection, ReadLimitStopsAfterExactlyTheBytesAsked) {
  TTestServer Server([](int Fd) {
    krtest::SendAll(Fd, "0123456789abcdef");
    krtest::RecvAll(Fd, 1000);
  });
  TClient T;
  T.C.Open("127.0.0.1", Server.Port());
  krtest::SleepMs(50);
  TkrNetworkStream& S = T.C.NetworkStream();
  TkrMemoryStream Data;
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

TEST(Connection, WriteData_CompletesAfterWouldBlockWithEveryByteInOrder) {
  std::string Payload(8 << 20, '\0');
  for (std::size_t I = 0; I < Payload.size(); ++I) Payload[I] = static_cast<char>('a' + I % 26);
  std::string Received;
  TTestServer Server([&](int Fd) {
    krtest::SleepMs(300);  // let the client's socket buffer fill up first
    Received = krtest::RecvAll(Fd, 3000);
  });
  TClient T(5000);
  T.C.Open("127.0.0.1", Server.Port());
  std::int64_t Progress = 0;
  T.C.OnProgress = [&](TkrObject*, std::int64_t ABytes, std::int64_t) { Progress = ABytes; };
  T.C.InitProgress(0, static_cast<std::int64_t>(Payload.size()));
  TkrStringStream Out(Payload);
  T.C.WriteData(&Out);
  EXPECT_EQ(Out.Position(), static_cast<std::int64_t>(Payload.size()));
  EXPECT_EQ(Progress, static_cast<std::int64_t>(Payload.size()));
  T.C.Close(true);
  Server.Join();
  EXPECT_TRUE(Received == Payload);
}

TEST(Connection, ResetDuringASendRaisesAndClosesTheConnection) {
  TTestServer Server([](int Fd) {
    krtest::RecvUntil(Fd, "go", 2000);
    linger L{1, 0};  // close with a reset
    ::setsockopt(Fd, SOL_SOCKET, SO_LINGER, &L, sizeof L);
  });
  TClient T(3000);
  T.C.Open("127.0.0.1", Server.Port());
  T.C.WriteString("go", "");
  Server.Join();
  krtest::SleepMs(50);
  std::string Big(4 << 20, 'z');
  try {
    for (int I = 0; I < 8 && T.C.Active(); ++I) {
      TkrStringStream Out(Big);
      T.C.WriteData(&Out);
    }
    ADD_FAILURE() << "wrote to a reset connection";
  } catch (const EkrSocketError& E) {
    EXPECT_TRUE(E.ErrorCode() == ECONNRESET || E.ErrorCode() == EPIPE || E.ErrorCode() == -8)
        << E.ErrorCode() << " " << E.Message();
  }
  EXPECT_FALSE(T.C.Active());
}

TEST(Connection, WorksOverIpV6Loopback) {
  std::unique_ptr<TTestServer> Server;
  try {
    Server = std::make_unique<TTestServer>(
        [](int Fd) { krtest::SendAll(Fd, krtest::RecvUntil(Fd, "\n", 2000)); }, AF_INET6);
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  TClient T;
  T.C.Open("::1", Server->Port());
  EXPECT_EQ(T.C.PeerIP(), "::1");
  EXPECT_EQ(T.C.IP(), "::1");
  T.C.WriteString("ping\n", "");
  TkrMemoryStream Data;
  while (Data.Size() < 5 && T.C.Active()) T.C.ReadData(&Data);
  EXPECT_EQ(Text(Data), "ping\n");
}

TEST(Connection, ReplacingTheStreamCarriesItsAddressesOver) {
  TTestServer Server([](int Fd) { krtest::RecvAll(Fd, 1000); });
  TClient T;
  T.C.Open("127.0.0.1", Server.Port());
  auto* Old = T.C.GetNetworkStream();
  Old->SetHasReadData(true);
  T.C.SetNetworkStream(std::make_unique<TkrNetworkStream>());
  TkrNetworkStream& New = T.C.NetworkStream();
  EXPECT_NE(&New, Old);
  EXPECT_EQ(New.PeerIP(), "127.0.0.1");
  EXPECT_EQ(New.PeerPort(), Server.Port());
  EXPECT_EQ(New.Port(), T.C.Port());
  EXPECT_TRUE(New.HasReadData());
  EXPECT_EQ(New.Connection(), &T.C);
  T.C.Close(false);
}

TEST(Connection, ServerSideListensAcceptsAndTalks) {
  TkrTcpServerConnection Listener;
  Listener.SetNetworkStream(std::make_unique<TkrNetworkStream>());
  Listener.SetTimeOut(2000);
  Listener.Listen("127.0.0.1", 0);
  ASSERT_GT(Listener.Port(), 0);

  TClient Client;
  Client.C.Open("127.0.0.1", Listener.Port());
  TkrTcpConnection Peer;
  Peer.SetNetworkStream(std::make_unique<TkrNetworkStream>());
  Peer.SetTimeOut(2000);
  ASSERT_TRUE(Listener.Accept(Peer));
  EXPECT_TRUE(Peer.Active());
  EXPECT_EQ(Peer.PeerPort(), Client.C.Port());
  EXPECT_EQ(Peer.Port(), Listener.Port());

  Client.C.WriteString("220 ready\r\n", "");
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
    Waiting.push_back(std::make_unique<TClient>(1000));
    ASSERT_NO_THROW(Waiting.back()->C.Open("127.0.0.1", Listener.Port()));
  }
  TkrTcpConnection Peer;
  Peer.SetNetworkStream(std::make_unique<TkrNetworkStream>());
  Peer.SetTimeOut(1000);
  EXPECT_TRUE(Listener.Accept(Peer));
  EXPECT_EQ(Peer.PeerPort(), Waiting.front()->C.Port());
}

TEST(Connection, BindRangeSkipsBusyPortsAndChecksTheRange) {
  TkrTcpServerConnection Busy;
  Busy.SetNetworkStream(std::make_unique<TkrNetworkStream>());
  Busy.Listen("127.0.0.1", 0);
  const int Taken = Busy.Port();

  TkrTcpConnection C;
  C.SetNetworkStream(std::make_unique<TkrNetworkStream>());
  C.CreateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  auto Address = TkrIPAddress::CreateIpAddress("127.0.0.1");
  ExpectSocketError([&] { C.NetworkStream().BindRange(*Address, 0, 10); }, -3, "Invalid port number");
  ExpectSocketError([&] { C.NetworkStream().BindRange(*Address, 20, 10); }, -3, "Invalid port number");
  ExpectSocketError([&] { C.NetworkStream().BindRange(*Address, 65530, 65536); }, -3, "Invalid port number");
  ExpectSocketError([&] { C.NetworkStream().BindRange(*Address, Taken, Taken); }, EADDRINUSE);
  C.NetworkStream().BindRange(*Address, Taken, Taken + 50);
  sockaddr_in A{};
  socklen_t L = sizeof A;
  ::getsockname(C.Socket().Handle(), reinterpret_cast<sockaddr*>(&A), &L);
  EXPECT_GT(ntohs(A.sin_port), Taken);
}

TEST(Connection, UdpClientSendsAndReceivesDatagrams) {
  const int Peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(Peer, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
  socklen_t L = sizeof A;
  ::getsockname(Peer, reinterpret_cast<sockaddr*>(&A), &L);
  std::thread Echo([&] {
    char Buf[512];
    sockaddr_in From{};
    socklen_t FL = sizeof From;
    const ssize_t N = ::recvfrom(Peer, Buf, sizeof Buf, 0, reinterpret_cast<sockaddr*>(&From), &FL);
    if (N > 0) ::sendto(Peer, Buf, static_cast<std::size_t>(N), 0, reinterpret_cast<sockaddr*>(&From), FL);
  });
  TkrUdpClientConnection U;
  U.SetNetworkStream(std::make_unique<TkrNetworkStream>());
  U.SetTimeOut(2000);
  U.Open("127.0.0.1", ntohs(A.sin_port));
  ASSERT_TRUE(U.Active());
  TkrStringStream Query("query");
  U.WriteData(&Query);
  TkrMemoryStream Answer;
  U.ReadData(&Answer);
  Echo.join();
  ::close(Peer);
  EXPECT_EQ(Text(Answer), "query");
  EXPECT_EQ(U.PeerPort(), ntohs(A.sin_port));
  EXPECT_EQ(U.PeerIP(), "127.0.0.1");
  EXPECT_NO_THROW(U.NetworkStream().SetBroadcast());
  TkrUdpClientConnection U6;
  U6.SetNetworkStream(std::make_unique<TkrNetworkStream>());
  U6.CreateSocket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
  ExpectSocketError([&] { U6.NetworkStream().SetBroadcast(); }, -7, "Invalid address family");
}

namespace {

// A stream with a little exchange of its own before the session is ready: it sends "HELO\n", waits
// for a line back, and only then passes data through.
class THandshakeStream : public TkrNetworkStream {
 public:
  int Stage = 0;  // 0 to send, 1 to read the answer, 2 ready
  std::string Answer;
  int Ready = 0;

  void OpenClientSession() override {
    Stage = 0;
    SetNextAction(naWrite);
  }
  bool WriteData(TkrStream* AData) override {
    if (Stage == 0) {
      TkrStringStream Hello("HELO\n");
      TkrNetworkStream::WriteData(&Hello);
      Stage = 1;
      SetNextAction(naRead);
      return true;
    }
    return TkrNetworkStream::WriteData(AData);
  }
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
  void StreamReady() override {
    if (Stage == 2) {
      ++Ready;
      TkrNetworkStream::StreamReady();
    }
  }
};

}  // namespace

TEST(Connection, OpenDrivesTheStreamsOwnExchangeBeforeItIsReady) {
  TTestServer Server([](int Fd) {
    krtest::RecvUntil(Fd, "HELO\n", 2000);
    krtest::SendAll(Fd, "WEL");
    krtest::SleepMs(30);
    krtest::SendAll(Fd, "COME\n");
    krtest::SendAll(Fd, krtest::RecvUntil(Fd, "!", 2000));
  });
  TkrTcpClientConnection C;
  C.SetTimeOut(2000);
  C.SetNetworkStream(std::make_unique<THandshakeStream>());
  int ReadyEvents = 0;
  C.OnReady = [&](TkrObject*) { ++ReadyEvents; };
  C.Open("127.0.0.1", Server.Port());
  auto& S = static_cast<THandshakeStream&>(C.NetworkStream());
  EXPECT_EQ(S.Answer, "WELCOME\n");
  EXPECT_EQ(S.Ready, 1);
  EXPECT_EQ(ReadyEvents, 1);
  C.WriteString("data!", "");
  TkrMemoryStream Echo;
  while (Echo.Size() < 5 && C.Active()) C.ReadData(&Echo);
  EXPECT_EQ(Text(Echo), "data!");
}

TEST(Connection, WaitsGiveTheHostEventLoopTurnsUnlessGuiProcessingIsDisabled) {
  for (bool Disable : {false, true}) {
    SCOPED_TRACE(Disable);
    TTestServer Server([](int Fd) {
      krtest::SleepMs(300);
      krtest::SendAll(Fd, "x");
      krtest::RecvAll(Fd, 1000);
    });
    int Turns = 0;
    SetHostHook([&] { ++Turns; });
    TClient T(3000);
    T.C.SetDisableGuiProcessing(Disable);
    T.C.Open("127.0.0.1", Server.Port());
    TkrMemoryStream Data;
    T.C.ReadData(&Data);
    SetHostHook({});
    EXPECT_EQ(Text(Data), "x");
    if (Disable)
      EXPECT_EQ(Turns, 0);
    else
      EXPECT_GE(Turns, 3);
    T.C.Close(false);
  }
}

TEST(Connection, SendCork_HoldsSmallWritesUntilReleased) {
  std::string Received;
  TTestServer Server([&](int Fd) { Received = krtest::RecvUntil(Fd, "end\n", 2000); });
  TClient T;
  T.C.Open("127.0.0.1", Server.Port());
  const auto Corked = [&] {
    int Value = -1;
    socklen_t Len = sizeof Value;
    ::getsockopt(T.C.Socket().Handle(), IPPROTO_TCP, TCP_CORK, &Value, &Len);
    return Value;
  };
  {
    TkrSendCork Cork(T.C);
    EXPECT_EQ(Corked(), 1);
    T.C.WriteString("bulk ", "");
    Cork.Release();
    EXPECT_EQ(Corked(), 0);
    T.C.WriteString("end\n", "");
  }
  EXPECT_EQ(Corked(), 0);
  Server.Join();
  EXPECT_EQ(Received, "bulk end\n");
}

TEST(Connection, BitsPerSec_PausesAfterEachBatchAndDispatchesMeanwhile) {
  std::string Received;
  TTestServer Server([&](int Fd) { Received = krtest::RecvAll(Fd, 3000); });
  TClient T;
  T.C.Open("127.0.0.1", Server.Port());
  // 10-byte batches at 8000 bit/s: a pause of 10 ms after each of the ten sends.
  T.C.SetBatchSize(10);
  T.C.SetBitsPerSec(8000);
  TTimer Timer(5, [] {});
  std::string Payload;
  for (char C = '0'; C <= '9'; ++C) Payload += std::string(10, C);
  TkrStringStream Out(Payload);
  T.C.WriteData(&Out);
  EXPECT_EQ(Out.Position(), Out.Size());
  EXPECT_GE(Timer.Fired, 5);  // the pauses kept the thread's timers running
  T.C.SetBitsPerSec(0);
  T.C.Close(true);
  Server.Join();
  EXPECT_EQ(Received, Payload);
}
