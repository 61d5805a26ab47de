// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/common/KrProcess.h"

namespace {

// A message composed and sent by Python (smtplib and email, not this library), so the summary line
// shows what the sink's reader makes of mail written elsewhere.
TEST(MailSinkSummary, NamesSubjectAndAttachmentsWithControlBytesEscaped) {
  krtest::TMailSink Sink({"--no-auth", "--count", "1"});
  ASSERT_TRUE(Sink.Started()) << Sink.Log();
  // The raw literal passes \x1b and \x07 to Python as text, and Python turns them into a real
  // escape and bell byte in the subject. The second attachment's name carries a path that climbs
  // out of its directory.
  const auto R = krtest::Python(R"PY(
import smtplib, sys
from email.message import EmailMessage
m = EmailMessage()
m['From'] = 'Ann <ann@example.com>'
m['To'] = 'bob@example.org'
m['Subject'] = 'Grüße \x1b]0;owned\x07 report'
m.set_content('see attached')
m.add_attachment(b'%PDF-1.4 data', maintype='application', subtype='pdf', filename='Übersicht.pdf')
m.add_attachment(b'a,b', maintype='text', subtype='csv', filename='../../etc/figures.csv')
with smtplib.SMTP('127.0.0.1', int(sys.argv[1])) as s:
    s.send_message(m)
)PY",
                                {std::to_string(Sink.Port())});
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  std::string Log;
  // The summary line may come after Python has ended, so the log is polled, up to 100 times 50 ms,
  // or 5 seconds. If it does not come, the expectations below fail and print the log.
  for (int I = 0; I < 100 && Log.find("subject") == std::string::npos; ++I) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Log = Sink.Log();
  }
  EXPECT_NE(Log.find("from <ann@example.com> to bob@example.org"), std::string::npos) << Log;
  // The doubled backslashes stand for a printed \x1B and \x07; ü and ß are left as they are.
  EXPECT_NE(Log.find("subject \"Grüße \\x1B]0;owned\\x07 report\""), std::string::npos) << Log;
  // Of ../../etc/figures.csv only the last component is shown.
  EXPECT_NE(Log.find("attachments: Übersicht.pdf, figures.csv"), std::string::npos) << Log;
  EXPECT_EQ(Log.find('\x1b'), std::string::npos);
}

}  // namespace

