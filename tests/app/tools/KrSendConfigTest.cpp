// SPDX-License-Identifier: MIT
// krsend's accounts, secrets from programs, the proxy from the environment, added header fields and
// the exit status of each kind of refusal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "krPreparedMessage.h"
#include "krSendAccounts.h"
#include "krSendErrors.h"
#include "krSendLog.h"
#include "net/krSocketUtils.h"

using namespace krinet;

namespace {

// Checks krsend's helper functions in-process, with no server: values go straight into each
// function and the result or the thrown EkrException is compared. The account tests go through a
// real file, because its permission bits count as well as its text: the fixture writes it,
// LoadSendAccounts parses it, and ChooseAccount merges one section with the settings above the
// sections. The other tests need no fixture. The proxy test changes the environment of the whole
// process and unsets its variables again, and the tests of exit status and error text build the
// library's exceptions by hand.
class KrSendConfig : public ::testing::Test {
 protected:
  // The process id keeps test processes that run at the same time apart. Tests within one process
  // share the path, so SetUp and TearDown create and remove the folder around each of them.
  std::filesystem::path Dir =
      std::filesystem::temp_directory_path() / ("krsend-accounts-" + std::to_string(::getpid()));
  void SetUp() override { std::filesystem::create_directories(Dir); }
  void TearDown() override { std::filesystem::remove_all(Dir); }
  // Every call rewrites the same file, so a test has one configuration at a time and must load it
  // before writing the next. The default mode 0600 lets only the owner read it, which a file with
  // a password needs.
  std::string Write(const std::string& AText, mode_t AMode = 0600) {
    const std::string File = (Dir / "config").string();
    // The unnamed stream closes at the end of this statement, so the text is on file before the
    // mode changes; a mode such as 0400 set earlier could block the write.
    std::ofstream(File) << AText;
    ::chmod(File.c_str(), AMode);
    return File;
  }
};

TEST_F(KrSendConfig, TheAccountIsTheNamedOneOrTheSendersOrTheDefault) {
  const TkrSendAccounts A = LoadSendAccounts(
      Write("port = 587\ntls = explicit\nqueue-dir = /q\n"
            "[account work]\nserver = smtp.work.example\nfrom = Ann <ann@work.example>\nuser = ann\n"
            "[account home]\nserver = mail.home.example\nfrom = *@home.example\nport = 465\n"
            "[account default]\nserver = relay.example\n"));
  struct Case {
    std::string Name, From, Server, Port;
  };
  const Case Cases[] = {
      {.Name = "home", .From = "", .Server = "mail.home.example", .Port = "465"},
      {.Name = "", .From = "ANN@work.example", .Server = "smtp.work.example", .Port = "587"},
      {.Name = "", .From = "Kid <kid@home.example>", .Server = "mail.home.example", .Port = "465"},
      {.Name = "", .From = "stranger@else.example", .Server = "relay.example", .Port = "587"},
      {.Name = "", .From = "", .Server = "relay.example", .Port = "587"},
  };
  for (const Case& C : Cases) {
    const TkrSendmailConfig Chosen = ChooseAccount(A, C.Name, C.From);
    EXPECT_EQ(Chosen.Server, C.Server) << C.Name << C.From;
    EXPECT_EQ(Chosen.Port, C.Port) << C.Name << C.From;
  }
  EXPECT_EQ(ChooseAccount(A, "work", "").User, "ann");
  EXPECT_EQ(ChooseAccount(A, "work", "").Tls, "explicit");  // from the settings outside the sections
  EXPECT_EQ(ChooseAccount(A, "home", "").From, "");         // a pattern is no address to send from
  // An unknown name throws although a default section exists: a mistyped account must not send
  // through another server.
  EXPECT_THROW(ChooseAccount(A, "nope", ""), EkrException);
}

TEST_F(KrSendConfig, RefusesWhatWouldBeUnsafeOrAMistake) {
  const char* const Bad[] = {
      "[account a]\nserver = x\n[account a]\nserver = y\n",  // twice
      "[acount a]\nserver = x\n",                            // not a section
      "server = x\n[account a]\nqueue-dir = /q\n",           // a setting of the whole file
  };
  for (const char* B : Bad) EXPECT_THROW(LoadSendAccounts(Write(B)), EkrException) << B;
  EXPECT_THROW(ChooseAccount(LoadSendAccounts(Write("[account a]\nserver = x\n")), "", ""), EkrException)
      << "neither a default nor settings outside the sections";
  // A program to run from a file others may change, a password others may read.
  EXPECT_THROW(LoadSendAccounts(Write("server = x\npassword-command = echo pw\n", 0622)), EkrException);
  // Mode 0644 lets others read but not change the file, which is enough for a command. The
  // password below is refused at 0640, where the group can read it.
  EXPECT_NO_THROW(LoadSendAccounts(Write("server = x\npassword-command = echo pw\n", 0644)));
  EXPECT_THROW(LoadSendAccounts(Write("[account a]\nserver = x\npassword = pw\n", 0640)), EkrException);
}

TEST(KrSendPasswordCommand, TakesTheFirstLineAndFailsLoudly) {
  EXPECT_EQ(RunPasswordCommand("printf 's3cret\\nsecond line\\n'"), "s3cret");
  EXPECT_EQ(RunPasswordCommand("read -r x; echo \"got:$x\""), "got:");  // standard input is not the message
  EXPECT_THROW(RunPasswordCommand("exit 3"), EkrException);
  // The command succeeds here but prints nothing, and an empty password counts as a failure too.
  EXPECT_THROW(RunPasswordCommand("true"), EkrException);
}

TEST(KrSendProxyEnvironment, FollowsAllProxyAndNoProxyAsCurlDoes) {
  struct Case {
    const char* NoProxy;
    const char* Host;
    bool Proxied;
  };
  const Case Cases[] = {
      {"", "mail.example.com", true},
      {"example.com", "mail.example.com", false},
      {".example.com", "mail.example.com", false},
      {"example.com", "example.com", false},
      {"example.com", "badexample.com", true},
      {"localhost, 127.0.0.1", "127.0.0.1", false},
      {"localhost,127.0.0.1", "127.0.0.10", true},
      {"*", "anything.example", false},
      {"::1", "[::1]", false},
  };
  ::setenv("ALL_PROXY", "socks5://127.0.0.1:1080", 1);
  for (const Case& C : Cases) {
    ::setenv("NO_PROXY", C.NoProxy, 1);
    // An empty result means a direct connection, hence the negation.
    EXPECT_EQ(!ProxyFromEnvironment(C.Host).empty(), C.Proxied) << C.NoProxy << " / " << C.Host;
  }
  ::unsetenv("ALL_PROXY");
  ::unsetenv("NO_PROXY");
  // With ALL_PROXY gone nothing is proxied, which also shows that the next result comes from the
  // lower-case name alone.
  EXPECT_TRUE(ProxyFromEnvironment("mail.example.com").empty());
  ::setenv("all_proxy", "socks5://127.0.0.1:1080", 1);
  EXPECT_FALSE(ProxyFromEnvironment("mail.example.com").empty());
  ::unsetenv("all_proxy");
}

TEST(KrSendLifetime, ReadsUnits) {
  // The result is in seconds: 5d gives 432000, and a number without a unit is taken as seconds
  // already.
  EXPECT_EQ(ParseLifetime("5d"), 5 * 86400);
  EXPECT_EQ(ParseLifetime("12h"), 12 * 3600);
  EXPECT_EQ(ParseLifetime("90"), 90);
  EXPECT_EQ(ParseLifetime("0"), 0);
  for (const char* Bad : {"", "d", "-1d", "5w", "1.5d"})
    EXPECT_THROW(ParseLifetime(Bad), EkrException) << Bad;
}

TEST(KrSendMissingHeaders, AddsOnlyWhatIsMissingAndLeavesTheRestByteForByte) {
  // Two lines look like fields but are not: the tabbed "date:" continues X-Folded, and "From:"
  // comes after the blank line. Both fields must therefore still be added, while lower-case "to"
  // and "subject" count as present.
  const std::string Text =
      "to: bob@example.org\r\n"
      "subject:  odd   spacing\r\n"
      "X-Folded: first\r\n"
      "\tdate: not a field\r\n"
      "\r\n"
      "From: in the body\r\n";
  TkrPreparedMessage M = ReadPreparedMessage(Text, false);
  const std::vector<std::string> Added = AddMissingHeaders(M, "Ann <ann@example.com>", "host.example");
  EXPECT_EQ(Added, (std::vector<std::string>{"From", "Date", "Message-ID"}));
  EXPECT_EQ(M.Lines[0], "to: bob@example.org");
  EXPECT_EQ(M.Lines[1], "subject:  odd   spacing");
  EXPECT_EQ(M.Lines[3], "\tdate: not a field");
  // New fields go after the last header line and before the blank one, which moves from index 4 to
  // 7. Placed higher, they could split X-Folded from its continuation.
  EXPECT_EQ(M.Lines[4], "From: Ann <ann@example.com>");
  // The date depends on the clock, so only the start of the line is compared.
  EXPECT_EQ(M.Lines[5].rfind("Date: ", 0), 0u);
  EXPECT_EQ(M.Lines[6], "Message-ID: " + M.MessageId);
  EXPECT_NE(M.MessageId.find("@host.example>"), std::string::npos);
  EXPECT_EQ(M.Lines[7], "");
  // The sender kept for the envelope is the bare address, without the display name of the field.
  EXPECT_EQ(M.From, "ann@example.com");

  TkrPreparedMessage Whole = ReadPreparedMessage(
      "FROM: x@example.org\r\nDate: Mon, 1 Jan 2024 00:00:00 +0000\r\nMessage-Id: <a@b>\r\n\r\nx\r\n", false);
  const std::string Before = Whole.Lines.Text();
  EXPECT_TRUE(AddMissingHeaders(Whole, "other@example.com", "h").empty());
  EXPECT_EQ(Whole.Lines.Text(), Before);
  EXPECT_EQ(Whole.MessageId, "<a@b>");
}

TEST(KrSendExitStatus, EachRefusalHasItsSysexitsValue) {
  struct Case {
    int Code;
    const char* Enhanced;
    int Status;
  };
  // Neither number decides alone: 5.7.1 gives KExitNoUser with 550 but KExitUnavailable with 554,
  // and 554 with 5.6.0 gives KExitDataErr. An empty enhanced code leaves the reply code to decide,
  // and the 4xx replies are temporary.
  const Case Cases[] = {
      {421, "4.3.0", KExitTempFail},    {450, "", KExitTempFail},     {451, "4.7.1", KExitTempFail},
      {550, "5.1.1", KExitNoUser},      {553, "", KExitNoUser},       {550, "5.7.1", KExitNoUser},
      {554, "5.7.1", KExitUnavailable}, {552, "5.3.4", KExitDataErr}, {554, "5.6.0", KExitDataErr},
      {535, "5.7.8", KExitNoPerm},      {530, "5.7.0", KExitNoPerm},  {500, "", KExitUnavailable},
  };
  for (const Case& C : Cases)
    EXPECT_EQ(KrExitStatusForReply(C.Code, C.Enhanced), C.Status) << C.Code << " " << C.Enhanced;
  // A refused connection (111) or a time-out may pass, so it is temporary; a host name that does
  // not exist (11001) has a status of its own.
  const std::pair<int, int> Socket[] = {
      {111, KExitTempFail}, {KR_SOCKET_TIMEOUT, KExitTempFail}, {11001, KExitNoHost}, {11002, KExitTempFail}};
  for (const auto& [Code, Status] : Socket)
    EXPECT_EQ(KrExitStatusFor(EkrSocketError("x", Code), nullptr), Status) << Code;
  EXPECT_EQ(KrExitStatusFor(EkrSmtpError("x", KR_SMTP_NOT_A_BARE_ADDRESS), nullptr), KExitDataErr);
  EXPECT_EQ(KrExitStatusFor(EkrSmtpError("x", KR_SMTP_LOGIN_NOT_OFFERED), nullptr), KExitNoPerm);
  // Refused recipients: temporary when one of them may take it later, else unknown user.
  TkrFailedRecipientList Failed;
  Failed.Add(std::make_unique<TkrFailedRecipient>("550 5.1.1 no", "a@x", 550, "5.1.1"));
  const EkrSmtpError Refused("x", KR_SMTP_RECIPIENTS_FAILED);
  EXPECT_EQ(KrExitStatusFor(Refused, &Failed), KExitNoUser);
  // The same list now holds a 550 and a 452, and the one temporary refusal turns the whole result
  // from KExitNoUser to KExitTempFail.
  Failed.Add(std::make_unique<TkrFailedRecipient>("452 4.2.2 full", "b@x", 452, "4.2.2"));
  EXPECT_EQ(KrExitStatusFor(Refused, &Failed), KExitTempFail);
  EXPECT_TRUE(KrIsTemporaryStatus(KExitTempFail));
  EXPECT_FALSE(KrIsTemporaryStatus(KExitNoUser));
}

TEST(KrSendErrorText, SaysWhatWasTriedAndKeepsTheLibraryTextForVerbose) {
  TkrSendContext C;
  C.Server = "mail.example.org";
  C.Port = 587;
  C.TimeOutSec = 60;
  const EkrSocketError Refused("Connection refused", 111);
  // The whole vector is compared, so without verbose there must be exactly one line; verbose adds
  // the library's text as a second.
  EXPECT_EQ(KrExplainError(Refused, C, false),
            std::vector<std::string>{"cannot connect to mail.example.org port 587: connection refused"});
  EXPECT_EQ(KrExplainError(Refused, C, true).at(1), "library error: Connection refused (code 111)");
  EXPECT_EQ(KrExplainError(EkrSocketError("Name or service not known", 11001), C, false).at(0),
            "cannot find the server mail.example.org: no such host name (check --server)");
  C.CertificateProblem = "self-signed certificate";
  // The socket error itself says only "x", so the explanation has to come from the certificate
  // problem noted in the context.
  EXPECT_EQ(KrExplainError(EkrSocketError("x", 1), C, false).at(0),
            "the certificate of mail.example.org:587 did not verify (self-signed certificate): give its CA "
            "with --ca-file, pin it with --tls-fingerprint, or --unverified accept");
  C.CertificateProblem.clear();
  C.From = "ann@example.com";
  // The first recipient is a bare address and the second has a name in front of it, so the message
  // must pick out and quote the second.
  C.Recipients = {"bob@example.org", "Bob Smith bob@example.org"};
  EXPECT_EQ(KrExplainError(
                EkrSmtpError("The envelope address is not a bare e-mail address", KR_SMTP_NOT_A_BARE_ADDRESS),
                C, false)
                .at(0)
                .find("the envelope address \"Bob Smith bob@example.org\" is not a bare e-mail address"),
            0u);
}

TEST(KrSendLog, OneLineWithEveryFactAndNoControlCharacters) {
  TkrSendLogRecord R;
  R.Account = "work";
  R.From = "ann@example.com";
  R.Recipients = {"a@x", "b@x"};
  R.Server = "mail:587";
  // A server's reply may contain line breaks. They must come out as the visible text \x0d\x0a, or
  // "FAKE LINE" would stand in the log as a record of its own.
  R.Result = "failed: 550 no\r\nFAKE LINE";
  R.Size = 42;
  R.MessageId = "<id@x>";
  EXPECT_EQ(
      KrSendLogLine(R),
      "account=work from=<ann@example.com> recipients=a@x,b@x server=mail:587 size=42 message-id=<id@x> "
      "result=failed: 550 no\\x0d\\x0aFAKE LINE");
}

}  // namespace
