// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "mime/krMailMessage.h"
#include "net/krSocket.h"
#include "security/krSspiTls.h"
#include "smtp/SmtpFixture.h"

using namespace krinet;

using smtptest::TServerConfig;
using Lines = std::vector<std::string>;

// A result of 0 means that the line does not end the reply, either because a hyphen announces more
// lines or because there is no valid code. A reader that goes on until it gets a code other than 0
// thus copes with multi-line replies. No connection is needed.
TEST(SmtpParseResponseCode, OnlyThreeDigitsAndASpaceOrNothingEndAReply) {
  TkrSmtp Smtp;
  struct {
    std::string Line;
    int Code;
  } Cases[] = {
      {"250-mail.example", 0},
      {"250 mail.example", 250},
      {"250", 250},
      {"550 5.1.1 unknown", 550},
      {"250-", 0},
      {"hello-world", 0},
      {"hello world", 0},
      {"2x0 text", 0},
      {"", 0},
      {"-12 negative", 0},
      {"354-x-y", 0},
      {"221 bye-bye", 221},
      // A code is exactly three digits followed by a space, a hyphen or the end of the line.
      {"2500 nonsense", 0},
      {"250x", 0},
      {"250\tok", 0},
      {"25", 0},
  };
  for (const auto& C : Cases) EXPECT_EQ(Smtp.ParseResponseCode(C.Line), C.Code) << '"' << C.Line << '"';

  // The application's own code wins.
  Smtp.OnGetResponseCode = [](TkrObject*, const std::string& AResponse, int& ACode) {
    // The handler sets the code for its own word and leaves it alone for other lines, so
    // "250-more" below still gets the parser's 0.
    if (AResponse == "OK") ACode = 250;
  };
  EXPECT_EQ(Smtp.ParseResponseCode("OK"), 250);
  EXPECT_EQ(Smtp.ParseResponseCode("250-more"), 0);
}

using SmtpSession = SmtpFixture;

// The fixture's default server offers AUTH, but no user name is set, so the session consists of
// EHLO and QUIT alone. The first line of the reply is left out of the extensions, and without a
// SIZE line the maximum is 0.
TEST_F(SmtpSession, Open_GreetsWithEhloAndReadsTheExtensions) {
  Start();
  Smtp->Open();
  EXPECT_TRUE(Smtp->Active());
  EXPECT_EQ(Smtp->Extensions().ToVector(), (Lines{"PIPELINING", "AUTH LOGIN PLAIN CRAM-MD5", "8BITMIME"}));
  EXPECT_EQ(Smtp->AuthMethods().ToVector(), (Lines{"LOGIN", "PLAIN", "CRAM-MD5"}));
  EXPECT_EQ(Smtp->MaxMessageSize(), 0);
  EXPECT_EQ(Finish(), (Lines{"EHLO client.example", "QUIT"}));
  EXPECT_FALSE(Smtp->Active());
}

// Open raises the server's own reply: the code becomes the error code and the text the message,
// with the lines of a longer reply joined by CRLF. After a refused greeting nothing is sent at
// all; after a refused EHLO neither HELO nor QUIT follows.
TEST_F(SmtpSession, Open_FailsWithTheReplyOfARefusedGreetingOrEhlo) {
  struct {
    const char* What;
    std::string Greeting;
    Lines Ehlo;
    std::string Message;
    int Code;
    Lines Sent;
  } Cases[] = {
      {"greeting 554",
       "554 5.3.2 Service currently unavailable",
       {},
       "554 5.3.2 Service currently unavailable",
       554,
       {}},
      {"greeting 421", "421 4.3.2 Busy, try later", {}, "421 4.3.2 Busy, try later", 421, {}},
      // No fallback to HELO.
      {"EHLO 500",
       "220 ok",
       {"500 5.5.1 Command unrecognized"},
       "500 5.5.1 Command unrecognized",
       500,
       {"EHLO client.example"}},
      {"EHLO multi-line 554",
       "220 ok",
       {"554-first", "554 second"},
       "554-first\r\n554 second",
       554,
       {"EHLO client.example"}},
  };
  for (auto& C : Cases) {
    TServerConfig Config;
    Config.Greeting = C.Greeting;
    // An empty list keeps the default reply; it is not reached in those cases, since the greeting
    // already fails.
    if (!C.Ehlo.empty()) Config.EhloReply = C.Ehlo;
    Start(Config);
    std::string Message;
    EXPECT_EQ(ErrorCodeOf<EkrTcpClientError>([&] { Smtp->Open(); }, &Message), C.Code) << C.What;
    EXPECT_EQ(Message, C.Message) << C.What;
    EXPECT_FALSE(Smtp->Active()) << C.What;
    // Closed without QUIT.
    EXPECT_EQ(Finish(), C.Sent) << C.What;
  }
}

