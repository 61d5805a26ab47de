// SPDX-License-Identifier: MIT
// krsend --dkim-*: what it sends through Postfix passes the OpenDKIM milter (scripts/testenv/dkim-up).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "app/common/KrProcess.h"
#include "e2e/TestEnv.h"

using ::testing::HasSubstr;

namespace {

// Sends one signed letter with krsend through a Postfix whose OpenDKIM milter verifies it, then
// reads the verdict from the delivered mail. DkimEnv reads the server, key, selector and domain
// from dkim.env beside the test environment's file; a missing file gives an empty map. The test
// also checks that an incomplete set of signing options is refused.
std::map<std::string, std::string> DkimEnv() {
  std::map<std::string, std::string> Values;
  std::ifstream In(std::filesystem::path(krtest::TestEnvFileName()).parent_path() / "dkim.env");
  for (std::string Line; std::getline(In, Line);) {
    const std::size_t Eq = Line.find('=');
    if (Eq != std::string::npos) Values[Line.substr(0, Eq)] = Line.substr(Eq + 1);
  }
  return Values;
}

TEST(KrSendDkim, SignedMailPassesTheOpenDkimMilter) {
  KR_REQUIRE_TESTENV();
  const auto& Env = krtest::GetTestEnv();
  auto Dkim = DkimEnv();
  // Unlike the missing test environment, which skips the test, a missing milter setup makes it
  // fail.
  ASSERT_FALSE(Dkim["KR_DKIM_SMTP_PORT"].empty()) << "scripts/testenv/dkim-up has not run";
  const std::string Marker = krtest::UniqueMarker("krsend-dkim");
  // The body has a double space, blanks at a line's end and an empty last line. Signer and
  // verifier must normalise these alike, or the body hash differs and the signature fails.
  const auto R = krtest::Run({KR_SEND_PATH,
                              "--server",
                              Dkim["KR_DKIM_SMTP_HOST"],
                              "--port",
                              Dkim["KR_DKIM_SMTP_PORT"],
                              "--tls",
                              "none",
                              "--from",
                              "Sender <" + Env.Address("sender") + ">",
                              "--to",
                              Env.Address("to"),
                              "--subject",
                              Marker,
                              "--dkim-key",
                              Dkim["KR_DKIM_KEY"],
                              "--dkim-selector",
                              Dkim["KR_DKIM_SELECTOR"],
                              "--dkim-domain",
                              Dkim["KR_DKIM_DOMAIN"],
                              "--timeout",
                              "20"},
                             "Letter " + Marker + "\nwith a second  line  \n\n");
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  const auto Mail = krtest::WaitForMessageContaining(Env.Address("to"), Marker);
  ASSERT_TRUE(Mail.has_value());
  EXPECT_THAT(Mail->Content, HasSubstr("DKIM-Signature: v=1; a=rsa-sha256;"));
  const std::size_t Ar = Mail->Content.find("Authentication-Results: krinet-dkim;");
  ASSERT_NE(Ar, std::string::npos) << Mail->Content;
  // Only the 200 characters from the milter's own field on are searched, so a "dkim=pass" earlier
  // in the mail cannot satisfy the check.
  EXPECT_THAT(Mail->Content.substr(Ar, 200), HasSubstr("dkim=pass"));

  // Only some of the options is a usage error.
  const auto Partial = krtest::Run({KR_SEND_PATH, "--server", "127.0.0.1", "--from", "a@b.c", "--to", "d@e.f",
                                    "--dkim-key", Dkim["KR_DKIM_KEY"]});
  // 64 is EX_USAGE: a key without selector and domain cannot make a signature, and krsend says so
  // instead of sending the letter unsigned.
  EXPECT_EQ(Partial.ExitCode, 64);
  EXPECT_THAT(Partial.Err, HasSubstr("go together"));
}

}  // namespace
