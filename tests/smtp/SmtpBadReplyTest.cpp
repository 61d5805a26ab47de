#include <gtest/gtest.h>

#include <memory>

#include "smtp/SmtpFixture.h"

using smtptest::TServerConfig;
using smtptest::TSession;

namespace {

// What a broken server does instead of answering.
enum TMisbehaviour { mbClose, mbNoCode, mbTruncatedCode, mbCutMultiLine, mbCutInsideLine };

void Misbehave(TSession& S, TMisbehaviour A) {
  switch (A) {
    case mbClose:
      break;
    case mbNoCode:
      S.Send("hello there, no code here");
      break;
    case mbTruncatedCode:
      S.SendRaw("25");
      break;
    case mbCutMultiLine:
      S.Send("250-first line of many");
      break;
    case mbCutInsideLine:
      S.SendRaw("250-first\r\n250 seco");
      break;
  }
  S.Close();
}

const char* Name(TMisbehaviour A) {
  static const char* Names[] = {"close", "no code", "truncated code", "cut multi-line", "cut inside line"};
  return Names[A];
}

}  // namespace

using SmtpBadReply = SmtpFixture;

// At every step a server that drops the connection or answers garbage ends the operation in an
// error, never in success; the client is closed and can open again.
TEST_F(SmtpBadReply, EveryStepFailsCleanlyAndTheClientCanOpenAgain) {
  const char* Steps[] = {"greeting", "EHLO", "AUTH", "MAIL", "RCPT", "DATA", "end of data"};
  const TMisbehaviour Kinds[] = {mbClose, mbNoCode, mbTruncatedCode, mbCutMultiLine, mbCutInsideLine};
  for (const std::string Step : Steps) {
    for (TMisbehaviour Kind : Kinds) {
      SCOPED_TRACE(Step + " / " + Name(Kind));
      auto Fired = std::make_shared<bool>(false);
      TServerConfig Config;
      // Only the first session misbehaves.
      if (Step == "greeting")
        Config.GreetingHook = [Fired, Kind](TSession& S) {
          if (*Fired) return S.Send("220 ok");
          *Fired = true;
          Misbehave(S, Kind);
        };
      Config.Hook = [Fired, Kind, Step](TSession& S, const std::string& ALine) {
        if (*Fired) return false;
        std::string Word = smtptest::Upper(ALine.substr(0, 4));
        if (Step == "end of data" && Word == "DATA") {
          S.Send("354 go ahead");
          std::string D;
          while (S.ReadLine(D) && D != ".") {
          }
        } else if (Word != Step.substr(0, 4)) {
          return false;
        }
        *Fired = true;
        Misbehave(S, Kind);
        return true;
      };
      Start(Config);
      Smtp->SetUserName("alice");
      Smtp->SetPassword("secret");
      Smtp->SetMailFrom("alice@example.com");
      Smtp->MailToList().Add("bob@example.com");
      Smtp->MailData().SetText("Subject: x\r\n\r\nbody");

      bool OpenPhase = Step == "greeting" || Step == "EHLO" || Step == "AUTH";
      bool Raised = false;
      try {
        Smtp->Open();
        if (OpenPhase) ADD_FAILURE() << "Open succeeded";
        Smtp->Send();
      } catch (const EkrSocketError&) {
        Raised = true;
      }
      EXPECT_TRUE(Raised);
      EXPECT_TRUE(Server->Messages().empty());
      if (OpenPhase) {
        EXPECT_FALSE(Smtp->Active());
      }
      EXPECT_NO_THROW(Smtp->Close());

      // A fresh session works.
      Smtp->MailData().SetText("Subject: x\r\n\r\nbody");
      ASSERT_NO_THROW(Smtp->Open());
      ASSERT_NO_THROW(Smtp->Send());
      Smtp->Close();
      Server->Stop();
      EXPECT_EQ(Server->Messages().size(), 1u);
    }
  }
}

TEST_F(SmtpBadReply, SilentServerTimesOut) {
  TServerConfig Config;
  Config.Hook = [](TSession&, const std::string& ALine) { return smtptest::StartsWithNoCase(ALine, "MAIL"); };
  Start(Config);
  Smtp->SetTimeOut(300);
  Smtp->SetMailFrom("alice@example.com");
  Smtp->MailToList().Add("bob@example.com");
  Smtp->MailData().Add("body");
  Smtp->Open();
  std::string Message;
  EXPECT_EQ(ErrorCodeOf([&] { Smtp->Send(); }, &Message), -1);
  EXPECT_EQ(Message, "Timeout error occured");
}