// HELO brings no list of extensions and so no login methods. As a login is not required here, the
// credentials go unused without an error;
// LoginRequired_FailsWhenTheServerOffersNoAuthAndLoggedInTellsWhatHappened has the case where that
// is fatal.
TEST_F(SmtpSession, Open_WithHeloSendsNoLogin) {
  Start();
  Smtp->SetUseEHLO(false);
  Smtp->SetUserName("alice");
  Smtp->SetPassword("secret");
  Smtp->Open();
  EXPECT_TRUE(Smtp->Extensions().Empty());
  EXPECT_EQ(Finish(), (Lines{"HELO client.example", "QUIT"}));
}

// A name of spaces counts as blank, so the client has to find one itself. Which form it takes
// depends on the machine that runs the test, hence the two accepted results.
TEST_F(SmtpSession, HostName_BlankSendsTheQualifiedNameOrTheAddressLiteral) {
  Start();
  Smtp->SetHostName("   ");
  Smtp->SetMailFrom("alice@example.com");
  Smtp->MailToList().Add("bob@example.com");
  Smtp->MailData().Add("body");
  Smtp->Open();
  Smtp->Send();
  // EHLO is the first line recorded; the name starts after the five characters of "EHLO ".
  const std::string Hello = Finish().front();
  // A short name ("vm") says nothing to the server: a name with a dot, or the local end's literal.
  const std::string Name = Hello.substr(5);
  EXPECT_TRUE(Name == "[127.0.0.1]" || (Name.find('.') != std::string::npos && Name[0] != '[')) << Hello;
  const auto Messages = Server->Messages();
  ASSERT_EQ(Messages.size(), 1u);
  // Stays false when there is no Message-ID line at all, so the header has to be present and carry
  // the same name as the EHLO.
  bool IdUsesIt = false;
  for (const auto& L : Messages[0].Lines)
    if (smtptest::StartsWithNoCase(L, "Message-ID: "))
      IdUsesIt = L.find("@" + Name + ">") != std::string::npos;
  EXPECT_TRUE(IdUsesIt);
}

TEST_F(SmtpSession, MaxMessageSize_IsReadFromTheSizeLineWhereverItStands) {
  // A size of 0 stands for no known limit and also covers a missing or unreadable number.
  // 8589934592 is 2 to the power of 33 and would not fit in 32 bits. The keyword is matched
  // without regard to case.
  struct {
    Lines Ehlo;
    std::int64_t Size;
  } Cases[] = {
      {{"250-test.example", "250-PIPELINING", "250 SIZE 10240000"}, 10240000},
      {{"250-test.example", "250-SIZE 10240000", "250 8BITMIME"}, 10240000},
      {{"250 test.example SIZE 5"}, 0},  // the greeting line is no extension
      {{"250-test.example", "250 size 52428800"}, 52428800},
      {{"250-test.example", "250 SIZE 8589934592"}, 8589934592LL},
      {{"250-test.example", "250 SIZE"}, 0},
      {{"250-test.example", "250 SIZE lots"}, 0},
      {{"250 test.example"}, 0},
  };
  for (auto& C : Cases) {
    TServerConfig Config;
    Config.EhloReply = C.Ehlo;
    Start(Config);
    Smtp->Open();
    EXPECT_EQ(Smtp->MaxMessageSize(), C.Size) << C.Ehlo.back();
    Finish();
  }
}

