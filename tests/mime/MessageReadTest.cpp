// SPDX-License-Identifier: MIT
// Reading whole messages: header fields into the properties, dates, and the bodies of received mail.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>

#include "mime/krMailMessage.h"
#include "mime/krMailUtils.h"
#include "text/krUtils.h"

using namespace krinet;

namespace {

// Loads raw message text into TkrMailMessage and compares the resulting properties, bodies, file
// names and defect flags with what the text should give. Joined builds the source from lines and
// ends every line, the last included, with the chosen break. TReader installs its two attachment
// events on construction, so a test reads first and then looks up the decoded bytes in Files.
// UnixOf takes dates through global time, which keeps the expected seconds independent of the
// machine's time zone. The later tests work with large input: long lines, thousands of parts,
// header limits, and peak memory measured in a forked child.
std::string Joined(const std::vector<std::string>& ALines, const char* ABreak = "\r\n") {
  std::string R;
  for (const auto& L : ALines) R += L + ABreak;
  return R;
}

std::string TextOf(const TkrMessageBody* ABody) {
  auto* T = dynamic_cast<const TkrTextBody*>(ABody);
  return T ? T->Strings().Text() : std::string("<not text>");
}

// A message that keeps the decoded bytes of every attachment and image it reads.
struct TReader {
  TkrMailMessage M;
  // A later attachment with the same name replaces the earlier one. Looking up a name that was not
  // saved with [] adds an empty entry, so such a test fails on the comparison and does not crash.
  std::map<std::string, std::string> Files;  // file name -> bytes
  TReader() {
    M.OnSaveAttachment = [](TkrObject*, TkrMessageBody*, std::string&, std::unique_ptr<TkrStream>& D,
                            bool& H) {
      D = std::make_unique<TkrMemoryStream>();
      H = true;
    };
    // The lambda holds this, so a TReader must stay where it was built: in a copy, the event would
    // still fill the Files of the original.
    M.OnAttachmentSaved = [this](TkrObject*, TkrMessageBody*, const std::string& Name, TkrStream& D) {
      std::string Bytes(static_cast<std::size_t>(D.Size()), '\0');
      if (!Bytes.empty()) D.ReadBuffer(Bytes.data(), D.Size());
      Files[Name] = Bytes;
    };
  }
  TkrMailMessage& Read(const std::string& AData) {
    M.LoadFromString(AData);
    return M;
  }
};

std::int64_t UnixOf(TkrDateTime ALocal) {
  return DateTimeToUnix(LocalTimeToGlobalTime(ALocal));
}

}  // namespace

