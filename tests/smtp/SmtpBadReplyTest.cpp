// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "security/krSspiTls.h"
#include "smtp/SmtpFixture.h"

using namespace krinet;

using smtptest::TServerConfig;
using smtptest::TSession;

namespace {

// What a broken or hostile server does instead of answering.
enum TMisbehaviour {
  mbClose,
  mbReset,
  mbNoCode,
  mbTruncatedCode,
  mbCutMultiLine,
  mbCutInsideLine,
  mbDrip,
  mbGarbageCode,
  mbRefusalThenSuccess,
  mbMixedCodes,
};

const char* const kNames[] = {
    "close",           "reset", "no code",      "truncated code",       "cut multi-line",
    "cut inside line", "drip",  "garbage code", "refusal then success", "mixed codes"};

// AOkCode: the code the step accepts.
void Misbehave(TSession& S, TMisbehaviour A, int AOkCode) {
  switch (A) {
    case mbClose:
      break;
    case mbReset:
      return S.Reset();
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
    case mbDrip:
      // A byte well inside the inactivity limit each time, until the client gives up.
      for (int I = 0; I < 400 && !S.PeerGone(); ++I) {
        S.SendRaw(I % 2 ? "5" : "2");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      break;
    case mbGarbageCode:
      // "2500" is no 250: nothing ends the reply, and the server then goes quiet.
      S.Send("2500 nonsense");
      S.Send("250x nonsense");
      return;
    case mbRefusalThenSuccess:
      S.Send({"554 5.7.1 refused", "250 2.0.0 ok", "235 2.7.0 ok", "354 go on", "220 ready"});
      return;
    case mbMixedCodes:
      // The last line alone would be the step's success; each line must carry the same code.
      S.Send({"554-5.7.1 refused", std::to_string(AOkCode) + " 2.0.0 ok"});
      return;
  }
  S.Close();
}

}  // namespace

using SmtpBadReply = SmtpFixture;

// At every step of a session, plain and under TLS, a server that drops the connection, resets it,
// drips, or answers garbage or a refusal ends the operation within its limits in an error, never in
// success; the client can open again afterwards.
TEST_F(SmtpBadReply, EveryStepFailsCleanlyWithinItsLimitAndTheClientCanOpenAgain) {
  const std::string Steps[] = {"greeting", "EHLO", "AUTH", "MAIL", "RCPT", "DATA", "end of data"};
  for (const bool Tls : {false, true}) {
    for (const std::string& Step : Steps) {
      if (Tls && Step == "greeting") continue;  // the greeting always comes in the clear
      const int OkCode = Step == "greeting" ? 220 : Step == "AUTH" ? 334 : Step == "DATA" ? 354 : 250;
      for (int K = mbClose; K <= mbMixedCodes; ++K) {
        const auto Kind = static_cast<TMisbehaviour>(K);
        SCOPED_TRACE(std::string(Tls ? "TLS " : "plain ") + Step + " / " + kNames[Kind]);
        auto Fired = std::make_shared<bool>(false);
        TServerConfig Config;
        Config.EhloReply = {"250-test.example", "250-STARTTLS", "250 AUTH LOGIN PLAIN"};
        // Only the first session misbehaves, and under TLS only once TLS is on.
        if (Step == "greeting")
          Config.GreetingHook = [Fired, Kind, OkCode](TSession& S) {
            if (*Fired) return S.Send("220 ok");
            *Fired = true;
            Misbehave(S, Kind, OkCode);
          };
        Config.Hook = [Fired, Kind, Step, Tls, OkCode](TSession& S, const std::string& ALine) {
          if (*Fired || S.Tls() != Tls) return false;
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
          Misbehave(S, Kind, OkCode);
          return true;
        };
        Start(Config);
        Smtp->SetTimeOut(250);
        Smtp->SetReplyTimeOut(500);
        if (Tls) {
          Smtp->SetUseTLS(ctExplicit);
          Smtp->SetCertificateFlags(1u << cfIgnoreChainPolicyErrors);
        }
        Smtp->SetUserName("alice");
        Smtp->SetPassword("secret");
        Smtp->SetMailFrom("alice@example.com");
        Smtp->MailToList().Add("bob@example.com");
        Smtp->MailData().SetText("Subject: x\r\n\r\nbody");

        const bool OpenPhase = Step == "greeting" || Step == "EHLO" || Step == "AUTH";
        bool Raised = false;
        const auto Began = std::chrono::steady_clock::now();
        try {
          Smtp->Open();
          if (OpenPhase) ADD_FAILURE() << "Open succeeded";
          Smtp->Send();
        } catch (const EkrSocketError&) {
          Raised = true;
        }
        // The reply limit, a little more for the time-out that follows a cut reply, and slack for
        // slow machines: never the minutes a hang would take.
        EXPECT_LT(std::chrono::steady_clock::now() - Began, std::chrono::seconds(5));
        EXPECT_TRUE(Raised);
        EXPECT_TRUE(Server->Messages().empty());
        if (Kind == mbMixedCodes) {
          EXPECT_TRUE(Smtp->SessionLost());
        }
        if (OpenPhase) {
          EXPECT_FALSE(Smtp->Active());
        }
        const auto Closing = std::chrono::steady_clock::now();
        EXPECT_NO_THROW(Smtp->Close());
        EXPECT_LT(std::chrono::steady_clock::now() - Closing, std::chrono::seconds(2));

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
}

TEST_F(SmtpBadReply, SilentServerTimesOutAndTheSessionEndsWithoutQuit) {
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
  EXPECT_TRUE(Smtp->SessionLost());
  const auto Sent = Finish();
  EXPECT_EQ(std::count(Sent.begin(), Sent.end(), "QUIT"), 0);
}

// Pipelined, with refused recipients skipped: a mixed reply to one RCPT is neither an accepted nor a
// refused recipient, and nothing is sent.
TEST_F(SmtpBadReply, MixedCodesInAPipelinedReplyFailTheSend) {
  for (const char* Step : {"MAIL", "RCPT", "DATA"}) {
    SCOPED_TRACE(Step);
    TServerConfig Config;
    Config.EhloReply = {"250-test.example", "250 PIPELINING"};
    const std::string Word = Step;
    Config.Hook = [Word](TSession& S, const std::string& ALine) {
      if (smtptest::Upper(ALine.substr(0, 4)) != Word) return false;
      S.Send(
          std::vector<std::string>{"550-5.1.1 no such user", Word == "DATA" ? "354 go on" : "250 2.1.5 ok"});
      return true;
    };
    Start(Config);
    Smtp->SetSkipFailedRecipients(true);
    Smtp->SetMailFrom("alice@example.com");
    Smtp->MailToList().Add("bob@example.com");
    Smtp->MailToList().Add("carol@example.com");
    Smtp->MailData().SetText("Subject: x\r\n\r\nbody");
    Smtp->Open();
    EXPECT_EQ(ErrorCodeOf<EkrTcpClientError>([&] { Smtp->Send(); }), KR_TCP_MIXED_REPLY_CODES);
    EXPECT_EQ(Smtp->FailedRecipients().Count(), 0);
    EXPECT_TRUE(Smtp->SessionLost());
    Finish();
    EXPECT_TRUE(Server->Messages().empty());
  }
}
