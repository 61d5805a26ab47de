// SPDX-License-Identifier: MIT
// krsend against krmailsink, both as started from the command line; stored messages are read back
// with Python's email package.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/common/KrProcess.h"

using krtest::TMailSink;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Starts the krsend program as a child process against a krmailsink on loopback and judges it by
// exit code, output and the messages the sink stored. SendArgs builds the common command line,
// krtest::Run feeds the letter to standard input and sets the environment, and ParseWithPython
// gives an independent reading of the result. Fixture tests get a new sink each, so message counts
// start at zero; usage tests need no server. The letter has a line that starts with a dot because
// SMTP ends a message with a lone dot and such lines must be escaped and restored.
const std::string KLetter = "Hello,\nthis is the letter.\n.a line that starts with a dot\nBye\n";

// AExtra goes last, so a test can add to or repeat the common options: a second --to adds a
// recipient, while a second --subject takes the place of the first. The common part must keep
// ending in "accept", "--timeout", "10", because the certificate test replaces the third argument
// from the end.
std::vector<std::string> SendArgs(int APort, const std::string& ATls, std::vector<std::string> AExtra = {}) {
  std::vector<std::string> Args{KR_SEND_PATH,
                                "--server",
                                "127.0.0.1",
                                "--port",
                                std::to_string(APort),
                                "--tls",
                                ATls,
                                "--user",
                                "demo",
                                "--from",
                                "Ann Sender <ann@example.com>",
                                "--to",
                                "bob@example.com",
                                "--subject",
                                "Greetings",
                                "--unverified",
                                "accept",
                                "--timeout",
                                "10"};
  Args.insert(Args.end(), AExtra.begin(), AExtra.end());
  return Args;
}

// The login the sink accepts together with user demo. It goes through the environment because
// krsend takes no password on the command line.
const std::map<std::string, std::string> KPassword{{"KRSEND_PASSWORD", "demo"}};

class KrSendTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running against a sink that is not there.
  void SetUp() override { ASSERT_TRUE(Sink.Started()) << Sink.Log(); }
  TMailSink Sink;
};

TEST_F(KrSendTest, Send_DeliversInEveryTlsMode) {
  // ToTlsPort picks the sink's port, ExpectTls says what the sink must have noted. They differ for
  // explicit, which connects to the plain port and switches to TLS afterwards.
  struct TCase {
    const char* Tls;
    bool ToTlsPort;
    bool ExpectTls;
  };
  // auto on a port other than 25 means TLS from the first byte, like implicit.
  for (const TCase& Case : {TCase{"none", false, false}, TCase{"explicit", false, true},
                            TCase{"implicit", true, true}, TCase{"auto", true, true}}) {
    // The four cases share one sink, so each counts from what the earlier ones left.
    const std::size_t Before = Sink.Messages().size();
    std::vector<std::string> Extra;
    // With --user and --tls none krsend stops with a usage error unless this option allows the
    // login.
    if (std::string(Case.Tls) == "none") Extra.push_back("--allow-plaintext-login");
    const auto R = krtest::Run(SendArgs(Case.ToTlsPort ? Sink.TlsPort() : Sink.Port(), Case.Tls, Extra),
                               KLetter, KPassword);
    ASSERT_EQ(R.ExitCode, 0) << Case.Tls << ": " << R.Err << Sink.Log();
    EXPECT_THAT(R.Out, HasSubstr("The message was sent successfully."));
    const auto Messages = Sink.Messages();
    ASSERT_EQ(Messages.size(), Before + 1) << Case.Tls;
    const std::string Parsed = krtest::ParseWithPython(Messages.back());
    EXPECT_THAT(Parsed, HasSubstr("From: Ann Sender <ann@example.com>")) << Case.Tls;
    EXPECT_THAT(Parsed, HasSubstr("To: bob@example.com"));
    EXPECT_THAT(Parsed, HasSubstr("Subject: Greetings"));
    EXPECT_THAT(Parsed, HasSubstr("defects: 0"));
    EXPECT_THAT(Parsed, HasSubstr("this is the letter.\n.a line that starts with a dot\nBye"));
    // The sink notes TLS on its line for the message.
    const std::string Log = Sink.Log();
    // Starts at the last mention of this message's file name; the check below cuts at the line's
    // end. Otherwise the TLS note of another message could satisfy or spoil the case.
    const std::string Line = Log.substr(Log.rfind(Messages.back().filename().string()));
    EXPECT_EQ(Line.substr(0, Line.find('\n')).find(", TLS") != std::string::npos, Case.ExpectTls)
        << Case.Tls << Line;
  }
}