TEST(MessageRead, HeaderFields_FillTheProperties) {
  const std::string Msg = Joined({
      "Return-Path: <bounce@example.org>",
      "From: =?utf-8?Q?J=C3=B6rg_M=C3=BCller?= <joerg@example.de>",
      "To: \"Smith, Anna\" <anna@example.com>, O'Brien <ob@example.ie>,",
      " =?iso-8859-1?q?Andr=E9?= <andre@example.fr>",
      "Cc: Friends: one@example.net, two@example.net;, last@example.net",
      "Bcc: hidden@example.com",
      "Subject: =?utf-8?B?R3LDvMOfZQ==?= aus",
      "\tK\xC3\xB6ln",
      "Date: Tue, 1 Jul 2025 10:52:37 +0200 (CEST)",
      "Importance: High",
      "Reply-To: Desk <desk@example.de>",
      "In-Reply-To: <prev@example.de>",
      "Message-ID: <id1@example.de>",
      "References: <a@x> <b@x>",
      "\t<c@x>",
      "Disposition-Notification-To: joerg@example.de",
      "X-Mailer: Tool 1.0",
      "X-MimeOLE: Produced By Something",
      "Newsgroups: comp.mail.mime, comp.lang.c++",
      "List-Unsubscribe: <mailto:off@example.de>",
      "X-Custom: =?utf-8?q?kept_raw?=",
      "MIME-Version: 1.0",
      "Content-Type: text/plain; charset=utf-8",
      "",
      "body",
  });
  TReader R;
  TkrMailMessage& M = R.Read(Msg);
  EXPECT_EQ(M.From().Name(), "J\xC3\xB6rg M\xC3\xBCller");
  EXPECT_EQ(M.From().Email(), "joerg@example.de");
  ASSERT_EQ(M.ToList().Count(), 3);
  // The To field ends its first line with a comma and goes on after the fold, so the list also
  // shows that folded lines are joined before splitting.
  EXPECT_EQ(M.ToList().Items(0)->Name(), "Smith, Anna") << "a comma inside quotes does not split";
  EXPECT_EQ(M.ToList().Items(1)->Name(), "O'Brien") << "nor does an apostrophe open a quote";
  EXPECT_EQ(M.ToList().Items(2)->Name(), "Andr\xC3\xA9");
  EXPECT_EQ(M.ToList().Items(2)->Email(), "andre@example.fr");
  ASSERT_EQ(M.CCList().Count(), 3) << "a group's members are mailboxes, its name is not";
  EXPECT_EQ(M.CCList().Items(0)->Email(), "one@example.net");
  EXPECT_EQ(M.CCList().Items(2)->Email(), "last@example.net");
  ASSERT_EQ(M.BCCList().Count(), 1);
  // The encoded word is decoded, the raw UTF-8 after it is taken as it is, and the tab of the
  // folded line stays in the text. The literal is split after \x9F because the following e would
  // otherwise be read as another hex digit.
  EXPECT_EQ(M.Subject(),
            "Gr\xC3\xBC\xC3\x9F"
            "e aus\tK\xC3\xB6ln");
  // 10:52:37 at +0200 is 08:52:37 UTC; the zone name in parentheses is only a comment.
  EXPECT_EQ(UnixOf(M.Date()), 1751359957);
  EXPECT_EQ(M.Priority(), mpHigh);
  EXPECT_EQ(M.ReplyTo(), "Desk <desk@example.de>");
  EXPECT_EQ(M.InReplyTo(), "<prev@example.de>");
  EXPECT_EQ(M.MessageID(), "<id1@example.de>");
  EXPECT_EQ(M.References().ToVector(), (std::vector<std::string>{"<a@x>", "<b@x>", "<c@x>"}));
  EXPECT_EQ(M.ReadReceiptTo(), "joerg@example.de");
  EXPECT_EQ(M.Mailer(), "Tool 1.0");
  EXPECT_EQ(M.MimeOLE(), "Produced By Something");
  EXPECT_EQ(M.NewsGroups().ToVector(), (std::vector<std::string>{"comp.mail.mime", "comp.lang.c++"}));
  EXPECT_EQ(M.ListUnsubscribe(), "<mailto:off@example.de>");
  // Fields that fill no property land here in source order and undecoded, so the encoded word in
  // X-Custom must come back literally.
  EXPECT_EQ(M.ExtraFields().ToVector(), (std::vector<std::string>{"Return-Path: <bounce@example.org>",
                                                                  "X-Custom: =?utf-8?q?kept_raw?="}));
  ASSERT_EQ(M.Bodies().Count(), 1);
  EXPECT_EQ(TextOf(M.Bodies().Items(0)), "body\r\n");
}

TEST(MessageRead, Priority_FromAnyOfItsThreeFields) {
  // The numbers fold into three levels: 1 and 2 are high, 3 is normal, 4 and 5 are low. Text after
  // the digit is ignored, and a value that is no number leaves the priority normal.
  const struct {
    const char* Field;
    TkrMessagePriority Priority;
  } Cases[] = {
      {.Field = "Importance: low", .Priority = mpLow},
      {.Field = "X-Priority: 1 (Highest)", .Priority = mpHigh},
      {.Field = "X-Priority: 2", .Priority = mpHigh},
      {.Field = "X-Priority: 3", .Priority = mpNormal},
      {.Field = "X-Priority: 4", .Priority = mpLow},
      {.Field = "X-Priority: 5 (Lowest)", .Priority = mpLow},
      {.Field = "X-MSMail-Priority: High", .Priority = mpHigh},
      {.Field = "X-Priority: x", .Priority = mpNormal},
  };
  for (const auto& C : Cases) {
    TkrMailMessage M;
    M.LoadFromString(std::string(C.Field) + "\r\n\r\ntext\r\n");
    EXPECT_EQ(M.Priority(), C.Priority) << C.Field;
  }
}

