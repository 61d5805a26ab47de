// SPDX-License-Identifier: MIT
// SOCKS streams against a scripted proxy on the loopback interface: the requests each version
// sends, replies in pieces and with every bound-address type, each refusal, a proxy that closes or
// stays silent, settings that must never reach the wire, and TLS through the tunnel.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/LineClient.h"
#include "client/krSocks.h"
#include "client/krTcpClientTls.h"
#include "common/KrAssert.h"
#include "net/TestServer.h"
#include "security/TlsPeers.h"

using namespace krinet;

namespace {

using TBytes = std::string;  // raw bytes, written with \x escapes

// Takes ints so that values such as 0xFF need no cast at the call. NUL bytes survive because the
// string carries its own length: B({5, 0}) has size 2.
TBytes B(std::initializer_list<int> ABytes) {
  TBytes R;
  for (int V : ABytes) R.push_back(static_cast<char>(V));
  return R;
}

// Makes binary requests readable when a comparison fails: B({5, 1, 0}) becomes "05 01 00". The
// loop variable is unsigned because a negative char shifted right would index before Digits.
TBytes Hex(const TBytes& ABytes) {
  static const char* const Digits = "0123456789abcdef";
  TBytes R;
  for (unsigned char C : ABytes) {
    if (!R.empty()) R += ' ';
    R += Digits[C >> 4];
    R += Digits[C & 15];
  }
  return R;
}

// Reads exactly ACount bytes, or what came before the peer closed or AMs passed in silence.
TBytes RecvExact(int AFd, std::size_t ACount, int AMs = 3000) {
  TBytes Data;
  char Buf[512];
  // The poll time starts anew for each piece, so AMs bounds the silence between pieces and not the
  // whole call.
  while (Data.size() < ACount) {
    pollfd P{AFd, POLLIN, 0};
    if (::poll(&P, 1, AMs) <= 0) break;
    // Asks for no more than is still missing, so bytes of the next request stay in the socket for
    // the next call. For a count of 600 the limits are 512 and, after a full read, 88.
    const ssize_t N = ::recv(AFd, Buf, std::min(sizeof Buf, ACount - Data.size()), 0);
    if (N <= 0) break;
    Data.append(Buf, static_cast<std::size_t>(N));
  }
  return Data;
}

// One byte per send, so the client meets every reply in the smallest pieces.
void SendSplit(int AFd, const TBytes& ABytes) {
  for (char C : ABytes) {
    krtest::SendAll(AFd, std::string(1, C));
    // The pause gives the client time to read a byte before the next one joins it in the receive
    // buffer.
    krtest::SleepMs(2);
  }
}

// What a scripted proxy saw: every request, in order, and the total count of bytes received.
struct TTranscript {
  // Guards Requests, which the proxy's script fills while the test body may read it.
  std::mutex Lock;
  std::vector<TBytes> Requests;
  void Add(const TBytes& A) {
    std::lock_guard<std::mutex> G(Lock);
    Requests.push_back(A);
  }
  // Returns a copy made under the lock, so the caller can walk it while the script goes on adding.
  std::vector<TBytes> Get() {
    std::lock_guard<std::mutex> G(Lock);
    return Requests;
  }
};

// One exchange of a proxy script: the size of the request awaited and the reply to it.
struct TExchange {
  // Must be the exact size: with too large a number the script waits for bytes that never come and
  // gives up, with too small a one the rest is taken for the next request.
  std::size_t RequestSize;
  TBytes Reply;
};

// A proxy that answers AExchanges in order, each reply split into single bytes when asked, and
// then plays the target: a greeting line right behind the last reply, then one echoed line.
krtest::TTestServer::TScript ScriptedProxy(std::vector<TExchange> AExchanges, bool ASplit,
                                           TTranscript& ATranscript) {
  // The exchanges are copied into the script, but the transcript is held by reference. It has to
  // outlive the server, so the tests declare it before the server.
  return [AExchanges, ASplit, &ATranscript](int Fd) {
    for (std::size_t I = 0; I < AExchanges.size(); ++I) {
      const TBytes Request = RecvExact(Fd, AExchanges[I].RequestSize);
      // Recorded before the size check, so a request cut short still shows up in the transcript
      // instead of vanishing.
      ATranscript.Add(Request);
      if (Request.size() < AExchanges[I].RequestSize) return;
      TBytes Reply = AExchanges[I].Reply;
      const bool Last = I + 1 == AExchanges.size();
      // Split replies test reassembly: the client must keep its place in a reply across many
      // reads. The other branch tests the opposite edge, where one read may return more than the
      // reply and the surplus belongs to the tunnel.
      if (ASplit) {
        SendSplit(Fd, Reply);
        if (Last) krtest::SendAll(Fd, "220 target\r\n");
      } else {
        // The target's first bytes travel in the same segment as the last reply.
        krtest::SendAll(Fd, Last ? Reply + "220 target\r\n" : Reply);
      }
    }
    // From here on the script is the target: what it reads must be plain tunnel data, with no
    // SOCKS bytes around it.
    const std::string Line = krtest::RecvUntil(Fd, "\r\n");
    krtest::SendAll(Fd, "echo " + Line);
    krtest::RecvAll(Fd, 500);
  };
}

class TSocksClient : public krtest::TLineClient<TkrTcpClientTls> {
 public:
  explicit TSocksClient(int AProxyPort, TkrFirewallType AType) {
    SetTimeOut(3000);
    SetServer("mail.example");
    SetPort(25);
    FirewallSettings().SetServer("127.0.0.1");
    FirewallSettings().SetPort(AProxyPort);
    FirewallSettings().SetFirewallType(AType);
  }
};

// A SOCKS 4 reply has 8 bytes: a zero version byte, the code (90 is granted), then port and
// address, here zero.
const TBytes kSocks4Granted = B({0, 90, 0, 0, 0, 0, 0, 0});
const TBytes kSocks5Bound4 = B({5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38});

}  // namespace