TEST_F(KrSendTest, Send_UnverifiedCertificateRefusedOrWithoutTerminal) {
  // Without a terminal "ask" cannot ask: it refuses like "refuse".
  for (const char* Action : {"refuse", "ask"}) {
    auto Args = SendArgs(Sink.TlsPort(), "implicit");
    // Replaces "accept", the third argument from the end. This holds only while SendArgs is called
    // without extras here.
    Args[Args.size() - 3] = Action;
    const auto R = krtest::Run(Args, KLetter, KPassword);
    EXPECT_EQ(R.ExitCode, 76) << Action << R.Err;
    // The TLS layer's status text and its code (an untrusted self-signed root).
    EXPECT_THAT(R.Err, HasSubstr("self-signed")) << Action;
    EXPECT_THAT(R.Err, HasSubstr("give its CA with --ca-file")) << Action;
  }
  // Checked after both rounds: the refusal comes before any message is handed over.
  EXPECT_TRUE(Sink.Messages().empty());
}

TEST_F(KrSendTest, Send_RefusedRecipientReportsTheServerReply) {
  // A sink of its own, since the address to refuse is given when the sink starts.
  TMailSink Rejecting({"--reject", "nobody@example.com"});
  ASSERT_TRUE(Rejecting.Started());
  // Adds a second recipient next to bob, so one is accepted and one refused in the same
  // transaction.
  auto Args = SendArgs(Rejecting.Port(), "explicit", {"--to", "nobody@example.com"});
  const auto R = krtest::Run(Args, KLetter, KPassword);
  EXPECT_EQ(R.ExitCode, 67);
  EXPECT_THAT(
      R.Err,
      HasSubstr("550 5.1.1 <nobody@example.com>: Recipient address rejected: User unknown (code 550)"));
  // Without --skip-refused one refusal stops the whole message, so bob gets nothing either.
  EXPECT_TRUE(Rejecting.Messages().empty());

  // With --skip-refused the accepted recipient gets the message, the refused one is listed.
  Args.push_back("--skip-refused");
  const auto Skipped = krtest::Run(Args, KLetter, KPassword);
  // The status stays 67 although the message went out, so a calling script still learns that a
  // recipient was missed.
  EXPECT_EQ(Skipped.ExitCode, 67);
  EXPECT_THAT(Skipped.Err, HasSubstr("refused: nobody@example.com: 550 5.1.1"));
  // The one message comes from the second run; the first left none.
  ASSERT_EQ(Rejecting.Messages().size(), 1u);
  EXPECT_THAT(Rejecting.Log(), HasSubstr("to bob@example.com,"));
}

TEST_F(KrSendTest, Send_WrongPasswordFailsWithTheServerReply) {
  // Only the password differs from the working setup, so the failure can come from nothing but the
  // login.
  const auto R = krtest::Run(SendArgs(Sink.Port(), "explicit"), KLetter, {{"KRSEND_PASSWORD", "wrong"}});
  EXPECT_EQ(R.ExitCode, 77);
  EXPECT_THAT(R.Err, HasSubstr("535 5.7.8 Authentication credentials invalid (code 535)"));
  EXPECT_TRUE(Sink.Messages().empty());
}

