// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "mime/krMailMessage.h"
#include "platform/krFiler.h"

using namespace krinet;

namespace {

// Feeds message source to TkrMailMessage, mostly as a TkrStringList through LoadFromLines, and
// checks the tree of bodies that comes out: class, text, kept header fields and source positions.
// TextOf gives a marker string for a null pointer or a body of another class, so a wrong class
// shows up as a failed comparison. Tests that need attachment data set OnSaveAttachment, which
// supplies a stream, and OnAttachmentSaved, which reads it, before they load. The last test turns
// to TkrWriter and TkrReader, whose values must be read in the order they were written.
std::string TextOf(TkrMessageBody* ABody) {
  auto* T = dynamic_cast<TkrTextBody*>(ABody);
  return T ? T->Strings().Text() : std::string("<not text>");
}

}  // namespace

TEST(MessageParse, Multipart_SkipsPreambleAndEpilogue) {
  TkrStringList L{"MIME-Version: 1.0",
                  "Content-Type: multipart/mixed; boundary=\"b1\"",
                  "",
                  "preamble",
                  "--b1",
                  "Content-Type: text/plain",
                  "",
                  "first",
                  "--b1",
                  "X-Other: kept",
                  "",
                  "second part",
                  "--b1--",
                  "epilogue"};
  TkrMailMessage M;
  M.LoadFromLines(L);
  EXPECT_EQ(M.MessageFormat(), mfMIME);
  ASSERT_EQ(M.Bodies().Count(), 2);
  EXPECT_EQ(TextOf(M.Bodies().Items(0)), "first\r\n");
  // A part without Content-Type is US-ASCII plain text; its unknown fields are kept.
  auto* Second = dynamic_cast<TkrTextBody*>(M.Bodies().Items(1));
  ASSERT_NE(Second, nullptr);
  EXPECT_EQ(Second->ContentType(), "text/plain");
  EXPECT_EQ(Second->CharSet(), "us-ascii");
  EXPECT_EQ(TextOf(Second), "second part\r\n");
  EXPECT_EQ(M.Bodies().Items(1)->ExtraFields().ToVector(), std::vector<std::string>{"X-Other: kept"});
  EXPECT_EQ(M.Bodies().Items(1)->SourceHeaderIndex(), 9);
  EXPECT_EQ(M.Bodies().Items(1)->SourceDataIndex(), 11);
  EXPECT_EQ(M.ParseCount(), 0);
}

TEST(MessageParse, PartClasses_FollowTypeAndDisposition) {
  // An attachment disposition wins over the type, so image/png gives two classes. Types match
  // without regard to case, an empty type counts as text, and message/rfc822 or an unknown type
  // becomes an attachment.
  const struct {
    const char* Type;
    const char* Disposition;
    const char* Class;
  } Cases[] = {
      {"multipart/alternative", "", "TkrMultipartBody"},
      {"image/png", "", "TkrImageBody"},
      {"image/png", "attachment", "TkrAttachmentBody"},
      {"text/plain", "attachment", "TkrAttachmentBody"},
      {"application/pdf", "", "TkrAttachmentBody"},
      {"message/rfc822", "", "TkrAttachmentBody"},
      {"TEXT/HTML", "", "TkrTextBody"},
      {"", "", "TkrTextBody"},
      {"x-custom/thing", "", "TkrAttachmentBody"},
  };
  for (const auto& C : Cases) {
    TkrMailMessage M;
    EXPECT_EQ(M.CreateBody(M.Bodies(), C.Type, C.Disposition)->ClassName(), C.Class)
        << C.Type << "/" << C.Disposition;
  }
}

TEST(MessageParse, BlankTextPart_IsDroppedAndEncodingsStayAsRead) {
  TkrStringList L{"Content-Type: multipart/mixed; boundary=\"b\"",
                  "",
                  "--b",
                  "Content-Type: text/plain",
                  "",
                  "   ",
                  "--b",
                  "Content-Type: text/plain",
                  "Content-Transfer-Encoding: quoted-printable",
                  "",
                  "caf=E9 " + std::string(100, 'x'),
                  "--b--"};
  TkrMailMessage M;
  M.LoadFromLines(L);
  // The part holding only spaces is still Items(0), which is why the quoted-printable part is
  // looked up at index 1.
  ASSERT_EQ(M.Bodies().Count(), 2) << "multipart parsing keeps what it found";
  EXPECT_EQ(M.Bodies().Items(1)->Encoding(), cmQuotedPrintable);
  // A single text part that is blank goes away.
  TkrStringList S{"Subject: x", "", "  ", ""};
  TkrMailMessage One;
  One.LoadFromLines(S);
  EXPECT_EQ(One.Bodies().Count(), 0);
}

