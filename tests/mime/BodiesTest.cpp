// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "mime/MessageOracle.h"
#include "mime/krMailMessage.h"
#include "platform/krFiler.h"

using namespace krinet;

using namespace msgtest;

namespace {

// The header lines a body writes for itself, as a message of the given shape would.
TkrStringList PartHeader(TkrMailMessage& AMessage, TkrMessageBody& ABody) {
  TkrStringList L;
  TkrMailHeaderFieldList H(AMessage.CharSet(), AMessage.CharsPerLine(), AMessage.GetHeaderEncoding());
  // Parsing the still empty L ties H to it. AssignBodyHeader is handed H alone, yet the fields it
  // writes come back in L, so this call has to come first and L has to stay alive while H is used.
  H.Parse(0, L);
  ABody.AssignBodyHeader(H);
  return L;
}

// Joins each continuation line to the one before with a single space, so that searches don't
// depend on where the writer folded. "Content-Type: a/b;" followed by a tab and name="x" becomes
// one line, Content-Type: a/b; name="x". The first line is never taken for a continuation, and an
// empty line adds only its line break.
std::string Unfolded(const TkrStringList& ALines) {
  std::string R;
  for (int I = 0; I < ALines.Count(); ++I) {
    if (I && !ALines[I].empty() && (ALines[I][0] == '\t' || ALines[I][0] == ' '))
      R += " " + Trim(ALines[I]);
    else
      R += (I ? "\n" : "") + ALines[I];
  }
  return R;
}

// A part header parsed from lines, for the parsing-side operations.
struct TParsedHeader {
  explicit TParsedHeader(std::initializer_list<std::string> AFields) : Lines(AFields) {
    // The empty line ends the header, so it goes in after the given fields and before the parse.
    Lines.Add("");
    List.Parse(0, Lines);
  }
  // Kept as a member, and declared before List, because List goes on working on these lines after
  // Parse returns. A test may also insert fields here and parse again.
  TkrStringList Lines;
  TkrMailHeaderFieldList List{"iso-8859-1", 76, cmNone};
};

}  // namespace

TEST(Bodies, TextEncoding_IsChosenOnceAndKept) {
  TkrMailMessage M;
  TkrTextBody* T = M.Bodies().AddText("short\r\nlines");
  EXPECT_EQ(T->Encoding(), cmNone);
  EXPECT_EQ(EncodingName(T->GetEncoding()), "7bit");
  // One line of 100 characters is enough to move the body to quoted-printable. The short text set
  // next would do without it, but the choice is not taken back.
  T->Strings().Add(std::string(100, 'z'));
  EXPECT_EQ(T->Encoding(), cmQuotedPrintable);
  T->Strings().SetText("short again");
  EXPECT_EQ(T->Encoding(), cmQuotedPrintable) << "a chosen encoding stays";
}

TEST(Bodies, ListOperations_NotifyTheMessageOnce) {
  TkrMailMessage M;
  M.Bodies().AddText("a");
  M.Bodies().AddText("b");
  M.Bodies().AddText("c");
  int Count = 0;
  M.OnChanged = [&](TkrObject*) { ++Count; };
  // A move takes a body out and puts it in elsewhere, yet has to count as one change. The order a,
  // b, c becomes c, a, b, so the Delete(1) below removes a.
  M.Bodies().Move(2, 0);
  EXPECT_EQ(Count, 1);
  EXPECT_EQ(dynamic_cast<TkrTextBody*>(M.Bodies().Items(0))->Strings()[0], "c");
  M.Bodies().Delete(1);
  EXPECT_EQ(Count, 2);
  EXPECT_EQ(M.Bodies().Count(), 2);
  // Calls with a bad index must raise before anything is changed or reported: the count of 3 after
  // Clear leaves no room for a notification from these two.
  EXPECT_THROW(M.Bodies().Delete(5), EkrListError);
  EXPECT_THROW(M.Bodies().Items(-1), EkrListError);
  M.Bodies().Clear();
  EXPECT_EQ(Count, 3);
  // A change inside a nested part reaches the outer message.
  TkrMultipartBody* Mp = M.Bodies().AddMultipart();
  TkrTextBody* Inner = Mp->Bodies().AddText("in");
  // Reset here so that whatever the two adds above reported doesn't count, and only the edit of
  // the inner text is measured.
  Count = 0;
  Inner->Strings().Add("more");
  EXPECT_EQ(Count, 1);
  EXPECT_EQ(Inner->GetMailMessage(), &M);
}

