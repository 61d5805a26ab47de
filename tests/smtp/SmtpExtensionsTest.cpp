// SPDX-License-Identifier: MIT
// The ESMTP extensions on the wire: each used when the server offers it and never otherwise.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "mime/krMailMessage.h"
#include "smtp/SmtpFixture.h"

using namespace krinet;

using smtptest::TServerConfig;
using smtptest::TSession;
using Lines = std::vector<std::string>;

using SmtpExtensions = SmtpFixture;

namespace {

// The first line names the server and counts as no extension; the space after the last 250 ends
// the reply. The limit of 100000 lies far above the 26 and 28 bytes sent in the cases that use
// this reply, so SIZE is announced back without refusing anything.
const Lines kEverything = {"250-test.example", "250-SIZE 100000", "250-8BITMIME",
                           "250-DSN",          "250-CHUNKING",    "250 ENHANCEDSTATUSCODES"};

}  // namespace

// The client gets the same settings in every case, with chunking and the DSN options switched on;
// the EHLO reply and the body vary. What differs in the recorded commands therefore comes from the
// server's offer or from the 8-bit bytes. With nothing offered the settings are dropped without an
// error and the message goes by DATA.
TEST_F(SmtpExtensions, EachIsUsedWhenOfferedAndNotOtherwise) {
  // The sizes are bytes with their line ends: "Message-ID: <x@y>" is 17 + 2 and "plain" is 5 + 2,
  // which makes 26. The 8-bit body is 7 bytes in UTF-8, so 19 + 9 makes 28, and its bytes above
  // 0x7F add BODY=8BITMIME.
  struct {
    const char* What;
    Lines Ehlo;
    std::string Body;
    Lines Sent;  // between EHLO and QUIT
  } Cases[] = {
      {.What = "nothing offered",
       .Ehlo = {"250 test.example"},
       .Body = "plain",
       .Sent = {"MAIL FROM:<alice@example.com>", "RCPT TO:<bob@example.com>", "DATA"}},
      {.What = "everything offered, 7-bit",
       .Ehlo = kEverything,
       .Body = "plain",
       .Sent = {"MAIL FROM:<alice@example.com> SIZE=26 RET=HDRS ENVID=id+2B1+3D",
                "RCPT TO:<bob@example.com> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;bob@example.com",
                "BDAT 26 LAST"}},
      {.What = "everything offered, 8-bit",
       .Ehlo = kEverything,
       .Body = "Gr\xC3\xBC\xC3\x9F"
               "e",
       .Sent = {"MAIL FROM:<alice@example.com> SIZE=28 BODY=8BITMIME RET=HDRS ENVID=id+2B1+3D",
                "RCPT TO:<bob@example.com> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;bob@example.com",
                "BDAT 28 LAST"}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    TServerConfig Config;
    Config.EhloReply = C.Ehlo;
    Start(Config);
    // The message must arrive as exactly the two lines added below, so the client may add no
    // header of its own: the agent is blank and the Message-ID is already in the data.
    Smtp->SetMailAgent("");
    Smtp->SetUseChunking(true);
    Smtp->SetDsnNotify("success,failure");
    Smtp->SetDsnReturn("hdrs");
    // The plus and the equals sign have to be escaped in the parameter, as +2B and +3D, so id+1=
    // goes out as id+2B1+3D.
    Smtp->SetDsnEnvelopeId("id+1=");
    Smtp->SetDsnOriginalRecipient(true);
    Smtp->SetMailFrom("alice@example.com");
    Smtp->MailToList().Add("bob@example.com");
    Smtp->MailData().Add("Message-ID: <x@y>");
    Smtp->MailData().Add(C.Body);
    Smtp->Open();
    Smtp->Send();
    EXPECT_EQ(Between(Finish()), C.Sent);
    ASSERT_EQ(Server->Messages().size(), 1u);
    EXPECT_EQ(Server->Messages()[0].Lines, (Lines{"Message-ID: <x@y>", C.Body}));
  }
}

// The client checks the size against the limit from EHLO and raises its own error, so the server
// sees nothing between EHLO and QUIT. The 200-byte line alone is twice the limit of 100.
TEST_F(SmtpExtensions, Size_ALargerMessageFailsBeforeMailWithTheLimit) {
  TServerConfig Config;
  Config.EhloReply = {"250-test.example", "250-SIZE 100", "250 PIPELINING"};
  Start(Config);
  Smtp->SetMailFrom("alice@example.com");
  Smtp->MailToList().Add("bob@example.com");
  Smtp->MailData().Add(std::string(200, 'x'));
  Smtp->Open();
  EXPECT_EQ(Smtp->MaxMessageSize(), 100);
  std::string Message;
  EXPECT_EQ(ErrorCodeOf<EkrSmtpError>([&] { Smtp->Send(); }, &Message), KR_SMTP_MESSAGE_TOO_LARGE);
  EXPECT_NE(Message.find("its limit is 100 bytes"), std::string::npos) << Message;
  EXPECT_TRUE(Between(Finish()).empty());
}

// With 8BITMIME missing from the reply, 8-bit text meets two fates in one session. A
// TkrMailMessage can still have its parts encoded again, here as quoted-printable, while lines
// given through MailData are final and make Send fail.
TEST_F(SmtpExtensions, EightBit_ComposedPartsAreReencodedForA7BitServerAndPreparedDataRefused) {
  TServerConfig Config;
  Config.EhloReply = {"250-test.example", "250 PIPELINING"};
  Start(Config);
  TkrMailMessage Message;
  Message.SetCharSet("utf-8");
  // The literal is cut before the e because a hex escape takes in every hex digit that follows:
  // \x9Fe would be read as a single value too large for a char.
  Message.BuildMessage(
      "Gr\xC3\xBC\xC3\x9F"
      "e aus K\xC3\xB6ln",
      "");
  Message.From().SetFullAddress("alice@example.com");
  Message.ToList().Add("bob@example.com");
  Smtp->Open();
  Smtp->Send(&Message);

  // Prepared lines cannot be re-encoded: refused before anything is sent.
  Smtp->MailData().Add("Subject: x");
  Smtp->MailData().Add("");
  Smtp->MailData().Add("K\xC3\xB6ln");
  Smtp->MailToList().Add("bob@example.com");
  EXPECT_EQ(ErrorCodeOf<EkrSmtpError>([&] { Smtp->Send(); }), KR_SMTP_8BIT_NOT_OFFERED);

  const Lines Sent = Between(Finish());
  EXPECT_EQ(Sent.front(), "MAIL FROM:<alice@example.com>");
  // One MAIL for two calls of Send: the second stopped before its envelope went out.
  EXPECT_EQ(
      std::count_if(Sent.begin(), Sent.end(), [](const std::string& L) { return L.rfind("MAIL", 0) == 0; }),
      1);
  const auto Messages = Server->Messages();
  ASSERT_EQ(Messages.size(), 1u);
  bool QuotedPrintable = false;
  for (const auto& L : Messages[0].Lines) {
    // The cast matters where char is signed: 0xC3 would be negative there and pass as less than
    // 0x80.
    for (char Ch : L) EXPECT_LT(static_cast<unsigned char>(Ch), 0x80) << L;
    QuotedPrintable = QuotedPrintable || L == "Content-Transfer-Encoding: quoted-printable";
  }
  EXPECT_TRUE(QuotedPrintable);
}

// The hook plays the server from MAIL to the end of the data. It holds back its first reply until
// the whole batch has arrived, then answers five commands at once or byte by byte; the client has
// to match the replies to its commands by order alone.
TEST_F(SmtpExtensions, Pipelining_OneWriteAndRepliesInOrderInOneReadOrInPieces) {
  for (const bool Pieces : {false, true}) {
    SCOPED_TRACE(Pieces ? "replies in pieces" : "replies in one read");
    // Filled by the hook while the server runs and compared after Finish has stopped it; the
    // shared pointer keeps the string alive for both.
    auto Ahead = std::make_shared<std::string>();
    TServerConfig Config;
    Config.EhloReply = {"250-test.example", "250-PIPELINING", "250 ENHANCEDSTATUSCODES"};
    Config.Hook = [Ahead, Pieces](TSession& S, const std::string& ALine) {
      if (!smtptest::StartsWithNoCase(ALine, "MAIL")) return false;
      // Wait until the client's batch is complete; a client that waits for the MAIL reply sends
      // nothing more.
      for (int I = 0; I < 100 && S.Pending().find("DATA\r\n") == std::string::npos; ++I)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      *Ahead = S.Pending();
      std::string L;
      // Takes the three RCPT lines and DATA out of the input, so that the next line read is the
      // first of the message.
      for (int I = 0; I < 4; ++I) S.ReadLine(L);
      const std::string Replies =
          "250 2.1.0 Ok\r\n250 2.1.5 Ok\r\n550 5.1.1 no such user\r\n250 2.1.5 Ok\r\n354 go ahead\r\n";
      if (Pieces) {
        // Single bytes with a pause between them make it likely that a read ends inside a code or
        // between CR and LF, so the client has to put the lines together itself.
        for (char C : Replies) {
          S.SendRaw(std::string(1, C));
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      } else {
        S.SendRaw(Replies);
      }
      Lines Data;
      while (S.ReadLine(L) && L != ".") Data.push_back(L);
      S.Send("250 2.0.0 queued");
      return true;
    };
    Start(Config);
    Smtp->SetSkipFailedRecipients(true);
    Smtp->SetMailFrom("alice@example.com");
    for (const char* To : {"a@example.com", "nobody@example.com", "c@example.com"})
      Smtp->MailToList().Add(To);
    Smtp->MailData().Add("body");
    Smtp->Open();
    // The message was delivered to the two accepted recipients, yet Send still raises an error at
    // the end to report the one it skipped. The last response code is therefore the 250 for the
    // data and not the 550.
    EXPECT_EQ(ErrorCodeOf<EkrSmtpError>([&] { Smtp->Send(); }), KR_SMTP_RECIPIENTS_FAILED);
    ASSERT_EQ(Smtp->FailedRecipients().Count(), 1);
    EXPECT_EQ(Smtp->FailedRecipients()[0].Email(), "nobody@example.com");
    EXPECT_EQ(Smtp->FailedRecipients()[0].EnhancedCode(), "5.1.1");
    EXPECT_EQ(Smtp->LastResponseCode(), 250);
    Finish();
    // If the client had waited for the MAIL reply, the hook would have given up after about 500 ms
    // (100 rounds of 5 ms) and this text would lack the RCPT lines.
    EXPECT_EQ(
        *Ahead,
        "RCPT TO:<a@example.com>\r\nRCPT TO:<nobody@example.com>\r\nRCPT TO:<c@example.com>\r\nDATA\r\n");
  }
}

// The recipient is refused with 550 in both rounds; the EHLO reply alone differs. The enhanced
// code is filled in just when the server announced ENHANCEDSTATUSCODES and stays blank otherwise.
TEST_F(SmtpExtensions, EnhancedCode_IsOnTheErrorOnlyWhenOffered) {
  for (const bool Offered : {false, true}) {
    SCOPED_TRACE(Offered ? "offered" : "not offered");
    TServerConfig Config;
    Config.EhloReply = {"250-test.example", Offered ? "250 ENHANCEDSTATUSCODES" : "250 8BITMIME"};
    Config.RefusedRecipients = {"nobody@example.com"};
    Start(Config);
    Smtp->SetMailFrom("alice@example.com");
    Smtp->MailToList().Add("nobody@example.com");
    Smtp->MailData().Add("body");
    Smtp->Open();
    // Caught by hand because ErrorCodeOf returns the plain code and the enhanced one is needed
    // too.
    try {
      Smtp->Send();
      ADD_FAILURE() << "sent to a refused recipient";
    } catch (const EkrSmtpError& E) {
      EXPECT_EQ(E.ErrorCode(), 550);
      EXPECT_EQ(E.EnhancedCode(), Offered ? "5.1.1" : "");
    }
    Finish();
  }
}

TEST_F(SmtpExtensions, Chunking_SplitsIntoChunksWithoutStuffingAndDsnSettingsAreChecked) {
  TServerConfig Config;
  Config.EhloReply = {"250-test.example", "250-CHUNKING", "250 DSN"};
  Start(Config);
  Smtp->SetUseChunking(true);
  Smtp->SetChunkSize(10);
  Smtp->SetMailAgent("");
  Smtp->SetMailFrom("alice@example.com");
  Smtp->MailToList().Add("bob@example.com");
  // With line ends these take 19, 2, 14, 13 and 5 bytes. A chunk is closed once it has reached 10:
  // 19 alone, then 2 + 14 = 16, then 6 + 7 = 13 for the two halves of the bare break, and 5 as the
  // last. A stuffed dot would have made the second chunk 17.
  const Lines Body = {"Message-ID: <a@b>", "", ".leading dot", "bare\nbreak", "end"};
  for (const auto& L : Body) Smtp->MailData().Add(L);
  Smtp->Open();
  Smtp->Send();
  Smtp->SetDsnNotify("NEVER,SUCCESS");
  // NEVER excludes the other conditions. The check comes before MAIL, so the commands recorded
  // below belong to the first message alone.
  EXPECT_EQ(ErrorCodeOf<EkrSmtpError>([&] { Smtp->Send(); }), KR_SMTP_INVALID_DSN);
  const Lines Sent = Between(Finish());
  // Whole lines up to the chunk size each; the last chunk says LAST.
  EXPECT_EQ(Sent, (Lines{"MAIL FROM:<alice@example.com>", "RCPT TO:<bob@example.com>", "BDAT 19", "BDAT 16",
                         "BDAT 13", "BDAT 5 LAST"}));
  ASSERT_EQ(Server->Messages().size(), 1u);
  // The bare LF inside the fourth line arrives as a proper line end, which turns five lines into
  // six.
  EXPECT_EQ(Server->Messages()[0].Lines,
            (Lines{"Message-ID: <a@b>", "", ".leading dot", "bare", "break", "end"}));
}

// Keywords that only begin like a known one are other extensions: none of them switches anything on.
TEST_F(SmtpExtensions, KeywordsExtendingAKnownOneDoNotCountAsIt) {
  TServerConfig Config;
  Config.EhloReply = {"250-test.example", "250-PIPELININGX", "250-8BITMIMEX", "250-DSNX",
                      "250-SIZEX 10",     "250-CHUNKINGX",   "250-SMTPUTF8X", "250 AUTHX LOGIN"};
  Config.RefusedRecipients = {"nobody@example.com"};
  Start(Config);
  Smtp->SetUserName("alice");
  Smtp->SetPassword("secret");
  Smtp->SetLoginRequired(true);
  // AUTHX LOGIN is not AUTH, so a required login cannot be met and Open fails. The requirement and
  // the credentials are then taken back to let the second Open through.
  EXPECT_EQ(ErrorCodeOf<EkrSmtpError>([&] { Smtp->Open(); }), KR_SMTP_LOGIN_NOT_OFFERED);
  Smtp->SetLoginRequired(false);
  Smtp->SetUserName("");
  Smtp->SetPassword("");
  Smtp->Open();
  EXPECT_EQ(Smtp->AuthMethods().Count(), 0);
  EXPECT_EQ(Smtp->MaxMessageSize(), 0);
  for (const char* Keyword : {"PIPELINING", "8BITMIME", "DSN", "SIZE", "CHUNKING", "SMTPUTF8", "AUTH"})
    EXPECT_FALSE(Smtp->HasExtension(Keyword)) << Keyword;
  Smtp->SetUseChunking(true);
  Smtp->SetDsnNotify("FAILURE");
  Smtp->SetMailFrom("alice@example.com");
  Smtp->MailToList().Add("nobody@example.com");
  Smtp->MailToList().Add("bob@example.com");
  // At 54 bytes and more this message would break a limit of 10, so reading SIZEX 10 as SIZE would
  // show up as KR_SMTP_MESSAGE_TOO_LARGE instead of the 550.
  Smtp->MailData().SetText("Subject: x\r\n\r\n" + std::string(40, 'x'));
  // Not pipelined: the refusal stops the send before the second RCPT.
  EXPECT_EQ(ErrorCodeOf<EkrSmtpError>([&] { Smtp->Send(); }), 550);
  Smtp->MailData().SetText("Subject: x\r\n\r\nK\xC3\xB6ln");
  // This refusal comes so early that not even the RSET owed after the failed transaction is sent;
  // the commands checked below stop at the refused RCPT.
  EXPECT_EQ(ErrorCodeOf<EkrSmtpError>([&] { Smtp->Send(); }), KR_SMTP_8BIT_NOT_OFFERED);
  EXPECT_EQ(Between(Finish()), (Lines{"MAIL FROM:<alice@example.com>", "RCPT TO:<nobody@example.com>"}));
}

// With SMTPUTF8 offered, only a transaction that needs it says so: an address with a UTF-8 local part or
// a header that is not ASCII. Without it such an address is refused before anything is sent.
TEST_F(SmtpExtensions, SmtpUtf8_OnlyATransactionThatNeedsItCarriesIt) {
  const std::string Utf8Local =
      "j\xC3\xB6"
      "rg@example.com";
  struct {
    const char* What;
    bool Offered;
    std::string From, To, Subject;
    std::string Mail;  // the MAIL command sent; empty: refused before anything is sent
  } Cases[] = {
      {"ASCII", true, "alice@example.com", "bob@example.com", "plain", "MAIL FROM:<alice@example.com>"},
      {"UTF-8 recipient", true, "alice@example.com", Utf8Local, "plain",
       "MAIL FROM:<alice@example.com> SMTPUTF8"},
      {"UTF-8 sender", true, Utf8Local, "bob@example.com", "plain", "MAIL FROM:<" + Utf8Local + "> SMTPUTF8"},
      {"UTF-8 header", true, "alice@example.com", "bob@example.com",
       "Gr\xC3\xBC\xC3\x9F"
       "e",
       "MAIL FROM:<alice@example.com> SMTPUTF8 BODY=8BITMIME"},
      {"UTF-8 recipient, not offered", false, "alice@example.com", Utf8Local, "plain", ""},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    TServerConfig Config;
    // Both lines carry a hyphen, so the reply stays open until the line added next ends it.
    // 8BITMIME is offered in every case, which leaves SMTPUTF8 as the one difference in the offer.
    Config.EhloReply = {"250-test.example", "250-8BITMIME"};
    Config.EhloReply.push_back(C.Offered ? "250 SMTPUTF8" : "250 HELP");
    Start(Config);
    Smtp->SetMailAgent("");
    Smtp->SetMailFrom(C.From);
    Smtp->MailToList().Add(C.To);
    Smtp->MailData().SetText("Message-ID: <x@y>\r\nSubject: " + C.Subject + "\r\n\r\nbody");
    Smtp->Open();
    if (C.Mail.empty()) {
      // Any exception will do here; what counts is that no MAIL reached the server.
      EXPECT_ANY_THROW(Smtp->Send());
      EXPECT_EQ(Between(Finish()), Lines{});
      continue;
    }
    ASSERT_NO_THROW(Smtp->Send());
    const Lines Sent = Between(Finish());
    ASSERT_FALSE(Sent.empty());
    EXPECT_EQ(Sent[0], C.Mail);
    EXPECT_EQ(Server->Messages().size(), 1u);
  }
}

// SIZE announces the bytes on the wire (line ends and stuffing dots counted); a message of exactly the
// server's limit goes, one byte more is refused before MAIL.
TEST_F(SmtpExtensions, Size_ExactlyAtTheLimitGoesAndOneByteOverFails) {
  // The data brings its own Message-ID and X-Mailer, so the client has no reason to add header
  // lines that the sum below would miss.
  const Lines Data = {"Message-ID: <x@y>", "X-Mailer: test", "Subject: size", "", ".dot", "body"};
  std::int64_t Wire = 0;
  // Two bytes for each line end and one for a stuffed dot: 19 + 16 + 15 + 2 + 7 + 6 = 65, where
  // ".dot" takes 4 + 2 + 1. The limits tried are thus 65 and 64. The closing dot of DATA is not
  // counted.
  for (const auto& L : Data) Wire += static_cast<std::int64_t>(L.size()) + 2 + (L.rfind(".", 0) == 0 ? 1 : 0);
  for (const std::int64_t Limit : {Wire, Wire - 1}) {
    SCOPED_TRACE(Limit);
    TServerConfig Config;
    Config.EhloReply = {"250-test.example", "250 SIZE " + std::to_string(Limit)};
    Start(Config);
    Smtp->SetMailFrom("alice@example.com");
    Smtp->MailToList().Add("bob@example.com");
    for (const auto& L : Data) Smtp->MailData().Add(L);
    Smtp->Open();
    if (Limit == Wire) {
      ASSERT_NO_THROW(Smtp->Send());
      const Lines Sent = Between(Finish());
      EXPECT_EQ(Sent[0], "MAIL FROM:<alice@example.com> SIZE=" + std::to_string(Wire));
      EXPECT_EQ(Server->Messages().size(), 1u);
    } else {
      EXPECT_EQ(ErrorCodeOf<EkrSmtpError>([&] { Smtp->Send(); }), KR_SMTP_MESSAGE_TOO_LARGE);
      EXPECT_EQ(Between(Finish()), Lines{});
    }
  }
}
