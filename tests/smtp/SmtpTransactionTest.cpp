// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>

#include "mime/krMailMessage.h"
#include "smtp/SmtpFixture.h"

using namespace krinet;

using smtptest::TServerConfig;
using Lines = std::vector<std::string>;

namespace {

// The header lines (up to the empty line) of a received message.
Lines HeaderOf(const smtptest::TReceivedMessage& AMessage) {
  Lines H;
  for (const auto& L : AMessage.Lines) {
    // The empty line itself is left out, so the size of the result is also the index of the
    // separator in the message. A message without an empty line is returned whole.
    if (L.empty()) break;
    H.push_back(L);
  }
  return H;
}

// Ignores case and adds no colon to the prefix, so "Bcc" also counts a field whose name merely
// begins with those letters.
int CountStarting(const Lines& ALines, const std::string& APrefix) {
  return static_cast<int>(std::count_if(ALines.begin(), ALines.end(), [&](const std::string& L) {
    return smtptest::StartsWithNoCase(L, APrefix);
  }));
}

// Takes the first matching field and skips the name, the colon and one more character: in
// "Subject: hello" the name has 7 characters, so the value starts at index 9. Continuation lines
// are not joined, and a missing field gives an empty string.
std::string FieldValue(const Lines& AHeader, const std::string& AName) {
  for (const auto& L : AHeader)
    if (smtptest::StartsWithNoCase(L, AName + ":")) return L.substr(AName.size() + 2);
  return std::string();
}

}  // namespace

using SmtpTransaction = SmtpFixture;

TEST_F(SmtpTransaction, Send_MailDataIgnoresTheMessageAndAddsMailerAndMessageId) {
  Start();
  Smtp->SetMailFrom("Alice Example <alice@example.com>");
  Smtp->MailToList().Add("bob@example.com");
  Smtp->MailToList().Add("\"Carol C.\" <carol@example.com>");
  Smtp->MailData().SetText(
      "Subject: hello\r\nBcc: hidden@example.com\r\n  continued@example.com\r\n\r\n.leading "
      "dot\r\n.\r\n\r\nend");
  TkrMailMessage Other;
  Other.From().SetFullAddress("other@example.com");
  Other.ToList().Add("nobody@example.com");
  Smtp->Open();
  Smtp->Send(&Other);
  Lines Sent = Between(Finish());
  EXPECT_EQ(Sent, (Lines{"MAIL FROM:<alice@example.com>", "RCPT TO:<bob@example.com>",
                         "RCPT TO:<carol@example.com>", "DATA"}));
  ASSERT_EQ(Server->Messages().size(), 1u);
  const auto M = Server->Messages()[0];
  Lines Header = HeaderOf(M);
  EXPECT_EQ(FieldValue(Header, "Subject"), "hello");
  EXPECT_EQ(FieldValue(Header, "X-Mailer"), "Krandor Internet Suite");
  std::string Id = FieldValue(Header, "Message-ID");
  EXPECT_EQ(Id.front(), '<');
  EXPECT_NE(Id.find("@client.example>"), std::string::npos) << Id;
  // The Bcc field goes with its continuation line.
  EXPECT_EQ(CountStarting(M.Lines, "Bcc"), 0);
  EXPECT_EQ(std::count(M.Lines.begin(), M.Lines.end(), "  continued@example.com"), 0);
  Lines Body(M.Lines.begin() + static_cast<long>(Header.size()) + 1, M.Lines.end());
  EXPECT_EQ(Body, (Lines{".leading dot", ".", "", "end"}));
}

TEST_F(SmtpTransaction, Send_KeepsMailerAndMessageIdThatAreThere) {
  Start();
  Smtp->SetMailFrom("alice@example.com");
  Smtp->MailToList().Add("bob@example.com");
  Smtp->MailData().SetText("X-Mailer: Own Mailer 1.0\r\nMessage-ID: <fixed@example.com>\r\n\r\nbody");
  Smtp->Open();
  Smtp->Send();
  Finish();
  Lines Header = HeaderOf(Server->Messages().at(0));
  // Comparing the complete header shows more than that both values survive: a second X-Mailer, a
  // generated id or any other added field would fail here too.
  EXPECT_EQ(Header, (Lines{"X-Mailer: Own Mailer 1.0", "Message-ID: <fixed@example.com>"}));
}