TEST(MessageParse, PlainMessageWithUUencodedBlock) {
  TkrStringList L{"Subject: old style", "", "before", "begin 644 a.txt", "!80", "`", "end", "after"};
  TkrMailMessage M;
  TkrByteArray Saved;
  M.OnSaveAttachment = [](TkrObject*, TkrMessageBody*, std::string&, std::unique_ptr<TkrStream>& D, bool& H) {
    D = std::make_unique<TkrMemoryStream>();
    H = true;
  };
  M.OnAttachmentSaved = [&](TkrObject*, TkrMessageBody*, const std::string&, TkrStream& D) {
    // The data is read without rewinding first, so the stream must arrive here positioned at its
    // start.
    Saved.resize(static_cast<std::size_t>(D.Size()));
    D.ReadBuffer(Saved.data(), D.Size());
  };
  M.LoadFromLines(L);
  EXPECT_EQ(M.MessageFormat(), mfUUencode);
  ASSERT_EQ(M.Bodies().Count(), 2);
  // The lines around the block are joined into one text body that comes first; the attachment
  // follows it.
  EXPECT_EQ(TextOf(M.Bodies().Items(0)), "before\r\nafter\r\n");
  auto* A = dynamic_cast<TkrAttachmentBody*>(M.Bodies().Items(1));
  ASSERT_NE(A, nullptr);
  EXPECT_EQ(A->FileName(), "a.txt");
  // In !80 the length character ! is 33 - 32 = 1 byte. The characters 8 and 0 stand for 24 and 16,
  // and 24 * 4 + 16 / 16 = 97, the letter a.
  EXPECT_EQ(Saved, TkrByteArray{'a'});
}

TEST(MessageParse, UUBeginLines) {
  // The keyword matches in either case and needs white space after it, the mode must be a
  // non-negative number, and the name is trimmed but may hold spaces. A line without a name is no
  // begin line.
  const struct {
    const char* Line;
    bool Result;
    const char* Name;
  } Cases[] = {{"begin 644 a.txt", true, "a.txt"}, {"BEGIN 600  my file.bin ", true, "my file.bin"},
               {"begin 644", false, ""},           {"begin -1 a.txt", false, ""},
               {"begin abc a.txt", false, ""},     {"beginning of text", false, ""},
               {"begin  755 x", true, "x"}};
  for (const auto& C : Cases) {
    std::string Name;
    EXPECT_EQ(TkrMailMessage::IsUUBegin(C.Line, Name), C.Result) << C.Line;
    if (C.Result) {
      EXPECT_EQ(Name, C.Name);
    }
  }
  EXPECT_TRUE(TkrMailMessage::IsUUEnd(" END "));
  EXPECT_FALSE(TkrMailMessage::IsUUEnd("ending"));
}

TEST(MessageParse, MissingBoundary_ParsesAsOneBody) {
  TkrStringList L{"Content-Type: multipart/mixed; boundary=\"nowhere\"", "", "just text", "more"};
  TkrMailMessage M;
  M.LoadFromLines(L);
  // With no delimiter line to split at, the content must survive as one text body although the
  // header declares a multipart.
  ASSERT_EQ(M.Bodies().Count(), 1);
  EXPECT_EQ(TextOf(M.Bodies().Items(0)), "just text\r\nmore\r\n");
}

TEST(MessageParse, NestedMultipart_IndexesPointIntoTheOuterSource) {
  TkrMailMessage Out;
  Out.BuildMessage("plain text", "<p>html</p>", nullptr, nullptr);
  Out.Bodies().AddText("third");
  Out.SetContentType("multipart/mixed");
  TkrMultipartBody* Mp = Out.Bodies().AddMultipart();
  Mp->SetContentType("multipart/alternative");
  Mp->Bodies().AddText("inner one");
  Mp->Bodies().AddHtml("<b>inner two</b>");
  TkrStringList L = Out.MessageSource();

  TkrMailMessage In;
  In.LoadFromLines(L);
  // The plain text, the HTML and the third text take indexes 0 to 2, so the nested multipart is at
  // 3.
  ASSERT_EQ(In.Bodies().Count(), 4);
  auto* Nested = dynamic_cast<TkrMultipartBody*>(In.Bodies().Items(3));
  ASSERT_NE(Nested, nullptr);
  ASSERT_EQ(Nested->Bodies().Count(), 2);
  for (int I = 0; I < 2; ++I) {
    TkrMessageBody* B = Nested->Bodies().Items(I);
    const int H = B->SourceHeaderIndex();
    ASSERT_GT(H, 0);
    ASSERT_LT(H, L.Count());
    EXPECT_TRUE(StartsText("Content-Type: text/", L[H])) << L[H];
    EXPECT_EQ(L[B->SourceDataIndex() - 1], "");
  }
  EXPECT_EQ(TextOf(Nested->Bodies().Items(1)), "<b>inner two</b>\r\n");
}

