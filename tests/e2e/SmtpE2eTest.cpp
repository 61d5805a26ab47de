// SPDX-License-Identifier: MIT
// The SMTP client against the local Postfix with Dovecot and Cyrus SASL.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "e2e/TestEnv.h"
#include "mime/krMailMessage.h"
#include "smtp/krSmtp.h"

using namespace krinet;

namespace {

// One way to reach the server. What only labels the trace of a failure; the delivery test runs its
// whole body once for each target.
struct TTarget {
  const char* What;
  int TestEnvPort;
  TkrClientTlsMode Tls;
};

// Only fills in the settings and does not connect, so a caller can still install handlers or
// change options before Open.
void Configure(TkrSmtp& ASmtp, int APort, TkrClientTlsMode ATls, const std::string& AUser,
               const std::string& APassword) {
  const auto& Env = krtest::GetTestEnv();
  ASmtp.SetServer(Env.Host);
  ASmtp.SetPort(APort);
  ASmtp.SetUseTLS(ATls);
  ASmtp.SetTimeOut(15000);
  ASmtp.SetHostName("client.krinet.test");
  ASmtp.SetUserName(AUser);
  ASmtp.SetPassword(APassword);
}

// Records the AUTH commands the client sends.
std::shared_ptr<std::vector<std::string>> RecordAuth(TkrSmtp& ASmtp) {
  // The handler and the caller share ownership of the list, so it stays valid whichever of them
  // goes first.
  auto Sent = std::make_shared<std::vector<std::string>>();
  ASmtp.OnSendCommand = [Sent](TkrObject*, const std::string& AText) {
    // Keeps the mechanism and drops any initial response: in "AUTH PLAIN abc" the search from
    // index 5 stops at the space at 10, leaving "AUTH PLAIN". With no space or CR the whole text
    // is kept. Later lines of an exchange that lack the AUTH prefix are not recorded.
    if (AText.compare(0, 5, "AUTH ") == 0) Sent->push_back(AText.substr(0, AText.find_first_of(" \r", 5)));
  };
  return Sent;
}

// Runs Python's email package over a delivered message and returns its report, one "key: value" per
// line (subject, from, to, cc, bcc-present, message-id, x-mailer, text).
std::string ParseWithPython(const std::string& AContent) {
  char Name[] = "/tmp/kr-smtp-e2e-XXXXXX";
  // mkstemp creates the file and opens it; only the unique name is needed, so the descriptor is
  // closed and the file is written through a stream.
  int Fd = mkstemp(Name);
  if (Fd < 0) return "mkstemp failed";
  close(Fd);
  std::ofstream(Name, std::ios::binary) << AContent;
  // repr keeps a body of several lines on one report line, showing each line break as a backslash
  // and an n, which is what the delivery test searches for. The message needs From, To and Cc: a
  // missing field is None, and reading its addresses raises an error.
  std::string Script =
      "import sys, email, email.policy\n"
      "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)\n"
      "body = m.get_body(('plain',))\n"
      "print('subject:', m['Subject'])\n"
      "print('from:', m['From'].addresses[0].addr_spec)\n"
      "print('to:', ','.join(a.addr_spec for a in m['To'].addresses))\n"
      "print('cc:', ','.join(a.addr_spec for a in m['Cc'].addresses))\n"
      "print('bcc-present:', 'Bcc' in m)\n"
      "print('message-id:', m['Message-ID'])\n"
      "print('x-mailer:', m['X-Mailer'])\n"
      "print('text:', repr(body.get_content().replace('\\r\\n', '\\n').rstrip('\\n')))\n";
  std::string ScriptName = std::string(Name) + ".py";
  std::ofstream(ScriptName) << Script;
  std::string Out;
  // Error output joins the report, so a Python traceback appears in the text that the failed
  // expectations print.
  if (FILE* P = popen(("/usr/bin/python3 " + ScriptName + " " + Name + " 2>&1").c_str(), "r")) {
    char Buf[4096];
    std::size_t N;
    while ((N = fread(Buf, 1, sizeof Buf, P)) > 0) Out.append(Buf, N);
    pclose(P);
  }
  std::remove(Name);
  std::remove(ScriptName.c_str());
  return Out;
}

}  // namespace