TEST_F(SmtpTransaction, Send_WithoutMailAgentAddsNoMailer) {
  Start();
  Smtp->SetMailAgent("");
  Smtp->SetMailFrom("alice@example.com");
  Smtp->MailToList().Add("bob@example.com");
  Smtp->MailData().SetText("Subject: x\r\n\r\nbody");
  Smtp->Open();
  Smtp->Send();
  Finish();
  Lines Header = HeaderOf(Server->Messages().at(0));
  // The two fields are filled in independently: without a mail agent X-Mailer is left out, while
  // an id is still added, and just once.
  EXPECT_EQ(CountStarting(Header, "X-Mailer"), 0);
  EXPECT_EQ(CountStarting(Header, "Message-ID"), 1);
}

TEST_F(SmtpTransaction, Send_MessageUsesItsSenderAndToCcBccWithoutTheBccField) {
  Start();
  TkrMailMessage Message;
  Message.BuildMessage("Line one\r\n.Line two", "");
  Message.From().SetFullAddress("Alice <alice@example.com>");
  Message.ToList().Add("Bob <bob@example.com>");
  Message.ToList().Add("dave@example.com");
  Message.CCList().Add("carol@example.com");
  Message.BCCList().Add("Hidden <hidden@example.com>");
  Message.SetSubject("Quarterly report");
  Smtp->Open();
  Smtp->Send(&Message);
  Lines Sent = Between(Finish());
  EXPECT_EQ(Sent,
            (Lines{"MAIL FROM:<alice@example.com>", "RCPT TO:<bob@example.com>", "RCPT TO:<dave@example.com>",
                   "RCPT TO:<carol@example.com>", "RCPT TO:<hidden@example.com>", "DATA"}));
  ASSERT_EQ(Server->Messages().size(), 1u);
  const auto M = Server->Messages()[0];
  Lines Header = HeaderOf(M);
  EXPECT_EQ(CountStarting(Header, "Bcc"), 0);
  EXPECT_EQ(FieldValue(Header, "Subject"), "Quarterly report");
  EXPECT_EQ(FieldValue(Header, "Message-ID"), Message.MessageID());
  EXPECT_EQ(CountStarting(Header, "X-Mailer"), 1);
  EXPECT_NE(std::find(M.Lines.begin(), M.Lines.end(), ".Line two"), M.Lines.end());
  // Nothing of the hidden address is left in the data.
  for (const auto& L : M.Lines) EXPECT_EQ(L.find("hidden@example.com"), std::string::npos) << L;
}

