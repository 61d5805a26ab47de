// SPDX-License-Identifier: MIT
// krsend against scripted servers that misbehave: what they send never reaches the terminal raw,
// a refusal is never reported as a success, and a dripping reply ends at --timeout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>

#include "app/common/KrProcess.h"
#include "net/TestServer.h"
#include "security/TlsPeers.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Answers each command line with what AAnswer gives for it (nothing: no answer).
void Converse(int AFd, const std::function<std::string(const std::string&)>& AAnswer) {
  std::string Buffer;
  bool InData = false;
  for (;;) {
    std::size_t End;
    while ((End = Buffer.find("\r\n")) == std::string::npos) {
      const std::string More = krtest::RecvUntil(AFd, "\n", 10000);
      if (More.empty()) return;
      Buffer += More;
    }
    const std::string Line = Buffer.substr(0, End);
    Buffer.erase(0, End + 2);
    if (InData && Line != ".") continue;
    const std::string Key = InData ? "." : Line.substr(0, 4);
    InData = Key == "DATA";
    if (InData) {
      krtest::SendAll(AFd, "354 go on\r\n");
      continue;
    }
    const std::string Reply = AAnswer(Key);
    if (Reply == "close") return;
    krtest::SendAll(AFd, Reply);
  }
}

std::vector<std::string> Args(int APort, std::vector<std::string> AExtra = {}) {
  std::vector<std::string> A{
      KR_SEND_PATH, "--server",      "127.0.0.1", "--port",        std::to_string(APort), "--tls", "none",
      "--from",     "a@example.com", "--to",      "b@example.com", "--timeout",           "5"};
  A.insert(A.end(), AExtra.begin(), AExtra.end());
  return A;
}

std::string Ok(const std::string& AKey) {
  if (AKey == "EHLO") return "250-test.example\r\n250 8BITMIME\r\n";
  if (AKey == "QUIT") return "221 bye\r\n";
  return "250 ok\r\n";
}

TEST(KrSendHostileServer, ControlCharactersFromTheServerAreShownEscaped) {
  const std::string Evil =
      "\x1b]0;pwned\x07\x1b[2J\rThe message was sent successfully.\xc2\x9b"
      "1m";
  krtest::TTestServer Server([&](int Fd) {
    krtest::SendAll(Fd, "220 hi " + Evil + "\r\n");
    Converse(Fd, [&](const std::string& K) {
      return K == "RCPT" ? "550-5.1.1 no " + Evil + "\r\n550 5.1.1 such user in K\xC3\xB6ln\r\n" : Ok(K);
    });
  });
  const auto R = krtest::Run(Args(Server.Port(), {"--verbose"}), "letter\n");
  EXPECT_EQ(R.ExitCode, 67) << R.Err;
  EXPECT_EQ(R.Err.find('\x1b'), std::string::npos) << R.Err;
  EXPECT_EQ(R.Err.find('\x07'), std::string::npos);
  EXPECT_EQ(R.Err.find('\r'), std::string::npos);
  EXPECT_EQ(R.Err.find("\xc2\x9b"), std::string::npos);
  // A bare CR breaks the line: what follows it is a line of the server's, with its prefix.
  EXPECT_THAT(R.Err, HasSubstr("S: 220 hi \\x1b]0;pwned\\x07\\x1b[2J\nC: EHLO"));
  EXPECT_THAT(R.Err, HasSubstr("S: The message was sent successfully.\\xc2\\x9b1m\n"));
  // Every line of a multi-line refusal starts with the tool's own prefix; UTF-8 text stays as it is.
  EXPECT_THAT(R.Err, HasSubstr("krsend: 550-5.1.1 no \\x1b]0;pwned"));
  EXPECT_THAT(R.Err, HasSubstr("\nkrsend: The message was sent successfully.\\xc2\\x9b1m\n"
                               "krsend: 550 5.1.1 such user in K\xC3\xB6ln (code 550)"));
  EXPECT_THAT(R.Out, Not(HasSubstr("sent successfully")));
}

