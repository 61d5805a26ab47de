// SPDX-License-Identifier: MIT
// The HTTP CONNECT tunnel against a scripted proxy: the request with and without a login, a reply
// in one segment with the target's first bytes or in single bytes, each refusal with its status
// line, answers that are not HTTP, and settings that must never reach the wire.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "client/LineClient.h"
#include "client/krHttpProxy.h"
#include "client/krTcpClientTls.h"
#include "common/KrAssert.h"
#include "net/TestServer.h"

using namespace krinet;

namespace {

class THttpProxyClient : public krtest::TLineClient<TkrTcpClientTls> {
 public:
  explicit THttpProxyClient(int AProxyPort) {
    SetTimeOut(3000);
    SetServer("mail.example");
    SetPort(25);
    FirewallSettings().SetServer("127.0.0.1");
    FirewallSettings().SetPort(AProxyPort);
    FirewallSettings().SetFirewallType(ftHttpConnect);
  }
};

// What the proxy received up to the end of the request header.
struct TSeen {
  std::mutex Lock;
  std::string Request;
  void Set(const std::string& A) {
    std::lock_guard<std::mutex> G(Lock);
    Request = A;
  }
  std::string Get() {
    std::lock_guard<std::mutex> G(Lock);
    return Request;
  }
};

}  // namespace

