// SPDX-License-Identifier: MIT
// krsend as the sendmail of the programs that call one, against Postfix: bsd-mailx, git send-email,
// cron and neomutt each hand it their message; what arrives has From, Date and Message-ID, and every
// header field the caller wrote arrives byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "app/common/KrProcess.h"
#include "e2e/TestEnv.h"

using ::testing::HasSubstr;

namespace {

// Lets programs that send mail through a sendmail command use krsend for it, and checks what
// reaches the mailbox. The fixture writes a krsend configuration and a shell wrapper into a
// temporary directory; the wrapper saves the caller's arguments and input, then pipes that input
// on to krsend. A test gives its caller a message with a unique marker, and once the caller has
// finished, CheckDelivered finds the mail by that marker and compares its header with the saved
// input. Callers that are not installed skip their test. The last test needs no wrapper: it runs
// krsend itself on a configuration with two accounts.
bool HasProgram(const std::string& AName) {
  for (const char* Dir : {"/usr/bin/", "/bin/", "/usr/lib/git-core/"})
    if (::access((std::string(Dir) + AName).c_str(), X_OK) == 0) return true;
  return false;
}

class KrSendCallers : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here also keeps the test body from running, so the tests below can rely on the loaded
    // environment without asking again.
    if (!krtest::GetTestEnv().Loaded) GTEST_SKIP() << krtest::GetTestEnv().Error;
    const auto& Env = krtest::GetTestEnv();
    // The file holds the password in clear, so it gets mode 0600 right after it is written. The
    // queue directory lies inside the test's own directory, which keeps anything queued here apart
    // from the queue of the user who runs the tests.
    krtest::WriteFile(Config, "server = " + Env.Host + "\nport = " + std::to_string(Env.PortSubmission) +
                                  "\ntls = explicit\nuser = " + Env.User + "\npassword = " + Env.Password +
                                  "\nunverified = refuse\nfrom = " + Env.Address("sender") +
                                  "\nqueue-dir = " + (Dir.Path() / "queue").string() + "\n");
    ::chmod(Config.c_str(), 0600);
    // The sendmail the callers are given: it keeps a copy of what they write, then is krsend.
    krtest::WriteFile(Wrapper, "#!/bin/sh\necho \"$*\" > '" + (Dir.Path() / "args").string() + "'\ntee '" +
                                   Captured.string() + "' | exec '" + KR_SEND_PATH + "' --sendmail -C '" +
                                   Config.string() + "' \"$@\"\n");
    ::chmod(Wrapper.c_str(), 0755);
  }

  // Checks the delivered message of AMarker at AAddress against what the caller wrote.
  void CheckDelivered(const std::string& AAddress, const std::string& AMarker) {
    const auto Mail = krtest::WaitForMessageContaining(AAddress, AMarker);
    ASSERT_TRUE(Mail.has_value()) << AMarker;
    // The added line feed lets the first header field be found as "\nName: " like the later ones.
    const std::string Got = "\n" + Mail->Content;
    // The + 1 keeps the line feed that ends the last field: "\nA: 1\nB: 2\n\nbody" has its blank
    // line at 10, so the first 11 characters are kept, "\nA: 1\nB: 2\n". Without a blank line npos
    // + 1 wraps to 0, the header is empty and the checks below fail.
    const std::string Header = Got.substr(0, Got.find("\n\n") + 1);
    for (const char* Field : {"\nFrom: ", "\nDate: "}) EXPECT_THAT(Header, HasSubstr(Field)) << Mail->Content;
    // Field names ignore case and mail programs spell this one both ways. The angle bracket makes
    // sure that an identifier follows.
    EXPECT_TRUE(Header.find("\nMessage-ID: <") != std::string::npos ||
                Header.find("\nMessage-Id: <") != std::string::npos)
        << Mail->Content;
    // Every line of the caller's header is there unchanged (Bcc aside, which is never sent).
    std::istringstream In(krtest::ReadFile(Captured));
    std::string Line;
    int Lines = 0;
    while (std::getline(In, Line)) {
      // A caller may end its lines with CR LF; the comparison is made on the text before either
      // ending.
      if (!Line.empty() && Line.back() == '\r') Line.pop_back();
      // The first empty line ends the header, so the body is not compared here.
      if (Line.empty()) break;
      if (Line.rfind("Bcc:", 0) == 0) continue;
      // The line feeds on both sides demand the whole line, not a part of a longer one. A folded
      // field is checked line by line with its leading blanks; the order of the lines is not
      // checked.
      EXPECT_THAT(Header, HasSubstr("\n" + Line + "\n")) << "changed or lost: " << Line;
      ++Lines;
    }
    // An empty capture would leave the loop without a single comparison, and the test would pass
    // having checked nothing.
    EXPECT_GT(Lines, 0);
    // Once, and not twice.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int Count = 0;
    // Each message adds 0 or 1 however often it holds the marker, so a mail with it in both
    // subject and body still counts once.
    for (const auto& M : krtest::ReadMessages(AAddress))
      Count += M.Content.find(AMarker) != std::string::npos;
    EXPECT_EQ(Count, 1);
  }

  // Dir has to stay declared before the three paths: members are initialised in the order of their
  // declaration, and the paths are built from Dir.
  krtest::TTempDir Dir;
  std::filesystem::path Config = Dir.Path() / "krsend.conf";
  std::filesystem::path Wrapper = Dir.Path() / "sendmail";
  std::filesystem::path Captured = Dir.Path() / "captured";
};