TEST_F(SmtpTransaction, SendRecipients_RefusalsWithAndWithoutSkippingPipelinedOrNot) {
  struct {
    const char* What;
    bool Skip;
    Lines To;
    int Code;             // of the error raised
    Lines Sent;           // after MAIL FROM, one command at a time
    Lines SentPipelined;  // after MAIL FROM, when the server offers PIPELINING
    std::size_t Delivered;
    Lines Failed;
  } Cases[] = {
      {"skip, one of two refused",
       true,
       {"Bad <bad@example.com>", "bob@example.com"},
       KR_SMTP_RECIPIENTS_FAILED,
       {"RCPT TO:<bad@example.com>", "RCPT TO:<bob@example.com>", "DATA"},
       {"RCPT TO:<bad@example.com>", "RCPT TO:<bob@example.com>", "DATA"},
       1,
       {"Bad <bad@example.com>"}},
      {"skip, all refused",
       true,
       {"bad@example.com", "worse@example.com"},
       KR_SMTP_RECIPIENTS_FAILED,
       {"RCPT TO:<bad@example.com>", "RCPT TO:<worse@example.com>"},
       {"RCPT TO:<bad@example.com>", "RCPT TO:<worse@example.com>", "DATA"},
       0,
       {"bad@example.com", "worse@example.com"}},
      // Pipelined, the later recipients have gone out with the first, but DATA waits for the replies.
      {"no skip, first refused",
       false,
       {"bad@example.com", "bob@example.com"},
       550,
       {"RCPT TO:<bad@example.com>"},
       {"RCPT TO:<bad@example.com>", "RCPT TO:<bob@example.com>"},
       0,
       {}},
  };
  for (const bool Pipelined : {false, true}) {
    for (auto& C : Cases) {
      SCOPED_TRACE(std::string(C.What) + (Pipelined ? ", pipelined" : ""));
      TServerConfig Config;
      Config.RefusedRecipients = {"bad@example.com", "worse@example.com"};
      Config.EhloReply = {"250-test.example", "250-ENHANCEDSTATUSCODES", "250 8BITMIME"};
      if (Pipelined) Config.EhloReply.insert(Config.EhloReply.begin() + 1, "250-PIPELINING");
      Start(Config);
      Smtp->SetSkipFailedRecipients(C.Skip);
      Smtp->SetMailFrom("alice@example.com");
      for (const auto& T : C.To) Smtp->MailToList().Add(T);
      Smtp->MailData().SetText("Subject: x\r\n\r\nbody");
      Smtp->Open();
      EXPECT_EQ(ErrorCodeOf<EkrTcpClientError>([&] { Smtp->Send(); }), C.Code);
      Lines Sent = Between(Finish());
      ASSERT_FALSE(Sent.empty());
      EXPECT_EQ(Lines(Sent.begin() + 1, Sent.end()), Pipelined ? C.SentPipelined : C.Sent);
      EXPECT_EQ(Server->Messages().size(), C.Delivered);
      ASSERT_EQ(Smtp->FailedRecipients().Count(), static_cast<int>(C.Failed.size()));
      for (int I = 0; I < Smtp->FailedRecipients().Count(); ++I) {
        const TkrFailedRecipient& F = Smtp->FailedRecipients()[I];
        EXPECT_EQ(F.Email(), C.Failed[I]);
        EXPECT_EQ(F.ErrorCode(), 550);
        EXPECT_EQ(F.ErrorText().substr(0, 10), "550 5.1.1 ");
        EXPECT_EQ(F.EnhancedCode(), "5.1.1");
      }
    }
  }
}

TEST_F(SmtpTransaction, EmptyListsFailWhenTheirStepIsReached) {
  Start();
  Smtp->SetMailFrom("alice@example.com");
  Smtp->Open();
  std::string Message;
  EXPECT_EQ(ErrorCodeOf<EkrSmtpError>([&] { Smtp->Send(); }, &Message), KR_SMTP_RECIPIENTS_EMPTY);
  EXPECT_EQ(Message, "The recipient list is empty");
  Smtp->Reset();
  Smtp->MailToList().Add("bob@example.com");
  TkrStringList Empty;
  EXPECT_EQ(ErrorCodeOf<EkrSmtpError>([&] { Smtp->SendData(Empty); }, &Message), KR_SMTP_DATA_EMPTY);
  EXPECT_EQ(Message, "The data list is empty");
  EXPECT_EQ(ErrorCodeOf<EkrSmtpError>([&] { Smtp->Send(); }), KR_SMTP_DATA_EMPTY);
  Lines Sent = Between(Finish());
  EXPECT_EQ(Sent, (Lines{"MAIL FROM:<alice@example.com>", "RSET", "MAIL FROM:<alice@example.com>",
                         "RCPT TO:<bob@example.com>"}));
}

// Normally 354 asks the client to start sending the data. As the reply to the final dot it still
// counts as success, and LastResponseCode reports it unchanged.
TEST_F(SmtpTransaction, SendData_Accepts354AfterTheFinalDot) {
  TServerConfig Config;
  Config.DataEndReply = "354 odd but fine";
  Start(Config);
  Smtp->SetMailFrom("alice@example.com");
  Smtp->MailToList().Add("bob@example.com");
  Smtp->MailData().Add("body");
  Smtp->Open();
  EXPECT_NO_THROW(Smtp->Send());
  EXPECT_EQ(Smtp->LastResponseCode(), 354);
}

