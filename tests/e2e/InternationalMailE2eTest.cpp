// The international messages of the message tests, sent through Postfix and read from the Maildir by
// every reader: what Postfix stored still gives each reader the exact subject, names, text and file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "e2e/TestEnv.h"
#include "mime/InternationalCases.h"
#include "mime/krMailMessage.h"
#include "smtp/krSmtp.h"
#include "text/krIdnTranslator.h"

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
  try {
    Smtp.Send(&Local);
    ADD_FAILURE() << "a non-ASCII local part was sent without SMTPUTF8";
  } catch (const EkrIdnError& E) {
    EXPECT_NE(std::string(E.what()).find(Ivan), std::string::npos) << E.what();
  }
  Smtp.Close();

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