// Each case runs twice, with whole replies and with replies in single bytes. The script answers
// whatever arrives, and the recorded requests are compared with the expected ones after the
// session, so a wrong byte shows as a hex difference and not just as a failed open.
TEST(SocksStream, RequestsCarryTargetAndCredentialsAndTheTunnelGetsEveryByteBehindTheReply) {
  struct TCase {
    const char* Name;
    TkrFirewallType Type;
    std::string Target;
    std::string User = {};
    std::string Password = {};
    // True leaves a host name to the proxy where the version can carry one. Plain SOCKS 4 has no
    // field for a name, so its cases expect a resolved address with either value.
    bool NeedResolveIP;
    bool UseIpV6 = false;
    // Must have as many entries as Replies, because the script pairs them by index.
    std::vector<TBytes> Requests;  // what the proxy must receive
    std::vector<TBytes> Replies;
  };
  const TBytes Name = "mail.example";
  const std::vector<TCase> Cases = {
      {.Name = "socks4 numeric target and user id",
       .Type = ftSocks4,
       .Target = "127.0.0.2",
       .User = "bob",
       .NeedResolveIP = true,
       .Requests = {B({4, 1, 0, 25, 127, 0, 0, 2}) + "bob" + B({0})},
       .Replies = {kSocks4Granted}},
      {.Name = "socks4 resolves a host name here",
       .Type = ftSocks4,
       .Target = "localhost",
       .NeedResolveIP = true,
       .Requests = {B({4, 1, 0, 25, 127, 0, 0, 1, 0})},
       .Replies = {kSocks4Granted}},
      {.Name = "socks4a host name behind 0.0.0.1",
       .Type = ftSocks4a,
       .Target = Name,
       .User = "u",
       .NeedResolveIP = true,
       .Requests = {B({4, 1, 0, 25, 0, 0, 0, 1}) + "u" + B({0}) + Name + B({0})},
       .Replies = {kSocks4Granted}},
      {.Name = "socks4a numeric target sends no name",
       .Type = ftSocks4a,
       .Target = "127.0.0.3",
       .NeedResolveIP = true,
       .Requests = {B({4, 1, 0, 25, 127, 0, 0, 3, 0})},
       .Replies = {kSocks4Granted}},
      {.Name = "socks5 without login, host name as type 3, bound IPv4",
       .Type = ftSocks5,
       .Target = Name,
       .NeedResolveIP = true,
       .Requests = {B({5, 1, 0}), B({5, 1, 0, 3, 12}) + Name + B({0, 25})},
       .Replies = {B({5, 0}), kSocks5Bound4}},
      {.Name = "socks5 login, numeric target as type 1, bound IPv6",
       .Type = ftSocks5,
       .Target = "127.0.0.4",
       .User = "user",
       .Password = "secret",
       .NeedResolveIP = true,
       .Requests = {B({5, 1, 2}), B({1, 4}) + "user" + B({6}) + "secret",
                    B({5, 1, 0, 1, 127, 0, 0, 4, 0, 25})},
       .Replies = {B({5, 2}), B({1, 0}),
                   B({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 4, 0})}},
      {.Name = "socks5 IPv6 text as type 3, bound host name",
       .Type = ftSocks5,
       .Target = "::1",
       .NeedResolveIP = true,
       .Requests = {B({5, 1, 0}), B({5, 1, 0, 3, 3}) + "::1" + B({0, 25})},
       .Replies = {B({5, 0}), B({5, 0, 0, 3, 9}) + "proxy.lan" + B({4, 0})}},
      {.Name = "socks5 bound empty host name (the shortest reply)",
       .Type = ftSocks5,
       .Target = Name,
       .NeedResolveIP = true,
       .Requests = {B({5, 1, 0}), B({5, 1, 0, 3, 12}) + Name + B({0, 25})},
       .Replies = {B({5, 0}), B({5, 0, 0, 3, 0, 0, 0})}},
      {.Name = "socks5 server asks for a login that was not offered",
       .Type = ftSocks5,
       .Target = Name,
       .NeedResolveIP = true,
       .Requests = {B({5, 1, 0}), B({1, 0, 0}), B({5, 1, 0, 3, 12}) + Name + B({0, 25})},
       .Replies = {B({5, 2}), B({1, 0}), kSocks5Bound4}},
      {.Name = "socks5 host name of 255 bytes still fits its length byte",
       .Type = ftSocks5,
       .Target = std::string(255, 'n'),
       .NeedResolveIP = true,
       .Requests = {B({5, 1, 0}), B({5, 1, 0, 3, 255}) + std::string(255, 'n') + B({0, 25})},
       .Replies = {B({5, 0}), kSocks5Bound4}},
      {.Name = "socks4 resolving here takes IPv4 even when IPv6 is preferred",
       .Type = ftSocks4,
       .Target = "localhost",
       .NeedResolveIP = false,
       .UseIpV6 = true,
       .Requests = {B({4, 1, 0, 25, 127, 0, 0, 1, 0})},
       .Replies = {kSocks4Granted}},
      {.Name = "socks5 resolving here sends the address",
       .Type = ftSocks5,
       .Target = "localhost",
       .NeedResolveIP = false,
       .Requests = {B({5, 1, 0}), B({5, 1, 0, 1, 127, 0, 0, 1, 0, 25})},
       .Replies = {B({5, 0}), kSocks5Bound4}},
  };
  for (const TCase& Case : Cases) {
    for (bool Split : {false, true}) {
      SCOPED_TRACE(std::string(Case.Name) + (Split ? ", replies in single bytes" : ""));
      std::vector<TExchange> Script;
      // The sizes come from the expected requests. A client that sends less leaves the script
      // waiting until it gives up, and one that sends more has the surplus counted into a later
      // read.
      for (std::size_t I = 0; I < Case.Requests.size(); ++I)
        Script.push_back({Case.Requests[I].size(), Case.Replies[I]});
      TTranscript Seen;
      krtest::TTestServer Proxy(ScriptedProxy(Script, Split, Seen));
      TSocksClient Client(Proxy.Port(), Case.Type);
      Client.SetServer(Case.Target);
      Client.FirewallSettings().SetUserName(Case.User);
      Client.FirewallSettings().SetPassword(Case.Password);
      Client.FirewallSettings().SetNeedResolveIP(Case.NeedResolveIP);
      Client.SetUseIpV6(Case.UseIpV6);
      int Progress = 0;
      // Attached before the open, so that any negotiation byte counted as the client's own data
      // would be noticed.
      Client.Connection().OnProgress = [&](TkrObject*, std::int64_t, std::int64_t) { ++Progress; };
      ASSERT_NO_THROW(Client.Open());
      auto* Socks = dynamic_cast<TkrSocksNetworkStream*>(Client.Connection().GetNetworkStream());
      ASSERT_NE(Socks, nullptr);
      EXPECT_EQ(Socks->State(), TkrSocksNetworkStream::stTunnel);
      // -1 is expected here: the lengths the negotiation waited for must not stay behind as a
      // limit on the first read of the client.
      EXPECT_EQ(Client.Connection().BytesToProceed(), -1);
      EXPECT_EQ(Progress, 0) << "negotiation bytes reached the client's progress";
      // In the unsplit run this line was sent together with the last reply, so it is lost if the
      // negotiation reads past the reply's end and drops the rest.
      EXPECT_EQ(Client.ReadLine(), "220 target\r\n");
      Client.WriteLine("hello");
      EXPECT_EQ(Client.ReadLine(), "echo hello\r\n");
      Client.Close();
      // Lets the script finish before the transcript is read, so that no request is still to be
      // added.
      Proxy.Join();
      const auto Got = Seen.Get();
      // Has to stop the test on a mismatch, because the loop below indexes both lists by the same
      // number.
      ASSERT_EQ(Got.size(), Case.Requests.size());
      for (std::size_t I = 0; I < Got.size(); ++I)
        EXPECT_EQ(Hex(Got[I]), Hex(Case.Requests[I])) << "request " << I;
    }
  }
}