TEST(SmtpE2e, SendMessage_ArrivesIntactWithoutBccAndTheBccRecipientGetsIt) {
  KR_REQUIRE_TESTENV();
  const auto& Env = krtest::GetTestEnv();
  // The second target uses ctAutomatic on the SMTPS port, while the login test uses ctImplicit
  // there.
  const TTarget Targets[] = {{"submission with STARTTLS", Env.PortSubmission, ctExplicit},
                             {"implicit TLS", Env.PortSmtps, ctAutomatic}};
  for (const auto& T : Targets) {
    SCOPED_TRACE(T.What);
    // The boxes are emptied and a new marker is taken for each target, so a copy from the first
    // round cannot satisfy the second.
    for (const char* Box : {"to", "cc", "bcc"}) krtest::ClearMaildir(Env.Address(Box));
    std::string Marker = krtest::UniqueMarker("smtp");

    TkrSmtp Smtp;
    Configure(Smtp, T.TestEnvPort, T.Tls, Env.User, Env.Password);
    TkrMailMessage Message;
    // In SMTP a line with a single dot ends the data, so a leading dot travels doubled and the
    // receiver removes one. The report below must show the line with exactly one dot.
    Message.BuildMessage("Hello from the test.\r\n.A line with a leading dot\r\n" + Marker, "");
    Message.From().SetFullAddress("Sender Name <sender@" + Env.MailDomain + ">");
    Message.ToList().Add("To Person <" + Env.Address("to") + ">");
    Message.CCList().Add(Env.Address("cc"));
    Message.BCCList().Add(Env.Address("bcc"));
    Message.SetSubject("Report " + Marker);
    Smtp.Open();
    Smtp.Send(&Message);
    Smtp.Close();
    EXPECT_FALSE(Smtp.Active());

    auto Delivered = krtest::WaitForMessageContaining(Env.Address("to"), Marker);
    ASSERT_TRUE(Delivered.has_value());
    std::string Report = ParseWithPython(Delivered->Content);
    EXPECT_NE(Report.find("subject: Report " + Marker + "\n"), std::string::npos) << Report;
    EXPECT_NE(Report.find("from: sender@" + Env.MailDomain + "\n"), std::string::npos) << Report;
    EXPECT_NE(Report.find("to: " + Env.Address("to") + "\n"), std::string::npos) << Report;
    EXPECT_NE(Report.find("cc: " + Env.Address("cc") + "\n"), std::string::npos) << Report;
    EXPECT_NE(Report.find("bcc-present: False\n"), std::string::npos) << Report;
    // The test sets no Message-ID itself; the one Message holds after Send must be the one that
    // was delivered.
    EXPECT_NE(Report.find("message-id: " + Message.MessageID() + "\n"), std::string::npos) << Report;
    EXPECT_NE(Report.find("x-mailer: Krandor Internet Suite\n"), std::string::npos) << Report;
    EXPECT_NE(Report.find("text: 'Hello from the test.\\n.A line with a leading dot\\n" + Marker + "'"),
              std::string::npos)
        << Report;
    // Searches the whole stored copy of the "to" recipient, so the address may not show up in any
    // other field or in the body either.
    EXPECT_EQ(Delivered->Content.find(Env.Address("bcc")), std::string::npos);
    EXPECT_TRUE(krtest::WaitForMessageContaining(Env.Address("cc"), Marker).has_value());
    EXPECT_TRUE(krtest::WaitForMessageContaining(Env.Address("bcc"), Marker).has_value());
  }
}

