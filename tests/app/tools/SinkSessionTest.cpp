// SPDX-License-Identifier: MIT
// The SMTP server side of krmailsink, driven line by line through a scripted channel.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "crypto/krCryptMac.h"
#include "krSinkSession.h"
#include "mime/krEncoder.h"

using namespace krinet;

namespace {

// Checks the replies, the stored mail and the state changes of an SMTP session without sockets or
// threads. A test queues client lines in a TScriptChannel, Converse runs a TkrSinkSession over
// them, and Codes reduces the recorded lines to one code per reply, the 220 greeting first. A
// script that runs out looks like a client that went away, so it needs no QUIT. The tests of
// failing storage skip Converse and hand the session a TRecordingWriter, whose log outlives it.
std::string B64(const std::string& AText) {
  return TkrEncoder::EncodeString(AText, cmBase64);
}

// Feeds the client's lines; a line may be computed from the server's last reply (CRAM-MD5).
class TScriptChannel : public TkrSinkChannel {
 public:
  using TLine = std::function<std::string(const std::string& ALastReply)>;
  // Entries are consumed from the front, but a test may still replace one by index before the
  // session runs.
  std::deque<TLine> Lines;
  std::vector<std::string> Replies;  // one entry per reply line, without CR LF
  bool TlsAvailable = true;
  // A test can set this before the run to begin a session that is already under TLS.
  bool Tls = false;
  int TlsStarts = 0;