// Methods from several AUTH lines, the AUTH= form included, are gathered in the order they appear,
// and a repeated one is dropped whatever its case. The spelling of the first one found is kept,
// hence xoauth2 in lower case in the list.
TEST_F(SmtpSession, AuthMethods_AreDistinctInOrderAndMatchedWithoutCase) {
  TServerConfig Config;
  Config.EhloReply = {"250-test.example", "250-AUTH LOGIN CRAM-MD5", "250-AUTH=LOGIN", "250-auth plain",
                      "250 AUTH login xoauth2"};
  Start(Config);
  Smtp->SetUserName("alice");
  Smtp->SetAuthorization("Bearer ya29.token");  // also switches SASL on
  Smtp->Open();
  // "auth plain" does not start with "AUTH"; "login" repeats LOGIN.
  EXPECT_EQ(Smtp->AuthMethods().ToVector(), (Lines{"LOGIN", "CRAM-MD5", "xoauth2"}));
  Finish();
  // The bearer token picks the mechanism: LOGIN and CRAM-MD5 stand earlier in the list but are
  // passed over, and the server's lower-case xoauth2 is recognised all the same.
  EXPECT_EQ(Server->LoggedIn(), Lines{"XOAUTH2"});
}

// A 530 to the first EHLO does not end Open when explicit TLS is wanted: the client goes on to
// STARTTLS. What it knows of the server afterwards comes from the second EHLO, sent under TLS.
TEST_F(SmtpSession, StartTls_After530ToTheFirstEhloThenEhloAgainAndLogin) {
  TServerConfig Config;
  Config.EhloReply = {"530 5.7.0 Must issue a STARTTLS command first"};
  Config.EhloReplyTls = {"250-test.example", "250-AUTH PLAIN", "250 SIZE 1000"};
  Start(Config);
  Smtp->SetUseTLS(ctExplicit);
  // The flags are a bit set indexed by the enum value. This one lets the handshake go on although
  // the chain of the server's certificate cannot be verified.
  Smtp->SetCertificateFlags(1u << cfIgnoreChainPolicyErrors);
  Smtp->SetUserName("alice");
  Smtp->SetPassword("secret");
  Smtp->Open();
  EXPECT_EQ(Smtp->MaxMessageSize(), 1000);
  EXPECT_EQ(Smtp->AuthMethods().ToVector(), Lines{"PLAIN"});
  Lines Sent = Finish();
  // EHLO, STARTTLS, EHLO, AUTH and QUIT. The assertion stops the test here, since the lines below
  // index into the list.
  ASSERT_EQ(Sent.size(), 5u);
  EXPECT_EQ(Lines(Sent.begin(), Sent.begin() + 3),
            (Lines{"EHLO client.example", "STARTTLS", "EHLO client.example"}));
  // The length has to be given, because a string made from the bare literal would end at its
  // leading NUL: 1 + 5 + 1 + 6 = 13 bytes. The first field, the identity to act as, is left empty,
  // and the response goes on the same line as the command.
  EXPECT_EQ(Sent[3], "AUTH PLAIN " + smtptest::Base64(std::string("\0alice\0secret", 13)));
  EXPECT_EQ(Server->LoggedIn(), Lines{"PLAIN"});
}

// When TLS was asked for and the server declines, Open fails with the server's 454 instead of
// going on in plain text, and no login or QUIT is sent. The default EHLO reply does not list
// STARTTLS, so explicit mode sends the command without waiting for an offer.
TEST_F(SmtpSession, StartTls_RefusedLeavesTheClientClosed) {
  TServerConfig Config;
  Config.Hook = [](smtptest::TSession& S, const std::string& ALine) {
    if (ALine != "STARTTLS") return false;
    S.Send("454 4.7.0 TLS not available due to local problem");
    return true;
  };
  Start(Config);
  Smtp->SetUseTLS(ctExplicit);
  EXPECT_EQ(ErrorCodeOf<EkrTcpClientError>([&] { Smtp->Open(); }), 454);
  EXPECT_FALSE(Smtp->Active());
  EXPECT_EQ(Finish(), (Lines{"EHLO client.example", "STARTTLS"}));
}

// The QUIT comes from the Close inside Finish.
TEST_F(SmtpSession, NoopResetAndQuit) {
  Start();
  Smtp->Open();
  Smtp->Noop();
  Smtp->Reset();
  EXPECT_EQ(Finish(), (Lines{"EHLO client.example", "NOOP", "RSET", "QUIT"}));
}

// By the time QUIT is answered the session is over for the client, so a refusal changes nothing:
// Close raises no error and the client is inactive afterwards.
TEST_F(SmtpSession, Quit_RefusedRaisesNothing) {
  TServerConfig Config;
  Config.Hook = [](smtptest::TSession& S, const std::string& ALine) {
    if (ALine != "QUIT") return false;
    S.Send("500 no");
    return true;
  };
  Start(Config);
  Smtp->Open();
  EXPECT_NO_THROW(Smtp->Close());
  EXPECT_FALSE(Smtp->Active());
}