TEST(KrSendHostileServer, ARefusalFollowedBySuccessIsNeverSent) {
  krtest::TTestServer Server([&](int Fd) {
    krtest::SendAll(Fd, "220 hi\r\n");
    Converse(Fd,
             [&](const std::string& K) { return K == "." ? "554 rejected as spam\r\n250 ok\r\n" : Ok(K); });
  });
  const auto R = krtest::Run(Args(Server.Port()), "letter\n");
  EXPECT_EQ(R.ExitCode, 69);
  EXPECT_THAT(R.Err, HasSubstr("krsend: 554 rejected as spam (code 554)"));
  EXPECT_THAT(R.Out, Not(HasSubstr("sent successfully")));
}

// Each line of a reply carries the same code: "554-" then "250 " is malformed at whatever step.
TEST(KrSendHostileServer, AMixedCodeReplyIsNeverSent) {
  for (const std::string Step : {"EHLO", "MAIL", "RCPT", "."}) {
    SCOPED_TRACE(Step);
    krtest::TTestServer Server([&](int Fd) {
      krtest::SendAll(Fd, "220 hi\r\n");
      Converse(Fd, [&](const std::string& K) {
        return K == Step ? std::string("554-5.7.1 rejected as spam\r\n250 ok\r\n") : Ok(K);
      });
    });
    const auto R = krtest::Run(Args(Server.Port()), "letter\n");
    EXPECT_EQ(R.ExitCode, 76);  // EX_PROTOCOL
    EXPECT_THAT(R.Err, HasSubstr("The lines of a reply carry different codes"));
    EXPECT_THAT(R.Out, Not(HasSubstr("sent successfully")));
  }
}

TEST(KrSendHostileServer, ADrippingReplyEndsAtTheTimeOutWithoutWaitingForQuit) {
  krtest::TTestServer Server([&](int Fd) {
    krtest::SendAll(Fd, "220 hi\r\n");
    krtest::RecvUntil(Fd, "\r\n");
    // One byte a second, for far longer than --timeout: the reply never completes.
    char Probe;
    for (int I = 0; I < 30 && ::recv(Fd, &Probe, 1, MSG_PEEK | MSG_DONTWAIT) < 0; ++I) {
      krtest::SendAll(Fd, "2");
      krtest::SleepMs(400);
    }
  });
  const auto Start = std::chrono::steady_clock::now();
  const auto R = krtest::Run(Args(Server.Port(), {"--timeout", "2"}), "letter\n");
  const auto Took = std::chrono::steady_clock::now() - Start;
  EXPECT_EQ(R.ExitCode, 75);
  EXPECT_THAT(R.Err, HasSubstr("within 2 seconds (--timeout)"));
  // Two seconds for the reply and none for QUIT; the server would drip for twelve.
  EXPECT_LT(Took, std::chrono::seconds(8));
}