TEST(Bodies, Add_BodyIsCompleteWhenTheMessageHearsOfIt) {
  // A change handler that composes at once sees every new body ready to write.
  using TAdder = std::function<void(TkrMessageBodies&)>;
  const TAdder Adders[] = {
      [](TkrMessageBodies& B) { B.AddText("t"); },
      [](TkrMessageBodies& B) { B.AddHtml("<b>h</b>"); },
      [](TkrMessageBodies& B) { B.AddMultipart()->Bodies().AddText("in"); },
  };
  for (const TAdder& Add : Adders) {
    TkrMailMessage M;
    int Composed = 0;
    // The handler runs while Add is still at work, so a body announced before its fields are set
    // would be composed half made. Composed grows by one for each notification that yields at
    // least one line.
    M.OnChanged = [&](TkrObject*) { Composed += M.MessageSource().Count() > 0; };
    Add(M.Bodies());
    // Only a lower bound is checked, since an adder may report more than once: the multipart one
    // adds two bodies.
    EXPECT_GT(Composed, 0);
  }
}

TEST(Bodies, Attachment_EncodingFromTheFileContent) {
  TempDir Dir;
  const std::string Zip = Dir.File("archive.zip");
  // The zero bytes and those above 0x7F can't travel as plain text lines, so the content calls for
  // base64. The two letters of notes.txt need no encoding.
  WriteBytes(Zip, TkrByteArray{'P', 'K', 3, 4, 0, 0, 0x14, 0, 0x80, 0xFF});
  const std::string Txt = Dir.File("notes.txt");
  WriteBytes(Txt, TkrByteArray{'o', 'k'});
  TkrMailMessage M;
  M.SetUseHeaderEncodingExtensions(true);
  M.Bodies().AddText("t");
  TkrAttachmentBody* A = M.Bodies().AddAttachment(Zip);
  EXPECT_EQ(A->Encoding(), cmBase64);
  EXPECT_EQ(M.Bodies().AddAttachment(Txt)->Encoding(), cmNone);
  // A file that can't be read doesn't make the add fail: the body is created all the same and
  // keeps cmNone.
  EXPECT_EQ(M.Bodies().AddAttachment(Dir.File("missing.bin"))->Encoding(), cmNone);
  const std::string H = Unfolded(PartHeader(M, *A));
  EXPECT_NE(H.find("Content-Type: application/zip;"), std::string::npos) << H;
  EXPECT_NE(H.find("name=\"archive.zip\""), std::string::npos) << H;
  EXPECT_NE(H.find("Content-Transfer-Encoding: base64"), std::string::npos) << H;
  EXPECT_NE(H.find("Content-Disposition: attachment;"), std::string::npos) << H;
  EXPECT_NE(H.find("filename=\"archive.zip\""), std::string::npos) << H;
  EXPECT_NE(H.find("filename*="), std::string::npos) << H;
  EXPECT_NE(H.find("name*="), std::string::npos) << H;
}

TEST(Bodies, DisplayFileName_NamesThePartButDataComesFromTheFile) {
  TempDir Dir;
  const std::string F = Dir.File("tmp-123.bin");
  WriteBytes(F, TkrByteArray{1, 2, 3});
  TkrMailMessage M;
  M.Bodies().AddText("t");
  TkrAttachmentBody* A = M.Bodies().AddAttachment(F);
  A->SetDisplayFileName("report.pdf");
  // Set without angle brackets; the header writer puts them on, and parsing a Content-ID takes
  // them off again.
  A->SetContentID("part1@x");
  const std::string H = Unfolded(PartHeader(M, *A));
  EXPECT_NE(H.find("name=\"report.pdf\""), std::string::npos) << H;
  EXPECT_NE(H.find("filename=\"report.pdf\""), std::string::npos) << H;
  // The name on disk must not show up in any header field once a display name is set.
  EXPECT_EQ(H.find("tmp-123"), std::string::npos) << H;
  EXPECT_NE(H.find("Content-ID: <part1@x>"), std::string::npos) << H;
  // The data still comes from the file: bytes 1, 2, 3 are the bits 000000 010000 001000 000011,
  // the base64 digits 0, 16, 8 and 3, which are written A, Q, I, D.
  auto Data = A->GetEncodedData();
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(Data->Memory()), static_cast<std::size_t>(Data->Size())),
      "AQID");
}

TEST(Bodies, Image_TypeAndContentIdFromTheFileName) {
  const struct {
    const char* File;
    const char* Type;
  } Cases[] = {{"/x/photo.png", "image/png"}, {"/x/noext", "image/"}, {"/x.d/raw", "image/"}};
  for (const auto& C : Cases) {
    TkrMailMessage M;
    TkrImageBody* I = M.Bodies().AddImage(C.File);
    EXPECT_EQ(I->ContentType(), C.Type) << C.File;
    EXPECT_EQ(I->Encoding(), cmBase64);
    // Searching backwards from position 0 can match only at the very start, so this checks a
    // prefix: for photo.png the identifier begins with "photo.png@".
    EXPECT_EQ(I->ContentID().rfind(ExtractFileNamePart(C.File) + "@", 0), 0u) << I->ContentID();
    EXPECT_EQ(I->ContentID().find_first_of(" <>"), std::string::npos);
  }
  // A name that cannot stand in a message identifier is made fit for one.
  TkrMailMessage M;
  TkrImageBody* I = M.Bodies().AddImage("/x/my photo<1>.gif");
  EXPECT_EQ(I->ContentID().find_first_of(" <>"), std::string::npos) << I->ContentID();
  // The first and the last @ being in the same place means there is no second one.
  EXPECT_EQ(I->ContentID().find('@'), I->ContentID().rfind('@'));
}