TEST_F(KrSendCallers, BsdMailxWithSetSendmail) {
  if (!HasProgram("bsd-mailx"))
    GTEST_SKIP() << "bsd-mailx is not installed (scripts/deps/sendmail-callers.txt)";
  const auto& Env = krtest::GetTestEnv();
  const std::string Marker = krtest::UniqueMarker("mailx");
  krtest::WriteFile(Dir.Path() / "mailrc", "set sendmail=" + Wrapper.string() + "\n");
  // MAILRC names the file that sets the wrapper as sendmail, and HOME points to the test directory
  // so that the personal settings of whoever runs the test play no part.
  const auto R = krtest::Run({"/usr/bin/bsd-mailx", "-s", "mailx " + Marker, Env.Address("user1")},
                             "Written by mailx " + Marker + "\n",
                             {{"MAILRC", (Dir.Path() / "mailrc").string()}, {"HOME", Dir.Path().string()}});
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_EQ(R.Out + R.Err, "");
  CheckDelivered(Env.Address("user1"), Marker);
  // mailx writes no From: the configured sender stands in, with this host's name nowhere needed.
  const auto Mail = krtest::WaitForMessageContaining(Env.Address("user1"), Marker);
  EXPECT_THAT(Mail->Content, HasSubstr("\nFrom: " + Env.Address("sender") + "\n"));
}

