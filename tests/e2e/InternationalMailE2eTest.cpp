// SPDX-License-Identifier: MIT
// The international messages of the message tests, sent through Postfix and read from the Maildir by
// every reader: what Postfix stored still gives each reader the exact subject, names, text and file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/TestEnv.h"
#include "mime/InternationalCases.h"
#include "mime/krMailMessage.h"
#include "smtp/krSmtp.h"
#include "text/krIdnTranslator.h"

using namespace krinet;

using namespace intltest;

TEST(InternationalMailE2e, SentThroughPostfix_EveryReaderGetsWhatWentIn) {
  KR_REQUIRE_TESTENV();
  const auto& Env = krtest::GetTestEnv();
  // Other tests deliver to the same Maildirs at the same time: each message carries a mark of its own.
  const std::string Mark = krtest::UniqueMarker("intl");
  const std::string From = Env.Address("sender"), To = Env.Address("carol");
  msgtest::TempDir Dir;

  TkrSmtp Smtp;
  Smtp.SetServer(Env.Host);
  Smtp.SetPort(Env.PortPlain);
  Smtp.SetUseTLS(ctNone);
  Smtp.SetTimeOut(20000);
  Smtp.SetHostName("client.krinet.test");
  Smtp.Open();
  for (const TIntlCase& C : kIntlCases) {
    // The recipient must be a mailbox of the test server; the names stay those of the case.
    std::unique_ptr<TkrMailMessage> M = Compose(C, Dir, CaseData(C));
    M->From().SetEmail(From);
    M->ToList().Items(0)->SetEmail(To);
    M->ExtraFields().Add("X-Intl-Case: " + Mark + "-" + C.Name);
    Smtp.Send(M.get());
  }
  Smtp.Close();

  for (const TIntlCase& C : kIntlCases) {
    SCOPED_TRACE(C.Name);
    const auto Mail = krtest::WaitForMessageContaining(To, "X-Intl-Case: " + Mark + "-" + C.Name + "\n");
    ASSERT_TRUE(Mail.has_value()) << "the message did not arrive";
    TkrStringList Lines;
    for (const std::string& Line : msgtest::Split(Mail->Content, '\n')) Lines.Add(Line);
    if (Lines.Count() > 0 && Lines[Lines.Count() - 1].empty()) Lines.Delete(Lines.Count() - 1);
    ExpectEveryReaderGets(C, Lines, CaseData(C), From, To, Dir);
  }
}