TEST(Bodies, Image_HeaderHasNoDefaultDisposition) {
  TkrMailMessage M;
  TkrImageBody* I = M.Bodies().AddImage("/x/a.jpg");
  // Unlike an attachment, an image keeps the name of its file in the header. The display name set
  // here must not appear, and the extensions switched on below add no starred parameter either.
  I->SetDisplayFileName("ignored.jpg");
  M.SetUseHeaderEncodingExtensions(true);
  std::string H = Unfolded(PartHeader(M, *I));
  EXPECT_NE(H.find("Content-Type: image/jpg;"), std::string::npos) << H;
  EXPECT_NE(H.find("name=\"a.jpg\""), std::string::npos) << H;
  EXPECT_EQ(H.find("Content-Disposition"), std::string::npos) << H;
  EXPECT_EQ(H.find("name*"), std::string::npos) << H;
  EXPECT_EQ(H.find("ignored"), std::string::npos) << H;
  // Giving a disposition is what brings in the Content-Disposition field, and the filename
  // parameter comes with it.
  I->SetContentDisposition("inline");
  H = Unfolded(PartHeader(M, *I));
  EXPECT_NE(H.find("Content-Disposition: inline;"), std::string::npos) << H;
  EXPECT_NE(H.find("filename=\"a.jpg\""), std::string::npos) << H;
}

TEST(Bodies, TextCharSet_OwnInMultipartMessageOfTheMessageOtherwise) {
  TkrMailMessage M;
  M.SetCharSet("utf-8");
  TkrTextBody* T = M.Bodies().AddText("\xC3\xA9t\xC3\xA9");
  T->SetCharSet("iso-8859-1");
  EXPECT_EQ(T->EffectiveCharSet(), "utf-8");
  auto S = T->GetSourceStream();
  // Each é takes two bytes in UTF-8, so the text is 2 + 1 + 2 = 5 bytes, and CR LF makes 7. In
  // Latin-1 it is 3 bytes and 2 more, the 5 expected below.
  EXPECT_EQ(S->Size(), 7) << "the message's utf-8, with its line break";
  // A second body makes the message multipart, where each part has a header of its own to name a
  // charset. T's own charset takes effect from here on without any call on T, so its source stream
  // has to be fetched again.
  M.Bodies().AddText("second");
  EXPECT_EQ(T->EffectiveCharSet(), "iso-8859-1");
  S = T->GetSourceStream();
  EXPECT_EQ(S->Size(), 5) << "the body's own latin-1, with its line break";
  const std::string H = Unfolded(PartHeader(M, *T));
  EXPECT_NE(H.find("charset=\"iso-8859-1\""), std::string::npos) << H;
  EXPECT_EQ(H.find("Content-Disposition"), std::string::npos) << H;
}

TEST(Bodies, MultipartPart_HeaderEndsWithItsOwnEmptyLine) {
  TkrMailMessage M;
  TkrMultipartBody* Mp = M.Bodies().AddMultipart();
  Mp->SetContentType("multipart/related");
  Mp->SetContentSubType("text/html");
  Mp->Bodies().AddHtml("<b>x</b>");
  const TkrStringList L = PartHeader(M, *Mp);
  ASSERT_GE(L.Count(), 2);
  // The part's header brings its own closing empty line, so a caller that appended another would
  // put a blank line into the part's data.
  EXPECT_EQ(L[L.Count() - 1], "");
  const std::string H = Unfolded(L);
  EXPECT_NE(H.find("type=\"text/html\""), std::string::npos) << H;
  EXPECT_NE(H.find("boundary=\"" + Mp->Boundary() + "\""), std::string::npos) << H;
  // Its data is the nested parts, inside its boundary even for one part.
  auto D = Mp->GetEncodedData();
  const std::string Text(reinterpret_cast<const char*>(D->Memory()), static_cast<std::size_t>(D->Size()));
  // The opening boundary line has to be the very first thing in the data, with no blank line or
  // preamble before it.
  EXPECT_EQ(Text.rfind("--" + Mp->Boundary() + "\r\n", 0), 0u) << Text;
  EXPECT_NE(Text.find("--" + Mp->Boundary() + "--"), std::string::npos) << Text;
}