TEST(MessageRead, MailDates_ModernAndObsoleteForms) {
  // Most valid rows name the same instant in different ways. Missing seconds count as 0, so 04:52
  // EDT is 37 seconds earlier than the others. Year 25 means 2025, 99 means 1999, and the
  // three-digit 125 is 1900 + 125. The single letter A and the form without a zone both read as
  // UTC. Second 60 is held at 59, hence 1483228799, one second before the new year.
  const struct {
    const char* Text;
    std::int64_t Unix;  // -1: not a date
  } Cases[] = {
      {.Text = "Tue, 1 Jul 2025 10:52:37 +0200", .Unix = 1751359957},
      {.Text = "1 Jul 2025 08:52:37 GMT", .Unix = 1751359957},
      {.Text = "Tue,  1 Jul 2025 04:52 EDT", .Unix = 1751359920},
      {.Text = "Tue, 01 Jul 25 03:52:37 -0500 (EST is wrong here)", .Unix = 1751359957},
      {.Text = "1 Jul 99 00:00:00 +0000", .Unix = 930787200},
      {.Text = "1 Jul 125 08:52:37 UT", .Unix = 1751359957},
      {.Text = "Tue, 1 Jul 2025 08:52:37 Z", .Unix = 1751359957},
      {.Text = "Tue, 1 Jul 2025 08:52:37 A", .Unix = 1751359957},
      {.Text = "Tue (day), 1 (first) Jul 2025 (year) 08:52:37 +0000", .Unix = 1751359957},
      {.Text = "Tue Jul  1 08:52:37 2025", .Unix = 1751359957},
      {.Text = "31 Dec 2016 23:59:60 +0000", .Unix = 1483228799},
      {.Text = "", .Unix = -1},
      {.Text = "yesterday", .Unix = -1},
      {.Text = "31 Feb 2025 10:00:00 +0000", .Unix = -1},
      {.Text = "1 Jul 2025 25:00:00 +0000", .Unix = -1},
      {.Text = "1 Jul 2025", .Unix = -1},
  };
  for (const auto& C : Cases) {
    TkrDateTime D = 0;
    const bool Ok = TryMailTimeToDateTime(C.Text, D);
    // Parsing must fail for an impossible day or hour and also for a date without a time. The
    // value is compared only after a success, as nothing is promised about D otherwise.
    EXPECT_EQ(Ok, C.Unix >= 0) << C.Text;
    if (Ok && C.Unix >= 0) {
      EXPECT_EQ(UnixOf(D), C.Unix) << C.Text;
    }
  }
  // What this library writes it reads back.
  const TkrDateTime Now = EncodeDateTime(2026, 3, 29, 2, 30, 15);
  TkrDateTime Back = 0;
  ASSERT_TRUE(TryMailTimeToDateTime(DateTimeToMailTime(Now), Back));
  EXPECT_EQ(DateTimeToMailTime(Back), DateTimeToMailTime(Now));
}

TEST(MessageRead, LineEnds_LfCrLfStreamAndFileReadAlike) {
  const std::vector<std::string> Lines = {"Subject: same",
                                          "Content-Type: multipart/mixed; boundary=b",
                                          "",
                                          "--b",
                                          "",
                                          "one",
                                          "--b",
                                          "Content-Type: application/octet-stream; name=x.bin",
                                          "Content-Transfer-Encoding: base64",
                                          "",
                                          "AAEC",
                                          "--b--"};
  std::vector<std::string> Seen;
  // An ASSERT inside this lambda leaves only the lambda, so after a wrong body count the test
  // still goes on to the next source. AHow tells which source failed.
  auto Check = [&](TkrMailMessage& M, const char* AHow) {
    EXPECT_EQ(M.Subject(), "same") << AHow;
    ASSERT_EQ(M.Bodies().Count(), 2) << AHow;
    EXPECT_EQ(TextOf(M.Bodies().Items(0)), "one\r\n") << AHow;
    EXPECT_EQ(M.Bodies().Items(1)->SourceDataIndex(), 10) << AHow;
  };
  TReader Crlf, Lf, List, File;
  Check(Crlf.Read(Joined(Lines)), "CR LF");
  Check(Lf.Read(Joined(Lines, "\n")), "LF");
  TkrStringList L;
  for (const auto& S : Lines) L.Add(S);
  List.M.LoadFromLines(L);
  Check(List.M, "lines");
  char Path[] = "/tmp/krreadXXXXXX";
  // mkstemp writes the final name over the X characters, so Path has to be a writable array and
  // not a pointer to a literal.
  const int Fd = ::mkstemp(Path);
  ASSERT_GE(Fd, 0);
  const std::string Data = Joined(Lines, "\n");
  ASSERT_EQ(::write(Fd, Data.data(), Data.size()), static_cast<ssize_t>(Data.size()));
  ::close(Fd);
  File.M.LoadFromFile(Path);
  ::unlink(Path);
  Check(File.M, "file");
  // AAEC decodes to the bytes 0, 1 and 2. The length 3 is passed because the literal starts with a
  // NUL, at which the plain constructor would stop.
  for (TReader* R : {&Crlf, &Lf, &List, &File}) EXPECT_EQ(R->Files["x.bin"], std::string("\0\1\2", 3));
  EXPECT_THROW(File.M.LoadFromFile("/nonexistent/krinet.eml"), EkrException);
}

TEST(MessageRead, ReadingAgain_ReplacesTheWholeModel) {
  TkrMailMessage M;
  M.SetEncoding(cmBase64);
  M.LoadFromString("From: a@x\r\nTo: b@x\r\nX-A: 1\r\n\r\nfirst\r\n");
  // This message has no From, To or X-A, so anything left over from the first load would show in
  // the checks below. Neither message declares a transfer encoding, so the bodies must come
  // through as written.
  M.LoadFromString("Subject: second\r\n\r\nsecond\r\n");
  EXPECT_TRUE(M.From().Email().empty());
  EXPECT_EQ(M.ToList().Count(), 0);
  EXPECT_EQ(M.ExtraFields().Count(), 0);
  ASSERT_EQ(M.Bodies().Count(), 1);
  EXPECT_EQ(TextOf(M.Bodies().Items(0)), "second\r\n") << "a forced encoding of composing is not a decoding";
}

