// SPDX-License-Identifier: MIT
// krmailsink's serving side in process: sessions run side by side, each ends at its limits, and a
// session's line reader keeps no more than a line and one read.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "app/common/KrProcess.h"
#include "krSelfSigned.h"
#include "krSinkServer.h"
#include "net/TestServer.h"
#include "security/krCertificate.h"

using namespace krinet;

namespace {

// AFrom: the loopback source address the client binds to (127.0.0.1 by default).
int ConnectTo(int APort, const char* AFrom = nullptr) {
  const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (AFrom) {
    sockaddr_in Source{};
    Source.sin_family = AF_INET;
    ::inet_pton(AF_INET, AFrom, &Source.sin_addr);
    if (::bind(Fd, reinterpret_cast<sockaddr*>(&Source), sizeof Source) != 0) {
      ::close(Fd);
      return -1;
    }
  }
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  A.sin_port = htons(static_cast<std::uint16_t>(APort));
  if (::connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
    ::close(Fd);
    return -1;
  }
  return Fd;
}

// True when the peer closes (or resets) AFd within AMs; what it sent meanwhile goes to AReceived.
bool WaitClosed(int AFd, int AMs, std::string& AReceived) {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMs);
  char Buf[4096];
  // Looks at least once, also when the time is already up.
  for (;;) {
    pollfd P{AFd, POLLIN, 0};
    if (::poll(&P, 1, 50) > 0) {
      const ssize_t N = ::recv(AFd, Buf, sizeof Buf, 0);
      if (N <= 0) return true;
      AReceived.append(Buf, static_cast<std::size_t>(N));
      continue;
    }
    if (std::chrono::steady_clock::now() >= Deadline) return false;
  }
}

// A client that sends ABytes one at a time, APauseMs apart, until stopped or the server closes.
class TDripper {
 public:
  TDripper(int AFd, std::string ABytes, int APauseMs)
      : FThread([this, AFd, Bytes = std::move(ABytes), APauseMs] {
          for (std::size_t I = 0; !FStop && I < Bytes.size(); ++I) {
            if (::send(AFd, &Bytes[I], 1, MSG_NOSIGNAL) != 1) return;
            krtest::SleepMs(APauseMs);
          }
        }) {}
  ~TDripper() {
    FStop = true;
    FThread.join();
  }

 private:
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

// One whole transaction without a login, pipelined; the server's replies.
std::string SendOneMessage(int APort) {
  const int Fd = ConnectTo(APort);
  if (Fd < 0) return "no connection";
  krtest::SendAll(Fd,
                  "EHLO client\r\nMAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.com>\r\nDATA\r\n"
                  "Subject: side by side\r\n\r\nbody\r\n.\r\nQUIT\r\n");
  const std::string Replies = krtest::RecvUntil(Fd, "221 ", 5000);
  ::close(Fd);
  return Replies;
}

class SinkServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    CertDir = new krtest::TTempDir();
    const std::string Cert = (CertDir->Path() / "cert.pem").string();
    const std::string Key = (CertDir->Path() / "key.pem").string();
    EnsureSelfSignedCertificate(Cert, Key, "localhost");
    Certificate = TkrCertificate::LoadFromPemFile(Cert, Key).release();
  }
  static void TearDownTestSuite() {
    delete Certificate;
    delete CertDir;
  }

  void Start(const TkrSinkServerSettings& AServerSettings) {
    Settings.RequireAuth = false;
    Server = std::make_unique<TkrSinkServer>(
        Settings, AServerSettings, Certificate,
        TkrSinkSession::StoreWhole([this](const TkrSinkEnvelope&, const std::string& AData) {
          std::lock_guard<std::mutex> L(Lock);
          Stored.push_back(AData);
        }),
        [this](const std::string& AText) {
          std::lock_guard<std::mutex> L(Lock);
          Log += AText + "\n";
        });
    Port = Server->AddListener("127.0.0.1", 0, false);
    TlsPort = Server->AddListener("127.0.0.1", 0, true);
    Runner = std::thread([this] { Server->Run([this] { return Stop.load(); }); });
  }

  void TearDown() override {
    Stop = true;
    if (Runner.joinable()) Runner.join();
    Server.reset();
  }

  std::string LogText() {
    std::lock_guard<std::mutex> L(Lock);
    return Log;
  }
  std::size_t StoredCount() {
    std::lock_guard<std::mutex> L(Lock);
    return Stored.size();
  }

  static inline krtest::TTempDir* CertDir = nullptr;
  static inline TkrCertificate* Certificate = nullptr;
  TkrSinkSettings Settings;
  std::unique_ptr<TkrSinkServer> Server;
  std::thread Runner;
  std::atomic<bool> Stop{false};
  std::mutex Lock;
  std::vector<std::string> Stored;
  std::string Log;
  int Port = 0;
  int TlsPort = 0;
};