TEST(Bodies, ParseAttachmentHeader_FindsTheFileName) {
  // The cases fix an order of sources: filename in Content-Disposition wins over name in
  // Content-Type, and Content-Description serves when neither is there, with .dat added if it has
  // no extension. Characters unfit for a file name become underscores, as does a name made only of
  // dots. A trailing dot is dropped from a Content-Type name but kept from a Content-Disposition
  // one. Percent escapes are decoded before the directory is cut off, so %2Ftmp%2Fx.bin ends as
  // x.bin.
  const struct {
    std::vector<std::string> Fields;
    const char* FileName;
  } Cases[] = {
      {{"Content-Type: application/pdf; name=\"n.pdf\"",
        "Content-Disposition: attachment; filename=\"f.pdf\""},
       "f.pdf"},
      {{"Content-Type: application/pdf; filename=\"ct.pdf\""}, "ct.pdf"},
      {{"Content-Type: application/pdf", "Content-Description: report"}, "report.dat"},
      {{"Content-Type: application/pdf", "Content-Description: a.pdf"}, "a.pdf"},
      {{"Content-Type: application/pdf; name=\"trail.\""}, "trail"},
      {{"Content-Type: application/pdf; name=\".\""}, "_"},
      {{"Content-Type: application/pdf; name=\"a:b?.txt\""}, "a_b_.txt"},
      {{"Content-Disposition: attachment; filename=\"keep.\""}, "keep."},
      {{"Content-Type: application/octet-stream; name=\"=?utf-8?B?w6l0w6kudHh0?=\""},
       "\xC3\xA9t\xC3\xA9.txt"},
      {{"Content-Disposition: attachment; filename*=utf-8''%C3%A9.bin"}, "\xC3\xA9.bin"},
      // The sender names the file, never the directory it goes to.
      {{"Content-Disposition: attachment; filename=\"../../etc/passwd\""}, "passwd"},
      {{"Content-Disposition: attachment; filename*=utf-8''%2Ftmp%2Fx.bin"}, "x.bin"},
      {{"Content-Type: application/pdf; filename=\"..\""}, "_"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Fields[0]);
    TkrMailMessage M;
    TkrAttachmentBody* A = M.Bodies().Add<TkrAttachmentBody>();
    TParsedHeader H{};
    // H starts with just the empty line that ends a header. Inserting at Count() - 1 puts each
    // field before that line and after the earlier fields: the first goes to index 0, the second
    // to index 1. The list was parsed while still empty, so it has to be parsed again afterwards.
    for (const auto& F : C.Fields) H.Lines.Insert(H.Lines.Count() - 1, F);
    H.List.Parse(0, H.Lines);
    A->ParseBodyHeader(H.List);
    EXPECT_EQ(A->FileName(), C.FileName);
  }
}

TEST(Bodies, ParseHeaders_ReadTypeEncodingCharsetAndIds) {
  TkrMailMessage M;
  M.Bodies().AddText("x");
  TkrTextBody* T = M.Bodies().Add<TkrTextBody>();
  // The encoding is spelled with a capital on purpose: its name is matched without regard to case.
  TParsedHeader HT{"Content-Type: text/html; charset=\"koi8-r\"", "Content-Transfer-Encoding: Base64"};
  T->ParseBodyHeader(HT.List);
  EXPECT_EQ(T->ContentType(), "text/html");
  EXPECT_EQ(T->CharSet(), "koi8-r");
  EXPECT_EQ(T->Encoding(), cmBase64);
  // Parsing the part also hands its charset to the header list, which was built with iso-8859-1.
  EXPECT_EQ(HT.List.CharSet(), "koi8-r");

  TkrImageBody* I = M.Bodies().Add<TkrImageBody>();
  TParsedHeader HI{"Content-Type: image/gif; name=\"p.gif\"", "Content-ID: <abc@def>",
                   "Content-Transfer-Encoding: quoted-printable"};
  I->ParseBodyHeader(HI.List);
  EXPECT_EQ(I->ContentType(), "image/gif");
  EXPECT_EQ(I->FileName(), "p.gif");
  EXPECT_EQ(I->ContentID(), "abc@def");
  EXPECT_EQ(I->Encoding(), cmQuotedPrintable);

  TkrMultipartBody* Mp = M.Bodies().Add<TkrMultipartBody>();
  TParsedHeader HM{"Content-Type: multipart/related; type=\"text/html\"; boundary=\"bnd\"",
                   "Content-Transfer-Encoding: base64"};
  Mp->ParseBodyHeader(HM.List);
  EXPECT_EQ(Mp->Boundary(), "bnd");
  EXPECT_EQ(Mp->ContentSubType(), "text/html");
  // The base64 in the header is disregarded: a multipart may not be encoded as a whole, only the
  // parts inside it, so decoding its data would destroy the boundaries.
  EXPECT_EQ(Mp->Encoding(), cmNone);
}