// One byte every AMs until the peer closes or all of ABytes are sent; then the peer is left.
void Drip(int AFd, const std::string& ABytes, int AMs) {
  for (char C : ABytes) {
    krtest::SleepMs(AMs);
    char Probe;
    const ssize_t N = ::recv(AFd, &Probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (N == 0 || (N < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return;
    if (::send(AFd, &C, 1, MSG_NOSIGNAL) != 1) return;
  }
}

TEST(KrSendHostileServer, ADrippedProxyReplyOrTlsHandshakeEndsAtTheTimeOut) {
  // Each byte comes well inside the one-second time-out, and the whole would take a minute; a peer
  // that got to the end closes, which fails differently from the time-out.
  const std::string DomainReply = std::string("\x05\x00\x00\x03\xff", 5) + std::string(255, 'a') + "\x00\x19";
  const std::string SlowRecord = std::string("\x16\x03\x03\x40\x00", 5) + std::string(200, '\x02');
  struct TCase {
    const char* Name;
    std::vector<std::string> Extra;  // options besides the server's port
    std::function<void(int)> Script;
  };
  const TCase Cases[] = {
      {"SOCKS 5 connect reply",
       {"--proxy", "socks5://127.0.0.1:PORT", "--server", "mail.example"},
       [&](int Fd) {
         krtest::RecvAll(Fd, 100);  // the greeting
         krtest::SendAll(Fd, std::string("\x05\x00", 2));
         krtest::RecvAll(Fd, 100);
         Drip(Fd, DomainReply, 250);
       }},
      {"implicit TLS handshake",
       {"--tls", "implicit"},
       [&](int Fd) {
         krtest::RecvAll(Fd, 100);  // the ClientHello
         Drip(Fd, SlowRecord, 250);
       }},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    krtest::TTestServer Server(C.Script);
    std::vector<std::string> Extra = C.Extra;
    for (auto& A : Extra)
      if (auto At = A.find("PORT"); At != std::string::npos) A.replace(At, 4, std::to_string(Server.Port()));
    Extra.insert(Extra.end(), {"--timeout", "1"});
    const auto R = krtest::Run(Args(Server.Port(), Extra), "letter\n");
    EXPECT_EQ(R.ExitCode, 75) << R.Err;  // EX_TEMPFAIL
    EXPECT_THAT(R.Err, HasSubstr("within 1 seconds (--timeout)"));
  }
}

TEST(KrSendHostileServer, AWeakServerCertificateIsRefusedByName) {
  testpki::TPki Pki;
  testpki::TOptions Rsa1024;
  Rsa1024.RsaBits = 1024;
  testpki::TOptions Sha1;
  Sha1.Digest = EVP_sha1;
  const std::pair<testpki::TOptions, const char*> Cases[] = {
      {Rsa1024, "EE certificate key too weak"},
      {Sha1, "CA signature digest algorithm too weak"},
  };
  int N = 0;
  for (const auto& [Options, Text] : Cases) {
    SCOPED_TRACE(Text);
    auto Cert = Pki.Issue("weak" + std::to_string(N++), Options);
    testpki::TSServer Server({"-cert", Cert.CertFile, "-key", Cert.KeyFile, "-cipher", "DEFAULT:@SECLEVEL=0",
                              "-rev", "-naccept", "1"});
    const auto R = krtest::Run(
        {KR_SEND_PATH, "--server", "localhost", "--port", std::to_string(Server.Port), "--tls", "implicit",
         "--unverified", "refuse", "--from", "a@example.com", "--to", "b@example.com", "--timeout", "5"},
        "letter\n", {{"SSL_CERT_FILE", Pki.Ca.CertFile}});
    EXPECT_EQ(R.ExitCode, 76) << R.Err;  // EX_PROTOCOL
    EXPECT_THAT(R.Err, HasSubstr(Text));
    EXPECT_THAT(R.Out, Not(HasSubstr("sent successfully")));
  }
}

TEST(KrSendHostileServer, ALoginThatTheServerDoesNotOfferFails) {
  krtest::TTestServer Server([&](int Fd) {
    krtest::SendAll(Fd, "220 hi\r\n");
    Converse(Fd, Ok);
  });
  const auto R = krtest::Run(Args(Server.Port(), {"--user", "ann", "--allow-plaintext-login"}), "letter\n",
                             {{"KRSEND_PASSWORD", "pw"}});
  EXPECT_EQ(R.ExitCode, 77);
  EXPECT_THAT(R.Err, HasSubstr("warning: the password is sent without TLS"));
  EXPECT_THAT(R.Err, HasSubstr("The server offers no login, but a login was asked for (code -401)"));
}

// The token command runs at login and once more when the server says the token expired; a server that
// takes only the second token gets the message on the first connection.
TEST(KrSendHostileServer, AnExpiredTokenIsFetchedAgainAndTheLoginRetried) {
  const std::string Counter = ::testing::TempDir() + "krsend-token-count";
  std::remove(Counter.c_str());
  std::atomic<int> Sessions{0};
  krtest::TTestServer Server([&](int Fd) {
    ++Sessions;
    krtest::SendAll(Fd, "220 hi\r\n");
    std::string Buffer;
    for (bool InData = false;;) {
      std::size_t End;
      while ((End = Buffer.find("\r\n")) == std::string::npos) {
        const std::string More = krtest::RecvUntil(Fd, "\n", 10000);
        if (More.empty()) return;
        Buffer += More;
      }
      const std::string Line = Buffer.substr(0, End);
      Buffer.erase(0, End + 2);
      if (InData) {
        if (Line == ".") krtest::SendAll(Fd, "250 queued\r\n");
        InData = Line != ".";
        continue;
      }
      std::string Reply = "250 ok\r\n";
      if (Line.compare(0, 4, "EHLO") == 0) Reply = "250-test.example\r\n250 AUTH XOAUTH2\r\n";
      // base64 of "user=ann\x01auth=Bearer tok-2\x01\x01", the second token only
      if (Line.compare(0, 13, "AUTH XOAUTH2 ") == 0)
        Reply = Line.substr(13) == "dXNlcj1hbm4BYXV0aD1CZWFyZXIgdG9rLTIBAQ=="
                    ? "235 ok\r\n"
                    : "334 eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiYmVhcmVyIn0=\r\n";  // {"status":"401",...}
      if (Line.empty()) Reply = "535 5.7.8 token expired\r\n";
      if (Line == "DATA") {
        Reply = "354 go on\r\n";
        InData = true;
      }
      if (Line == "QUIT") Reply = "221 bye\r\n";
      krtest::SendAll(Fd, Reply);
      if (Line == "QUIT") return;
    }
  });
  const std::string Command = "n=$(cat '" + Counter + "' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" +
                              Counter + "'; echo tok-$n";
  const auto R = krtest::Run(
      Args(Server.Port(), {"--user", "ann", "--allow-plaintext-login", "--oauth-token-command", Command}),
      "letter\n");
  EXPECT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_THAT(R.Out, HasSubstr("sent successfully"));
  EXPECT_EQ(Sessions, 1);
  std::remove(Counter.c_str());
}

}  // namespace

namespace {

// The sendmail mode against a scripted server that answers one recipient 452 and another 550:
// the one it took gets the message, the refused one is reported, the deferred one is queued.
TEST(KrSendHostileServer, SendmailModeQueuesWhatTheServerDefersAndReportsWhatItRefuses) {
  krtest::TTestServer Server([&](int Fd) {
    krtest::SendAll(Fd, "220 hi\r\n");
    int Rcpt = 0;
    Converse(Fd, [&](const std::string& K) -> std::string {
      if (K != "RCPT") return Ok(K);
      ++Rcpt;
      return Rcpt == 1   ? "250 ok\r\n"
             : Rcpt == 2 ? "452 4.2.2 mailbox full\r\n"
                         : "550 5.1.1 no such user\r\n";
    });
  });
  krtest::TTempDir Dir;
  const auto Config = Dir.Path() / "config";
  krtest::WriteFile(Config, "server = 127.0.0.1\nport = " + std::to_string(Server.Port()) +
                                "\ntls = none\ntimeout = 5\nqueue-dir = " + (Dir.Path() / "q").string() +
                                "\n");
  const auto R = krtest::Run({KR_SEND_PATH, "--sendmail", "-C", Config.string(), "-f", "a@example.com",
                              "took@example.com", "full@example.com", "unknown@example.com"},
                             "Subject: three\n\nx\n");
  EXPECT_EQ(R.ExitCode, 67) << R.Err;
  EXPECT_THAT(R.Err, HasSubstr("refused: unknown@example.com: 550 5.1.1 no such user"));
  EXPECT_THAT(R.Err, HasSubstr("the message is queued in"));
  const auto Listed = krtest::Run({KR_SEND_PATH, "--list-queue", "--queue-dir", (Dir.Path() / "q").string()});
  EXPECT_THAT(Listed.Out, HasSubstr("  to: full@example.com\n")) << Listed.Out;
  EXPECT_THAT(Listed.Out, HasSubstr("1 queued, 0 failed"));
}

TEST(KrSendHostileServer, SendmailModeQueuesOnATemporaryRefusalOfTheMessage) {
  krtest::TTestServer Server([&](int Fd) {
    krtest::SendAll(Fd, "220 hi\r\n");
    Converse(Fd, [&](const std::string& K) { return K == "MAIL" ? "421 4.3.2 going down\r\n" : Ok(K); });
  });
  krtest::TTempDir Dir;
  const auto Config = Dir.Path() / "config";
  krtest::WriteFile(Config, "server = 127.0.0.1\nport = " + std::to_string(Server.Port()) +
                                "\ntls = none\ntimeout = 5\nqueue-dir = " + (Dir.Path() / "q").string() +
                                "\n");
  const auto R =
      krtest::Run({KR_SEND_PATH, "--sendmail", "-C", Config.string(), "-f", "a@example.com", "b@example.com"},
                  "Subject: later\n\nx\n");
  EXPECT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_THAT(R.Err, HasSubstr("421 4.3.2 going down"));
  EXPECT_THAT(R.Err, HasSubstr("the message is queued in"));
}

}  // namespace
