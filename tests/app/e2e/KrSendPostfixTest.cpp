// SPDX-License-Identifier: MIT
// krsend against the Postfix test servers (scripts/testenv/up): delivery on the submission and the
// SMTPS ports with a verified certificate, and a refused recipient reported with Postfix's reply.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/common/KrProcess.h"
#include "e2e/TestEnv.h"

using ::testing::HasSubstr;

namespace {

// Each pass puts a fresh marker in the subject and the body and then searches the mailbox for it,
// so a letter from an earlier pass or run cannot satisfy a later one. The four pairs share one
// mailbox and are told apart by the marker alone.
TEST(KrSendPostfix, DeliversOverSubmissionAndSmtps) {
  KR_REQUIRE_TESTENV();
  const auto& Env = krtest::GetTestEnv();  // trusts the test CA (SSL_CERT_FILE, inherited by krsend)
  struct TCase {
    const char* Tls;
    int Port;
  };
  // auto on 587 is submission with STARTTLS, on 465 TLS from the first byte.
  for (const TCase& Case : {TCase{"explicit", Env.PortSubmission}, TCase{"implicit", Env.PortSmtps},
                            TCase{"auto", Env.PortSmtps}, TCase{"auto", Env.PortSubmission}}) {
    const std::string Marker = krtest::UniqueMarker("krsend");
    const auto R = krtest::Run(
        {KR_SEND_PATH, "--server", Env.Host, "--port", std::to_string(Case.Port), "--tls", Case.Tls, "--user",
         Env.User, "--unverified", "refuse", "--from", "Sender <" + Env.Address("sender") + ">", "--to",
         Env.Address("to"), "--subject", Marker, "--timeout", "20"},
        "Letter " + Marker + "\n", {{"KRSEND_PASSWORD", Env.Password}});
    // A fatal check leaves the whole test at the first mode that fails, so the remaining pairs are
    // not tried. Case.Tls in the message tells which one it was.
    ASSERT_EQ(R.ExitCode, 0) << Case.Tls << ": " << R.Err;
    const auto Mail = krtest::WaitForMessageContaining(Env.Address("to"), Marker);
    ASSERT_TRUE(Mail.has_value()) << Case.Tls;
    const std::string Parsed = krtest::ParseWithPython(Mail->FileName);
    EXPECT_THAT(Parsed, HasSubstr("Subject: " + Marker));
    EXPECT_THAT(Parsed, HasSubstr("From: Sender <" + Env.Address("sender") + ">"));
    EXPECT_THAT(Parsed, HasSubstr("Letter " + Marker));
    // Python's email parser notes malformed structure as defects instead of failing, so the count
    // has to be checked separately from the text.
    EXPECT_THAT(Parsed, HasSubstr("defects: 0"));
  }
}

// No login is given, so the recipient's domain alone decides whether the plain port takes the
// letter.
TEST(KrSendPostfix, RefusedRecipientReportsPostfixReply) {
  KR_REQUIRE_TESTENV();
  const auto& Env = krtest::GetTestEnv();
  // The plain port takes mail for the test domain only: another domain is a relay attempt.
  const auto R = krtest::Run({KR_SEND_PATH, "--server", Env.Host, "--port", std::to_string(Env.PortPlain),
                              "--tls", "auto", "--unverified", "refuse", "--from", Env.Address("sender"),
                              "--to", "someone@elsewhere.example", "--timeout", "20"},
                             "x\n");
  EXPECT_EQ(R.ExitCode, 69) << R.Err;
  // Postfix's reply has to come through word for word, with the address it refused, and the reply
  // code follows once more in brackets.
  EXPECT_THAT(R.Err, HasSubstr("554 5.7.1 <someone@elsewhere.example>: Relay access denied (code 554)"));
}

// Three things have to hold together: the exit status, the message on stderr and the absence of
// the letter from the mailbox. The status alone would not show that nothing was sent.
TEST(KrSendPostfix, ALoginOnAPortWithoutAuthFailsInsteadOfSendingWithoutIt) {
  KR_REQUIRE_TESTENV();
  const auto& Env = krtest::GetTestEnv();
  const std::string Marker = krtest::UniqueMarker("nologin");
  const auto R =
      krtest::Run({KR_SEND_PATH, "--server", Env.Host, "--port", std::to_string(Env.PortPlain), "--tls",
                   "auto", "--user", Env.User, "--unverified", "refuse", "--from", Env.Address("sender"),
                   "--to", Env.Address("to"), "--subject", Marker, "--timeout", "20"},
                  "x\n", {{"KRSEND_PASSWORD", Env.Password}});
  EXPECT_EQ(R.ExitCode, 77) << R.Err;
  EXPECT_THAT(R.Err, HasSubstr("offers no login, but a login was asked for (code -401)"));
  // The marker is expected not to turn up, so a passing run spends this wait in full; hence one
  // second instead of the default.
  EXPECT_FALSE(
      krtest::WaitForMessageContaining(Env.Address("to"), Marker, std::chrono::seconds(1)).has_value());
}

// User, port and recipient are ones that work, so only the password can cause the refusal. The
// code 535 is the SMTP reply to a failed login, unlike the negative code of the test above, which
// is no SMTP reply.
TEST(KrSendPostfix, WrongPasswordIsRefusedByTheServer) {
  KR_REQUIRE_TESTENV();
  const auto& Env = krtest::GetTestEnv();
  const auto R = krtest::Run(
      {KR_SEND_PATH, "--server", Env.Host, "--port", std::to_string(Env.PortSubmission), "--tls", "explicit",
       "--user", Env.User, "--from", Env.Address("sender"), "--to", Env.Address("to"), "--timeout", "20"},
      "x\n", {{"KRSEND_PASSWORD", "not-the-password"}});
  EXPECT_EQ(R.ExitCode, 77);
  EXPECT_THAT(R.Err, HasSubstr("(code 535)"));
}

}  // namespace