TEST(SocksStream, ProxyOnTheIpV6LoopbackIsReachedOverIpV6) {
  TTranscript Seen;
  // The greeting takes 3 bytes. The connect request takes 10 for a numeric IPv4 target: 4 bytes of
  // head, 4 of address and 2 of port.
  krtest::TTestServer Proxy(ScriptedProxy({{3, B({5, 0})}, {10, kSocks5Bound4}}, false, Seen), AF_INET6);
  TSocksClient Client(Proxy.Port(), ftSocks5);
  Client.FirewallSettings().SetServer("::1");
  Client.SetServer("127.0.0.1");
  Client.Open();
  EXPECT_EQ(Client.Connection().PeerIP(), "::1");
  EXPECT_EQ(Client.ReadLine(), "220 target\r\n");
  Client.Close();
}

// The scripts refuse at different steps: in the single SOCKS 4 reply, in the method choice, in the
// login and in the connect reply. The error code is the byte of the reply that caused the refusal.
TEST(SocksStream, RefusalsRaiseTheReplyTextWithTheReplyByteAndLeaveTheClientClosed) {
  struct TCase {
    TkrFirewallType Type;
    std::vector<TExchange> Script;
    int Code;
    std::string Message;
  };
  const std::size_t Socks4Request = 9, Greeting = 3, Connect = 10;
  auto Socks4 = [&](int AByte0, int AByte1, int ACode, std::string AText) {
    return TCase{.Type = ftSocks4,
                 .Script = {{Socks4Request, B({AByte0, AByte1, 0, 0, 0, 0, 0, 0})}},
                 .Code = ACode,
                 .Message = std::move(AText)};
  };
  // The greeting succeeds without a login, so the refusal can come from the connect reply alone.
  auto Socks5 = [&](int AReply, std::string AText) {
    return TCase{.Type = ftSocks5,
                 .Script = {{Greeting, B({5, 0})}, {Connect, B({5, AReply, 0, 1, 0, 0, 0, 0, 0, 0})}},
                 .Code = AReply,
                 .Message = std::move(AText)};
  };
  // The last four cases are written out because they fail outside the reply byte. Method 0xFF
  // gives code 255, and a method reply of version 4 gives its method byte 0. In the login case the
  // request is 1, 0, 0, an empty name and password, hence the size 3. The final case reports
  // success but has address type 2, whose length the client cannot know, so the type becomes the
  // code.
  const std::vector<TCase> Cases = {
      Socks4(0, 91, 91, "SOCKS error: request rejected or failed"),
      Socks4(0, 92, 92,
             "SOCKS error: request rejected becasue SOCKS server cannot connect to identd on the client"),
      Socks4(0, 93, 93,
             "SOCKS error: request rejected because the client program and identd report different user-ids"),
      Socks4(0, 17, 17, "Unknown SOCKS error occured"),
      Socks4(4, 90, 90, "Request granted"),  // a granted code in a reply of the wrong version
      Socks5(1, "General SOCKS server failure"),
      Socks5(2, "SOCKS error: connection not allowed by ruleset"),
      Socks5(3, "SOCKS error: Network unreachable"),
      Socks5(4, "SOCKS error: Host unreachable"),
      Socks5(5, "SOCKS error: Connection refused"),
      Socks5(6, "SOCKS error: TTL expired"),
      Socks5(7, "SOCKS error: Command not supported"),
      Socks5(8, "SOCKS error: Address type not supported"),
      Socks5(9, "Unknown SOCKS error occured"),
      {.Type = ftSocks5,
       .Script = {{Greeting, B({5, 0xFF})}},
       .Code = 255,
       .Message = "SOCKS error: No acceptable authentication methods"},
      {.Type = ftSocks5,
       .Script = {{Greeting, B({4, 0})}},
       .Code = 0,
       .Message = "SOCKS error: No acceptable authentication methods"},
      {.Type = ftSocks5,
       .Script = {{Greeting, B({5, 2})}, {3, B({1, 1})}},
       .Code = 1,
       .Message = "SOCKS error: authentication failed"},
      {.Type = ftSocks5,
       .Script = {{Greeting, B({5, 0})}, {Connect, B({5, 0, 0, 2, 0, 0, 0, 0, 0, 0})}},
       .Code = 2,
       .Message = "SOCKS error: Address type not supported"},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Message + " / " + std::to_string(Case.Code));
    TTranscript Seen;
    krtest::TTestServer Proxy(ScriptedProxy(Case.Script, false, Seen));
    TSocksClient Client(Proxy.Port(), Case.Type);
    Client.SetServer("127.0.0.1");
    int Opened = 0;
    // The open event must wait for the end of the negotiation; a handler called after the bare TCP
    // connect would start its protocol on a link the proxy then refuses.
    Client.OnOpen = [&](TkrObject*) { ++Opened; };
    krtest::ExpectRaise<EkrSocksFirewallError>([&] { Client.Open(); },
                                               {.Code = Case.Code, .Text = Case.Message});
    EXPECT_FALSE(Client.Active());
    EXPECT_EQ(Opened, 0);
  }
}

