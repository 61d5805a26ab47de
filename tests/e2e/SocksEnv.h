// SPDX-License-Identifier: MIT
// The SOCKS proxies of the end-to-end tests as seen from a test: their settings from the socks.env
// file that scripts/testenv/socks-up writes beside the mail servers' env file.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "e2e/TestEnv.h"

namespace krtest {

struct TSocksEnv {
  bool Loaded = false;
  std::string Error;
  std::string Host, User, Password;  // the login of the microsocks proxy
  int Dante = 0;                     // SOCKS 4 and 5 without a login; refuses 4a
  int Microsocks = 0;                // SOCKS 5 with User and Password
  int Ssh = 0;                       // ssh -D: SOCKS 4, 4a and 5
};

inline const TSocksEnv& GetSocksEnv() {
  static const TSocksEnv Env = [] {
    TSocksEnv E;
    std::string File;
    auto V = ReadSiblingEnvFile("socks.env", File);
    auto Port = [&](const char* AKey) { return V.count(AKey) ? std::atoi(V[AKey].c_str()) : 0; };
    E.Host = V["KR_SOCKS_HOST"];
    E.User = V["KR_SOCKS_USER"];
    E.Password = V["KR_SOCKS_PASSWORD"];
    E.Dante = Port("KR_SOCKS_PORT_DANTE");
    E.Microsocks = Port("KR_SOCKS_PORT_MICROSOCKS");
    E.Ssh = Port("KR_SOCKS_PORT_SSH");
    E.Loaded = !E.Host.empty() && E.Dante && E.Microsocks && E.Ssh;
    if (!E.Loaded) E.Error = "no SOCKS proxies: " + File + " is missing; run scripts/testenv/up as root";
    return E;
  }();
  return Env;
}

}  // namespace krtest

// Skips the current test when the mail servers or the proxies have not been set up.
#define KR_REQUIRE_SOCKS()                                                              \
  do {                                                                                  \
    KR_REQUIRE_TESTENV();                                                               \
    if (!::krtest::GetSocksEnv().Loaded) GTEST_SKIP() << ::krtest::GetSocksEnv().Error; \
  } while (0)