TEST(MessageParse, DeeplyNestedMultipart_StopsNestingAndKeepsTheRestAsOnePart) {
  // Each level opens the next; the innermost holds a text part.
  const int Levels = 300;
  TkrStringList L{"Content-Type: multipart/mixed; boundary=\"b0\"", ""};
  for (int I = 0; I < Levels; ++I) {
    // Round 0 adds --b0 and declares b1, and so on; no level is ever closed. Since b1 is also a
    // prefix of b10 and b100, delimiters have to be compared whole.
    L.Add("--b" + IntToStr(I));
    L.Add("Content-Type: multipart/mixed; boundary=\"b" + IntToStr(I + 1) + "\"");
    L.Add("");
  }
  L.Add("--b" + IntToStr(Levels));
  L.Add("Content-Type: text/plain");
  L.Add("");
  L.Add("deep");
  TkrMailMessage M;
  int Delivered = 0;
  M.OnSaveAttachment = [&](TkrObject*, TkrMessageBody*, std::string&, std::unique_ptr<TkrStream>& Data,
                           bool& Handled) {
    Data = std::make_unique<TkrMemoryStream>();
    Handled = true;
  };
  M.OnAttachmentSaved = [&](TkrObject*, TkrMessageBody*, const std::string&, TkrStream& Data) {
    Delivered += Data.Size() > 0;
  };
  M.LoadFromLines(L);
  int Depth = 0;
  TkrMessageBodies* Level = &M.Bodies();
  while (Level->Count() == 1 && dynamic_cast<TkrMultipartBody*>(Level->Items(0))) {
    Level = &dynamic_cast<TkrMultipartBody*>(Level->Items(0))->Bodies();
    ++Depth;
  }
  // The message itself, with b0, is not counted. The 16 nested bodies use b1 to b16, so the part
  // that declares b17 is the one left unparsed.
  EXPECT_EQ(Depth, 16);
  ASSERT_EQ(Level->Count(), 1);
  EXPECT_EQ(Level->Items(0)->ClassName(), "TkrAttachmentBody");
  EXPECT_EQ(Level->Items(0)->ContentType(), "multipart/mixed");
  EXPECT_EQ(Delivered, 1) << "the rest of the levels is handed over undecoded";
}

TEST(MessageParse, FormFileValues_RoundTripAtEveryWidth) {
  // The values sit at the edges of the signed 8, 16 and 32 bit ranges, and 1LL << 40 needs more
  // than 32 bits. The 70000 characters below exceed a 16 bit length.
  const std::int64_t Ints[] = {0, -1, 127, -128, 128, 32767, -32769, 2147483647, -2147483648LL, 1LL << 40};
  const std::string Long(70000, 'q');
  TkrMemoryStream S;
  TkrWriter W(S);
  for (std::int64_t V : Ints) W.WriteInteger(V);
  W.WriteBoolean(true);
  W.WriteBoolean(false);
  W.WriteString("");
  W.WriteString(Long);
  S.SetPosition(0);
  TkrReader R(S);
  for (std::int64_t V : Ints) EXPECT_EQ(R.ReadInteger(), V);
  EXPECT_TRUE(R.ReadBoolean());
  EXPECT_FALSE(R.ReadBoolean());
  EXPECT_EQ(R.ReadString(), "");
  EXPECT_EQ(R.ReadString(), Long);
  EXPECT_THROW(R.ReadValue(), EkrReadError) << "nothing is read past the end";
  // A value of another type is an error, not a guess.
  S.SetPosition(0);
  // The first value in the stream is the integer 0, so after the rewind a string is asked for
  // where an integer stands.
  EXPECT_THROW(R.ReadString(), EkrReadError);
}