TEST_F(KrSendTest, Password_ComesFromFileOrNamedVariable) {
  krtest::TTempDir Dir;
  // The file ends in a line break, as editors leave it. The login succeeds only if that break is
  // not taken as part of the password.
  krtest::WriteFile(Dir.Path() / "pw", "demo\n");
  const auto FromFile = krtest::Run(
      SendArgs(Sink.Port(), "explicit", {"--password-file", (Dir.Path() / "pw").string()}), KLetter);
  EXPECT_EQ(FromFile.ExitCode, 0) << FromFile.Err;
  // KRSEND_PASSWORD is not set in this run, so the password can come only from the named variable.
  const auto FromVar = krtest::Run(SendArgs(Sink.Port(), "explicit", {"--password-env", "MY_PW"}), KLetter,
                                   {{"MY_PW", "demo"}});
  EXPECT_EQ(FromVar.ExitCode, 0) << FromVar.Err;
  EXPECT_EQ(Sink.Messages().size(), 2u);
  // No source and no terminal to ask on: a usage error, not a hang.
  const auto None = krtest::Run(SendArgs(Sink.Port(), "explicit"), KLetter);
  EXPECT_EQ(None.ExitCode, 64);
  EXPECT_THAT(None.Err, HasSubstr("no terminal"));
}

TEST_F(KrSendTest, Input_PipesAreReadToTheirEnd) {
  // Pipes have no size: the letter and the password are read until the writer closes them.
  krtest::TTempDir Dir;
  krtest::WriteFile(Dir.Path() / "letter.txt", KLetter);
  // Input is what the child reads on standard input: the letter in one case, the password in the
  // other. The second case takes its letter from a file, since one pipe cannot carry both.
  struct TCase {
    const char* Name;
    std::vector<std::string> Extra;
    std::string Input;
    std::map<std::string, std::string> Env;
  };
  const std::vector<TCase> Cases{
      {"letter from /dev/stdin", {"--text", "/dev/stdin"}, KLetter, KPassword},
      {"password from /dev/stdin",
       {"--password-file", "/dev/stdin", "--text", (Dir.Path() / "letter.txt").string()},
       "demo\n",
       {}},
  };
  for (const TCase& Case : Cases) {
    const std::size_t Before = Sink.Messages().size();
    const auto R = krtest::Run(SendArgs(Sink.Port(), "explicit", Case.Extra), Case.Input, Case.Env);
    ASSERT_EQ(R.ExitCode, 0) << Case.Name << ": " << R.Err;
    const auto Messages = Sink.Messages();
    ASSERT_EQ(Messages.size(), Before + 1) << Case.Name;
    EXPECT_THAT(krtest::ParseWithPython(Messages.back()),
                HasSubstr("this is the letter.\n.a line that starts with a dot"))
        << Case.Name;
  }
  // A folder is no letter: its read error, not an empty message.
  const auto R =
      krtest::Run(SendArgs(Sink.Port(), "explicit", {"--text", Dir.Path().string()}), "", KPassword);
  // The path exists and can be named, but reading it fails, which gives the status for unusable
  // input and not the one for usage errors.
  EXPECT_EQ(R.ExitCode, 66);
  EXPECT_THAT(R.Err, HasSubstr("Is a directory"));
}

TEST_F(KrSendTest, Verbose_ShowsTheExchangeWithCredentialsMasked) {
  // The empty string stands for the default login, and the loop adds no argument for it. Both ways
  // of logging in must mask what they send.
  for (const char* Sasl : {"", "--sasl"}) {
    std::vector<std::string> Extra{"--verbose"};
    if (*Sasl) Extra.push_back(Sasl);
    const auto R =
        krtest::Run(SendArgs(Sink.Port(), "explicit", Extra), KLetter, {{"KRSEND_PASSWORD", "s3cret-pw"}});
    // Wrong password on purpose: the exchange is shown up to the refusal.
    EXPECT_EQ(R.ExitCode, 77);
    EXPECT_THAT(R.Err, HasSubstr("C: EHLO "));
    EXPECT_THAT(R.Err, HasSubstr("S: 220 2.0.0 Ready to start TLS"));
    // Shows that the option really changed the mechanism; otherwise both rounds would test the
    // masking of the same exchange.
    EXPECT_THAT(R.Err, HasSubstr(*Sasl ? "C: AUTH CRAM-MD5" : "C: AUTH LOGIN"));
    EXPECT_THAT(R.Err, HasSubstr("C: ****"));
    // The refused reply is part of the exchange too.
    EXPECT_THAT(R.Err, HasSubstr("S: 535 5.7.8 Authentication credentials invalid\n"));
    // The plain text alone would not be enough to look for: AUTH LOGIN sends user name and
    // password in base64, which anyone can turn back. The next two checks cover those forms.
    EXPECT_THAT(R.Err, Not(HasSubstr("s3cret-pw")));
    EXPECT_THAT(R.Err, Not(HasSubstr("czNjcmV0LXB3")));  // the password in base64
    EXPECT_THAT(R.Err, Not(HasSubstr("ZGVtbw==")));      // the user name in base64
  }
}