TEST_F(SinkServer, DrippingClient_HoldsUpNobodyAndEndsAtItsLimit) {
  struct TCase {
    const char* Name;
    bool Tls;
    std::string Drip;
    const char* Logged;
  };
  const TCase Cases[] = {
      {.Name = "slow commands",
       .Tls = false,
       .Drip = "NOOP\r\nNOOP\r\nNOOP\r\n",
       .Logged = "took longer than 3 s"},
      // A TLS record header that announces a long hello, then its body byte by byte.
      {.Name = "stalled TLS handshake",
       .Tls = true,
       .Drip = std::string("\x16\x03\x01\x02\x00", 5) + std::string(40, 'x'),
       .Logged = "TLS handshake did not finish within 1500 ms"},
  };
  TkrSinkServerSettings Limits;
  Limits.IdleTimeOutMs = 20000;  // the drip keeps the idle time-out from ever firing
  Limits.SessionLimitMs = 3000;
  Limits.HandshakeLimitMs = 1500;
  Start(Limits);
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const std::size_t Before = StoredCount();
    const int Slow = ConnectTo(Case.Tls ? TlsPort : Port);
    ASSERT_GE(Slow, 0);
    std::string SlowReplies;
    {
      TDripper Drip(Slow, Case.Drip, 150);
      // Another client is served in full while the slow one is still in its session.
      EXPECT_NE(SendOneMessage(Port).find("250 2.0.0 Message accepted"), std::string::npos);
      EXPECT_EQ(StoredCount(), Before + 1);
      EXPECT_FALSE(WaitClosed(Slow, 0, SlowReplies)) << "the other client waited for the slow one";
      EXPECT_TRUE(WaitClosed(Slow, 8000, SlowReplies)) << "the slow client was never cut off";
    }
    ::close(Slow);
    EXPECT_NE(LogText().find(Case.Logged), std::string::npos) << LogText();
    if (!Case.Tls) {
      EXPECT_NE(SlowReplies.find("421 4.4.2"), std::string::npos) << SlowReplies;
    }
  }
}

TEST_F(SinkServer, SessionsBeyondTheLimitAreRefusedWith421) {
  TkrSinkServerSettings Limits;
  Limits.MaxSessions = 1;
  Start(Limits);
  const int First = ConnectTo(Port);
  ASSERT_GE(First, 0);
  EXPECT_EQ(krtest::RecvUntil(First, "\r\n", 3000).substr(0, 4), "220 ");
  const int Second = ConnectTo(Port);
  ASSERT_GE(Second, 0);
  std::string Refusal;
  EXPECT_TRUE(WaitClosed(Second, 3000, Refusal));
  EXPECT_EQ(Refusal, "421 4.3.2 Too many sessions, try again later\r\n");
  ::close(Second);
  krtest::SendAll(First, "QUIT\r\n");
  EXPECT_NE(krtest::RecvUntil(First, "221 ", 3000).find("221 "), std::string::npos);
  ::close(First);
  // Once the first session ended there is room again.
  Server->WaitForSessions();
  EXPECT_NE(SendOneMessage(Port).find("250 2.0.0 Message accepted"), std::string::npos);
}

// One address that holds its share of sessions is refused; another address still gets in.
TEST_F(SinkServer, SessionsOfOneAddressBeyondItsShareAreRefused) {
  TkrSinkServerSettings Limits;
  Limits.MaxSessions = 10;
  Limits.MaxSessionsPerClient = 2;
  Start(Limits);
  std::vector<int> Held;
  for (int I = 0; I < 2; ++I) {
    Held.push_back(ConnectTo(Port));
    ASSERT_GE(Held.back(), 0);
    EXPECT_EQ(krtest::RecvUntil(Held.back(), "\r\n", 3000).substr(0, 4), "220 ");
  }
  const int Third = ConnectTo(Port);
  std::string Refusal;
  EXPECT_TRUE(WaitClosed(Third, 3000, Refusal));
  EXPECT_EQ(Refusal, "421 4.3.2 Too many sessions, try again later\r\n");
  ::close(Third);
  EXPECT_NE(LogText().find("2 sessions of this address are running"), std::string::npos) << LogText();
  const int Other = ConnectTo(Port, "127.0.0.2");
  ASSERT_GE(Other, 0);
  EXPECT_EQ(krtest::RecvUntil(Other, "\r\n", 3000).substr(0, 4), "220 ");
  ::close(Other);
  // A session that ends gives its address its place back.
  ::close(Held.back());
  Held.pop_back();
  std::string Served;
  for (int I = 0; I < 50 && Served.find("250 2.0.0 Message accepted") == std::string::npos; ++I) {
    krtest::SleepMs(50);
    Served = SendOneMessage(Port);
  }
  EXPECT_NE(Served.find("250 2.0.0 Message accepted"), std::string::npos) << Served;
  for (int Fd : Held) ::close(Fd);
}