TEST(SmtpE2e, EveryMechanismLogsInAndAWrongPasswordFailsWith535) {
  KR_REQUIRE_TESTENV();
  const auto& Env = krtest::GetTestEnv();
  // With UseSasl off, the first row expects LOGIN from the server's own list, and the second
  // narrows the list to PLAIN to get that instead. The NTLM rows pass the user name as domain,
  // backslash, user.
  struct {
    const char* Mechanism;
    int Port;
    TkrClientTlsMode Tls;
    bool UseSasl;
    const char* Offer;  // the AUTH line the client is shown instead of the server's, as a server
                        // offering only these would send it; empty: the server's own
    std::string User, Password;
  } Cases[] = {
      {"LOGIN", Env.PortSubmission, ctExplicit, false, "", Env.User, Env.Password},
      {"PLAIN", Env.PortSubmission, ctExplicit, false, "AUTH PLAIN", Env.User, Env.Password},
      {"SCRAM-SHA-256", Env.PortSubmission, ctExplicit, true, "", Env.User, Env.Password},
      {"SCRAM-SHA-1", Env.PortSmtps, ctImplicit, true, "AUTH PLAIN SCRAM-SHA-1", Env.User, Env.Password},
      {"CRAM-MD5", Env.PortSubmission, ctExplicit, true, "AUTH PLAIN LOGIN CRAM-MD5", Env.User, Env.Password},
      {"CRAM-MD5", Env.PortSmtps, ctImplicit, true, "AUTH PLAIN LOGIN CRAM-MD5", Env.User, Env.Password},
      {"NTLM", Env.PortNtlm, ctNone, true, "", Env.NtlmDomain + "\\" + Env.NtlmUser, Env.NtlmPassword},
      {"NTLM", Env.PortNtlm, ctExplicit, true, "", Env.NtlmDomain + "\\" + Env.NtlmUser, Env.NtlmPassword},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::string(C.Mechanism) + " on port " + std::to_string(C.Port));
    // Each round has a client of its own, first with the right password and then with an "x"
    // appended, so no login state or recorded command carries over.
    for (bool Wrong : {false, true}) {
      TkrSmtp Smtp;
      Configure(Smtp, C.Port, C.Tls, C.User, Wrong ? C.Password + "x" : C.Password);
      Smtp.SetUseSasl(C.UseSasl);
      // Must be installed before Open, since the login takes place there and a later handler would
      // miss the command.
      auto Auth = RecordAuth(Smtp);
      if (*C.Offer)
        Smtp.OnReceiveResponse = [Offer = std::string(C.Offer)](TkrObject*, TkrStringList& AList) {
          // The first four characters, reply code and separator, are kept so that the reply stays
          // well formed: "250-AUTH PLAIN LOGIN" with the offer "AUTH PLAIN" becomes "250-AUTH
          // PLAIN". Lines without "AUTH " at index 4 stay as they are.
          for (int I = 0; I < AList.Count(); ++I)
            if (AList[I].find("AUTH ") == 4) AList.SetStrings(I, AList[I].substr(0, 4) + Offer);
        };
      if (Wrong) {
        try {
          Smtp.Open();
          ADD_FAILURE() << "logged in with a wrong password";
        } catch (const EkrTcpClientError& E) {
          EXPECT_EQ(E.ErrorCode(), 535);
          EXPECT_EQ(E.Message().substr(0, 4), "535 ");
        }
        EXPECT_FALSE(Smtp.Active());
      } else {
        // A failure here ends the whole test, so the remaining cases do not run.
        ASSERT_NO_THROW(Smtp.Open());
        // Authenticated: the server relays for us.
        Smtp.SetMailFrom(Env.User + "@" + Env.MailDomain);
        Smtp.MailToList().Add(Env.Address("user1"));
        Smtp.MailData().SetText("Subject: login " + std::string(C.Mechanism) + "\r\n\r\nbody");
        EXPECT_NO_THROW(Smtp.Send());
        Smtp.Close();
      }
      // Comparing the whole list shows that exactly one AUTH command was sent, so after a wrong
      // password the client neither retried nor moved on to another mechanism.
      EXPECT_EQ(*Auth, std::vector<std::string>{std::string("AUTH ") + C.Mechanism});
    }
  }
}

TEST(SmtpE2e, RefusedRecipientIsReportedAndTheOthersReceive) {
  KR_REQUIRE_TESTENV();
  const auto& Env = krtest::GetTestEnv();
  krtest::ClearMaildir(Env.Address("alice"));
  std::string Marker = krtest::UniqueMarker("skip");
  TkrSmtp Smtp;
  Configure(Smtp, Env.PortPlain, ctNone, "", "");
  Smtp.SetSkipFailedRecipients(true);
  Smtp.SetMailFrom(Env.Address("sender"));
  // The refused address comes first, so alice gets the message only if the client carries on after
  // the refusal.
  Smtp.MailToList().Add("nobody-here@" + Env.MailDomain);
  Smtp.MailToList().Add(Env.Address("alice"));
  Smtp.MailData().SetText("Subject: " + Marker + "\r\n\r\nbody");
  Smtp.Open();
  // Send throws even though failed recipients are skipped: the exception carries the summary code,
  // while the server's 550 is kept with the recipient in FailedRecipients.
  try {
    Smtp.Send();
    ADD_FAILURE() << "no error for the refused recipient";
  } catch (const EkrSmtpError& E) {
    EXPECT_EQ(E.ErrorCode(), KR_SMTP_RECIPIENTS_FAILED);
  }
  ASSERT_EQ(Smtp.FailedRecipients().Count(), 1);
  EXPECT_EQ(Smtp.FailedRecipients()[0].Email(), "nobody-here@" + Env.MailDomain);
  EXPECT_EQ(Smtp.FailedRecipients()[0].ErrorCode(), 550);
  Smtp.Close();
  // The delivery proves that the exception did not stop the message for the accepted recipient.
  EXPECT_TRUE(krtest::WaitForMessageContaining(Env.Address("alice"), Marker).has_value());
}