TEST_F(KrSendTest, Send_HtmlAttachmentsCcAndBcc) {
  krtest::TTempDir Dir;
  krtest::WriteFile(Dir.Path() / "page.html", "<p>Hello <b>there</b></p>");
  std::string Binary;
  // The cast keeps the low byte: I = 36 gives 252, I = 37 gives 259 and so 3. As 7 and 256 share
  // no factor, each run of 256 steps yields every byte value once, including zero, CR and LF,
  // which text handling would damage.
  for (int I = 0; I < 3000; ++I) Binary += static_cast<char>(I * 7);
  krtest::WriteFile(Dir.Path() / "data.bin", Binary);
  const auto R =
      krtest::Run(SendArgs(Sink.Port(), "explicit",
                           {"--html", (Dir.Path() / "page.html").string(), "--attach",
                            (Dir.Path() / "data.bin").string(), "--cc", "Carl <carl@example.com>", "--bcc",
                            "hidden@example.com", "--subject", "Grüße aus Köln", "--charset", "utf-8"}),
                  KLetter, KPassword);
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  // Three kinds of recipient still make one stored message, not one for each.
  ASSERT_EQ(Sink.Messages().size(), 1u);
  const std::string Parsed = krtest::ParseWithPython(Sink.Messages()[0]);
  // The subject is not ASCII, so it must be encoded in the header and come back unchanged from
  // Python's decoder. It also shows that the later --subject replaced "Greetings".
  EXPECT_THAT(Parsed, HasSubstr("Subject: Grüße aus Köln"));
  EXPECT_THAT(Parsed, HasSubstr("Cc: Carl <carl@example.com>"));
  // A blind recipient may appear only in the envelope. Both the header name and the address are
  // looked for, so the address must not turn up elsewhere either.
  EXPECT_THAT(Parsed, Not(HasSubstr("Bcc:")));
  EXPECT_THAT(Parsed, Not(HasSubstr("hidden@example.com")));
  EXPECT_THAT(Parsed, HasSubstr("-- text/html\n<p>Hello <b>there</b></p>"));
  // The size after decoding equals the 3000 bytes written, so no byte was added or lost on the
  // way.
  EXPECT_THAT(Parsed, HasSubstr("attachment: data.bin 3000"));
  EXPECT_THAT(Parsed, HasSubstr("defects: 0"));
  // The blind copy is delivered all the same.
  EXPECT_THAT(Sink.Log(), HasSubstr("to bob@example.com, carl@example.com, hidden@example.com"));
}