TEST_F(SmtpTransaction, UnsafeEnvelopeAddressOrDataIsRefusedBeforeAnythingIsSent) {
  struct {
    const char* What;
    std::string From;
    std::string To;
    int Code;
    std::string Data = "body";
  } Cases[] = {
      {"CR LF in the sender", "alice@example.com>\r\nRCPT TO:<victim@example.com", "bob@example.com",
       KR_SMTP_INVALID_ADDRESS},
      {"LF in a recipient", "alice@example.com", "bob@example.com>\nDATA", KR_SMTP_INVALID_ADDRESS},
      {"CR in a display name", "Alice\r <alice@example.com>", "bob@example.com", KR_SMTP_INVALID_ADDRESS},
      {"NUL in a recipient", "alice@example.com", std::string("bob@example.com\0x", 17),
       KR_SMTP_INVALID_ADDRESS},
      {"a parameter after the address", "<alice@example.com> SIZE=1", "bob@example.com",
       KR_SMTP_NOT_A_BARE_ADDRESS},
      {"an angle bracket inside", "alice@example.com", "<bob@example.com> NOTIFY=NEVER",
       KR_SMTP_NOT_A_BARE_ADDRESS},
      {"white space", "alice@example.com", "bob@exa mple.com", KR_SMTP_NOT_A_BARE_ADDRESS},
      {"two addresses", "alice@example.com", "bob@example.com carol@example.com", KR_SMTP_NOT_A_BARE_ADDRESS},
      {"a bracket inside the brackets", "alice@example.com", "Bob <<bob@example.com>>",
       KR_SMTP_NOT_A_BARE_ADDRESS},
      {"an open quote", "alice@example.com", "\"bob@example.com", KR_SMTP_NOT_A_BARE_ADDRESS},
      {"NUL in the data", "alice@example.com", "bob@example.com", KR_SMTP_NUL_IN_DATA,
       std::string("bo\0dy", 5)},
  };
  for (auto& C : Cases) {
    SCOPED_TRACE(C.What);
    Start();
    Smtp->SetMailFrom(C.From);
    Smtp->MailToList().Add("first@example.com");
    Smtp->MailToList().Add(C.To);
    Smtp->MailData().Add(C.Data);
    Smtp->Open();
    std::string Message;
    EXPECT_EQ(ErrorCodeOf<EkrSmtpError>([&] { Smtp->Send(); }, &Message), C.Code);
    EXPECT_EQ(Message, KrSmtpErrorText(C.Code));
    if (C.Code != KR_SMTP_NUL_IN_DATA) {
      // The steps used one by one check their addresses too.
      EXPECT_EQ(ErrorCodeOf<EkrSmtpError>([&] { Smtp->SendMailFrom(C.From + C.To); }), C.Code);
      TkrStringList Bad{"ok@example.com", C.From + C.To};
      EXPECT_EQ(ErrorCodeOf<EkrSmtpError>([&] { Smtp->SendRecipients(Bad); }), C.Code);
    }
    EXPECT_TRUE(Between(Finish()).empty());
    EXPECT_TRUE(Server->Messages().empty());
  }
}

TEST_F(SmtpTransaction, AQuotedLocalPartMayHoldSpaces) {
  Start();
  Smtp->SetMailFrom("\"Alice Example\"@example.com");
  Smtp->MailToList().Add("Bob <\"bob smith\"@example.com>");
  Smtp->MailData().Add("body");
  Smtp->Open();
  Smtp->Send();
  EXPECT_EQ(Between(Finish()), (Lines{"MAIL FROM:<\"Alice Example\"@example.com>",
                                      "RCPT TO:<\"bob smith\"@example.com>", "DATA"}));
}

TEST_F(SmtpTransaction, ARefusalFollowedBySuccessInTheSameReadIsARefusal) {
  // A hostile or broken server puts a success line right behind the refusal.
  for (const std::string Step : {"MAIL", "RCPT", "DATA", "."}) {
    SCOPED_TRACE(Step);
    TServerConfig Config;
    // The final dot ends the data and is not a command, so this step uses the reply configured for
    // the end of the data instead of the hook.
    if (Step == ".")
      Config.DataEndReply = "554 5.7.1 rejected as spam\r\n250 ok";
    else
      Config.Hook = [Step](smtptest::TSession& S, const std::string& ALine) {
        // Returning false leaves the line to the server's normal handling, so the transaction runs
        // on until it reaches the step under test.
        if (!smtptest::StartsWithNoCase(ALine, Step)) return false;
        // One write for both replies lets them arrive in a single read. A client that took the
        // last line instead of the first would see 250 and carry on.
        S.SendRaw("554 5.7.1 rejected\r\n250 ok\r\n");
        return true;
      };
    Start(Config);
    Smtp->SetMailFrom("alice@example.com");
    Smtp->MailToList().Add("bob@example.com");
    Smtp->MailData().Add("body");
    Smtp->Open();
    EXPECT_EQ(ErrorCodeOf<EkrTcpClientError>([&] { Smtp->Send(); }), 554);
    Smtp->Close();
    Server->Stop();
    // At the final dot the server already has the whole text and may have stored it; at the
    // earlier steps no text may have been accepted.
    EXPECT_TRUE(Server->Messages().empty() || Step == ".");
  }
}