// The buffers of all sessions share one budget: a session that finds none left is refused, and one
// that ends gives its share back.
TEST_F(SinkServer, SessionsBeyondTheMemoryBudgetAreRefused) {
  TkrSinkMemoryBudget Budget(2 * TkrSinkConnectionChannel::KSessionMemory);
  TkrSinkServerSettings Limits;
  Limits.Budget = &Budget;
  Start(Limits);
  std::vector<int> Held;
  for (int I = 0; I < 2; ++I) {
    Held.push_back(ConnectTo(Port, I == 0 ? "127.0.0.3" : "127.0.0.4"));
    ASSERT_GE(Held.back(), 0);
    EXPECT_EQ(krtest::RecvUntil(Held.back(), "\r\n", 3000).substr(0, 4), "220 ");
  }
  const int Third = ConnectTo(Port, "127.0.0.5");
  std::string Refusal;
  EXPECT_TRUE(WaitClosed(Third, 3000, Refusal));
  EXPECT_EQ(Refusal, "421 4.3.2 Too many sessions, try again later\r\n");
  ::close(Third);
  EXPECT_NE(LogText().find("the memory for buffers (1 MiB) is in use"), std::string::npos) << LogText();
  for (int Fd : Held) ::close(Fd);
  Server->WaitForSessions();
  EXPECT_EQ(Budget.Used(), 0u);
  EXPECT_NE(SendOneMessage(Port).find("250 2.0.0 Message accepted"), std::string::npos);
  // The server goes before its budget does.
  TearDown();
}

TEST_F(SinkServer, OverlongCommandIsRefusedAndTheSessionGoesOn) {
  Start(TkrSinkServerSettings());
  const int Fd = ConnectTo(Port);
  ASSERT_GE(Fd, 0);
  std::thread Writer(
      [Fd] { krtest::SendAll(Fd, "AUTH LOGIN " + std::string(40 << 20, 'A') + "\r\nNOOP\r\nQUIT\r\n"); });
  const std::string Replies = krtest::RecvUntil(Fd, "221 ", 20000);
  Writer.join();
  ::close(Fd);
  EXPECT_NE(Replies.find("500 5.5.2 Line too long\r\n250 2.0.0 OK\r\n221 "), std::string::npos) << Replies;
}

// A session's line reader over a real connection, fed by a raw peer.
TEST(SinkConnectionChannel, ReadLine_CutsLinesAndKeepsNoOverlongLine) {
  TkrTcpServerConnection Listener;
  Listener.SetNetworkStream(std::make_unique<TkrNetworkStream>());
  Listener.SetTimeOut(3000);
  Listener.Listen("127.0.0.1", 0);
  const int Peer = ConnectTo(Listener.Port());
  ASSERT_GE(Peer, 0);
  TkrTcpConnection Connection;
  Connection.SetNetworkStream(std::make_unique<TkrNetworkStream>());
  Connection.SetTimeOut(3000);
  ASSERT_TRUE(Listener.Accept(Connection));
  TkrSinkConnectionChannel Channel(Connection, nullptr, 0);

  constexpr std::size_t Limit = 10;
  const std::string Huge(8 << 20, 'h');
  struct TCase {
    std::string Sent;
    std::string Line;
    bool TooLong;
  };
  const TCase Cases[] = {
      {.Sent = "short\r\n", .Line = "short", .TooLong = false},
      {.Sent = "bare LF\n", .Line = "bare LF", .TooLong = false},
      {.Sent = "\r\n", .Line = "", .TooLong = false},
      {.Sent = "0123456789\r\n", .Line = "0123456789", .TooLong = false},
      {.Sent = "0123456789a\r\n", .Line = "", .TooLong = true},
      {.Sent = Huge + "\r\n", .Line = "", .TooLong = true},
      {.Sent = "after\r\n", .Line = "after", .TooLong = false},
  };
  std::thread Writer([&] {
    for (const TCase& Case : Cases) {
      // Each line in two pieces, so that a line end may arrive in a later read than its line.
      krtest::SendAll(Peer, Case.Sent.substr(0, Case.Sent.size() - 1));
      krtest::SleepMs(5);
      krtest::SendAll(Peer, Case.Sent.substr(Case.Sent.size() - 1));
    }
  });
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Sent.substr(0, 20));
    std::string Line = "stale";
    bool TooLong = false;
    ASSERT_TRUE(Channel.ReadLine(Line, Limit, TooLong));
    EXPECT_EQ(Line, Case.Line);
    EXPECT_EQ(TooLong, Case.TooLong);
    // Never more than the unfinished line and a read or two, whatever the line's length.
    EXPECT_LE(Channel.BufferCapacity(), 4 * TkrSinkConnectionChannel::KReadChunk);
  }
  Writer.join();
  ::close(Peer);
  std::string Line;
  bool TooLong = false;
  EXPECT_FALSE(Channel.ReadLine(Line, Limit, TooLong));
}

}  // namespace