  // The lambda holds its own copy of the line, so the caller's string need not outlive the call.
  void Add(const std::string& ALine) {
    Lines.push_back([ALine](const std::string&) { return ALine; });
  }
  // Returns false once the script is used up, which the session takes as the end of the
  // connection.
  bool ReadLine(std::string& ALine, std::size_t AMaxLength, bool& ATooLong) override {
    if (Lines.empty()) return false;
    // The function sees only the last reply line, or an empty string if nothing has been written
    // yet.
    ALine = Lines.front()(Replies.empty() ? std::string() : Replies.back());
    Lines.pop_front();
    // Scripted lines carry no CR LF, so the limit applies to the text alone. An overlong line is
    // consumed and handed over empty, with only the flag to tell it from a blank line.
    ATooLong = ALine.size() > AMaxLength;
    if (ATooLong) ALine.clear();
    return true;
  }
  // Expects one complete reply line per call, so a multi-line reply takes several calls. A failed
  // ASSERT returns from here, and the malformed text is then missing from Replies.
  void Write(const std::string& AText) override {
    ASSERT_GE(AText.size(), 2u);
    ASSERT_EQ(AText.substr(AText.size() - 2), "\r\n");
    Replies.push_back(AText.substr(0, AText.size() - 2));
  }
  void StartTls() override {
    ++TlsStarts;
    Tls = true;
  }
  bool IsTls() const override { return Tls; }
  bool CanStartTls() const override { return TlsAvailable; }
};

struct TStored {
  TkrSinkEnvelope Envelope;
  std::string Data;
};

// Runs a session over AClientLines; returns the replies, and the stored messages in AStored.
std::vector<std::string> Converse(TScriptChannel& AChannel, const TkrSinkSettings& ASettings,
                                  std::vector<TStored>* AStored = nullptr) {
  // This callback receives each message whole, after it was accepted. Without AStored the message
  // is dropped and only the replies count.
  TkrSinkSession Session(AChannel, ASettings, [&](const TkrSinkEnvelope& E, const std::string& D) {
    if (AStored) AStored->push_back({E, D});
  });
  Session.Run();
  return AChannel.Replies;
}

// For example, "250-STARTTLS" is skipped and the closing "250 SIZE ..." gives "250", so an EHLO
// counts as one reply however many extensions it lists.
std::vector<std::string> Codes(const std::vector<std::string>& AReplies) {
  std::vector<std::string> R;
  for (const std::string& L : AReplies) {
    // Only the last line of a multi-line reply carries the reply's end.
    if (L.size() >= 4 && L[3] == '-') continue;
    R.push_back(L.substr(0, 3));
  }
  return R;
}

TEST(SinkSession, Transaction_StoresUnstuffedDataWithEnvelope) {
  TScriptChannel C;
  for (const char* L : {"EHLO client", "AUTH LOGIN", "", "", "MAIL FROM:<a@example.com> BODY=8BITMIME",
                        "RCPT TO:<b@example.com>", "RCPT TO:<c@example.com>", "DATA", "Subject: hi", "",
                        "..leading dot", ".", "QUIT"}) {
    C.Add(L);
  }
  // Fills the two empty placeholders in the script, the user name and the password that follow
  // AUTH LOGIN.
  C.Lines[2] = [](const std::string&) { return B64("demo"); };
  C.Lines[3] = [](const std::string&) { return B64("demo"); };
  std::vector<TStored> Stored;
  const auto Replies = Converse(C, TkrSinkSettings(), &Stored);
  // Thirteen client lines give eleven codes: the greeting adds one, and the three lines of message
  // text get no answer of their own.
  EXPECT_EQ(Codes(Replies), (std::vector<std::string>{"220", "250", "334", "334", "235", "250", "250", "250",
                                                      "354", "250", "221"}));
  ASSERT_EQ(Stored.size(), 1u);
  // The doubled dot is back to one, the final dot is not stored, and each line ends in CR LF.
  EXPECT_EQ(Stored[0].Data, "Subject: hi\r\n\r\n.leading dot\r\n");
  EXPECT_EQ(Stored[0].Envelope.MailFrom, "a@example.com");
  EXPECT_EQ(Stored[0].Envelope.Recipients, (std::vector<std::string>{"b@example.com", "c@example.com"}));
  EXPECT_EQ(Stored[0].Envelope.User, "demo");
}

// The login mechanisms must be offered in both states, and SIZE must be the last line of the
// reply.
TEST(SinkSession, Ehlo_OffersStartTlsOnlyBeforeTls) {
  for (bool Tls : {false, true}) {
    TScriptChannel C;
    C.Tls = Tls;
    C.Add("EHLO client");
    const auto Replies = Converse(C, TkrSinkSettings());
    const bool Offered = std::find(Replies.begin(), Replies.end(), "250-STARTTLS") != Replies.end();
    EXPECT_EQ(Offered, !Tls);
    EXPECT_NE(std::find(Replies.begin(), Replies.end(), "250-AUTH LOGIN CRAM-MD5"), Replies.end());
    EXPECT_EQ(Replies.back().substr(0, 9), "250 SIZE ");
  }
}

TEST(SinkSession, StartTls_ForgetsGreetingAndLogin) {
  TScriptChannel C;
  // The same MAIL command is refused twice for different reasons: 503 right after STARTTLS, since
  // no greeting counts any more, and 530 after the new EHLO, since a login is required.
  for (const char* L :
       {"EHLO client", "STARTTLS", "MAIL FROM:<a@example.com>", "EHLO client", "MAIL FROM:<a@example.com>"}) {
    C.Add(L);
  }
  const auto Replies = Converse(C, TkrSinkSettings());
  EXPECT_EQ(C.TlsStarts, 1);
  // After the handshake the client must greet again, and the login is still missing.
  EXPECT_EQ(Codes(Replies), (std::vector<std::string>{"220", "250", "220", "503", "250", "530"}));
}

TEST(SinkSession, CramMD5_AcceptsOnlyTheRightDigest) {
  struct TCase {
    const char* User;
    const char* Password;
    const char* Code;
  };
  // The third case has a digest made with the right password but a user the session does not know,
  // and must fail with the same code as a wrong password.
  for (const TCase& Case :
       {TCase{"demo", "demo", "235"}, TCase{"demo", "wrong", "535"}, TCase{"other", "demo", "535"}}) {
    TScriptChannel C;
    C.Add("EHLO client");
    C.Add("AUTH CRAM-MD5");
    C.Lines.push_back([&Case](const std::string& AChallenge) {
      // Skips the four characters of "334 " to reach the Base64 challenge. The answer is the user
      // name, a space and the hex digest, encoded as a whole.
      const std::string Challenge = TkrEncoder::DecodeString(AChallenge.substr(4), cmBase64);
      return B64(std::string(Case.User) + " " + HmacMd5Hex(Challenge, Case.Password));
    });
    const auto Replies = Converse(C, TkrSinkSettings());
    // Stops here if a reply is missing, because the checks below index into the list.
    ASSERT_EQ(Codes(Replies).size(), 4u);
    EXPECT_EQ(Codes(Replies)[2], "334");
    EXPECT_EQ(Codes(Replies)[3], Case.Code) << Case.User << "/" << Case.Password;
  }
}

TEST(SinkSession, Refusals_AnswerWithTheRightCodes) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Lines;
    std::string LastCode;
  };
  // Serves as both user name and password, since the default settings accept demo for each.
  const std::string Login = B64("demo");
  // Only the last code is compared; the lines before it bring the session into the state in which
  // the last one must be refused.
  const std::vector<TCase> Cases{
      {"mail before hello", {"MAIL FROM:<a@b>"}, "503"},
      {"mail without login", {"EHLO x", "MAIL FROM:<a@b>"}, "530"},
      {"wrong password", {"EHLO x", "AUTH LOGIN", Login, B64("nope")}, "535"},
      {"undecodable login", {"EHLO x", "AUTH LOGIN", "!!!"}, "501"},
      {"cancelled login", {"EHLO x", "AUTH LOGIN", "*"}, "501"},
      {"unknown mechanism", {"EHLO x", "AUTH PLAIN AGRlbW8AZGVtbw=="}, "504"},
      {"rejected recipient",
       {"EHLO x", "AUTH LOGIN", Login, Login, "MAIL FROM:<a@b>", "RCPT TO:<Bad@Example.com>"},
       "550"},
      {"rcpt without mail", {"EHLO x", "AUTH LOGIN", Login, Login, "RCPT TO:<c@d>"}, "503"},
      {"data without rcpt", {"EHLO x", "AUTH LOGIN", Login, Login, "MAIL FROM:<a@b>", "DATA"}, "503"},
      {"path without brackets", {"EHLO x", "AUTH LOGIN", Login, Login, "MAIL FROM:a@b"}, "501"},
      {"line too long", {std::string(5000, 'x')}, "500"},
      {"unknown command", {"FROB"}, "500"},
      {"hello without name", {"EHLO"}, "501"},
  };
  TkrSinkSettings Settings;
  Settings.RejectRecipients = {"bad@example.com"};
  for (const TCase& Case : Cases) {
    TScriptChannel C;
    for (const std::string& L : Case.Lines) C.Add(L);
    const auto Replies = Converse(C, Settings);
    EXPECT_EQ(Codes(Replies).back(), Case.LastCode) << Case.Name;
  }
}