// The first four writes repeat the current values and must not notify; the next five change one
// property each and notify once each.
TEST(SmtpProperties, WritersNotifyOnlyOnChangeAndListsNotifyOnEdit) {
  TkrSmtp Smtp;
  int Changes = 0;
  Smtp.OnChanged = [&](TkrObject*) { ++Changes; };
  EXPECT_EQ(Smtp.Port(), 25);
  EXPECT_EQ(Smtp.MailAgent(), "Krandor Internet Suite");
  EXPECT_TRUE(Smtp.UseEHLO());
  EXPECT_FALSE(Smtp.SkipFailedRecipients());
  Smtp.SetUseEHLO(true);
  Smtp.SetMailAgent("Krandor Internet Suite");
  Smtp.SetHostName("");
  Smtp.SetMailFrom("");
  EXPECT_EQ(Changes, 0);
  Smtp.SetUseEHLO(false);
  Smtp.SetMailAgent("Other");
  Smtp.SetHostName("h");
  Smtp.SetSkipFailedRecipients(true);
  Smtp.SetMailFrom("a@b.example");
  EXPECT_EQ(Changes, 5);
  Smtp.MailToList().Add("x@y.example");
  Smtp.SetMailData(TkrStringList{"Subject: s", "", "body"});
  EXPECT_EQ(Smtp.MailData().Count(), 3);
  // A lower bound, since editing or replacing a list may notify more than once: five from before
  // and at least one for each of the two list changes.
  EXPECT_GE(Changes, 7);
}

// The client holds a link to the message and does not own it; the unique_ptr here does. Setting
// the same message twice notifies once.
TEST(SmtpProperties, MailMessageLinkNotifiesOnChangeAndIsClearedWhenTheMessageGoesAway) {
  TkrSmtp Smtp;
  int Changes = 0;
  Smtp.OnChanged = [&](TkrObject*) { ++Changes; };
  auto Message = std::make_unique<TkrMailMessage>();
  Smtp.SetMailMessage(Message.get());
  Smtp.SetMailMessage(Message.get());
  EXPECT_EQ(Changes, 1);
  EXPECT_EQ(Smtp.MailMessage(), Message.get());
  // Destroying the message must reset the client's link, or the next Send would use a dangling
  // pointer. This happens without a notification, and setting null afterwards is no change either,
  // so the count stays at 1.
  Message.reset();
  EXPECT_EQ(Smtp.MailMessage(), nullptr);
  Smtp.SetMailMessage(nullptr);
  EXPECT_EQ(Changes, 1);
}

namespace {

// Adds no behaviour; the using-declarations make the two members that decide about TLS callable
// from the test below.
class TPortRules : public TkrSmtp {
 public:
  using TkrSmtp::CreateNetworkStream;
  using TkrSmtp::NeedsStartTls;
};

}  // namespace

TEST(SmtpTlsMode, AutomaticStartsTlsOn25And587AndImplicitTlsElsewhere) {
  // The two results are never both true: TLS begins either after STARTTLS or with the connection.
  // Both false means a plain start. An explicit or implicit mode overrides what the port suggests,
  // as 465 with ctExplicit and 587 with ctImplicit show.
  struct {
    TkrClientTlsMode Mode;
    int Port;
    bool StartTls;
    bool TlsFromTheStart;
  } Cases[] = {
      {.Mode = ctAutomatic, .Port = 25, .StartTls = true, .TlsFromTheStart = false},
      {.Mode = ctAutomatic, .Port = 587, .StartTls = true, .TlsFromTheStart = false},
      {.Mode = ctAutomatic, .Port = 465, .StartTls = false, .TlsFromTheStart = true},
      // A port of neither kind starts plain and is decided from the server's first bytes.
      {.Mode = ctAutomatic, .Port = 2525, .StartTls = false, .TlsFromTheStart = false},
      {.Mode = ctExplicit, .Port = 465, .StartTls = true, .TlsFromTheStart = false},
      {.Mode = ctImplicit, .Port = 587, .StartTls = false, .TlsFromTheStart = true},
      {.Mode = ctNone, .Port = 587, .StartTls = false, .TlsFromTheStart = false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::to_string(C.Mode) + " on " + std::to_string(C.Port));
    TPortRules Smtp;
    Smtp.SetUseTLS(C.Mode);
    Smtp.SetPort(C.Port);
    EXPECT_EQ(Smtp.NeedsStartTls(), C.StartTls);
    // The stream's type tells whether TLS starts at once. The pointer is compared with null within
    // this expression because the stream is a temporary that ends with it. No connection is made.
    EXPECT_EQ(dynamic_cast<TkrTlsNetworkStream*>(Smtp.CreateNetworkStream().get()) != nullptr,
              C.TlsFromTheStart);
  }
}