// Each mend keeps data that ordinary mail carries.
TEST(MessageRead, BoundaryWithTrailingWhiteSpace_StillDelimits) {
  TkrMailMessage M;
  M.LoadFromString(Joined({"Content-Type: multipart/mixed; boundary=\"b\"", "", "--b \t", "", "one", "--b",
                           "", "two", "--b-- ", "epilogue"}));
  // A count of 2 also shows that the closing delimiter was recognised despite its trailing space;
  // otherwise the epilogue would end up in the model.
  ASSERT_EQ(M.Bodies().Count(), 2);
  EXPECT_EQ(TextOf(M.Bodies().Items(0)), "one\r\n");
  EXPECT_EQ(TextOf(M.Bodies().Items(1)), "two\r\n");
}

TEST(MessageRead, SinglePartImage_KeepsItsImage) {
  TReader R;
  TkrMailMessage& M = R.Read(Joined({"MIME-Version: 1.0", "Content-Type: image/png; name=\"dir/pic.png\"",
                                     "Content-Transfer-Encoding: base64", "", "iVBORw=="}));
  ASSERT_EQ(M.Bodies().Count(), 1);
  auto* Img = dynamic_cast<TkrImageBody*>(M.Bodies().Items(0));
  ASSERT_NE(Img, nullptr);
  EXPECT_EQ(Img->FileName(), "pic.png") << "a received name carries no directory";
  // The eight Base64 characters give the four bytes 89 50 4E 47. Here the literal needs no split,
  // as P is not a hex digit.
  EXPECT_EQ(R.Files["pic.png"], "\x89PNG");
}

TEST(MessageRead, TextPart_NulAndUndeclaredBytesNeverCutOrBreakTheText) {
  TkrMailMessage M;
  // No charset: US-ASCII, with the bytes beyond it repaired to U+FFFD; a NUL reads as a space.
  static const char kRaw[] = "Content-Type: text/plain\r\n\r\nbefore\0after caf\xE9 ok\r\nnext\r\n";
  // The explicit length keeps the text behind the embedded NUL, and the - 1 leaves out the
  // terminator that sizeof counts.
  M.LoadFromString(std::string(kRaw, sizeof kRaw - 1));
  ASSERT_EQ(M.Bodies().Count(), 1);
  EXPECT_EQ(TextOf(M.Bodies().Items(0)), "before after caf\xEF\xBF\xBD ok\r\nnext\r\n");
  EXPECT_EQ(M.CharSet(), "us-ascii");
  // In a multipart message the part says so itself.
  M.LoadFromString(Joined({"Content-Type: multipart/mixed; boundary=b", "", "--b", "", "x\xC3", "--b--"}));
  ASSERT_EQ(M.Bodies().Count(), 1);
  EXPECT_EQ(static_cast<TkrTextBody*>(M.Bodies().Items(0))->CharSet(), "us-ascii");
  // C3 opens a two-byte UTF-8 sequence that never finishes here, and it is replaced by one U+FFFD,
  // written EF BF BD.
  EXPECT_EQ(TextOf(M.Bodies().Items(0)), "x\xEF\xBF\xBD\r\n");
}

TEST(MessageRead, EncodedWords_WhiteSpaceAfterAWordStaysBeforeText) {
  // White space is dropped only between two encoded words. Next to plain text it stays as it was,
  // space or tab. An underscore inside a q word is a space of its own, so the last row reads with
  // two spaces.
  const struct {
    const char* Subject;
    const char* Read;
  } Cases[] = {
      {.Subject = "=?utf-8?q?a?= b", .Read = "a b"},
      {.Subject = "=?utf-8?q?a?=\tb", .Read = "a\tb"},
      {.Subject = "=?utf-8?q?a?=  =?utf-8?q?b?=", .Read = "ab"},
      {.Subject = "x =?utf-8?q?a?=", .Read = "x a"},
      {.Subject = "=?utf-8?q?a_?= b", .Read = "a  b"},
  };
  for (const auto& C : Cases) {
    TkrMailMessage M;
    M.LoadFromString(std::string("Subject: ") + C.Subject + "\r\n\r\n");
    EXPECT_EQ(M.Subject(), C.Read) << C.Subject;
  }
}

