// SPDX-License-Identifier: MIT
// krsend --proxy http:// through tinyproxy and squid, with and without their login, to Postfix in
// every TLS mode; the proxies' refusals; and a SOCKS URL pointed at an HTTP proxy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/common/KrProcess.h"
#include "e2e/HttpProxyEnv.h"
#include "e2e/TestEnv.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Sends mail with krsend through tinyproxy and squid, each once open and once with a login, and
// checks both deliveries and refusals. Url builds the proxy address for a port and an optional
// user name; the password is left out of it and reaches krsend through KRSEND_PROXY_PASSWORD.
// Deliveries are confirmed by a unique marker in the mailbox, refusals by exit code and message. A
// final test speaks SOCKS to an HTTP proxy to see the mix-up reported.
std::string Url(int APort, const std::string& AUser = "") {
  const auto& P = krtest::GetHttpProxyEnv();
  return "http://" + (AUser.empty() ? "" : AUser + "@") + P.Host + ":" + std::to_string(APort);
}

}  // namespace

TEST(KrSendHttpProxy, DeliversThroughEachProxyInEveryTlsModeWithoutShowingThePassword) {
  KR_REQUIRE_HTTP_PROXIES();
  const auto& Env = krtest::GetTestEnv();
  const auto& P = krtest::GetHttpProxyEnv();
  const std::string Proxies[] = {Url(P.Tinyproxy), Url(P.TinyproxyLogin, P.User), Url(P.Squid),
                                 Url(P.SquidLogin, P.User)};
  // Login tells whether krsend gets --user for this mode; the plain port is used without one.
  struct TMode {
    const char* Tls;
    int Port;
    bool Login;
  };
  const TMode Modes[] = {{"none", Env.PortPlain, false},
                         {"explicit", Env.PortSubmission, true},
                         {"implicit", Env.PortSmtps, true}};
  // Four proxies times three modes make twelve deliveries, each with its own marker so that an
  // earlier letter cannot pass for a later one.
  for (const std::string& Proxy : Proxies)
    for (const TMode& M : Modes) {
      SCOPED_TRACE(Proxy + " / " + M.Tls);
      const std::string Marker = krtest::UniqueMarker("krsend-http-proxy");
      std::vector<std::string> Args = {KR_SEND_PATH,
                                       "--proxy",
                                       Proxy,
                                       "--server",
                                       "localhost",
                                       "--port",
                                       std::to_string(M.Port),
                                       "--tls",
                                       M.Tls,
                                       "--unverified",
                                       "refuse",
                                       "--from",
                                       Env.Address("sender"),
                                       "--to",
                                       Env.Address("postmaster"),
                                       "--subject",
                                       Marker,
                                       "--timeout",
                                       "20",
                                       "--verbose"};
      // The mail password is in the environment of each run, but without --user there is no name
      // to log in with.
      if (M.Login) Args.insert(Args.end(), {"--user", Env.User});
      const auto R = krtest::Run(Args, "Letter " + Marker + "\n",
                                 {{"KRSEND_PASSWORD", Env.Password}, {"KRSEND_PROXY_PASSWORD", P.Password}});
      ASSERT_EQ(R.ExitCode, 0) << R.Err;
      // --verbose is on so that the dialogue with the proxy is part of the output searched here,
      // where a password would be most likely to show.
      EXPECT_THAT(R.Out + R.Err, Not(HasSubstr(P.Password)));
      const auto Mail = krtest::WaitForMessageContaining(Env.Address("postmaster"), Marker);
      ASSERT_TRUE(Mail.has_value());
      EXPECT_THAT(Mail->Content, HasSubstr("Letter " + Marker));
    }
}

TEST(KrSendHttpProxy, RefusalsNameTheProxysStatusLine) {
  KR_REQUIRE_HTTP_PROXIES();
  const auto& Env = krtest::GetTestEnv();
  const auto& P = krtest::GetHttpProxyEnv();
  struct TCase {
    std::string Proxy;
    int Port;
    std::string Password;
    std::string Error;
  };
  // The first two cases give no user name, the next two a wrong password. Squid answers 407 both
  // times, so only the words in parentheses tell a missing login from a refused one; tinyproxy
  // changes to 401. The last two use the open proxies, where the port is what gets refused.
  const TCase Cases[] = {
      {Url(P.TinyproxyLogin), Env.PortPlain, "",
       "HTTP proxy error: HTTP/1.0 407 Proxy Authentication Required (the proxy asks for a login) (code "
       "407)"},
      {Url(P.SquidLogin), Env.PortPlain, "",
       "HTTP proxy error: HTTP/1.1 407 Proxy Authentication Required (the proxy asks for a login) (code "
       "407)"},
      {Url(P.TinyproxyLogin, P.User), Env.PortPlain, "not-the-password",
       "HTTP proxy error: HTTP/1.0 401 Unauthorized (the proxy refused the login) (code 401)"},
      {Url(P.SquidLogin, P.User), Env.PortPlain, "not-the-password",
       "HTTP proxy error: HTTP/1.1 407 Proxy Authentication Required (the proxy refused the login) (code "
       "407)"},
      // Only the mail servers' ports may be reached through the proxies.
      {Url(P.Tinyproxy), Env.PortNtlm, "", "HTTP proxy error: HTTP/1.1 403 Access violation (code 403)"},
      {Url(P.Squid), Env.PortNtlm, "", "HTTP proxy error: HTTP/1.1 403 Forbidden (code 403)"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Proxy + " to " + std::to_string(C.Port));
    const auto R = krtest::Run(
        {KR_SEND_PATH, "--proxy", C.Proxy, "--server", "127.0.0.1", "--port", std::to_string(C.Port), "--tls",
         "none", "--from", Env.Address("sender"), "--to", Env.Address("postmaster"), "--timeout", "20"},
        "x\n", {{"KRSEND_PROXY_PASSWORD", C.Password}});
    // 69 is EX_UNAVAILABLE, the same for every refusal, whether of the login or of the port. A
    // mismatch does not stop the loop, so the remaining cases still run.
    EXPECT_EQ(R.ExitCode, 69);
    EXPECT_THAT(R.Err, HasSubstr("krsend: " + C.Error));
  }
}

TEST(KrSendHttpProxy, ASocksUrlPointedAtAnHttpProxyFailsQuotingItsAnswer) {
  KR_REQUIRE_HTTP_PROXIES();
  const auto& Env = krtest::GetTestEnv();
  const auto& P = krtest::GetHttpProxyEnv();
  // The SOCKS 4 request to 127.0.0.10 holds a line feed, so squid answers it at once as a bad request.
  const auto R =
      krtest::Run({KR_SEND_PATH, "--proxy", "socks4://" + P.Host + ":" + std::to_string(P.Squid), "--server",
                   "127.0.0.10", "--port", std::to_string(Env.PortPlain), "--tls", "none", "--from",
                   Env.Address("sender"), "--to", Env.Address("postmaster"), "--timeout", "20"},
                  "x\n");
  EXPECT_EQ(R.ExitCode, 78);  // EX_CONFIG: the proxy setting names the wrong kind of proxy
  // The proxy's own status line is quoted in the error, which shows the reader that HTTP answered
  // where SOCKS was expected.
  EXPECT_THAT(R.Err,
              HasSubstr("krsend: SOCKS error: the proxy answered in another protocol: \"HTTP/1.1 400 Bad "
                        "Request\" (code -114)"));
}