// A close must be told apart from silence: the first raises the SOCKS error with its own code, the
// second the socket time-out.
TEST(SocksStream, ProxyThatClosesOrNeverAnswersEndsTheOpenWithAnError) {
  struct TCase {
    const char* Name;
    TkrFirewallType Type;
    krtest::TTestServer::TScript Script;
    int Code;
    std::string Message;
  };
  const std::string Closed = "SOCKS error: the proxy closed the connection during the negotiation";
  // The scripts read the request before they end, because closing a socket with unread data can
  // send a reset, and the client would then meet another error than an orderly close.
  const std::vector<TCase> Cases = {
      {.Name = "closes before any reply",
       .Type = ftSocks5,
       .Script = [](int Fd) { RecvExact(Fd, 3); },
       .Code = KR_SOCKS_PROXY_CLOSED,
       .Message = Closed},
      {.Name = "closes inside the connect reply",
       .Type = ftSocks5,
       .Script =
           [](int Fd) {
             RecvExact(Fd, 3);
             krtest::SendAll(Fd, B({5, 0}));
             RecvExact(Fd, 10);
             // Five of the ten bytes: the head promises an IPv4 address and the stream ends after
             // its first byte.
             krtest::SendAll(Fd, B({5, 0, 0, 1, 127}));
             // Leaves the client time to take in the partial reply before the close.
             krtest::SleepMs(50);
           },
       .Code = KR_SOCKS_PROXY_CLOSED,
       .Message = Closed},
      {.Name = "closes right after the method reply",
       .Type = ftSocks5,
       .Script =
           [](int Fd) {
             RecvExact(Fd, 3);
             krtest::SendAll(Fd, B({5, 0}));
             ::shutdown(Fd, SHUT_WR);
             // Just the sending side is shut down above, so the client reads end of file while its
             // connect request still finds an open socket.
             krtest::SleepMs(200);
           },
       .Code = KR_SOCKS_PROXY_CLOSED,
       .Message = Closed},
      {.Name = "socks4 closes inside the reply",
       .Type = ftSocks4,
       .Script =
           [](int Fd) {
             RecvExact(Fd, 9);
             // Three of eight bytes. The granted code 90 is already among them, but an incomplete
             // reply must not count as success.
             krtest::SendAll(Fd, B({0, 90, 0}));
             krtest::SleepMs(50);
           },
       .Code = KR_SOCKS_PROXY_CLOSED,
       .Message = Closed},
      {.Name = "never answers",
       .Type = ftSocks5,
       .Script = [](int Fd) { krtest::RecvAll(Fd, 2000); },
       .Code = KR_SOCKET_TIMEOUT,
       .Message = "Timeout error occured"},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    krtest::TTestServer Proxy(Case.Script);
    TSocksClient Client(Proxy.Port(), Case.Type);
    Client.SetServer("127.0.0.1");
    // Well under the 2000 ms for which the silent script keeps the connection, so the time-out
    // fires first.
    Client.SetTimeOut(400);
    if (Case.Code == KR_SOCKET_TIMEOUT)
      krtest::ExpectRaise<EkrSocketError>([&] { Client.Open(); }, {.Code = Case.Code, .Text = Case.Message});
    else
      krtest::ExpectRaise<EkrSocksFirewallError>([&] { Client.Open(); },
                                                 {.Code = Case.Code, .Text = Case.Message});
    EXPECT_FALSE(Client.Active());
  }
}