TEST(MessageRead, Rfc2231Sections_JoinAsBytesInSectionOrder) {
  // "é" (C3 A9) is split between sections 1 and 2, which come out of order.
  TReader R;
  TkrMailMessage& M =
      R.Read(Joined({"Content-Type: multipart/mixed; boundary=b", "", "--b", "Content-Type: application/pdf",
                     "Content-Disposition: attachment;", " filename*2*=%A9.pdf;",
                     " filename*0*=utf-8''r%C3%A9;", " filename*1*=sum%C3", "", "data", "--b--"}));
  ASSERT_EQ(M.Bodies().Count(), 1);
  auto* A = dynamic_cast<TkrAttachmentBody*>(M.Bodies().Items(0));
  ASSERT_NE(A, nullptr);
  // In section order the bytes are r C3 A9, then sum C3, then A9 .pdf. Converting each section
  // from UTF-8 by itself would damage the second é, so the conversion has to wait until all are
  // joined.
  EXPECT_EQ(A->FileName(), "r\xC3\xA9sum\xC3\xA9.pdf");
}

TEST(MessageRead, UUencodeBeginLines_OnlyOutsideMime) {
  // The same block is read twice: without MIME fields it becomes an attachment, and with them it
  // stays part of the text, line for line.
  const std::string Block = "begin 644 ../../etc/a.txt\r\n!80\r\n`\r\nend\r\n";
  TReader Plain;
  Plain.Read("Subject: old\r\n\r\ntext\r\n" + Block);
  EXPECT_EQ(Plain.M.MessageFormat(), mfUUencode);
  ASSERT_EQ(Plain.M.Bodies().Count(), 2);
  EXPECT_EQ(Plain.Files["a.txt"], "a") << "a received name carries no directory";

  TReader Mime;
  Mime.Read("MIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\ntext\r\n" + Block);
  EXPECT_EQ(Mime.M.MessageFormat(), mfMIME);
  ASSERT_EQ(Mime.M.Bodies().Count(), 1);
  EXPECT_EQ(TextOf(Mime.M.Bodies().Items(0)), "text\r\nbegin 644 ../../etc/a.txt\r\n!80\r\n`\r\nend\r\n");
  EXPECT_TRUE(Mime.Files.empty());
}

TEST(MessageRead, ReceivedFileNames_NeverCarryADirectory) {
  // For file names everything up to the last slash or backslash is cut, and %2F is decoded before
  // that happens. A name of only two dots becomes an underscore. A description is not a path, so
  // its slashes are replaced and nothing is cut.
  const struct {
    const char* Field;
    const char* Name;
  } Cases[] = {
      {.Field = "Content-Disposition: attachment; filename=\"../../x.bin\"", .Name = "x.bin"},
      {.Field = "Content-Disposition: attachment; filename=\"C:\\\\temp\\\\y.bin\"", .Name = "y.bin"},
      {.Field = "Content-Disposition: attachment; filename*=utf-8''%2Fetc%2Fz.bin", .Name = "z.bin"},
      {.Field = "Content-Disposition: attachment; filename=\"..\"", .Name = "_"},
      {.Field = "Content-Description: ../../w", .Name = ".._.._w"},
  };
  for (const auto& C : Cases) {
    TkrMailMessage M;
    M.LoadFromString(Joined({"Content-Type: multipart/mixed; boundary=b", "", "--b",
                             "Content-Type: application/octet-stream", C.Field, "", "data", "--b--"}));
    ASSERT_EQ(M.Bodies().Count(), 1) << C.Field;
    // The cast is unchecked and relies on application/octet-stream producing a TkrAttachmentBody,
    // so a new row must not change the type.
    EXPECT_EQ(static_cast<TkrAttachmentBody*>(M.Bodies().Items(0))->FileName(), C.Name) << C.Field;
  }
}

TEST(MessageRead, EncodedWords_AtMost75CharactersAtAnyLineLength) {
  for (int Width : {998, 200, 76}) {
    TkrMailMessage M;
    M.SetCharSet("utf-8");
    M.SetCharsPerLine(Width);
    std::string Subject;
    // Two-byte and three-byte characters mixed with ASCII words make the encoder choose many split
    // points. The name below is one run of 151 characters with no space to break at.
    for (int I = 0; I < 40; ++I) Subject += "\xC3\xA4\xE6\x97\xA5 word ";
    M.SetSubject(Subject);
    M.From().SetFullAddress("\xC3\x9C" + std::string(150, 'n') + " <a@x.org>");
    M.SetFrom(M.From());
    int Words = 0;
    for (const std::string& L : M.MessageSource().ToVector()) {
      // The first empty line ends the header; the body is not searched for encoded words.
      if (L.empty()) break;
      for (std::size_t P = L.find("=?"); P != std::string::npos; P = L.find("=?", P + 2)) {
        // The search first steps over the ? after the charset and the ? after the encoding letter.
        // Q text may begin with =C3, so looking for ?= straight away could stop at the front of
        // the text.
        const std::size_t E = L.find("?=", L.find('?', L.find('?', P + 2) + 1) + 1);
        ASSERT_NE(E, std::string::npos) << L;
        // E + 2 - P is the length with both markers, which RFC 2047 limits to 75 whatever the line
        // width is.
        EXPECT_LE(E + 2 - P, 75u) << L;
        ++Words;
        P = E;
      }
    }
    // Without this the length check would also pass if no encoded word had been written at all.
    EXPECT_GT(Words, 4) << Width;
    TkrMailMessage Back;
    Back.LoadFromLines(M.MessageSource());
    EXPECT_EQ(Back.Subject(), Subject) << Width;
    EXPECT_EQ(Back.From().Name(), M.From().Name()) << Width;
  }
}