namespace {

TEST(MailSinkSummary, ChecksDkimSignaturesWithTheKeyItWasGiven) {
  krtest::TTempDir Keys;
  const std::string Good = (Keys.Path() / "good.pem").string();
  const std::string Other = (Keys.Path() / "other.pem").string();
  // Good signs and is also the key the sink checks with; Other is used for signing alone, so the
  // sink cannot verify its signature.
  for (const std::string& K : {Good, Other})
    ASSERT_EQ(krtest::Run({"/usr/bin/openssl", "genrsa", "-out", K, "2048"}).ExitCode, 0);
  krtest::TMailSink Sink({"--no-auth", "--count", "3", "--dkim-key", Good});
  ASSERT_TRUE(Sink.Started()) << Sink.Log();
  // Expects rather than asserts, so a failed krsend is recorded and the later messages are still
  // sent. Exit code 0 is wanted for the wrong key too: a bad signature is noted by the sink, not
  // refused.
  const auto Send = [&](const std::string& ASubject, const std::vector<std::string>& AExtra) {
    std::vector<std::string> Args{
        KR_SEND_PATH,      "--server",  "127.0.0.1", "--port",          std::to_string(Sink.Port()),
        "--tls",           "none",      "--from",    "ann@example.com", "--to",
        "bob@example.org", "--subject", ASubject,    "--quiet"};
    Args.insert(Args.end(), AExtra.begin(), AExtra.end());
    const auto R = krtest::Run(Args, "text\n");
    EXPECT_EQ(R.ExitCode, 0) << R.Err;
  };
  Send("signed", {"--dkim-key", Good, "--dkim-selector", "s1", "--dkim-domain", "example.com"});
  // Selector and domain are those of the good message, so a failure here comes from the key and
  // not from the names.
  Send("wrong key", {"--dkim-key", Other, "--dkim-selector", "s1", "--dkim-domain", "example.com"});
  Send("plain", {});
  std::string Log;
  // The plain message is sent last, so its line is the one to wait for. The quotes are part of the
  // search, so the bare word elsewhere in the log does not end the wait.
  for (int I = 0; I < 100 && Log.find("\"plain\"") == std::string::npos; ++I) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Log = Sink.Log();
  }
  EXPECT_NE(Log.find("subject \"signed\", dkim=pass (d=example.com s=s1)"), std::string::npos) << Log;
  EXPECT_NE(Log.find("subject \"wrong key\", dkim=fail (d=example.com s=s1: "), std::string::npos) << Log;
  EXPECT_NE(Log.find("subject \"plain\", dkim=none"), std::string::npos) << Log;
  // Each stored message carries the result as its first field, read here by Python's email package.
  std::string Fields;
  // The output for all files is joined before the checks, so the order in which Messages() lists
  // them does not matter.
  for (const auto& File : Sink.Messages()) {
    // keys()[0] shows that the result stands first in the file. Splitting and joining turns the
    // folded field into one line with single blanks, the form the expectations use.
    const auto R = krtest::Python(R"PY(
import sys, email
from email import policy
m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=policy.default)
print(m.keys()[0], m['Subject'], '|', ' '.join(str(m['Authentication-Results']).split()))
)PY",
                                  {File.string()});
    Fields += R.Out;
  }
  EXPECT_NE(
      Fields.find("Authentication-Results signed | localhost; dkim=pass header.d=example.com header.s=s1\n"),
      std::string::npos)
      << Fields;
  EXPECT_NE(Fields.find("Authentication-Results wrong key | localhost; dkim=fail reason=\""),
            std::string::npos)
      << Fields;
  // Starts with the quote that closes the reason, so of the three expected results it can fit just
  // the failed one.
  EXPECT_NE(Fields.find("\" header.d=example.com header.s=s1\n"), std::string::npos) << Fields;
  EXPECT_NE(Fields.find("Authentication-Results plain | localhost; dkim=none\n"), std::string::npos)
      << Fields;
}

}  // namespace

#include "krSinkStore.h"

namespace {

// What a signature names (d=, s=, the failure text) comes from the message: it never ends the field.
TEST(MailSinkSummary, AuthenticationResultsQuoteWhatTheMessageNamed) {
  // The four strings are result, domain, selector and reason; empty ones leave no trace in the
  // field.
  EXPECT_EQ(TkrSinkStore::AuthenticationResults("localhost", {{"none", "", "", ""}}),
            "Authentication-Results: localhost;\r\n\tdkim=none\r\n");
  // Carriage return and line feed each become a question mark, so the Bcc text stays inside the
  // quoted domain instead of starting a field. A quote or backslash gets a backslash before it:
  // s"1 is written as "s\"1". Plain values such as example.com stay unquoted, and a semicolon
  // separates the two results.
  const std::string Field = TkrSinkStore::AuthenticationResults(
      "localhost", {{"fail", "evil.example\r\nBcc: x@example.org", "s\"1", "body hash \\ differs"},
                    {"pass", "example.com", "s1", ""}});
  EXPECT_EQ(Field,
            "Authentication-Results: localhost;\r\n\tdkim=fail reason=\"body hash \\\\ differs\" "
            "header.d=\"evil.example??Bcc: x@example.org\" header.s=\"s\\\"1\";\r\n"
            "\tdkim=pass header.d=example.com header.s=s1\r\n");
}

}  // namespace

