// SPDX-License-Identifier: MIT
// The --proxy URL of krsend: each SOCKS version, logins, ports, IPv6 hosts, and what is refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app/common/KrProcess.h"
#include "krProxyUrl.h"

using namespace krinet;

// Checks how a proxy URL ends up in TkrFirewallSettings. KrParseProxyUrl takes the URL apart and
// fills type, login, server and port; KrApplyProxyOption accepts such a URL too but takes the
// password from an environment variable that the caller names. A refused URL raises EkrException,
// which krsend's user sees as a usage error. The first two tests call the parser, the third the
// option, and the last runs krsend itself.
TEST(ProxyUrl, ParsesEachVersionLoginHostAndPort) {
  struct TCase {
    const char* Url;
    TkrFirewallType Type;
    std::string User = {};
    std::string Password = {};
    std::string Host;
    int Port;
  };
  // The port defaults to 1080 for SOCKS and 8080 for http, the scheme may be in either case, and
  // one slash may follow the host. The login ends at the last @: a%20b:p@w@h gives user a b,
  // password p@w and host h. Escapes are decoded after the split, so %3A and %40 in a password do
  // not act as separators.
  const TCase Cases[] = {
      {.Url = "socks5://proxy.lan", .Type = ftSocks5, .Host = "proxy.lan", .Port = 1080},
      {.Url = "SOCKS4://127.0.0.9:9050/", .Type = ftSocks4, .Host = "127.0.0.9", .Port = 9050},
      {.Url = "socks4a://id@127.0.0.1:1", .Type = ftSocks4a, .User = "id", .Host = "127.0.0.1", .Port = 1},
      {.Url = "socks5://ann:s%3Acr%40t@[::1]:65535",
       .Type = ftSocks5,
       .User = "ann",
       .Password = "s:cr@t",
       .Host = "::1",
       .Port = 65535},
      {.Url = "socks5://a%20b:p@w@h",
       .Type = ftSocks5,
       .User = "a b",
       .Password = "p@w",
       .Host = "h",
       .Port = 1080},
      {.Url = "socks5://[fe80::1]", .Type = ftSocks5, .Host = "fe80::1", .Port = 1080},
      {.Url = "http://proxy.lan", .Type = ftHttpConnect, .Host = "proxy.lan", .Port = 8080},
      {.Url = "HTTP://ann@127.0.0.1:3128/",
       .Type = ftHttpConnect,
       .User = "ann",
       .Host = "127.0.0.1",
       .Port = 3128},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Url);
    TkrFirewallSettings S;
    S.SetNeedResolveIP(false);
    ASSERT_NO_THROW(KrParseProxyUrl(C.Url, S));
    EXPECT_EQ(S.FirewallType(), C.Type);
    EXPECT_EQ(S.UserName(), C.User);
    EXPECT_EQ(S.Password(), C.Password);
    EXPECT_EQ(S.Server(), C.Host);
    EXPECT_EQ(S.Port(), C.Port);
    EXPECT_FALSE(S.NeedResolveIP()) << "a setting the URL does not name was changed";
  }
}

TEST(ProxyUrl, RefusesMalformedUrlsAndLeavesTheSettingsAlone) {
  // Port 99999999999 also checks that a number too large for an int does not wrap into range.
  // Escaped control bytes such as %0d%0a and %00 are refused as well. A colon in the user name,
  // a%3Ab, is refused for http, where basic authentication joins user and password with a colon.
  for (const char* Url : {"",
                          "proxy:1080",
                          "https://proxy",
                          "socks5://",
                          "socks5://:1080",
                          "socks5://h:",
                          "socks5://h:0",
                          "socks5://h:65536",
                          "socks5://h:80x",
                          "socks5://h:99999999999",
                          "socks5://[::1",
                          "socks5://[::1]x",
                          "socks5://@h",
                          "socks5://u%zz@h",
                          "socks5://u%4@h",
                          "socks5://h/path",
                          "socks5://h?q",
                          "socks5://u%0d%0aX@h",
                          "socks4a://h%00@x",
                          "http://a%3Ab@h",
                          "http://h/path"}) {
    SCOPED_TRACE(Url);
    TkrFirewallSettings S;
    // A value to lose: a parser that wrote the server before it found the error would replace it.
    S.SetServer("kept");
    try {
      KrParseProxyUrl(Url, S);
      ADD_FAILURE() << "accepted";
    } catch (const EkrException& E) {
      EXPECT_EQ(std::string(E.what()).rfind("invalid proxy URL: ", 0), 0u) << E.what();
    }
    EXPECT_EQ(S.Server(), "kept");
  }
}

TEST(ProxyUrl, OptionTakesThePasswordFromTheEnvironmentNeverFromTheCommandLine) {
  ::setenv("KR_TEST_PROXY_PASSWORD", "from-env", 1);
  TkrFirewallSettings S;
  KrApplyProxyOption("socks5://ann@h:1081", "KR_TEST_PROXY_PASSWORD", S);
  EXPECT_EQ(S.UserName(), "ann");
  EXPECT_EQ(S.Password(), "from-env");
  // Without a user there is no login to give a password to.
  KrApplyProxyOption("socks5://h", "KR_TEST_PROXY_PASSWORD", S);
  // S still held from-env from the call before, so the empty password shows that it was cleared.
  EXPECT_EQ(S.Password(), "");
  try {
    KrApplyProxyOption("socks5://ann:secret@h", "KR_TEST_PROXY_PASSWORD", S);
    ADD_FAILURE() << "took a password from the command line";
  } catch (const EkrException& E) {
    EXPECT_NE(std::string(E.what()).find("KR_TEST_PROXY_PASSWORD"), std::string::npos) << E.what();
    // The message names the variable to use without repeating the password.
    EXPECT_EQ(std::string(E.what()).find("secret"), std::string::npos) << E.what();
  }
  ::unsetenv("KR_TEST_PROXY_PASSWORD");
}

TEST(ProxyUrl, KrsendRefusesABadProxyOptionAsAUsageError) {
  for (const auto& [Url, Error] : {std::pair{"ftp://proxy", "invalid proxy URL: unknown scheme"},
                                   std::pair{"socks5://ann:pw@h", "must not carry the password"}}) {
    const auto R =
        krtest::Run({KR_SEND_PATH, "--proxy", Url, "--server", "h", "--from", "a@b", "--to", "c@d"});
    EXPECT_EQ(R.ExitCode, 64) << Url;
    EXPECT_NE(R.Err.find(Error), std::string::npos) << R.Err;
    // The password must not come back in krsend's error output either.
    EXPECT_EQ(R.Err.find(":pw@"), std::string::npos) << R.Err;
  }
}