// Sends ABytes one at a time every AMs (each well inside the inactivity time-out) until the peer
// closes or all are sent.
void Drip(int AFd, const TBytes& ABytes, int AMs) {
  for (char C : ABytes) {
    krtest::SleepMs(AMs);
    char Probe;
    // Peeks without waiting and without taking data. 0 means that the peer has closed and EAGAIN
    // that it is open with nothing to read; pending data also counts as open. The check ends a
    // long drip soon after the client gives up.
    const ssize_t N = ::recv(AFd, &Probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (N == 0 || (N < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return;
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would end
    // the whole test program.
    if (::send(AFd, &C, 1, MSG_NOSIGNAL) != 1) return;
  }
}

// Each byte arrives inside the 400 ms of allowed silence, so a time-out that restarts with every
// read would not fire. The shortest script is the first, with 12 bytes at 150 ms, or 1.8 s, so the
// limit on the negotiation as a whole has to strike before that.
TEST(SocksStream, RepliesAndHandshakesDrippedByteByByteEndAtTheWholeNegotiationLimit) {
  // A TLS record header that announces 16 KiB: the handshake waits for bytes that come too slowly.
  const TBytes SlowRecord = B({0x16, 3, 3, 0x40, 0}) + TBytes(200, '\x02');
  // 5 + 255 + 2 = 262 bytes, which take about 39 s at 150 ms each if nothing stops them.
  const TBytes DomainReply = B({5, 0, 0, 3, 255}) + TBytes(255, 'a') + B({0, 25});
  struct TCase {
    const char* Name;
    TkrFirewallType Type;
    TkrClientTlsMode Tls;
    krtest::TTestServer::TScript Script;
  };
  const std::vector<TCase> Cases = {
      {.Name = "socks5, every reply dripped (12 bytes in all)",
       .Type = ftSocks5,
       .Tls = ctNone,
       .Script =
           [](int Fd) {
             RecvExact(Fd, 3);
             Drip(Fd, B({5, 0}), 150);
             // The connect request for "localhost" has 7 fixed bytes (4 of head, 1 of length, 2 of
             // port) and 9 of name.
             RecvExact(Fd, 7 + 9);
             Drip(Fd, kSocks5Bound4, 150);
           }},
      {.Name = "socks5 connect reply with a 255-byte domain",
       .Type = ftSocks5,
       .Tls = ctNone,
       .Script =
           [&](int Fd) {
             RecvExact(Fd, 3);
             krtest::SendAll(Fd, B({5, 0}));
             RecvExact(Fd, 7 + 9);
             Drip(Fd, DomainReply, 150);
           }},
      {.Name = "socks4 reply",
       .Type = ftSocks4,
       .Tls = ctNone,
       .Script =
           [](int Fd) {
             RecvExact(Fd, 9);
             // Eight bytes at 300 ms take 2.4 s, yet no single gap reaches 400 ms.
             Drip(Fd, kSocks4Granted, 300);
           }},
      {.Name = "TLS handshake through the tunnel",
       .Type = ftSocks5,
       .Tls = ctImplicit,
       .Script =
           [&](int Fd) {
             RecvExact(Fd, 3);
             krtest::SendAll(Fd, B({5, 0}));
             RecvExact(Fd, 7 + 9);
             // The proxy's part is quick here, so the time is spent in the TLS handshake, which
             // must fall under the same limit.
             krtest::SendAll(Fd, kSocks5Bound4);
             krtest::RecvAll(Fd, 100);  // the ClientHello
             Drip(Fd, SlowRecord, 150);
           }},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    krtest::TTestServer Proxy(Case.Script);
    TSocksClient Client(Proxy.Port(), Case.Type);
    // Matches the sizes the scripts read: the numeric target gives a SOCKS 4 request of 9 bytes,
    // the name a SOCKS 5 request of 7 + 9.
    Client.SetServer(Case.Type == ftSocks4 ? "127.0.0.1" : "localhost");
    Client.SetUseTLS(Case.Tls);
    Client.SetTimeOut(400);
    krtest::ExpectRaise<EkrSocketError>([&] { Client.Open(); },
                                        {.Code = KR_SOCKET_TIMEOUT, .Text = "Timeout error occured"});
    EXPECT_FALSE(Client.Active());
  }
}

// The first byte already gives the peer away: "H" or "2" stands where SOCKS 5 has version 5 and
// SOCKS 4 a zero. The error must carry the peer's first line, which tells the user what is
// listening on that port.
TEST(SocksStream, APeerThatIsNoSocksProxyFailsAtOnceQuotingWhatAnswered) {
  struct TCase {
    const char* Name;
    TkrFirewallType Type;
    TBytes Answer;
    bool Close;  // the peer closes after its answer; otherwise it waits
    std::string Quoted;
  };
  // The quoted text stops before the line end, or at the close when no line end came. Control
  // bytes are left out: in the last case the escape byte goes and its printable tail "[2J"
  // remains.
  const TCase Cases[] = {
      {"HTTP proxy to a SOCKS 5 greeting", ftSocks5, "HTTP/1.0 400 Bad Request\r\nServer: x\r\n\r\n", false,
       "HTTP/1.0 400 Bad Request"},
      {"HTTP proxy to a SOCKS 4 request", ftSocks4, "HTTP/1.1 400 Bad Request\r\n\r\n", true,
       "HTTP/1.1 400 Bad Request"},
      {"mail server to a SOCKS 4a request", ftSocks4a, "220 mail.example ESMTP\r\n", false,
       "220 mail.example ESMTP"},
      {"closes inside its first line, with control bytes", ftSocks5, "HTTP/1.0 \x1b[2J 502", true,
       "HTTP/1.0 [2J 502"},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    krtest::TTestServer Proxy([&](int Fd) {
      // Takes the request off the socket first, so the answer is not overtaken by a reset when the
      // script closes.
      krtest::RecvAll(Fd, 100);
      krtest::SendAll(Fd, Case.Answer);
      if (!Case.Close) krtest::RecvAll(Fd, 5000);
    });
    TSocksClient Client(Proxy.Port(), Case.Type);
    Client.SetServer("127.0.0.1");
    Client.SetTimeOut(5000);
    krtest::ExpectRaise<EkrSocksFirewallError>(
        [&] { Client.Open(); },
        {.Code = KR_SOCKS_NOT_SOCKS,
         .Text = "SOCKS error: the proxy answered in another protocol: \"" + Case.Quoted + "\""});
    EXPECT_FALSE(Client.Active());
  }
}

TEST(SocksStream, SettingsThatCannotBeSentRaiseBeforeAnyByteReachesTheProxy) {
  struct TCase {
    const char* Name;
    TkrFirewallType Type;
    std::string Target;
    std::string User = {};
    std::string Password = {};
    int Code;
  };
  // One more than a length byte can hold: 256 would wrap to 0 and make the receiver misread what
  // follows.
  const std::string Long(256, 'x');
  // -110 stands for a text that is too long, in SOCKS 4 fields as well, though those end with a
  // NUL and have no length byte. -113 is a NUL inside such a field, which would cut it short and
  // turn the rest into other data. -112 is an IPv6 target, for which the four address bytes have
  // no room. The texts with a NUL pass their length 3, since the literal alone would end after
  // "a".
  const std::vector<TCase> Cases = {
      {.Name = "socks5 user name",
       .Type = ftSocks5,
       .Target = "h",
       .User = Long,
       .Password = "p",
       .Code = -110},
      {.Name = "socks5 password",
       .Type = ftSocks5,
       .Target = "h",
       .User = "u",
       .Password = Long,
       .Code = -110},
      {.Name = "socks5 host name", .Type = ftSocks5, .Target = Long, .Code = -110},
      {.Name = "socks4a host name", .Type = ftSocks4a, .Target = Long, .Code = -110},
      {.Name = "socks4 user id", .Type = ftSocks4, .Target = "127.0.0.1", .User = Long, .Code = -110},
      {.Name = "socks4 NUL in the user id",
       .Type = ftSocks4,
       .Target = "127.0.0.1",
       .User = std::string("a\0b", 3),
       .Code = -113},
      {.Name = "socks4a NUL in the host name",
       .Type = ftSocks4a,
       .Target = std::string("a\0b", 3),
       .Code = -113},
      {.Name = "socks4 IPv6 target", .Type = ftSocks4, .Target = "::1", .Code = -112},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // Written by the proxy's script and read by the test body, hence atomic; declared before the
    // server because the script refers to it.
    std::atomic<std::size_t> Received{0};
    krtest::TTestServer Proxy([&](int Fd) { Received = krtest::RecvAll(Fd, 1000).size(); });
    TSocksClient Client(Proxy.Port(), Case.Type);
    Client.SetServer(Case.Target);
    Client.FirewallSettings().SetUserName(Case.User);
    Client.FirewallSettings().SetPassword(Case.Password);
    krtest::ExpectRaise<EkrSocksFirewallError>([&] { Client.Open(); },
                                               {.Code = Case.Code, .Text = GetSocksErrorText(Case.Code)});
    EXPECT_FALSE(Client.Active());
    // Without this wait the count could still be the initial 0 while the script is reading, and
    // the check below would pass without proof.
    Proxy.Join();
    EXPECT_EQ(Received.load(), 0u);
  }
}

TEST(SocksStream, ImplicitTlsHandshakeStartsOnlyAfterTheConnectReplyAndRunsThroughTheTunnel) {
  testpki::TPki Pki;
  testpki::TTrustCa Trust(Pki.Ca.CertFile);
  auto Cert = Pki.Issue("server", testpki::TOptions());
  // The s_server option -rev sends each line back reversed, and -naccept 1 ends the server after
  // one connection.
  testpki::TSServer Target({"-cert", Cert.CertFile, "-key", Cert.KeyFile, "-rev", "-naccept", "1"});
  std::atomic<std::size_t> EarlyBytes{0};
  std::atomic<bool> Relayed{false};
  const int TargetPort = Target.Port;
  krtest::TTestServer Proxy([&](int Fd) {
    // Leaving early on an unexpected greeting closes the link, so the open fails instead of
    // hanging.
    if (RecvExact(Fd, 3) != B({5, 1, 0})) return;
    krtest::SendAll(Fd, B({5, 0}));
    const TBytes Request = RecvExact(Fd, 7 + 9);  // type 3, "localhost"
    // Nothing may follow the connect request before its reply: a ClientHello now would be lost.
    EarlyBytes = RecvExact(Fd, 1, 300).size();
    // The proxy connects to the TLS server by itself and takes the port from the test, not from
    // the request it has read.
    const int Up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    A.sin_port = htons(static_cast<std::uint16_t>(TargetPort));
    if (::connect(Up, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) return;
    // A connect reply with a bound IPv6 address, 4 + 16 + 2 = 22 bytes. The client must consume
    // exactly these, or the TLS stream would start at the wrong byte.
    krtest::SendAll(Fd, B({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}));
    Relayed = true;
    char Buf[16384];
    // Copies bytes both ways without looking into them, until one side closes, an error occurs or
    // 3 s pass in silence.
    for (;;) {
      pollfd P[2] = {{Fd, POLLIN, 0}, {Up, POLLIN, 0}};
      if (::poll(P, 2, 3000) <= 0) break;
      // POLLHUP counts as readable so that a closed client leads to a recv of 0 and ends the loop.
      // If both sides are ready the client goes first, and poll reports the other again in the
      // next round.
      const int From = (P[0].revents & (POLLIN | POLLHUP)) ? Fd : Up;
      const ssize_t N = ::recv(From, Buf, sizeof Buf, 0);
      if (N <= 0) break;
      krtest::SendAll(From == Fd ? Up : Fd, std::string(Buf, static_cast<std::size_t>(N)));
    }
    ::close(Up);
  });
  TSocksClient Client(Proxy.Port(), ftSocks5);
  Client.SetServer("localhost");
  Client.SetPort(TargetPort);
  Client.SetUseTLS(ctImplicit);
  Client.Open();
  EXPECT_EQ(EarlyBytes.load(), 0u);
  EXPECT_TRUE(Relayed.load());
  auto* Socks = dynamic_cast<TkrSocksNetworkStream*>(Client.Connection().GetNetworkStream());
  ASSERT_NE(Socks, nullptr);
  // The SOCKS stream is the outer object and holds the TLS stream as its base, which is why the
  // handshake has to be put off until the connect reply has come.
  auto* Tls = dynamic_cast<TkrTlsNetworkStream*>(&Socks->BaseStream());
  ASSERT_NE(Tls, nullptr);
  EXPECT_TRUE(Tls->Verified());
  Client.WriteLine("through the tunnel");
  // The reversed text shows that the line was decrypted by the target. Its end is a bare "\n"
  // although the client sent "\r\n".
  EXPECT_EQ(Client.ReadLine(), "lennut eht hguorht\n");
  Client.Close();
  EXPECT_FALSE(Client.Active());
}
