// The international messages of the message tests, sent through Postfix and read from the Maildir by
// every reader: what Postfix stored still gives each reader the exact subject, names, text and file.
#include <gtest/gtest.h>

#include <string>

#include "e2e/TestEnv.h"
#include "mime/InternationalCases.h"
#include "mime/krMailMessage.h"
#include "smtp/krSmtp.h"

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
