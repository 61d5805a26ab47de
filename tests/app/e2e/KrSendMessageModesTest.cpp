// SPDX-License-Identifier: MIT
// krsend sending prepared messages through the Postfix test servers: --message with a login, and the
// sendmail mode (a link named sendmail, the server settings in a config file) as cron and git call it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/common/KrProcess.h"
#include "e2e/TestEnv.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

TEST(KrSendMessageModes, PreparedMessageGoesToItsHeaderRecipientsWithoutItsBcc) {
  KR_REQUIRE_TESTENV();
  const auto& Env = krtest::GetTestEnv();
  const std::string Marker = krtest::UniqueMarker("prepared");
  const std::string Message = "From: Sender <" + Env.Address("sender") + ">\r\nTo: " + Env.Address("to") +
                              "\r\nBcc: " + Env.Address("bcc") + "\r\nSubject: " + Marker +
                              "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                              "Prepared " +
                              Marker + "\r\n.\r\n..two dots\r\n";
  const auto R = krtest::Run(
      {KR_SEND_PATH, "--server", Env.Host, "--port", std::to_string(Env.PortSubmission), "--tls", "explicit",
       "--user", Env.User, "--unverified", "refuse", "--message", "-", "--timeout", "20"},
      Message, {{"KRSEND_PASSWORD", Env.Password}});
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  for (const char* Box : {"to", "bcc"}) {
    const auto Mail = krtest::WaitForMessageContaining(Env.Address(Box), Marker);
    ASSERT_TRUE(Mail.has_value()) << Box;
    const std::string Parsed = krtest::ParseWithPython(Mail->FileName);
    EXPECT_THAT(Parsed, HasSubstr("Subject: " + Marker)) << Box;
    EXPECT_THAT(Parsed, Not(HasSubstr("Bcc:"))) << Box;
    // A lone dot inside a message read to its end is text, dot-stuffed on the wire and back.
    EXPECT_THAT(Parsed, HasSubstr("Prepared " + Marker + "\n.\n..two dots")) << Box;
  }
}

TEST(KrSendMessageModes, SendmailModeTakesTheServerFromItsConfigAndTheRecipientsFromTheHeader) {
  KR_REQUIRE_TESTENV();
  const auto& Env = krtest::GetTestEnv();
  krtest::TTempDir Dir;
  const auto Link = Dir.Path() / "sendmail";
  std::filesystem::create_symlink(KR_SEND_PATH, Link);
  const auto Config = Dir.Path() / "krsend.conf";
  krtest::WriteFile(Config, "server = " + Env.Host + "\nport = " + std::to_string(Env.PortSubmission) +
                                "\ntls = explicit\nuser = " + Env.User + "\npassword = " + Env.Password +
                                "\nunverified = refuse\n");
  ::chmod(Config.c_str(), 0600);

  // cron: sendmail -t without -i, so a line holding one dot ends the message.
  const std::string CronMarker = krtest::UniqueMarker("cron");
  const auto Cron =
      krtest::Run({Link.string(), "-C", Config.string(), "-FCronDaemon", "-B8BITMIME", "-oem", "-t"},
                  "From: " + Env.Address("sender") + "\nTo: " + Env.Address("to") +
                      "\nSubject: " + CronMarker + "\n\nJob output\n.\nnot part of the mail\n");
  ASSERT_EQ(Cron.ExitCode, 0) << Cron.Err;
  const auto CronMail = krtest::WaitForMessageContaining(Env.Address("to"), CronMarker);
  ASSERT_TRUE(CronMail.has_value());
  EXPECT_THAT(krtest::ReadFile(CronMail->FileName), Not(HasSubstr("not part of the mail")));

  // git send-email: -i, the sender with -f, recipients as arguments (the header names others).
  const std::string GitMarker = krtest::UniqueMarker("git");
  const auto Git = krtest::Run({KR_SEND_PATH, "--sendmail", "-C", Config.string(), "-i", "-f",
                                Env.Address("sender"), Env.Address("cc")},
                               "From: Dev <" + Env.Address("sender") +
                                   ">\nTo: list@elsewhere.example\nSubject: " + GitMarker +
                                   "\n\n[PATCH] fix\n.\nstill the patch\n");
  ASSERT_EQ(Git.ExitCode, 0) << Git.Err;
  const auto GitMail = krtest::WaitForMessageContaining(Env.Address("cc"), GitMarker);
  ASSERT_TRUE(GitMail.has_value());
  const std::string Raw = krtest::ReadFile(GitMail->FileName);
  EXPECT_THAT(Raw, HasSubstr("still the patch"));
  EXPECT_THAT(Raw, HasSubstr("Return-Path: <" + Env.Address("sender") + ">"));

  // The password must not sit in a file others can read.
  ::chmod(Config.c_str(), 0644);
  const auto Open = krtest::Run({Link.string(), "-C", Config.string(), "-t"}, "To: x@example.org\n\nx\n");
  EXPECT_NE(Open.ExitCode, 0);
  EXPECT_THAT(Open.Err, HasSubstr("other users can read it"));
}

}  // namespace