TEST(Bodies, ParseRfc822Attachment_IsNamedAfterItsSubject) {
  TkrMailMessage M;
  TkrAttachmentBody* A = M.Bodies().Add<TkrAttachmentBody>();
  // The attachment's own header ends at the first empty line; the subject that names it lies
  // beyond, in the forwarded message. The colon and the slash both become underscores and .eml is
  // added. The slash is not taken for a directory here, or only "b" would be left of the subject.
  TkrStringList Lines{"Content-Type: message/rfc822", "", "Subject: Fwd: a/b", "From: x@y", "", "body"};
  TkrMailHeaderFieldList H("iso-8859-1", 76, cmNone);
  H.Parse(0, Lines);
  A->ParseBodyHeader(H);
  EXPECT_EQ(A->FileName(), "Fwd_ a_b.eml");
}

TEST(Bodies, AddData_DecodesAndDeliversThroughTheMessage) {
  TkrMailMessage M;
  M.Bodies().AddText("x");
  TkrAttachmentBody* A = M.Bodies().Add<TkrAttachmentBody>();
  A->SetEncoding(cmBase64);
  A->SetFileName("in.bin");
  std::string Saved, SavedName;
  TkrMemoryStream* Target = nullptr;
  // The handler may change the name as well as supply the stream. Ownership of the stream passes
  // to Data, so Target is only an observer: it shows that the handler ran and must not be used
  // after AddData.
  M.OnSaveAttachment = [&](TkrObject*, TkrMessageBody*, std::string& Name, std::unique_ptr<TkrStream>& Data,
                           bool& Handled) {
    Name = "out.bin";
    auto S = std::make_unique<TkrMemoryStream>();
    Target = S.get();
    Data = std::move(S);
    Handled = true;
  };
  M.OnAttachmentSaved = [&](TkrObject*, TkrMessageBody*, const std::string& Name, TkrStream& Data) {
    SavedName = Name;
    Saved.resize(static_cast<std::size_t>(Data.Size()));
    // Read without setting a position first, so the stream has to be handed over rewound to its
    // start.
    Data.ReadBuffer(Saved.data(), Data.Size());
  };
  TkrMemoryStream In;
  In.WriteString("YWJj\r\nZGVm\r\n");
  A->AddData(In, 2);
  EXPECT_NE(Target, nullptr);
  EXPECT_EQ(SavedName, "out.bin");
  EXPECT_EQ(A->FileName(), "out.bin");
  EXPECT_EQ(Saved, "abcdef");
  EXPECT_EQ(A->EncodedLines(), 2);
  // The size is that of the encoded text with its line breaks, 4 + 2 + 4 + 2 = 12, not of the six
  // decoded bytes. The line count is the 2 passed to AddData.
  EXPECT_EQ(A->EncodedSize(), 12u);

  // Without a handler nothing is decoded and nothing fails.
  M.OnSaveAttachment = nullptr;
  Saved.clear();
  TkrMemoryStream In2;
  In2.WriteString("YWJj");
  // OnAttachmentSaved is still set, but with nowhere to save to it has nothing to deliver, and
  // Saved stays empty.
  A->AddData(In2, 1);
  EXPECT_EQ(Saved, "");
}

TEST(Bodies, AddData_TextBodyAppendsDecodedLines) {
  TkrMailMessage M;
  M.SetCharSet("koi8-r");
  TkrTextBody* T = M.Bodies().Add<TkrTextBody>();
  T->SetEncoding(cmQuotedPrintable);
  TkrMemoryStream In;
  // The first line is six KOI8-R letters, one byte each. The = at the end of "line two=" is a soft
  // line break, which vanishes in decoding, so three encoded lines give two decoded ones.
  In.WriteString("=F0=D2=C9=D7=C5=D4\r\nline two=\r\n joined\r\n");
  std::string Delivered;
  M.OnDataAdded = [&](TkrObject*, TkrMessageBody* B, TkrStream& D) {
    EXPECT_EQ(B, T);
    Delivered.resize(static_cast<std::size_t>(D.Size()));
    D.ReadBuffer(Delivered.data(), D.Size());
  };
  T->AddData(In, 3);
  ASSERT_EQ(T->Strings().Count(), 2);
  EXPECT_EQ(T->Strings()[0], "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82");  // Привет
  EXPECT_EQ(T->Strings()[1], "line two joined");
  // The event gets the decoded bytes before they are converted: 6 bytes of KOI8-R, not the 12 of
  // UTF-8 that Strings holds, then CR LF and the 15 characters of "line two joined". The last line
  // break is left out.
  EXPECT_EQ(Delivered.size(), 6u + 2 + 15);
}

