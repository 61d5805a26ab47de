// SPDX-License-Identifier: MIT
// krsend --proxy through each real SOCKS proxy of the test environment to Postfix, and a proxy login
// that is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/common/KrProcess.h"
#include "e2e/SocksEnv.h"
#include "e2e/TestEnv.h"

using ::testing::HasSubstr;
using ::testing::Not;

// The proxies are tried in turn with the same login and the same mailbox, and the marker ties each
// delivered letter to its proxy.
TEST(KrSendSocks, DeliversThroughEachProxyWithoutShowingTheProxyPassword) {
  KR_REQUIRE_SOCKS();
  const auto& Env = krtest::GetTestEnv();
  const auto& S = krtest::GetSocksEnv();
  // The three URLs cover SOCKS5 without a user, SOCKS5 with one, and SOCKS4a. The second names
  // only the user; the password comes through KRSEND_PROXY_PASSWORD, which is set for all three
  // runs.
  const std::string Proxies[] = {
      "socks5://" + S.Host + ":" + std::to_string(S.Dante),
      "socks5://" + S.User + "@" + S.Host + ":" + std::to_string(S.Microsocks),
      "socks4a://" + S.Host + ":" + std::to_string(S.Ssh),
  };
  for (const std::string& Proxy : Proxies) {
    // Adds the proxy's URL to any failure in this pass, since the checks below do not name it.
    SCOPED_TRACE(Proxy);
    const std::string Marker = krtest::UniqueMarker("krsend-socks");
    const auto R = krtest::Run({KR_SEND_PATH,
                                "--proxy",
                                Proxy,
                                "--server",
                                "localhost",
                                "--port",
                                std::to_string(Env.PortSubmission),
                                "--tls",
                                "explicit",
                                "--user",
                                Env.User,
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
                                "--verbose"},
                               "Letter " + Marker + "\n",
                               {{"KRSEND_PASSWORD", Env.Password}, {"KRSEND_PROXY_PASSWORD", S.Password}});
    ASSERT_EQ(R.ExitCode, 0) << R.Err;
    // The run uses --verbose, so the check covers the fuller output, and it joins both streams
    // because the password may appear in neither.
    EXPECT_THAT(R.Out + R.Err, Not(HasSubstr(S.Password)));
    const auto Mail = krtest::WaitForMessageContaining(Env.Address("postmaster"), Marker);
    ASSERT_TRUE(Mail.has_value());
    EXPECT_THAT(Mail->Content, HasSubstr("Letter " + Marker));
  }
}

// The wrong password is the proxy's, and no mail login is given, so the failure has to come from
// the proxy before the mail server plays a part.
TEST(KrSendSocks, RefusedProxyLoginFailsWithTheProxysReason) {
  KR_REQUIRE_SOCKS();
  const auto& Env = krtest::GetTestEnv();
  const auto& S = krtest::GetSocksEnv();
  const auto R = krtest::Run(
      {KR_SEND_PATH, "--proxy", "socks5://" + S.User + "@" + S.Host + ":" + std::to_string(S.Microsocks),
       "--server", "localhost", "--port", std::to_string(Env.PortPlain), "--tls", "none", "--from",
       Env.Address("sender"), "--to", Env.Address("postmaster"), "--timeout", "20"},
      "x\n", {{"KRSEND_PROXY_PASSWORD", "not-the-password"}});
  EXPECT_EQ(R.ExitCode, 77);
  // The message has to name SOCKS as the source, so that a refused proxy login is not taken for a
  // refused mail login, which ends with the same status 77.
  EXPECT_THAT(R.Err, HasSubstr("krsend: SOCKS error: authentication failed (code 2)"));
}