// Runs krsend with one mistake for each case and expects status 64 with a message that names it.
// No sink is started, because the arguments are judged before any connection.
TEST(KrSendUsage, BadCommandLinesAreUsageErrors) {
  struct TCase {
    // Args is the command line after the program's path; Error is a part of the expected text, so
    // the wording around it may change.
    std::vector<std::string> Args;
    const char* Error;
  };
  // Most cases give server, sender and recipient correctly, so that only the last option can be at
  // fault. The two with line breaks matter because the text would end up in a header or an SMTP
  // command, where a break starts a new line: the subject would add a Bcc header, the recipient a
  // second RCPT command.
  const std::vector<TCase> Cases{
      {{"--from", "a@b", "--to", "c@d"}, "--server is required"},
      {{"--server", "h", "--to", "c@d"}, "--from is required"},
      {{"--server", "h", "--from", "a@b"}, "at least one --to"},
      {{"--server", "h", "--from", "a@b", "--to", "c@d", "--tls", "maybe"}, "--tls takes"},
      {{"--server", "h", "--from", "a@b", "--to", "c@d", "--port", "70000"}, "invalid port"},
      {{"--server", "h", "--from", "a@b", "--to", "c@d", "--user", "u", "--password", "pw"},
       "not taken from the command line"},
      {{"--server", "h", "--from", "a@b", "--to", "c@d", "--subject", "x\r\nBcc: evil@example.com"},
       "--subject must not contain a line break"},
      {{"--server", "h", "--from", "a@b", "--to", "c@d\nRCPT TO:<x@y>"},
       "--to must not contain a line break"},
      {{"--server", "h", "--from", "a@b", "--to", "c@d", "--frob"}, "unknown option"},
      {{"--server", "h", "--from", "a@b", "--to", "c@d", "--tls", "none", "--user", "u"},
       "would send the password in the clear"},
      {{"--server", "h", "--from", "a@b", "--to", "c@d", "--tls-min", "1.1"}, "--tls-min takes 1.2 or 1.3"},
      {{"--server", "h", "--from", "a@b", "--to", "c@d", "--charset", "x-no-such-charset"},
       "--charset: unknown charset x-no-such-charset"},
  };
  for (const TCase& Case : Cases) {
    std::vector<std::string> Args{KR_SEND_PATH};
    Args.insert(Args.end(), Case.Args.begin(), Case.Args.end());
    const auto R = krtest::Run(Args);
    EXPECT_EQ(R.ExitCode, 64) << Case.Error;
    EXPECT_THAT(R.Err, HasSubstr(Case.Error));
  }
  // Help that was asked for is a success and goes to standard output, unlike the usage errors
  // above.
  const auto Help = krtest::Run({KR_SEND_PATH, "--help"});
  EXPECT_EQ(Help.ExitCode, 0);
  EXPECT_THAT(Help.Out, HasSubstr("--unverified ACTION"));
}

TEST(KrSendUsage, UnreachableServerFailsWithTheSystemError) {
  // Port 1 on loopback: nothing listens there.
  const auto R = krtest::Run({KR_SEND_PATH, "--server", "127.0.0.1", "--port", "1", "--tls", "none", "--from",
                              "a@b", "--to", "c@d", "--timeout", "5"},
                             "x");
  // The status for a temporary failure, which tells a caller that trying again later can help; a
  // refused connection says nothing about the message itself.
  EXPECT_EQ(R.ExitCode, 75);
  EXPECT_THAT(R.Err, HasSubstr("cannot connect to 127.0.0.1 port 1: connection refused"));
}

TEST(KrMailSink, RefusesNonLoopbackAddresses) {
  // All IPv4 interfaces, all IPv6 interfaces, and an address from the range reserved for
  // documentation.
  for (const char* Address : {"0.0.0.0", "::", "192.0.2.1"}) {
    // Port 0 lets the system choose a free port, so a port already in use cannot be the reason for
    // the failure.
    const auto R = krtest::Run({KR_MAILSINK_PATH, "--listen", Address, "--port", "0"});
    EXPECT_EQ(R.ExitCode, 2) << Address;
    EXPECT_THAT(R.Err, HasSubstr("only a loopback address"));
  }
}

TEST(KrMailSink, AcceptsPythonSmtplibWithStartTlsAndLogin) {
  TMailSink Sink({"--count", "5"});
  ASSERT_TRUE(Sink.Started()) << Sink.Log();
  // An independent client: Python's smtplib, with STARTTLS, AUTH LOGIN and a dot-leading line.
  const auto R = krtest::Python(R"PY(
import smtplib, ssl, sys
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
s = smtplib.SMTP('127.0.0.1', int(sys.argv[1]), timeout=10)
s.starttls(context=ctx)
s.login('demo', 'demo')
s.sendmail('x@example.com', ['y@example.com'], b'Subject: py\r\n\r\n.dot\r\nend\r\n')
s.quit()
print('ok')
)PY",
                                {std::to_string(Sink.Port())});
  // Comes first because the script prints ok only after quit; if any step raised an error, its
  // text in R.Err explains the missing message below.
  ASSERT_EQ(R.Out, "ok\n") << R.Err << Sink.Log();
  ASSERT_EQ(Sink.Messages().size(), 1u);
  // Byte for byte: smtplib sends the line as "..dot", and the sink must take off exactly one dot.
  // It must also keep the CRLF line ends and leave out the lone dot that closes the message.
  EXPECT_EQ(krtest::ReadFile(Sink.Messages()[0]), "Subject: py\r\n\r\n.dot\r\nend\r\n");
}

}  // namespace