TEST_F(KrSendCallers, GitSendEmailWithSmtpServerSetToSendmail) {
  if (!HasProgram("git-send-email")) GTEST_SKIP() << "git-email is not installed";
  const auto& Env = krtest::GetTestEnv();
  const std::string Marker = krtest::UniqueMarker("git");
  const auto Patch = Dir.Path() / "0001-fix.patch";
  krtest::WriteFile(Patch,
                    "From 0123456789abcdef0123456789abcdef01234567 Mon Sep 17 00:00:00 2001\n"
                    "From: Dev <" +
                        Env.Address("sender") + ">\nDate: Sat, 2 Jan 2027 07:00:00 +0000\nSubject: [PATCH] " +
                        Marker +
                        "\n\n---\n a.txt | 1 +\n\n--- a/a.txt\n+++ b/a.txt\n@@ -0,0 +1 @@\n+.\n-- \n2.39\n");
  // HOME and GIT_CONFIG_NOSYSTEM keep the user's and the machine's git settings out. The names and
  // addresses that git would look for there come from these variables instead.
  const std::map<std::string, std::string> Identity{
      {"HOME", Dir.Path().string()}, {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_COMMITTER_NAME", "Dev"}, {"GIT_COMMITTER_EMAIL", Env.Address("sender")},
      {"GIT_AUTHOR_NAME", "Dev"},    {"GIT_AUTHOR_EMAIL", Env.Address("sender")}};
  // An absolute path as --smtp-server makes git run it as a sendmail program instead of opening a
  // connection. Nobody is there to answer a prompt, hence --confirm=never, and --suppress-cc=all
  // keeps addresses found in the patch from becoming further recipients.
  const auto R =
      krtest::Run({"/usr/bin/git", "send-email", "--smtp-server=" + Wrapper.string(),
                   "--to=" + Env.Address("user1"), "--from=Dev <" + Env.Address("sender") + ">",
                   "--suppress-cc=all", "--confirm=never", "--no-validate", "--quiet", Patch.string()},
                  "", Identity);
  ASSERT_EQ(R.ExitCode, 0) << R.Out << R.Err;
  CheckDelivered(Env.Address("user1"), Marker);
}

// The wrapper is called directly with cron's arguments and text, so this test needs no cron and
// has no skip of its own.
TEST_F(KrSendCallers, CronMailsAJobsOutput) {
  const auto& Env = krtest::GetTestEnv();
  const std::string Marker = krtest::UniqueMarker("cron");
  // What Debian's cron writes and how it calls sendmail: no Date, no Message-ID. (Its sender is the
  // bare user name, which Postfix itself qualifies for local clients: here it is qualified already.)
  const auto R =
      krtest::Run({Wrapper.string(), "-FCronDaemon", "-i", "-B8BITMIME", "-oem", Env.Address("user1")},
                  "From: " + Env.Address("root") + " (Cron Daemon)\nTo: " + Env.Address("user1") +
                      "\nSubject: Cron <root@host> " + Marker +
                      "\nMIME-Version: 1.0\nContent-Type: text/plain; charset=UTF-8\n"
                      "Content-Transfer-Encoding: 8bit\nX-Cron-Env: <SHELL=/bin/sh>\n\n"
                      "job output\n.\nlast line\n");
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_EQ(R.Out + R.Err, "");  // cron would mail whatever is printed
  CheckDelivered(Env.Address("user1"), Marker);
  // A line with a single dot ends a message both for sendmail without -i and in SMTP. Finding it
  // together with the line after it shows that neither step cut the mail there or dropped the dot.
  EXPECT_THAT(krtest::WaitForMessageContaining(Env.Address("user1"), Marker)->Content,
              HasSubstr("\n.\nlast line"));
}

TEST_F(KrSendCallers, NeomuttInBatchMode) {
  if (!HasProgram("neomutt")) GTEST_SKIP() << "neomutt is not installed";
  const auto& Env = krtest::GetTestEnv();
  const std::string Marker = krtest::UniqueMarker("mutt");
  krtest::WriteFile(Dir.Path() / "muttrc", "set sendmail=\"" + Wrapper.string() +
                                               "\"\nset from=\"Mutt User <" + Env.Address("sender") +
                                               ">\"\nset use_from=yes\nset copy=no\n");
  // -n leaves out the system-wide settings and -F replaces the personal ones. The -b address is a
  // blind copy, which has to be delivered without being shown.
  const auto R = krtest::Run({"/usr/bin/neomutt", "-n", "-F", (Dir.Path() / "muttrc").string(), "-s",
                              "mutt " + Marker, "-b", Env.Address("from"), "--", Env.Address("user1")},
                             "Written by neomutt " + Marker + "\n", {{"HOME", Dir.Path().string()}});
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  CheckDelivered(Env.Address("user1"), Marker);
  const auto Blind = krtest::WaitForMessageContaining(Env.Address("from"), Marker);
  ASSERT_TRUE(Blind.has_value());
  // CheckDelivered passes over the caller's Bcc line, so this is the check that the field did not
  // travel along.
  EXPECT_EQ(Blind->Content.find("\nBcc:"), std::string::npos);
}

}  // namespace