namespace {

// The strict scripted server of tests/oracles/strict_smtp.py, for one session; its port.
int StartStrictServer(const msgtest::TempDir& ADir) {
  const std::string Command = "/usr/bin/python3 " + msgtest::OracleDir() + "/strict_smtp.py " + ADir.Path() +
                              " > " + ADir.File("server.log") + " 2>&1 &";
  if (std::system(Command.c_str()) != 0) return 0;
  for (int I = 0; I < 200; ++I) {
    std::ifstream Port(ADir.File("port"));
    int P = 0;
    if (Port >> P) return P;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return 0;
}

}  // namespace

// A server without SMTPUTF8 and 8BITMIME takes every case as it is: ACE domains in the envelope and
// the header, nothing 8-bit anywhere. A non-ASCII local part is refused by the library itself, with
// the address named, and never reaches the server in another form.
TEST(InternationalMailE2e, StrictServerWithoutSmtpUtf8_TakesEveryCaseAndNoLocalPartIsTranslated) {
  msgtest::TempDir Dir;
  const int Port = StartStrictServer(Dir);
  ASSERT_GT(Port, 0) << "the strict server did not start";

  TkrSmtp Smtp;
  Smtp.SetServer("127.0.0.1");
  Smtp.SetPort(Port);
  Smtp.SetUseTLS(ctNone);
  Smtp.SetTimeOut(20000);
  Smtp.SetHostName("client.krinet.test");
  Smtp.Open();
  for (const TIntlCase& C : kIntlCases) {
    std::unique_ptr<TkrMailMessage> M = Compose(C, Dir, CaseData(C));
    EXPECT_NO_THROW(Smtp.Send(M.get())) << C.Name;
  }
  const std::string Ivan = "\xD0\xB8\xD0\xB2\xD0\xB0\xD0\xBD@example.org";
  TkrMailMessage Local;
  Local.BuildMessage("text", "");
  Local.From().SetFullAddress(Ivan);
  Local.ToList().Add("user@example.org");
  Local.SetSubject("s");
  // As sender, as recipient, and only in a header field: refused before MAIL FROM every time.
  TkrMailMessage ToIvan, ReplyToIvan;
  for (TkrMailMessage* M : {&ToIvan, &ReplyToIvan}) {
    M->BuildMessage("text", "");
    M->From().SetFullAddress("sender@example.org");
    M->ToList().Add(M == &ToIvan ? Ivan : std::string("user@example.org"));
    M->SetSubject("s");
  }
  ReplyToIvan.SetReplyTo(Ivan);
  for (TkrMailMessage* M : {&Local, &ToIvan, &ReplyToIvan}) {
    try {
      Smtp.Send(M);
      ADD_FAILURE() << "a non-ASCII local part was sent without SMTPUTF8";
    } catch (const EkrIdnError& E) {
      EXPECT_NE(std::string(E.what()).find(Ivan), std::string::npos) << E.what();
    }
  }
  Smtp.Close();
  std::ifstream Log(Dir.File("commands"));
  int MailCommands = 0;
  for (std::string Line; std::getline(Log, Line);) {
    if (Line.rfind("MAIL FROM", 0) == 0) ++MailCommands;
    EXPECT_TRUE(TkrIdnTranslator::IsAscii(Line)) << Line;
  }
  EXPECT_EQ(MailCommands, static_cast<int>(std::size(kIntlCases)));

  int N = 0;
  for (const TIntlCase& C : kIntlCases) {
    SCOPED_TRACE(C.Name);
    std::ifstream F(Dir.File(std::to_string(++N) + ".eml"), std::ios::binary);
    ASSERT_TRUE(F) << "the server did not store the message";
    std::ostringstream S;
    S << F.rdbuf();
    TkrStringList Lines;
    for (std::string Line : msgtest::Split(S.str(), '\n')) {
      if (!Line.empty() && Line.back() == '\r') Line.pop_back();
      Lines.Add(Line);
    }
    if (Lines.Count() > 0 && Lines[Lines.Count() - 1].empty()) Lines.Delete(Lines.Count() - 1);
    ExpectEveryReaderGets(C, Lines, CaseData(C), C.FromEmail, C.ToEmail, Dir);
  }
  EXPECT_FALSE(std::ifstream(Dir.File(std::to_string(N + 1) + ".eml")))
      << "the local part reached the server";
}

// Postfix offers SMTPUTF8: a sender with a UTF-8 local part goes with it, as it is, and the readers
// get the address exactly.
TEST(InternationalMailE2e, Utf8LocalPartThroughPostfix_GoesWithSmtpUtf8AsItIs) {
  KR_REQUIRE_TESTENV();
  const auto& Env = krtest::GetTestEnv();
  const std::string Mark = krtest::UniqueMarker("intl-utf8");
  const std::string Sender = "\xD0\xB8\xD0\xB2\xD0\xB0\xD0\xBD@" + Env.MailDomain;
  const std::string To = Env.Address("carol");
  TkrMailMessage M;
  M.SetCharSet("utf-8");
  M.BuildMessage("\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "");
  M.From().SetName("\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD");
  M.From().SetEmail(Sender);
  M.ToList().Add(To);
  M.ExtraFields().Add("X-Intl-Case: " + Mark);
  M.SetSubject("\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 " + Mark);

  TkrSmtp Smtp;
  Smtp.SetServer(Env.Host);
  Smtp.SetPort(Env.PortPlain);
  Smtp.SetUseTLS(ctNone);
  Smtp.SetTimeOut(20000);
  Smtp.SetHostName("client.krinet.test");
  Smtp.Open();
  ASSERT_TRUE(Smtp.HasExtension("SMTPUTF8")) << "the test server offers SMTPUTF8";
  std::vector<std::string> Sent;
  Smtp.OnSendCommand = [&](TkrObject*, const std::string& AText) { Sent.push_back(AText); };
  Smtp.Send(&M);
  Smtp.Close();
  bool Mail = false;
  for (const std::string& C : Sent)
    if (C.rfind("MAIL FROM", 0) == 0) {
      Mail = true;
      EXPECT_EQ(C.substr(0, C.find('>') + 1), "MAIL FROM:<" + Sender + ">");
      EXPECT_NE(C.find(" SMTPUTF8"), std::string::npos) << C;
    }
  EXPECT_TRUE(Mail);

  const auto Delivered = krtest::WaitForMessageContaining(To, "X-Intl-Case: " + Mark + "\n");
  ASSERT_TRUE(Delivered.has_value()) << "the message did not arrive";
  TkrStringList Lines;
  for (const std::string& Line : msgtest::Split(Delivered->Content, '\n')) Lines.Add(Line);
  msgtest::TempDir Dir;
  const msgtest::TEmailResult Py = msgtest::ParseWithEmail(Lines, Dir);
  ASSERT_EQ(Py.Status, 0);
  EXPECT_EQ(Py.Headers.at("From"), "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD <" + Sender + ">");
  if (msgtest::MailparserAvailable()) {
    EXPECT_EQ(msgtest::ParseWithMailparser(Lines, Dir).From,
              "\"\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD\" <" + Sender + ">");
  }
  if (const std::string Reader = GMimeReader(); !Reader.empty()) {
    EXPECT_EQ(ParseWithGMime(Reader, Lines, Dir).Addresses.at("From"),
              "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD <" + Sender + ">");
  }
}