namespace {

// Programs that call sendmail, such as cron, may treat any output as something to report, so a
// successful run has to stay silent. The same configuration and letter then run with -v, which
// shows that the certificate line exists and was only held back.
TEST_F(KrSendTest, SendmailModePrintsNothingOnSuccessNotEvenTheCertificateLine) {
  krtest::TTempDir Dir;
  const auto Config = Dir.Path() / "config";
  // The sink's certificate is self-signed: accepted, and said so only with -v.
  krtest::WriteFile(Config, "server = 127.0.0.1\nport = " + std::to_string(Sink.TlsPort()) +
                                "\ntls = implicit\nuser = demo\npassword-command = echo demo\n"
                                "unverified = accept\nqueue-dir = " +
                                (Dir.Path() / "q").string() + "\n");
  // With -t the recipient is read from these headers; the command line names none.
  const std::string Letter = "From: ann@example.com\nTo: bob@example.com\nSubject: quiet\n\nx\n";
  const auto Quiet = krtest::Run({KR_SEND_PATH, "--sendmail", "-C", Config.string(), "-t"}, Letter);
  ASSERT_EQ(Quiet.ExitCode, 0) << Quiet.Err;
  // Joins both streams, so output on either one fails the test.
  EXPECT_EQ(Quiet.Out + Quiet.Err, "");
  const auto Verbose = krtest::Run({KR_SEND_PATH, "--sendmail", "-C", Config.string(), "-v", "-t"}, Letter);
  ASSERT_EQ(Verbose.ExitCode, 0) << Verbose.Err;
  EXPECT_THAT(Verbose.Err, HasSubstr("accepting a server certificate that did not verify"));
  EXPECT_THAT(Verbose.Err, HasSubstr("C: AUTH "));
}

TEST(KrSendUsage, VersionAndExitStatusesAreDocumented) {
  const auto V = krtest::Run({KR_SEND_PATH, "--version"});
  EXPECT_EQ(V.ExitCode, 0);
  EXPECT_THAT(V.Out, ::testing::MatchesRegex("krsend [0-9]+\\.[0-9]+\\.[0-9]+\n"));
  const auto Help = krtest::Run({KR_SEND_PATH, "--help"});
  for (const char* Status :
       {"64 usage", "67 a recipient", "75 temporary", "77 the login", "78 configuration"})
    EXPECT_THAT(Help.Out, HasSubstr(Status));
  // The manual is read from the source tree, so it is checked without being installed. In the next
  // loop the break after each number makes it match only a .B line that holds the number alone,
  // not the same digits elsewhere in the text.
  const std::string Man = krtest::ReadFile(std::string(KR_SOURCE_DIR) + "/docs/man/krsend.1");
  for (const char* Status : {".B 64\n", ".B 67\n", ".B 75\n", ".B 77\n", ".B 78\n"})
    EXPECT_THAT(Man, HasSubstr(Status));
  // A configuration error is 78, a sendmail option krsend cannot honour 64.
  krtest::TTempDir Dir;
  // The server is set, and only the misspelt second key is wrong. An unknown key must stop the
  // run, or a typing error would silently leave a setting at its default.
  krtest::WriteFile(Dir.Path() / "bad.conf", "server = x\nsever = typo\n");
  EXPECT_EQ(
      krtest::Run({KR_SEND_PATH, "--sendmail", "-C", (Dir.Path() / "bad.conf").string(), "a@b"}).ExitCode,
      78);
  // -bs asks sendmail to speak SMTP on standard input. No configuration is named, and the status
  // is still 64, the one for usage.
  EXPECT_EQ(krtest::Run({KR_SEND_PATH, "--sendmail", "-bs"}).ExitCode, 64);
}

}  // namespace