TEST(SinkSession, WithoutAuth_AcceptsMailAndOffersNoLogin) {
  TScriptChannel C;
  // "<>" is the empty sender that bounces use, and must be accepted. The AUTH at the end gets 502,
  // as no login is on offer here.
  for (const char* L : {"EHLO x", "MAIL FROM:<>", "RCPT TO:<c@d>", "DATA", "x", ".", "AUTH LOGIN"}) C.Add(L);
  TkrSinkSettings Settings;
  Settings.RequireAuth = false;
  std::vector<TStored> Stored;
  const auto Replies = Converse(C, Settings, &Stored);
  EXPECT_EQ(std::find(Replies.begin(), Replies.end(), "250-AUTH LOGIN CRAM-MD5"), Replies.end());
  EXPECT_EQ(Codes(Replies).back(), "502");
  ASSERT_EQ(Stored.size(), 1u);
  EXPECT_EQ(Stored[0].Envelope.MailFrom, "");
}

TEST(SinkSession, Data_OverTheSizeLimitIsRefusedAndNotStored) {
  TScriptChannel C;
  for (const char* L :
       {"EHLO x", "MAIL FROM:<a@b>", "RCPT TO:<c@d>", "DATA", "0123456789", "0123456789", ".", "NOOP"}) {
    C.Add(L);
  }
  TkrSinkSettings Settings;
  Settings.RequireAuth = false;
  // The first ten digits fit into 15 bytes, the second ten do not.
  Settings.MaxMessageSize = 15;
  std::vector<TStored> Stored;
  const auto Replies = Converse(C, Settings, &Stored);
  const auto Got = Codes(Replies);
  // The refusal is the answer to the final dot, the last reply but one; NOOP then shows that the
  // session has left the data and reads commands again.
  EXPECT_EQ(Got[Got.size() - 2], "552");
  EXPECT_EQ(Got.back(), "250");  // the session goes on
  EXPECT_TRUE(Stored.empty());
}

// What a message writer was asked to do, and where it fails when told to.
struct TWriterLog {
  std::string Data;
  bool Committed = false;
  bool Discarded = false;
};

// Throws in the method that AFailIn names and otherwise notes the call in the log. The log is held
// by reference because the session owns the writer, while the test reads the results after the
// run.
class TRecordingWriter : public TkrSinkMessageWriter {
 public:
  TRecordingWriter(TWriterLog& ALog, const std::string& AFailIn) : FLog(ALog), FFailIn(AFailIn) {}
  void Append(const char* AData, std::size_t ASize) override {
    if (FFailIn == "append") throw EkrException("disk full");
    FLog.Data.append(AData, ASize);
  }
  void Commit() override {
    // Throws before Committed is set. The line break in the text is there to show what the session
    // makes of it in its reply.
    if (FFailIn == "commit") throw EkrException("cannot rename\r\nthe file");
    FLog.Committed = true;
  }
  void Discard() noexcept override { FLog.Discarded = true; }