TEST(Bodies, DecodeErrors_FollowTheMessagePolicy) {
  // Y and W stand for the bits 011000 010110, whose first eight make the letter a; the j behind
  // the bad character adds nothing to it. Under meIgnore the encoded text is kept as it came, and
  // under meStop the error reaches the caller of AddData.
  const struct {
    TkrMessageErrorProcessing Policy;
    bool Raises;
    const char* Result;
  } Cases[] = {
      {meExtractMaximumData, false, "a"},
      {meIgnore, false, "YW*j"},
      {meStop, true, ""},
  };
  for (const auto& C : Cases) {
    TkrMailMessage M;
    M.SetErrorProcessing(C.Policy);
    M.Bodies().AddText("x");
    TkrTextBody* T = M.Bodies().Add<TkrTextBody>();
    T->SetEncoding(cmBase64);
    TkrMemoryStream In;
    In.WriteString("YW*j");
    if (C.Raises) {
      EXPECT_THROW(T->AddData(In, 1), EkrEncoderError);
      continue;
    }
    T->AddData(In, 1);
    ASSERT_EQ(T->Strings().Count(), 1) << C.Policy;
    EXPECT_EQ(T->Strings()[0], C.Result);
  }
}

TEST(Bodies, FormData_RoundTripsEveryBodyClass) {
  TkrMailMessage Src;
  Src.SetCharSet("utf-8");
  TkrTextBody* T = Src.Bodies().AddText("line one\r\nline \xC3\xA9 two");
  T->ExtraFields().Add("X-Note: kept");
  TkrAttachmentBody* A = Src.Bodies().AddAttachment("/no/such/file.bin");
  // Set by hand because the file doesn't exist, so its content can't settle the encoding.
  A->SetEncoding(cmBase64);
  A->SetContentDisposition("inline");
  TkrMultipartBody* Mp = Src.Bodies().AddMultipart();
  Mp->SetContentType("multipart/related");
  Mp->SetContentSubType("text/html");
  Mp->Bodies().AddHtml("<p>x</p>");
  Mp->Bodies().AddImage("/no/such/img.png");

  TkrMemoryStream Stream;
  TkrWriter W(Stream);
  W.WriteProperties(Src.Bodies());
  Stream.SetPosition(0);

  TkrMailMessage Dst;
  TkrReader R(Stream);
  R.ReadProperties(Dst.Bodies());
  // The reader must stop exactly where the writer did, so that data stored after the bodies could
  // still be read.
  EXPECT_EQ(Stream.Position(), Stream.Size());
  ASSERT_EQ(Dst.Bodies().Count(), 3);
  auto* T2 = dynamic_cast<TkrTextBody*>(Dst.Bodies().Items(0));
  ASSERT_NE(T2, nullptr);
  EXPECT_EQ(T2->Strings().ToVector(), T->Strings().ToVector());
  // What is stored is the value in effect, not merely the one set on the body. So the plain
  // CharSet and Encoding of the copy are compared with EffectiveCharSet and GetEncoding of the
  // source.
  EXPECT_EQ(T2->CharSet(), T->EffectiveCharSet());
  EXPECT_EQ(T2->ExtraFields().ToVector(), T->ExtraFields().ToVector());
  EXPECT_EQ(T2->Encoding(), T->GetEncoding());
  auto* A2 = dynamic_cast<TkrAttachmentBody*>(Dst.Bodies().Items(1));
  ASSERT_NE(A2, nullptr);
  EXPECT_EQ(A2->FileName(), "/no/such/file.bin");
  EXPECT_EQ(A2->Encoding(), cmBase64);
  EXPECT_EQ(A2->ContentDisposition(), "inline");
  EXPECT_EQ(A2->ContentType(), "application/octet-stream");
  auto* Mp2 = dynamic_cast<TkrMultipartBody*>(Dst.Bodies().Items(2));
  ASSERT_NE(Mp2, nullptr);
  EXPECT_EQ(Mp2->ContentType(), "multipart/related");
  EXPECT_EQ(Mp2->ContentSubType(), "text/html");
  ASSERT_EQ(Mp2->Bodies().Count(), 2);
  EXPECT_EQ(Mp2->Bodies().Items(0)->ContentType(), "text/html");
  EXPECT_EQ(Mp2->Bodies().Items(1)->ClassName(), "TkrImageBody");
  EXPECT_EQ(dynamic_cast<TkrImageBody*>(Mp2->Bodies().Items(1))->FileName(), "/no/such/img.png");

  // An empty list stores nothing.
  TkrMailMessage Empty;
  TkrMemoryStream S2;
  TkrWriter W2(S2);
  W2.WriteProperties(Empty.Bodies());
  // One byte is written even so. A reader given no bytes at all raises EkrReadError, as the cut at
  // 0 in the next test shows.
  EXPECT_EQ(S2.Size(), 1);
}