// The length of 30 is 14 characters of host name, the NUL and 15 more. Open has to fail before its
// first command is written, so the server sees nothing, not even a name cut off at the NUL.
TEST_F(SmtpTransaction, AHostNameWithNulNeverReachesTheWire) {
  Start();
  Smtp->SetHostName(std::string("client.example\0MAIL FROM:<x@y>", 30));
  EXPECT_EQ(ErrorCodeOf<EkrTcpClientError>([&] { Smtp->Open(); }), KR_TCP_NUL_IN_COMMAND);
  EXPECT_FALSE(Smtp->Active());
  Server->Stop();
  EXPECT_TRUE(Server->Commands().empty());
}

TEST_F(SmtpTransaction, InternationalAddressesGoOutInAsciiForm) {
  Start();
  Smtp->SetMailFrom(
      "alice@b\xC3\xBC"
      "cher.example");
  Smtp->MailToList().Add("bob@m\xC3\xBCnchen.example");
  Smtp->MailData().Add("body");
  Smtp->Open();
  Smtp->Send();
  EXPECT_EQ(Between(Finish()), (Lines{"MAIL FROM:<alice@xn--bcher-kva.example>",
                                      "RCPT TO:<bob@xn--mnchen-3ya.example>", "DATA"}));
}

TEST_F(SmtpTransaction, AnAbortDuringAReplyWaitIsNeverReportedAsSentAndSendsNothingMore) {
  // The server never answers the step, so only the abort (from a timer, as a Cancel button would)
  // ends the wait; with pipelining off every step waits for its own reply.
  for (const std::string Step : {"MAIL", "RCPT", "DATA"}) {
    SCOPED_TRACE(Step);
    TServerConfig Config;
    Config.Hook = [Step](smtptest::TSession&, const std::string& ALine) {
      return smtptest::StartsWithNoCase(ALine, Step);
    };
    Start(Config);
    Smtp->SetUsePipelining(false);
    Smtp->SetMailFrom("alice@example.com");
    Smtp->MailToList().Add("bob@example.com");
    Smtp->MailData().Add("body");
    Smtp->Open();
    const TkrWindowHandle W = CreateMessageWindow([&](TkrMessage& M) {
      if (M.Msg == WM_TIMER) Smtp->Connection().Abort();
    });
    SetTimer(W, 1, 100);
    EXPECT_EQ(ErrorCodeOf<EkrSmtpError>([&] { Smtp->Send(); }), KR_SMTP_ABORTED);
    DestroyMessageWindow(W);
    const std::vector<std::string> Commands = Finish();
    const auto Last = std::find_if(Commands.begin(), Commands.end(),
                                   [&](const std::string& C) { return smtptest::StartsWithNoCase(C, Step); });
    ASSERT_NE(Last, Commands.end());
    // Nothing but (at most) the closing QUIT follows the step that was aborted.
    for (auto I = Last + 1; I != Commands.end(); ++I) EXPECT_EQ(*I, "QUIT");
    EXPECT_TRUE(Server->Messages().empty());
  }
}