TEST(HttpProxy, RequestCarriesTargetAndLoginAndTheTunnelGetsEveryByteBehindTheReply) {
  struct TCase {
    const char* Name;
    std::string User, Password, Target;
    bool Split;  // the reply in single bytes
    std::string Expected;
  };
  const TCase Cases[] = {
      {"no login, reply and greeting in one segment", "", "", "mail.example", false,
       "CONNECT mail.example:25 HTTP/1.1\r\nHost: mail.example:25\r\n\r\n"},
      // Basic credentials as Python's base64 writes "ann:s3cr:et \xc3\xa9": a colon in the password is kept.
      {"login, reply in single bytes", "ann", "s3cr:et \xc3\xa9", "mail.example", true,
       "CONNECT mail.example:25 HTTP/1.1\r\nHost: mail.example:25\r\n"
       "Proxy-Authorization: Basic YW5uOnMzY3I6ZXQgw6k=\r\n\r\n"},
      {"IPv6 target in brackets", "", "", "::1", false,
       "CONNECT [::1]:25 HTTP/1.1\r\nHost: [::1]:25\r\n\r\n"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TSeen Seen;
    krtest::TTestServer Proxy([&](int Fd) {
      Seen.Set(krtest::RecvUntil(Fd, "\r\n\r\n"));
      const std::string Reply = "HTTP/1.1 200 Connection established\r\nVia: test\r\n\r\n";
      if (C.Split) {
        for (char Ch : Reply) {
          krtest::SendAll(Fd, std::string(1, Ch));
          krtest::SleepMs(1);
        }
        krtest::SendAll(Fd, "220 target\r\n");
      } else {
        krtest::SendAll(Fd, Reply + "220 target\r\n");
      }
      const std::string Line = krtest::RecvUntil(Fd, "\r\n");
      krtest::SendAll(Fd, "echo " + Line);
      krtest::RecvAll(Fd, 500);
    });
    THttpProxyClient Client(Proxy.Port());
    Client.SetServer(C.Target);
    Client.FirewallSettings().SetUserName(C.User);
    Client.FirewallSettings().SetPassword(C.Password);
    Client.Open();
    EXPECT_EQ(Client.ReadLine(), "220 target\r\n");
    Client.WriteLine("hello");
    EXPECT_EQ(Client.ReadLine(), "echo hello\r\n");
    EXPECT_EQ(Seen.Get(), C.Expected);
    Client.Close();
  }
}

TEST(HttpProxy, RefusalsAndForeignAnswersRaiseWithWhatTheProxySaid) {
  struct TCase {
    const char* Name;
    std::string User;
    std::string Answer;
    bool Close;  // the proxy closes after its answer
    int Code;
    std::string Text;
  };
  const std::string Body = "Content-Type: text/html\r\nContent-Length: 5\r\n\r\n<p/>\n";
  const TCase Cases[] = {
      {"407 without a login", "",
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n" + Body, false, 407,
       "HTTP proxy error: HTTP/1.1 407 Proxy Authentication Required (the proxy asks for a login)"},
      {"407 with a login", "ann", "HTTP/1.1 407 Proxy Authentication Required\r\n" + Body, true, 407,
       "HTTP proxy error: HTTP/1.1 407 Proxy Authentication Required (the proxy refused the login)"},
      {"403", "", "HTTP/1.0 403 Forbidden\r\n" + Body, true, 403, "HTTP proxy error: HTTP/1.0 403 Forbidden"},
      {"502 with control bytes in the reason", "", "HTTP/1.1 502 Bad\x1b[2J Gateway\r\n\r\n", false, 502,
       "HTTP proxy error: HTTP/1.1 502 Bad[2J Gateway"},
      {"a SOCKS 5 answer", "", std::string("\x05\xff", 2), true, KR_HTTP_PROXY_NOT_HTTP,
       "HTTP proxy error: the proxy did not answer in HTTP"},
      {"a mail server's greeting", "", "220 mail.example ESMTP\r\n", false, KR_HTTP_PROXY_NOT_HTTP,
       "HTTP proxy error: the proxy did not answer in HTTP: \"220 mail.example ESMTP\""},
      {"no status code", "", "HTTP/1.1 OK\r\n\r\n", false, KR_HTTP_PROXY_NOT_HTTP,
       "HTTP proxy error: the proxy did not answer in HTTP: \"HTTP/1.1 OK\""},
      {"closes inside the status line", "", "HTTP/1.1 20", true, KR_HTTP_PROXY_CLOSED,
       "HTTP proxy error: the proxy closed the connection before its answer was complete"},
      {"200 and closes before the header ends", "", "HTTP/1.1 200 OK\r\nVia: x\r\n", true,
       KR_HTTP_PROXY_CLOSED,
       "HTTP proxy error: the proxy closed the connection before its answer was complete"},
      {"a header that never ends", "", "HTTP/1.1 200 OK\r\n" + std::string(20000, 'x'), false,
       KR_HTTP_PROXY_HEADER_TOO_LONG, "HTTP proxy error: the proxy's answer header is too long"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    krtest::TTestServer Proxy([&](int Fd) {
      krtest::RecvUntil(Fd, "\r\n\r\n");
      krtest::SendAll(Fd, C.Answer);
      if (C.Close) ::shutdown(Fd, SHUT_WR);
      krtest::RecvAll(Fd, 2000);
    });
    THttpProxyClient Client(Proxy.Port());
    Client.FirewallSettings().SetUserName(C.User);
    krtest::ExpectRaise<EkrHttpProxyError>([&] { Client.Open(); }, {.Code = C.Code, .Text = C.Text});
    EXPECT_FALSE(Client.Active());
  }
}

TEST(HttpProxy, FieldsThatWouldBreakTheRequestRaiseBeforeAnyByteReachesTheProxy) {
  struct TCase {
    const char* Name;
    std::string Target, User;
  };
  const TCase Cases[] = {
      {"line break in the target", "mail.example\r\nX-Evil: 1", ""},
      {"space in the target", "mail.example HTTP/1.0", ""},
      {"path in the target", "mail.example/x", ""},
      {"colon in the user name", "mail.example", "ann:other"},
      {"line break in the user name", "mail.example", "ann\r\nX: y"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    std::atomic<std::size_t> Received{0};
    {
      krtest::TTestServer Proxy([&](int Fd) { Received = krtest::RecvAll(Fd, 500).size(); });
      THttpProxyClient Client(Proxy.Port());
      Client.SetServer(C.Target);
      Client.FirewallSettings().SetUserName(C.User);
      krtest::ExpectRaise<EkrHttpProxyError>(
          [&] { Client.Open(); },
          {.Code = KR_HTTP_PROXY_BAD_FIELD, .Text = GetHttpProxyErrorText(KR_HTTP_PROXY_BAD_FIELD)});
      EXPECT_FALSE(Client.Active());
    }
    EXPECT_EQ(Received.load(), 0u);
  }
}