TEST(Bodies, FormData_BadInputRaisesReadError) {
  TkrMailMessage Src;
  Src.Bodies().AddText("hello");
  Src.Bodies().AddAttachment("/x/y.bin");
  TkrMemoryStream Stream;
  TkrWriter W(Stream);
  W.WriteProperties(Src.Bodies());
  const TkrByteArray Good = Stream.Bytes();

  // Every truncation fails cleanly.
  for (std::size_t Cut = 0; Cut < Good.size(); ++Cut) {
    TkrMemoryStream S;
    S.WriteBuffer(Good.data(), static_cast<std::int64_t>(Cut));
    S.SetPosition(0);
    TkrMailMessage Dst;
    TkrReader R(S);
    EXPECT_THROW(R.ReadProperties(Dst.Bodies()), EkrReadError) << Cut;
  }
  // An unknown class, a huge string length and an unknown property.
  auto Patched = [&](const std::string& AFrom, const std::string& ATo) {
    // Replacements are as long as what they replace (TkrTextBody and TkrWhatBody have 11
    // characters, Items and Other 5), so the stored lengths stay right and only the name is wrong.
    std::string S(Good.begin(), Good.end());
    const std::size_t P = S.find(AFrom);
    EXPECT_NE(P, std::string::npos);
    S.replace(P, AFrom.size(), ATo);
    return S;
  };
  std::string Huge(Good.begin(), Good.end());
  const std::size_t P = Huge.find("hello");
  ASSERT_NE(P, std::string::npos);
  // The byte two before the text is the type of the value and the one before it is the length, 5.
  // With the type changed to vaLString and three bytes of FF put in after the 05, the length
  // becomes the four bytes 05 FF FF FF, far more than the stream holds. The reader has to refuse
  // it with its own error instead of trying to allocate that much.
  Huge[P - 2] = static_cast<char>(vaLString);
  Huge.insert(P, std::string("\xFF\xFF\xFF", 3));
  for (const std::string& B : {Patched("TkrTextBody", "TkrWhatBody"), Patched("Items", "Other"), Huge}) {
    TkrMemoryStream S;
    S.WriteString(B);
    S.SetPosition(0);
    TkrMailMessage Dst;
    TkrReader R(S);
    EXPECT_THROW(R.ReadProperties(Dst.Bodies()), EkrReadError);
  }
}

TEST(Bodies, Assign_CopiesBodiesOfEveryClass) {
  TkrMailMessage Src;
  TkrStringList Images;
  Images.Add("/no/pic.png");
  Src.BuildMessage("text", "<img src=\"/no/pic.png\">", &Images, nullptr);
  TkrMailMessage Dst;
  int Count = 0;
  Dst.OnChanged = [&](TkrObject*) { ++Count; };
  Dst.SetBodies(Src.Bodies());
  // Replacing the whole list, nested parts included, is reported as a single change.
  EXPECT_EQ(Count, 1);
  ASSERT_EQ(Dst.Bodies().Count(), Src.Bodies().Count());
  auto* Mp = dynamic_cast<TkrMultipartBody*>(Dst.Bodies().Items(0));
  ASSERT_NE(Mp, nullptr);
  EXPECT_EQ(Mp->Bodies().Count(), 2);
  auto* Img = dynamic_cast<TkrImageBody*>(Dst.Bodies().Items(1));
  ASSERT_NE(Img, nullptr);
  // The identifier is copied, not made anew, so that a cid reference in the HTML still finds its
  // image.
  EXPECT_EQ(Img->ContentID(), dynamic_cast<TkrImageBody*>(Src.Bodies().Items(1))->ContentID());
  // Parts nested in the copied multipart must belong to the new message too; otherwise their
  // changes would be reported to Src.
  EXPECT_EQ(Mp->Bodies().Items(0)->GetMailMessage(), &Dst);
}

