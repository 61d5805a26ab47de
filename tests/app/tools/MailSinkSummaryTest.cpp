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
  for (int I = 0; I < 100 && Log.find("subject") == std::string::npos; ++I) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Log = Sink.Log();
  }
  EXPECT_NE(Log.find("from <ann@example.com> to bob@example.org"), std::string::npos) << Log;
  EXPECT_NE(Log.find("subject \"Grüße \\x1B]0;owned\\x07 report\""), std::string::npos) << Log;
  EXPECT_NE(Log.find("attachments: Übersicht.pdf, figures.csv"), std::string::npos) << Log;
  EXPECT_EQ(Log.find('\x1b'), std::string::npos);
}

}  // namespace

namespace {

TEST(MailSinkSummary, ChecksDkimSignaturesWithTheKeyItWasGiven) {
  krtest::TTempDir Keys;
  const std::string Good = (Keys.Path() / "good.pem").string();
  const std::string Other = (Keys.Path() / "other.pem").string();
  for (const std::string& K : {Good, Other})
    ASSERT_EQ(krtest::Run({"/usr/bin/openssl", "genrsa", "-out", K, "2048"}).ExitCode, 0);
  krtest::TMailSink Sink({"--no-auth", "--count", "3", "--dkim-key", Good});
  ASSERT_TRUE(Sink.Started()) << Sink.Log();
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
  Send("wrong key", {"--dkim-key", Other, "--dkim-selector", "s1", "--dkim-domain", "example.com"});
  Send("plain", {});
  std::string Log;
  for (int I = 0; I < 100 && Log.find("\"plain\"") == std::string::npos; ++I) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Log = Sink.Log();
  }
  EXPECT_NE(Log.find("subject \"signed\", dkim=pass (d=example.com s=s1)"), std::string::npos) << Log;
  EXPECT_NE(Log.find("subject \"wrong key\", dkim=fail (d=example.com s=s1: "), std::string::npos) << Log;
  EXPECT_NE(Log.find("subject \"plain\", dkim=none"), std::string::npos) << Log;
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
  EXPECT_NE(
      Log.find("subject \"other\", dkim=fail (d=example.com s=s1: The signature does not verify with the "
               "published key)"),
      std::string::npos)
      << Log;
}

}  // namespace