TEST(MessageRead, LargeAttachments_DecodeInStepsToTheSameBytes) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 Gen(7);
  // The size leaves a remainder of 2 when divided by 3, so the Base64 text ends in a padded group.
  TkrByteArray Data(3 * 1024 * 1024 + 17);
  for (auto& B : Data) B = static_cast<std::uint8_t>(Gen());
  for (const TkrEncodeMethod Method : {cmBase64, cmQuotedPrintable}) {
    TkrEncoder E;
    E.SetEncodeMethod(Method);
    TkrMemoryStream In, Out;
    In.WriteBytes(Data);
    In.SetPosition(0);
    E.Encode(In, Out);
    std::string Encoded(reinterpret_cast<const char*>(Out.Memory()), static_cast<std::size_t>(Out.Size()));
    const std::string Name = Method == cmBase64 ? "base64" : "quoted-printable";
    const std::string Msg =
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
        "Content-Type: application/octet-stream; name=big.bin\r\n"
        "Content-Transfer-Encoding: " +
        Name + "\r\n\r\n" + Encoded + "\r\n--b--\r\n";
    TReader R;
    R.Read(Msg);
    EXPECT_EQ(R.Files["big.bin"], std::string(Data.begin(), Data.end())) << Name;
  }
  // Base64 lines of odd lengths, and a bad character late in the data: the steps stop where
  // decoding in one piece stops.
  std::string Lines, Whole;
  std::string B64 = TkrEncoder::EncodeBytes(TkrByteArray(Data.begin(), Data.begin() + 2000000), cmBase64);
  B64[2500000] = '*';
  // Lines alternate between 61 and 78 characters. Neither is a multiple of 4, so Base64 groups run
  // across line breaks. P advances by the old N before N is switched.
  for (std::size_t P = 0, N = 61; P < B64.size(); P += N, N = N == 61 ? 78 : 61)
    Lines += B64.substr(P, N) + "\r\n";
  TReader R;
  R.Read("Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Lines);
  TkrEncoder E;
  E.SetEncodeMethod(cmBase64);
  // Decoding in one piece with epContinue gives the reference for what should remain once the * is
  // met.
  E.SetErrorProcessing(epContinue);
  TkrMemoryStream In, Out;
  In.WriteString(Lines);
  In.SetPosition(0);
  E.Decode(In, Out);
  ASSERT_EQ(R.M.Bodies().Count(), 1);
  // The message names no file, so the entry is taken by position and not by name.
  const std::string Saved = R.Files.begin()->second;
  EXPECT_EQ(Saved.size(), static_cast<std::size_t>(Out.Size()));
  EXPECT_EQ(Saved,
            std::string(reinterpret_cast<const char*>(Out.Memory()), static_cast<std::size_t>(Out.Size())));
}

// Peak memory of reading AData in a child process, beyond what the child held before.
long ReadPeakGrowthKb(const std::string& AData) {
  int Pipe[2];
  if (::pipe(Pipe) != 0) return -1;
  // ru_maxrss is a high-water mark that does not fall again, so each input gets its own process
  // and cannot hide behind an earlier peak.
  const pid_t Pid = ::fork();
  if (Pid == 0) {
    ::close(Pipe[0]);
    rusage Before{}, After{};
    ::getrusage(RUSAGE_SELF, &Before);
    {
      TkrMailMessage M;
      M.LoadFromString(AData);
    }
    ::getrusage(RUSAGE_SELF, &After);
    // The figure is taken after the message is destroyed, which is fine for a peak. The child then
    // leaves through _exit, so buffers and exit handlers inherited from the test program are not
    // run a second time.
    const long Growth = After.ru_maxrss - Before.ru_maxrss;
    (void)!::write(Pipe[1], &Growth, sizeof Growth);
    ::_exit(0);
  }
  ::close(Pipe[1]);
  // If the child dies before writing, the read meets end of file and -1 is returned, which the
  // caller's ASSERT_GE catches. This works only because the parent has already closed its own
  // write end; with it open, the read would wait forever.
  long Growth = -1;
  if (::read(Pipe[0], &Growth, sizeof Growth) != sizeof Growth) Growth = -1;
  ::close(Pipe[0]);
  int Status = 0;
  ::waitpid(Pid, &Status, 0);
  return Growth;
}