// A required login that cannot take place makes Open fail and leaves the client inactive. Without
// the requirement Open succeeds, and LoggedIn is then the way to see that no login took place.
// HELO fails like a missing AUTH line, since it yields no methods.
TEST_F(SmtpSession, LoginRequired_FailsWhenTheServerOffersNoAuthAndLoggedInTellsWhatHappened) {
  struct {
    const char* What;
    std::vector<std::string> Ehlo;
    bool Required;
    bool UseEhlo;
    int Code;  // of the error raised by Open; 0: none
    bool LoggedIn;
  } Cases[] = {
      {.What = "offered",
       .Ehlo = {"250-test.example", "250 AUTH LOGIN"},
       .Required = true,
       .UseEhlo = true,
       .Code = 0,
       .LoggedIn = true},
      {.What = "not offered, required",
       .Ehlo = {"250 test.example"},
       .Required = true,
       .UseEhlo = true,
       .Code = KR_SMTP_LOGIN_NOT_OFFERED,
       .LoggedIn = false},
      {.What = "not offered, not required",
       .Ehlo = {"250 test.example"},
       .Required = false,
       .UseEhlo = true,
       .Code = 0,
       .LoggedIn = false},
      {.What = "HELO, required",
       .Ehlo = {"250 test.example"},
       .Required = true,
       .UseEhlo = false,
       .Code = KR_SMTP_LOGIN_NOT_OFFERED,
       .LoggedIn = false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    TServerConfig Config;
    Config.EhloReply = C.Ehlo;
    Start(Config);
    Smtp->SetUseEHLO(C.UseEhlo);
    Smtp->SetLoginRequired(C.Required);
    Smtp->SetUserName("alice");
    Smtp->SetPassword("secret");
    if (C.Code != 0) {
      EXPECT_EQ(ErrorCodeOf<EkrSmtpError>([&] { Smtp->Open(); }), C.Code);
      EXPECT_FALSE(Smtp->Active());
    } else {
      Smtp->Open();
    }
    EXPECT_EQ(Smtp->LoggedIn(), C.LoggedIn);
    Finish();
  }
}

TEST_F(SmtpSession, StartTls_RepliesInjectedBeforeTheSwitchAreNotBelieved) {
  TServerConfig Config;
  Config.EhloReplyTls = {"250-test.example", "250 AUTH LOGIN"};
  Config.Hook = [](smtptest::TSession& S, const std::string& ALine) {
    if (ALine != "STARTTLS") return false;
    // Plain text after the 220, as an attacker on the path would add it.
    S.SendRaw("220 2.0.0 Ready to start TLS\r\n250-evil.example\r\n250 AUTH PLAIN\r\n");
    // The hook has already sent the 220 itself, so the server's side must switch here; the client
    // starts its handshake on that reply.
    S.StartTls();
    return true;
  };
  Start(Config);
  Smtp->SetUseTLS(ctExplicit);
  Smtp->SetCertificateFlags(1u << cfIgnoreChainPolicyErrors);
  Smtp->Open();
  // The extra lines arrive in the same write as the 220 and may already be in the client's buffer.
  // If they were kept across the switch, they would pass for the answer to the EHLO sent under TLS
  // and the list would read PLAIN.
  EXPECT_EQ(Smtp->AuthMethods().ToVector(), Lines{"LOGIN"});
  // No user name is set, so no login follows and the last response is still the one to the second
  // EHLO.
  EXPECT_EQ(Smtp->Response()[0], "250-test.example");
  Finish();
}

// One TkrSmtp kept open between messages: a connection idle for IdleCheckTime gets a NOOP first; a server
// that has gone (421 then closed, or closed without a word) gets a new session and the message goes.
// A check not yet due sends nothing extra.
TEST_F(SmtpSession, IdleConnection_NoopAndANewSessionWhenTheServerHasGone) {
  struct {
    const char* What;
    int IdleCheckTime;
    int Gone;  // 0: the server stays; 1: it answers NOOP with 421 and closes; 2: it closes at NOOP
    int Noops, Sessions;
  } Cases[] = {
      {"check not due", 3600000, 0, 0, 1},
      {"server still there", 0, 0, 1, 1},
      {"421 and closed", 0, 1, 1, 2},
      {"closed without a word", 0, 2, 1, 2},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    TServerConfig Config;
    // Counts over all sessions of the case, because the same hook also serves the new one.
    auto Noops = std::make_shared<int>(0);
    Config.Hook = [Noops, Gone = C.Gone](smtptest::TSession& S, const std::string& ALine) {
      // The order of the tests matters: the counter goes up for NOOP lines alone. Only the first
      // NOOP can meet a server that goes away; later ones, and all of them when Gone is 0, get the
      // server's normal answer.
      if (ALine != "NOOP" || ++*Noops > 1 || Gone == 0) return false;
      if (Gone == 1) S.Send("421 4.4.2 test.example Error: timeout exceeded");
      S.Close();
      return true;
    };
    Start(Config);
    Smtp->SetIdleCheckTime(C.IdleCheckTime);
    Smtp->SetMailFrom("alice@example.com");
    Smtp->MailToList().Add("bob@example.com");
    Smtp->MailData().SetText("Subject: first\r\n\r\nbody");
    Smtp->Open();
    // Raised to an hour so that the first Send makes no check. With 0 it would be due at once, and
    // the NOOP would come before the first message instead of the second.
    Smtp->SetIdleCheckTime(3600000);
    Smtp->Send();
    Smtp->SetIdleCheckTime(C.IdleCheckTime);
    Smtp->MailData().SetText("Subject: second\r\n\r\nbody");
    ASSERT_NO_THROW(Smtp->Send());
    const Lines Sent = Finish();
    EXPECT_EQ(std::count(Sent.begin(), Sent.end(), "NOOP"), C.Noops);
    EXPECT_EQ(Server->Sessions(), C.Sessions);
    // Two messages in every case: the second is neither lost with the old session nor sent twice.
    ASSERT_EQ(Server->Messages().size(), 2u);
    EXPECT_EQ(Server->Messages()[1].Lines[0], "Subject: second");
  }
}

// A transaction that failed half-way leaves the envelope with the server: RSET goes before the next one.
TEST_F(SmtpSession, FailedTransaction_RsetBeforeTheNext) {
  for (const bool Pipelined : {false, true}) {
    SCOPED_TRACE(Pipelined ? "pipelined" : "one by one");
    TServerConfig Config;
    Config.EhloReply = {"250-test.example", "250 8BITMIME"};
    // Inserted after the first line, so that the line with the space stays last and still ends the
    // reply.
    if (Pipelined) Config.EhloReply.insert(Config.EhloReply.begin() + 1, "250-PIPELINING");
    Config.RefusedRecipients = {"nobody@example.com"};
    Start(Config);
    Smtp->SetMailFrom("alice@example.com");
    Smtp->MailToList().Add("nobody@example.com");
    Smtp->MailData().SetText("Subject: x\r\n\r\nbody");
    Smtp->Open();
    // The refused recipient is the only one, so no DATA follows its RCPT in either round.
    EXPECT_EQ(ErrorCodeOf([&] { Smtp->Send(); }), 550);
    Smtp->MailToList().Clear();
    Smtp->MailToList().Add("bob@example.com");
    ASSERT_NO_THROW(Smtp->Send());
    // A transaction that went through needs none.
    ASSERT_NO_THROW(Smtp->Send());
    const Lines Sent = Between(Finish());
    // RSET stands once, between the failed transaction and the next. The third MAIL follows a
    // completed message directly, so the client has to remember whether its last transaction was
    // left open.
    EXPECT_EQ(Sent, (Lines{"MAIL FROM:<alice@example.com>", "RCPT TO:<nobody@example.com>", "RSET",
                           "MAIL FROM:<alice@example.com>", "RCPT TO:<bob@example.com>", "DATA",
                           "MAIL FROM:<alice@example.com>", "RCPT TO:<bob@example.com>", "DATA"}));
    EXPECT_EQ(Server->Messages().size(), 2u);
  }
}