namespace {

TEST(KrSendAccounts, TheSendersAddressChoosesTheAccountAndItsPasswordCommand) {
  KR_REQUIRE_TESTENV();
  const auto& Env = krtest::GetTestEnv();
  krtest::TTempDir Dir;
  const auto Secret = Dir.Path() / "secret";
  // The file ends with a line feed and so does the output of the cat command; the login succeeds
  // only if that line feed is not taken as part of the password.
  krtest::WriteFile(Secret, Env.Password + "\n");
  // Settings above the first [account] are shared, and an account can replace them, as "away" does
  // with tls. Alice's address fits the wildcard of "submission" as well as the exact address of
  // "away".
  const auto Config = Dir.Path() / "config";
  // "away" has a server that is not there: a message through it is queued, not sent.
  krtest::WriteFile(
      Config, "tls = explicit\nunverified = refuse\nqueue-dir = " + (Dir.Path() / "q").string() +
                  "\n[account away]\nserver = 127.0.0.1\nport = 21008\ntls = none\nfrom = " +
                  Env.Address("alice") + "\n[account submission]\nserver = " + Env.Host +
                  "\nport = " + std::to_string(Env.PortSubmission) + "\nuser = " + Env.User +
                  "\npassword-command = cat '" + Secret.string() + "'\nfrom = *@" + Env.MailDomain + "\n");
  ::chmod(Config.c_str(), 0600);
  // No recipient is given as an argument: -t makes krsend take it from the To field. AExtra goes
  // in ahead of it.
  const auto Send = [&](const std::string& AFrom, const std::string& AMarker,
                        std::vector<std::string> AExtra) {
    std::vector<std::string> Args{KR_SEND_PATH, "--sendmail", "-C", Config.string()};
    Args.insert(Args.end(), AExtra.begin(), AExtra.end());
    Args.push_back("-t");
    return krtest::Run(
        Args, "From: " + AFrom + "\nTo: " + Env.Address("user1") + "\nSubject: " + AMarker + "\n\nx\n");
  };
  const std::string Sent = krtest::UniqueMarker("account");
  const auto A = Send(Env.Address("bob"), Sent, {});  // *@domain: the submission account
  ASSERT_EQ(A.ExitCode, 0) << A.Err;
  EXPECT_EQ(A.Err, "");
  EXPECT_TRUE(krtest::WaitForMessageContaining(Env.Address("user1"), Sent).has_value());
  const auto B = Send(Env.Address("alice"), "away", {});  // her own account, whose server is away
  // Queued mail counts as accepted, so the caller sees success and the failed connection shows up
  // in the error output alone.
  ASSERT_EQ(B.ExitCode, 0) << B.Err;
  EXPECT_THAT(B.Err, HasSubstr("port 21008"));
  EXPECT_THAT(B.Err, HasSubstr("queued"));
  const std::string Named = krtest::UniqueMarker("named");
  // The named account wins over the one that Alice's address would choose; otherwise this mail
  // would be queued like the one before.
  const auto C = Send(Env.Address("alice"), Named, {"--account", "submission"});
  ASSERT_EQ(C.ExitCode, 0) << C.Err;
  EXPECT_TRUE(krtest::WaitForMessageContaining(Env.Address("user1"), Named).has_value());
  // 78 is EX_CONFIG: an account name that the configuration does not have is an error of setup,
  // not of delivery.
  EXPECT_EQ(Send(Env.Address("alice"), "x", {"--account", "nope"}).ExitCode, 78);
}

}  // namespace