TEST(MessageRead, HostileInput_MemoryStaysASmallMultipleOfTheInput) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory on purpose; the figure means nothing here";
#endif
  // Lone CRs everywhere, and a long run of delimiter lines that share the boundary as a prefix.
  const std::size_t Size = 4 << 20;
  // One string per CR would cost 24 or 32 bytes of object in common 64 bit libraries for each of
  // the 4194304 characters, far over the 8 bytes per input byte allowed below.
  std::string LoneCr = "Subject: cr\r\n\r\n" + std::string(Size, '\r');
  std::string Prefixes = "Content-Type: multipart/mixed; boundary=\"aaaa\"\r\n\r\n";
  while (Prefixes.size() < Size) Prefixes += "--aaaaa" + std::to_string(Prefixes.size()) + "\r\n--aaaa\r\n";
  for (const std::string* Data : {&LoneCr, &Prefixes}) {
    const long Kb = ReadPeakGrowthKb(*Data);
    ASSERT_GE(Kb, 0);
    // The input, its copy in the string stream, the text as one block and its lines.
    EXPECT_LT(Kb * 1024, static_cast<long>(8 * Data->size()))
        << Kb << " KiB for " << Data->size() << " bytes";
  }
}

TEST(MessageRead, ManyParts_TheRestIsKeptAsOneUndecodedPart) {
  std::string Msg = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
  for (int I = 0; I < 10003; ++I) Msg += "--b\r\n\r\np" + std::to_string(I) + "\r\n";
  Msg += "--b--\r\n";
  TReader R;
  R.Read(Msg);
  // Parts p0 to p9999 are split off, 10000 in all, and the remaining three form the one extra
  // body.
  ASSERT_EQ(R.M.Bodies().Count(), 10001);
  EXPECT_EQ(TextOf(R.M.Bodies().Items(9999)), "p9999\r\n");
  EXPECT_EQ(R.M.Defects(), 1u << mdTooManyParts);
  // The rest starts at the delimiter before p10000 and keeps the delimiter lines between the
  // parts, but not the line break after the closing one.
  EXPECT_EQ(R.Files.begin()->second, "--b\r\n\r\np10000\r\n--b\r\n\r\np10001\r\n--b\r\n\r\np10002\r\n--b--");
}

// Lines far longer than any buffer are read in pieces: their bytes come through whole (a CR on either
// side of a piece's end, a lone CR, text that looks like a delimiter in mid-line), from a string
// and from a stream alike.
TEST(MessageRead, LongLines_ComeThroughWholeFromStringAndStream) {
  std::mt19937 Gen(11);
  std::string Line(300000, 'x');
  for (auto& C : Line) C = static_cast<char>('a' + Gen() % 26);
  // Positions 65535 and 65536 lie on either side of the 64 KiB mark, 131071 is the last before the
  // second mark, and 200000 is well away from both.
  for (std::size_t At : {65535u, 65536u, 131071u, 200000u}) Line[At] = '\r';
  Line.replace(140000, 6, "\r\n--b\r");  // not at a line start: no delimiter
  const TkrByteArray Raw(Line.begin(), Line.end());
  struct TCase {
    const char* Encoding;
    std::string Data;
    std::string Want;
  };
  const std::string Binary = TkrEncoder::EncodeBytes(Raw, cmBase64);  // one line of 400,000 characters
  std::string Quoted;
  // Every third item is the letter a and the others are =3D, the escape for =. The pattern repeats
  // every 7 characters, so pieces whose size is a power of two cut the escapes at changing places.
  for (std::size_t I = 0; I < 150000; ++I) Quoted += I % 3 ? "=3D" : "a";
  std::string QuotedWant;
  for (std::size_t I = 0; I < 150000; ++I) QuotedWant += I % 3 ? "=" : "a";
  // Unencoded, the six inserted characters would put a real line break into the data. Six dots
  // take their place, so the length stays 300000 and the lone CRs remain.
  const std::string Plain = StringReplaceAll(Line, "\r\n--b\r", "......");
  const TCase Cases[] = {
      {"base64", Binary, Line},
      {"quoted-printable", Quoted, QuotedWant},
      {"8bit", Plain, Plain},
  };
  for (const TCase& C : Cases) {
    for (bool Stream : {false, true}) {
      SCOPED_TRACE(std::string(C.Encoding) + (Stream ? " from a stream" : " from a string"));
      const std::string Msg =
          "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
          "Content-Type: application/octet-stream; name=long.bin\r\n"
          "Content-Transfer-Encoding: " +
          std::string(C.Encoding) + "\r\n\r\n" + C.Data + "\r\n--b\r\n\r\nafter\r\n--b--\r\n";
      TReader R;
      if (Stream) {
        TkrStringStream S(Msg);
        R.M.LoadFromStream(S);
      } else {
        R.Read(Msg);
      }
      ASSERT_EQ(R.M.Bodies().Count(), 2);
      // Comparing inside EXPECT_TRUE keeps a failure from printing hundreds of thousands of bytes;
      // the sizes are shown instead.
      EXPECT_TRUE(R.Files["long.bin"] == C.Want)
          << R.Files["long.bin"].size() << " bytes, want " << C.Want.size();
      // The short part behind the long one shows that the delimiter is still found once the long
      // line has ended.
      EXPECT_EQ(TextOf(R.M.Bodies().Items(1)), "after\r\n");
      EXPECT_EQ(R.M.Defects(), 0u);
    }
  }
  // A text body of one long line keeps it.
  TReader R;
  R.Read("Subject: long\r\n\r\n" + Plain);
  ASSERT_EQ(R.M.Bodies().Count(), 1);
  EXPECT_TRUE(TextOf(R.M.Bodies().Items(0)) == Plain + "\r\n");
}