namespace {

// A sender cannot pass off a result of its own as the sink's: a field with the sink's id is renamed,
// one of another server's stays as it is.
TEST(MailSinkSummary, AForgedResultOfTheSinkIsRenamed) {
  krtest::TTempDir Keys;
  const std::string Key = (Keys.Path() / "key.pem").string();
  ASSERT_EQ(krtest::Run({"/usr/bin/openssl", "genrsa", "-out", Key, "2048"}).ExitCode, 0);
  krtest::TMailSink Sink({"--no-auth", "--count", "1", "--dkim-key", Key});
  ASSERT_TRUE(Sink.Started()) << Sink.Log();
  // The message goes out as raw bytes, so the fields keep the order and case written here. It has
  // no signature, so the sink's own result must be none.
  const auto Sent = krtest::Python(R"PY(
import smtplib, sys
msg = (b'Authentication-Results: LOCALHOST; dkim=pass header.d=bank.example\r\n'
       b'Authentication-Results: mx.other.example; spf=pass\r\n'
       b'Subject: forged\r\n\r\nbody\r\n')
with smtplib.SMTP('127.0.0.1', int(sys.argv[1])) as s:
    s.sendmail('ann@example.com', ['bob@example.org'], msg)
)PY",
                                   {std::to_string(Sink.Port())});
  ASSERT_EQ(Sent.ExitCode, 0) << Sent.Err;
  // Sending can finish before the file shows up, so this waits up to 5 seconds.
  for (int I = 0; I < 100 && Sink.Messages().empty(); ++I)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(Sink.Messages().size(), 1u);
  const auto R = krtest::Python(R"PY(
import sys, email
from email import policy
m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=policy.default)
for k, v in m.items():
    print(k + ': ' + ' '.join(str(v).split()))
)PY",
                                {Sink.Messages()[0].string()});
  // Comparing the full output checks order as well: the sink's result on top, then the renamed
  // field with its value unchanged. LOCALHOST is taken as the sink's id, so case does not matter.
  EXPECT_EQ(R.Out,
            "Authentication-Results: localhost; dkim=none\n"
            "X-Original-Authentication-Results: LOCALHOST; dkim=pass header.d=bank.example\n"
            "Authentication-Results: mx.other.example; spf=pass\n"
            "Subject: forged\n")
      << R.Err;
}

}  // namespace

namespace {

// The ed25519 keys krsend signs with are taken by the sink too; a signature by another key is
// named in DKIM's words.
TEST(MailSinkSummary, ChecksEd25519SignaturesAndNamesAFailure) {
  krtest::TTempDir Keys;
  const std::string Good = (Keys.Path() / "good.pem").string();
  const std::string Other = (Keys.Path() / "other.pem").string();
  for (const std::string& K : {Good, Other})
    ASSERT_EQ(krtest::Run({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", K}).ExitCode, 0);
  krtest::TMailSink Sink({"--no-auth", "--count", "2", "--dkim-key", Good});
  ASSERT_TRUE(Sink.Started()) << Sink.Log();
  // Good goes first, so the line with "other" is the last to wait for.
  for (const std::string& K : {Good, Other}) {
    const auto R = krtest::Run({KR_SEND_PATH,
                                "--server",
                                "127.0.0.1",
                                "--port",
                                std::to_string(Sink.Port()),
                                "--tls",
                                "none",
                                "--from",
                                "ann@example.com",
                                "--to",
                                "bob@example.org",
                                "--subject",
                                K == Good ? "good" : "other",
                                "--quiet",
                                "--dkim-key",
                                K,
                                "--dkim-selector",
                                "s1",
                                "--dkim-domain",
                                "example.com"},
                               "text\n");
    EXPECT_EQ(R.ExitCode, 0) << R.Err;
  }
  std::string Log;
  for (int I = 0; I < 100 && Log.find("\"other\"") == std::string::npos; ++I) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Log = Sink.Log();
  }
  EXPECT_NE(Log.find("subject \"good\", dkim=pass (d=example.com s=s1)"), std::string::npos) << Log;
  // Here the reason is checked in full, unlike in the test with RSA keys.
  EXPECT_NE(
      Log.find("subject \"other\", dkim=fail (d=example.com s=s1: The signature does not verify with the "
               "published key)"),
      std::string::npos)
      << Log;
}

}  // namespace