 private:
  TWriterLog& FLog;
  std::string FFailIn;
};

TEST(SinkSession, Data_ReachesTheWriterPieceByPieceAndOnlyACompleteMessageIsKept) {
  struct TCase {
    const char* Name;
    const char* FailIn;  // "open", "append", "commit" or nothing
    bool CutOff;         // the client goes away before the final dot
    const char* LastReply;
    bool Committed;
    bool Discarded;
  };
  const TCase Cases[] = {
      {.Name = "whole",
       .FailIn = "",
       .CutOff = false,
       .LastReply = "250 2.0.0 Message accepted",
       .Committed = true,
       .Discarded = false},
      {.Name = "cut off",
       .FailIn = "",
       .CutOff = true,
       .LastReply = "354 End data with <CR><LF>.<CR><LF>",
       .Committed = false,
       .Discarded = true},
      {.Name = "no writer",
       .FailIn = "open",
       .CutOff = false,
       .LastReply = "451 4.3.0 Message not stored: no room",
       .Committed = false,
       .Discarded = false},
      {.Name = "append fails",
       .FailIn = "append",
       .CutOff = false,
       .LastReply = "451 4.3.0 Message not stored: disk full",
       .Committed = false,
       .Discarded = true},
      {.Name = "commit fails",
       .FailIn = "commit",
       .CutOff = false,
       .LastReply = "451 4.3.0 Message not stored: cannot rename  the file",
       .Committed = false,
       .Discarded = true},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TScriptChannel C;
    for (const char* L : {"EHLO x", "MAIL FROM:<a@b>", "RCPT TO:<c@d>", "DATA", "line 1", "..line 2"})
      C.Add(L);
    if (!Case.CutOff) C.Add(".");
    TkrSinkSettings Settings;
    Settings.RequireAuth = false;
    TWriterLog Log;
    const std::string FailIn = Case.FailIn;
    // Called to open the writer for a message; a throw here stands for storage that cannot even
    // begin.
    TkrSinkSession Session(C, Settings, [&](const TkrSinkEnvelope&) -> std::unique_ptr<TkrSinkMessageWriter> {
      if (FailIn == "open") throw EkrException("no room");
      return std::make_unique<TRecordingWriter>(Log, FailIn);
    });
    Session.Run();
    // The session object still exists at this point, so Discard has to come from Run itself and
    // not from the session's destructor.
    EXPECT_EQ(C.Replies.back(), Case.LastReply);
    EXPECT_EQ(Log.Committed, Case.Committed);
    EXPECT_EQ(Log.Discarded, Case.Discarded);
    // What a failed or unfinished message left in the log is not checked.
    if (Case.Committed) {
      EXPECT_EQ(Log.Data, "line 1\r\n.line 2\r\n");
    }
  }
}

TEST(SinkSession, TooManyErrors_EndTheSession) {
  TScriptChannel C;
  // The script is longer than the session may last: with the greeting and the closing 421, fewer
  // than 25 reply lines are allowed, so the session must end before all 30 commands are read.
  for (int I = 0; I < 30; ++I) C.Add("FROB");
  const auto Replies = Converse(C, TkrSinkSettings());
  EXPECT_EQ(Codes(Replies).back(), "421");
  EXPECT_LT(Replies.size(), 25u);
}

TEST(SinkSession, ParseSmtpPath_TakesTheMailbox) {
  struct TCase {
    const char* Args;
    bool Ok;
    const char* Address;
  };
  // Parameters after the closing bracket are left out, and a source route such as
  // "@relay.example:" is cut from the mailbox. "<>" succeeds with an empty address, so the result
  // and not the address tells success from failure. A missing bracket or a control character
  // fails.
  for (const TCase& Case :
       {TCase{"<a@b.c>", true, "a@b.c"}, TCase{" <a@b.c> SIZE=10", true, "a@b.c"}, TCase{"<>", true, ""},
        TCase{"<@relay.example:u@d.example>", true, "u@d.example"}, TCase{"a@b.c", false, ""},
        TCase{"<a@b.c", false, ""}, TCase{"<a\x01@b>", false, ""}}) {
    std::string Address;
    EXPECT_EQ(ParseSmtpPath(Case.Args, Address), Case.Ok) << Case.Args;
    // After a failure the content of Address is left open.
    if (Case.Ok) {
      EXPECT_EQ(Address, Case.Address) << Case.Args;
    }
  }
}

}  // namespace