// Every recipient's reply, accepted or refused, with its enhanced code and class, pipelined or not; the
// failed-recipient list keeps the refusals. Without skipping, the list ends at the refusal that raised.
TEST_F(SmtpTransaction, RecipientResults_EveryReplyWithItsEnhancedCodeAndClass) {
  struct TRow {
    std::string Email;
    int Code;
    std::string Enhanced;
    TkrRecipientClass Class;
  };
  const std::vector<TRow> All = {{"Ann <ann@example.com>", 250, "2.1.5", rcAccepted},
                                 {"busy@example.com", 450, "4.2.1", rcTemporary},
                                 {"gone@example.com", 550, "5.1.1", rcPermanent},
                                 {"bob@example.com", 250, "2.1.5", rcAccepted}};
  for (const bool Pipelined : {false, true})
    for (const bool Skip : {true, false}) {
      SCOPED_TRACE(std::string(Pipelined ? "pipelined" : "one by one") + (Skip ? ", skipping" : ""));
      TServerConfig Config;
      Config.EhloReply = {"250-test.example", "250-ENHANCEDSTATUSCODES", "250 8BITMIME"};
      if (Pipelined) Config.EhloReply.insert(Config.EhloReply.begin() + 1, "250-PIPELINING");
      Config.Hook = [](smtptest::TSession& S, const std::string& ALine) {
        if (!smtptest::StartsWithNoCase(ALine, "RCPT")) return false;
        if (ALine.find("busy@") != std::string::npos)
          S.Send("450 4.2.1 Mailbox busy, try again later");
        else if (ALine.find("gone@") != std::string::npos)
          S.Send("550 5.1.1 No such user");
        else
          return false;
        return true;
      };
      Start(Config);
      Smtp->SetSkipFailedRecipients(Skip);
      Smtp->SetMailFrom("alice@example.com");
      for (const auto& R : All) Smtp->MailToList().Add(R.Email);
      Smtp->MailData().SetText("Subject: x\r\n\r\nbody");
      Smtp->Open();
      EXPECT_ANY_THROW(Smtp->Send());
      // Pipelined, every reply is read before the refusal is raised.
      const std::size_t Expected = Skip || Pipelined ? All.size() : 2;
      const TkrRecipientResultList& Results = Smtp->RecipientResults();
      ASSERT_EQ(static_cast<std::size_t>(Results.Count()), Expected);
      for (std::size_t I = 0; I < Expected; ++I) {
        SCOPED_TRACE(All[I].Email);
        EXPECT_EQ(Results[static_cast<int>(I)].Email(), All[I].Email);
        EXPECT_EQ(Results[static_cast<int>(I)].ReplyCode(), All[I].Code);
        EXPECT_EQ(Results[static_cast<int>(I)].EnhancedCode(), All[I].Enhanced);
        EXPECT_EQ(Results[static_cast<int>(I)].Class(), All[I].Class);
        EXPECT_EQ(Results[static_cast<int>(I)].ReplyText().substr(0, 4), std::to_string(All[I].Code) + " ");
      }
      EXPECT_EQ(Results.AllRefusalsTemporary(), Expected == 2);
      EXPECT_EQ(Smtp->FailedRecipients().Count(), Skip ? 2 : 0);
      Finish();
      EXPECT_EQ(Server->Messages().size(), Skip ? 1u : 0u);
    }
}

TEST_F(SmtpTransaction, RecipientResults_OnlyTemporaryRefusals) {
  TServerConfig Config;
  Config.Hook = [](smtptest::TSession& S, const std::string& ALine) {
    if (!smtptest::StartsWithNoCase(ALine, "RCPT") || ALine.find("busy@") == std::string::npos) return false;
    S.Send("451 4.3.0 Try again later");
    return true;
  };
  Start(Config);
  Smtp->SetSkipFailedRecipients(true);
  Smtp->SetMailFrom("alice@example.com");
  Smtp->MailToList().Add("busy@example.com");
  Smtp->MailToList().Add("bob@example.com");
  Smtp->MailData().SetText("Subject: x\r\n\r\nbody");
  Smtp->Open();
  EXPECT_EQ(ErrorCodeOf([&] { Smtp->Send(); }), KR_SMTP_RECIPIENTS_FAILED);
  ASSERT_EQ(Smtp->RecipientResults().Count(), 2);
  EXPECT_EQ(Smtp->RecipientResults()[0].Class(), rcTemporary);
  EXPECT_TRUE(Smtp->RecipientResults()[1].Accepted());
  // Without ENHANCEDSTATUSCODES offered, the text's "4.3.0" is not taken as one.
  EXPECT_EQ(Smtp->RecipientResults()[0].EnhancedCode(), "");
  EXPECT_TRUE(Smtp->RecipientResults().AllRefusalsTemporary());
}
