// SPDX-License-Identifier: MIT
// The SMTP session against Postfix and Dovecot: the envelope commands Postfix's strict mode takes, the
// order of the login mechanisms, and one connection kept open between messages.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "e2e/SmtpRecorder.h"
#include "e2e/TestEnv.h"
#include "smtp/krSmtp.h"

using namespace krinet;

namespace {

// True when a command is ACommand, alone or followed by parameters.
bool SentCommand(const std::vector<std::string>& ASent, const std::string& ACommand) {
  return std::any_of(ASent.begin(), ASent.end(), [&](const std::string& S) {
    return S.compare(0, ACommand.size(), ACommand) == 0 &&
           (S.size() == ACommand.size() || S[ACommand.size()] == ' ');
  });
}

int StrictPort() {
  const std::string P = krtest::GetTestEnv().Get("KR_SMTP_PORT_STRICT");
  return P.empty() ? 2527 : std::stoi(P);
}

}  // namespace

// Postfix with strict_rfc821_envelopes = yes takes the envelope as RFC 5321 writes it, pipelined or not,
// with a display name in the sender entry.
TEST(SmtpSessionE2e, StrictPostfixTakesTheEnvelopeCommands) {
  KR_REQUIRE_TESTENV();
  const auto& Env = krtest::GetTestEnv();
  for (const bool Pipelining : {true, false}) {
    SCOPED_TRACE(Pipelining ? "pipelined" : "one by one");
    const std::string Marker = krtest::UniqueMarker("strict");
    TkrSmtp Smtp;
    Smtp.SetServer(Env.Host);
    Smtp.SetPort(StrictPort());
    Smtp.SetUseTLS(ctNone);
    Smtp.SetTimeOut(15000);
    Smtp.SetHostName("client.krinet.test");
    Smtp.SetUsePipelining(Pipelining);
    Smtp.SetMailFrom("Sender Name <" + Env.Address("sender") + ">");
    Smtp.MailToList().Add("Carol <" + Env.Address("carol") + ">");
    Smtp.MailData().SetText("Subject: " + Marker + "\r\n\r\nstrict envelope\r\n");
    auto Sent = krtest::RecordCommands(Smtp);
    Smtp.Open();
    ASSERT_NO_THROW(Smtp.Send());
    Smtp.Close();
    EXPECT_TRUE(SentCommand(*Sent, "MAIL FROM:<" + Env.Address("sender") + ">"));
    EXPECT_TRUE(SentCommand(*Sent, "RCPT TO:<" + Env.Address("carol") + ">"));
    EXPECT_TRUE(krtest::WaitForMessageContaining(Env.Address("carol"), Marker).has_value());
  }
}

// Dovecot behind the submission port offers SCRAM; shown an offer that lists NTLM and CRAM-MD5 first,
// the client still tries SCRAM-SHA-256 first and logs in with it.
TEST(SmtpSessionE2e, DovecotScramIsTriedBeforeTheOtherMechanisms) {
  KR_REQUIRE_TESTENV();
  const auto& Env = krtest::GetTestEnv();
  TkrSmtp Smtp;
  Smtp.SetServer(Env.Host);
  Smtp.SetPort(Env.PortSubmission);
  Smtp.SetUseTLS(ctExplicit);
  Smtp.SetTimeOut(15000);
  Smtp.SetHostName("client.krinet.test");
  Smtp.SetUserName(Env.User);
  Smtp.SetPassword(Env.Password);
  Smtp.SetUseSasl(true);
  Smtp.OnReceiveResponse = [](TkrObject*, TkrStringList& AList) {
    for (int I = 0; I < AList.Count(); ++I)
      if (AList[I].find("AUTH ") == 4)
        AList.SetStrings(I, AList[I].substr(0, 4) + "AUTH NTLM CRAM-MD5 SCRAM-SHA-1 SCRAM-SHA-256");
  };
  auto Sent = krtest::RecordCommands(Smtp);
  ASSERT_NO_THROW(Smtp.Open());
  EXPECT_TRUE(Smtp.LoggedIn());
  Smtp.Close();
  std::vector<std::string> Auth;
  for (const auto& S : *Sent)
    if (S.compare(0, 5, "AUTH ") == 0) Auth.push_back(S.substr(0, S.find(' ', 5)));
  EXPECT_EQ(Auth, std::vector<std::string>{"AUTH SCRAM-SHA-256"});
}

// One session kept open between messages to Postfix: after a refused transaction the next begins with
// RSET; a connection that has gone under TLS is replaced by a new session before the next message.
TEST(SmtpSessionE2e, LongLivedConnectionToPostfix) {
  KR_REQUIRE_TESTENV();
  const auto& Env = krtest::GetTestEnv();
  const std::string Marker = krtest::UniqueMarker("idle");
  TkrSmtp Smtp;
  Smtp.SetServer(Env.Host);
  Smtp.SetPort(Env.PortPlain);
  Smtp.SetUseTLS(ctAutomatic);  // STARTTLS on 25
  Smtp.SetTimeOut(15000);
  Smtp.SetHostName("client.krinet.test");
  Smtp.SetIdleCheckTime(0);
  Smtp.SetMailFrom(Env.Address("sender"));
  auto Sent = krtest::RecordCommands(Smtp);
  const auto SendTo = [&](const std::string& ATo, const std::string& ASubject) {
    Smtp.MailToList().Clear();
    Smtp.MailToList().Add(ATo);
    Smtp.MailData().SetText("Subject: " + ASubject + "\r\n\r\nbody\r\n");
    Smtp.Send();
  };
  Smtp.Open();
  EXPECT_THROW(SendTo("nobody-here@" + Env.MailDomain, Marker + " refused"), EkrSmtpError);
  Sent->clear();
  ASSERT_NO_THROW(SendTo(Env.Address("dave"), Marker + " one"));
  EXPECT_EQ(std::vector<std::string>(Sent->begin(), Sent->begin() + 2),
            (std::vector<std::string>{"NOOP", "RSET"}));
  // The connection goes away under the session, as when a NAT box forgets it.
  ::shutdown(Smtp.Connection().Socket().Handle(), SHUT_RDWR);
  Sent->clear();
  ASSERT_NO_THROW(SendTo(Env.Address("dave"), Marker + " two"));
  EXPECT_EQ(std::count_if(Sent->begin(), Sent->end(),
                          [](const std::string& S) { return S.compare(0, 5, "EHLO ") == 0; }),
            2)
      << "a new session with STARTTLS";
  Smtp.Close();
  EXPECT_TRUE(krtest::WaitForMessageContaining(Env.Address("dave"), Marker + " one").has_value());
  EXPECT_TRUE(krtest::WaitForMessageContaining(Env.Address("dave"), Marker + " two").has_value());
}
