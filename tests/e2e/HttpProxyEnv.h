// SPDX-License-Identifier: MIT
// The HTTP proxies of the end-to-end tests as seen from a test: their settings from the proxy.env
// file that scripts/testenv/proxy-up writes beside the mail servers' env file.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "e2e/TestEnv.h"

namespace krtest {

struct THttpProxyEnv {
  bool Loaded = false;
  std::string Error;
  std::string Host, User, Password;  // the login of the proxies that ask for one
  int Tinyproxy = 0, TinyproxyLogin = 0;
  int Squid = 0, SquidLogin = 0;
};

inline const THttpProxyEnv& GetHttpProxyEnv() {
  static const THttpProxyEnv Env = [] {
    THttpProxyEnv E;
    std::string File;
    auto V = ReadSiblingEnvFile("proxy.env", File);
    auto Port = [&](const char* AKey) { return V.count(AKey) ? std::atoi(V[AKey].c_str()) : 0; };
    E.Host = V["KR_HTTP_PROXY_HOST"];
    E.User = V["KR_HTTP_PROXY_USER"];
    E.Password = V["KR_HTTP_PROXY_PASSWORD"];
    E.Tinyproxy = Port("KR_HTTP_PROXY_PORT_TINYPROXY");
    E.TinyproxyLogin = Port("KR_HTTP_PROXY_PORT_TINYPROXY_LOGIN");
    E.Squid = Port("KR_HTTP_PROXY_PORT_SQUID");
    E.SquidLogin = Port("KR_HTTP_PROXY_PORT_SQUID_LOGIN");
    E.Loaded = !E.Host.empty() && E.Tinyproxy && E.TinyproxyLogin && E.Squid && E.SquidLogin;
    if (!E.Loaded) E.Error = "no HTTP proxies: " + File + " is missing; run scripts/testenv/up as root";
    return E;
  }();
  return Env;
}

}  // namespace krtest

// Skips the current test when the mail servers or the HTTP proxies have not been set up.
#define KR_REQUIRE_HTTP_PROXIES()                                                               \
  do {                                                                                          \
    KR_REQUIRE_TESTENV();                                                                       \
    if (!::krtest::GetHttpProxyEnv().Loaded) GTEST_SKIP() << ::krtest::GetHttpProxyEnv().Error; \
  } while (0)