// A header beyond a receiver's limits is kept up to them and flagged; the rest of the message
// reads as before. The limits are settings.
TEST(MessageRead, HeaderLimits_KeepWhatFitsAndFlagTheRest) {
  // The leading line break is the blank line that ends whichever header is put in front.
  const std::string Body = "\r\nthe body\r\n";
  const std::string Long = "X-Long: " + std::string(300000, 'a') + "\r\n\tmore\r\n";
  std::string ManyFields;
  for (int I = 0; I < 10050; ++I) ManyFields += "X-F" + std::to_string(I) + ": v\r\n";
  struct TCase {
    const char* Name;
    std::string Header;
    std::uint32_t Defects;
    int MaxHeaderSize;
  };
  // The To field follows the long field in the first row, since reading must carry on past it. In
  // the other rows it comes early, as the tail of the header is what gets lost. The 10050 fields
  // take 119540 bytes: well under 1 << 20, so only their number is flagged, but over 50000, where
  // the size limit is reached first.
  const TCase Cases[] = {
      {"a long field", "Subject: before\r\n" + Long + "To: after@example.com\r\n", 1u << mdHeaderFieldTooLong,
       1 << 20},
      {"too many fields", "Subject: before\r\nTo: after@example.com\r\n" + ManyFields,
       1u << mdTooManyHeaderFields, 1 << 20},
      {"a large header", "Subject: before\r\nTo: after@example.com\r\n" + ManyFields, 1u << mdHeaderTooLarge,
       50000},
      {"within the limits", "Subject: before\r\nTo: after@example.com\r\n", 0, 1 << 20},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Each header is tried on the message and again on a part, where the following part must still
    // be found.
    for (bool InPart : {false, true}) {
      TReader R;
      R.M.SetMaxHeaderSize(C.MaxHeaderSize);
      if (!InPart) {
        R.Read(C.Header + Body);
        EXPECT_EQ(R.M.Subject(), "before");
        ASSERT_EQ(R.M.ToList().Count(), 1);
        EXPECT_EQ(R.M.ToList().Items(0)->Email(), "after@example.com");
        ASSERT_EQ(R.M.Bodies().Count(), 1);
        EXPECT_EQ(TextOf(R.M.Bodies().Items(0)), "the body\r\n");
      } else {
        R.Read("Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n" + C.Header + Body +
               "--b\r\n\r\nnext\r\n--b--\r\n");
        ASSERT_EQ(R.M.Bodies().Count(), 2);
        EXPECT_EQ(TextOf(R.M.Bodies().Items(0)), "the body\r\n");
        EXPECT_EQ(TextOf(R.M.Bodies().Items(1)), "next\r\n");
      }
      // Each defect has its own bit, so equality also rules out any flag besides the expected one.
      EXPECT_EQ(R.M.Defects(), C.Defects);
      for (int I = 0; I < R.M.ExtraFields().Count(); ++I) EXPECT_LE(R.M.ExtraFields()[I].size(), 102400u);
    }
  }
  TReader R;
  R.M.SetMaxHeaderFieldSize(1 << 20);
  R.Read("Subject: s\r\n" + Long + Body);
  EXPECT_EQ(R.M.Defects(), 0u) << "a larger limit keeps the field";
  ASSERT_EQ(R.M.ExtraFields().Count(), 1);
  // Unfolding removes the line break but keeps the tab, which gives 8 + 300000 + 5 = 300013
  // characters, below the raised limit of 1048576.
  EXPECT_EQ(R.M.ExtraFields()[0].size(),
            std::string("X-Long: ").size() + 300000 + std::string("\tmore").size());
}