// A name that needs encoding is written in the RFC 2231 form alone, in UTF-8 whatever the message's
// charset (an encoded word inside a quoted parameter is not allowed); a plain name stays as it was.
// The message's own parser reads every form back.
TEST(Bodies, FileNames_NonAsciiOnlyInTheRfc2231FormAndReadBack) {
  const struct {
    const char* Name;
    bool Extensions;
    const char* Expect;  // in the unfolded part header
    const char* Absent;  // never in it
  } Cases[] = {
      {.Name = "plain name.pdf",
       .Extensions = false,
       .Expect = "filename=\"plain name.pdf\"",
       .Absent = "*="},
      {.Name = "\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82.pdf",
       .Extensions = false,
       .Expect = "filename*=utf-8''%D0%BE%D1%82%D1%87%D1%91%D1%82.pdf",
       .Absent = "=?"},
      {.Name = "\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82.pdf",
       .Extensions = true,
       .Expect = "filename=\"=?utf-8?",
       .Absent = "koi8"},
  };
  for (const auto& C : Cases) {
    TempDir Dir;
    WriteBytes(Dir.File(C.Name), TkrByteArray{'%', 'P', 'D', 'F'});
    WriteBytes(Dir.File(std::string("logo ") + C.Name + ".png"), TkrByteArray{0x89, 'P', 'N', 'G', 0});
    TkrMailMessage M;
    // Differs from UTF-8 on purpose: a name encoded in the message's charset would show up as koi8
    // in the header.
    M.SetCharSet("koi8-r");
    // With the extensions on, a name outside ASCII also goes into the plain filename parameter as
    // an encoded word. That is why =? is expected in the third case and forbidden in the second,
    // which has the same name.
    M.SetUseHeaderEncodingExtensions(C.Extensions);
    TkrStringList Images, Files;
    Images.Add(Dir.File(std::string("logo ") + C.Name + ".png"));
    Files.Add(Dir.File(C.Name));
    M.BuildMessage("text", "<img src=\"" + Images[0] + "\">", &Images, &Files);
    M.SetSubject("s");
    // With files given, the texts and the image go together into Items(0), which makes the PDF
    // Items(1). Without files the image itself would be there, as in the Assign test.
    const std::string Header = Unfolded(PartHeader(M, *M.Bodies().Items(1)));
    EXPECT_NE(Header.find(C.Expect), std::string::npos) << Header;
    EXPECT_EQ(Header.find(C.Absent), std::string::npos) << Header;
    EXPECT_NE(Header.find("Content-Type: application/pdf"), std::string::npos) << Header;

    TkrMailMessage In;
    In.LoadFromLines(M.MessageSource());
    std::vector<std::string> Names;
    // A std::function because the walk calls itself for nested multiparts. It goes depth first, so
    // the logo inside Items(0) is listed before the PDF.
    std::function<void(TkrMessageBodies&)> Walk = [&](TkrMessageBodies& ABodies) {
      for (int I = 0; I < ABodies.Count(); ++I) {
        if (auto* P = dynamic_cast<TkrMultipartBody*>(ABodies.Items(I))) Walk(P->Bodies());
        if (auto* A = dynamic_cast<TkrAttachmentBody*>(ABodies.Items(I))) Names.push_back(A->FileName());
      }
    };
    Walk(In.Bodies());
    EXPECT_EQ(Names, (std::vector<std::string>{std::string("logo ") + C.Name + ".png", C.Name})) << C.Name;
  }
}

// Attachments take their type from the system's media types; a message file is message/rfc822 only
// while it needs no transfer encoding, which that type does not allow.
TEST(Bodies, AttachmentType_FromTheFileNameUnlessTheCallerSetsOne) {
  // The expected types come from the system's table, so without it the test could not tell a wrong
  // type from a missing table.
  if (!std::filesystem::exists("/etc/mime.types")) GTEST_SKIP() << "the media-types package is not installed";
  TempDir Dir;
  WriteBytes(Dir.File("fwd.eml"), TkrByteArray{'S',  'u',  'b',  'j',  'e', 'c', 't', ':', ' ',  'x',
                                               '\r', '\n', '\r', '\n', 'b', 'o', 'd', 'y', '\r', '\n'});
  WriteBytes(Dir.File("tabs.eml"),
             TkrByteArray{'S', 'u', 'b', 'j', 'e', 'c', 't', ':', '\t', 'x', '\r', '\n'});
  WriteBytes(Dir.File("unknown.zzq"), TkrByteArray{'x'});
  TkrMailMessage M;
  M.Bodies().AddText("t");
  EXPECT_EQ(M.Bodies().AddAttachment(Dir.File("fwd.eml"))->ContentType(), "message/rfc822");
  // The tab is the only thing here that sets this file apart from fwd.eml in kind; it is enough to
  // require a transfer encoding, and the type falls back to the general one.
  EXPECT_EQ(M.Bodies().AddAttachment(Dir.File("tabs.eml"))->ContentType(), "application/octet-stream");
  EXPECT_EQ(M.Bodies().AddAttachment(Dir.File("unknown.zzq"))->ContentType(), "application/octet-stream");
  // The same file as the first attachment, so only the type set by the caller can make the
  // difference.
  TkrAttachmentBody* Set = M.Bodies().AddAttachment(Dir.File("fwd.eml"));
  Set->SetContentType("text/plain");
  const std::string H = Unfolded(PartHeader(M, *Set));
  EXPECT_NE(H.find("Content-Type: text/plain;"), std::string::npos) << H;

  // Python reads the forwarded message as a message part.
  TempDir Out;
  const TEmailResult Py = ParseWithEmail(M.MessageSource(), Out);
  ASSERT_EQ(Py.Status, 0);
  EXPECT_TRUE(Py.Defects.empty()) << ::testing::PrintToString(Py.Defects);
  // The multipart itself counts as part 0 and the text as part 1, so fwd.eml, the first
  // attachment, is part 2.
  EXPECT_EQ(Py.Parts.at(2).ContentType, "message/rfc822");
}
