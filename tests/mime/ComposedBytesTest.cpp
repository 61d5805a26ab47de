// SPDX-License-Identifier: MIT
// The composed bytes of every message shape against files of what this library composed for them, so
// that a change to how composing works cannot change a byte. Boundaries (new at every composition),
// the image's generated Content-ID and the Date value (local time) are normalised on both sides.
// KR_WRITE_COMPOSED=1 writes the files anew.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "mime/MessageOracle.h"
#include "mime/krEncoder.h"
#include "mime/krMailMessage.h"
#include "platform/krSysUtils.h"

using namespace krinet;

using namespace msgtest;

namespace {

// Builds messages, composes them with MessageSource() and compares the text with a reference. The
// reference is a stored .eml file in the directory next to this source, the same data encoded in
// one go, or a second message composed from scratch. Where whole messages are compared, both sides
// have passed through Normalised(), since two compositions of the same message differ in their
// boundaries. The last two tests change the Message-ID after composing: an unsigned message must
// keep its list and boundary, a signed one must be composed and signed anew.
std::string ComposedDir() {
  return (std::filesystem::path(__FILE__).parent_path() / "composed").string();
}

// Boundaries become B1, B2, ... in the order they first appear; the Content-ID and the Date line a
// fixed text.
std::string Normalised(const std::string& AText) {
  std::string R = WithBoundariesNumbered(AText);
  static const std::regex kContentId("pic\\.png@[0-9.]+");
  R = std::regex_replace(R, kContentId, "pic.png@(id)");
  // The match has to begin at a line start, so a field such as X-Date is left alone, and it stops
  // before the CR, so the line end stays. Only the first match is replaced; a later Date line, in
  // a body for instance, is compared as it is.
  static const std::regex kDate("(^|\r\n)Date: [^\r]*");
  return std::regex_replace(R, kDate, "$1Date: (date)", std::regex_constants::format_first_only);
}

// A file that cannot be opened gives an empty string, which the caller has to check for. Binary
// mode keeps CRLF and lone CR or LF as stored.
std::string ReadFile(const std::string& APath) {
  std::ifstream F(APath, std::ios::binary);
  std::ostringstream S;
  S << F.rdbuf();
  return S.str();
}

// Sets a fixed Message-ID, which Normalised() does not replace. A case that wants its own sender
// or subject has to set it after this call, as latin-text does.
void Addressed(TkrMailMessage& M) {
  M.From().SetFullAddress("Sender <sender@example.com>");
  M.ToList().Add("rcpt@example.com");
  M.SetMessageID("<id.1@host.example>");
  M.SetSubject("Composed");
}

}  // namespace

TEST(ComposedBytes, EveryShape_ComposesTheSameBytesAsBefore) {
  TempDir Dir;
  const std::string Img = Dir.File("pic.png");
  const std::string Att = Dir.File("data.bin");
  // These bytes end up encoded in the stored files, so they must be the same on every run.
  WriteBytes(Img, RandomBytes(300, 1));
  WriteBytes(Att, RandomBytes(5000, 2));  // base64 lines and a short last one
  // Sent as it is: zero bytes, lone CR and LF, CR CR LF, and breaks on either side of eight-byte steps.
  const std::string Raw = Dir.File("raw.txt");
  {
    // This first part is 40 bytes long: its first CR is at offset 16 and the zero byte appended
    // next is at offset 40, both the first byte of an eight-byte step. The zero bytes are added as
    // one-character strings because a plain literal would end at them.
    std::string T = "0123456789abcdef\r01234567\n0123456\r\r\nzero";
    T += std::string(1, '\0') + "s " + std::string(1, '\0') + "in a line longer than eight\r\n\r\n";
    T += std::string(1, '\0') + "\n\r\rend\r";
    std::ofstream(Raw, std::ios::binary) << T;
  }
  const std::string Html = "<p>hi <img src=\"" + Img + "\"></p>";
  const struct {
    const char* Name;
    std::function<void(TkrMailMessage&)> Build;
  } Cases[] = {
      {.Name = "empty", .Build = [](TkrMailMessage& M) { M.BuildMessage("", ""); }},
      {.Name = "sample-qp",
       .Build =
           [](TkrMailMessage& M) {
             // The first line has 94 characters, more than the 76 that quoted-printable allows on
             // a line.
             M.BuildMessage(std::string(90, 'a') + " end\r\nsecond line", "");
             Addressed(M);
           }},
      {.Name = "latin-text",
       .Build =
           [](TkrMailMessage& M) {
             M.BuildMessage("caf\xE9 and r\xE9sum\xE9\r\n= sign\r\n.leading dot\r\n", "");
             Addressed(M);
             M.SetSubject(
                 "Caf\xE9 r\xE9sum\xE9 with a subject long enough to be folded over more than one line");
             M.From().SetFullAddress("J\xFCrgen M\xFCller <sender@example.com>");
           }},
      {.Name = "tab-base64", .Build = [](TkrMailMessage& M) { M.BuildMessage("a\tb\r\nc", ""); }},
      {.Name = "forced-base64",
       .Build =
           [](TkrMailMessage& M) {
             M.SetEncoding(cmBase64);
             M.BuildMessage(std::string(200, 'x'), "");
           }},
      {.Name = "alternative",
       .Build =
           [](TkrMailMessage& M) {
             M.BuildMessage("text", "<b>html</b>");
             Addressed(M);
           }},
      {.Name = "attachment",
       .Build =
           [&](TkrMailMessage& M) {
             // The list is gone when this function returns, before MessageSource() is called, so
             // BuildMessage() has to take what it needs from it. The file itself must still exist
             // at composing.
             TkrStringList Files;
             Files.Add(Att);
             M.BuildMessage("A short text.", "", nullptr, &Files);
             Addressed(M);
           }},
      {.Name = "nested",
       .Build =
           [&](TkrMailMessage& M) {
             TkrStringList Images, Files;
             Images.Add(Img);
             Files.Add(Att);
             M.BuildMessage("hi", Html, &Images, &Files);
             Addressed(M);
           }},
      {.Name = "uuencode",
       .Build =
           [&](TkrMailMessage& M) {
             TkrStringList Files;
             Files.Add(Att);
             M.BuildMessage("text", "", nullptr, &Files);
             M.SetMessageFormat(mfUUencode);
             Addressed(M);
           }},
      {.Name = "all-fields",
       .Build =
           [](TkrMailMessage& M) {
             M.BuildMessage("one\r\ntwo\r\nthree", "");
             Addressed(M);
             M.SetPriority(mpHigh);
             M.SetInReplyTo("<p@x>");
             M.SetReplyTo("reply@example.com");
             // Six addresses of 25 characters make 150 before any separators, too many for one
             // 76-column line.
             for (int I = 0; I < 6; ++I) M.CCList().Add("copy.number." + std::to_string(I) + "@example.com");
             M.BCCList().Add("bcc@example.com");
             M.SetMimeOLE("ole");
             M.SetMailer("mailer 1");
             M.SetReadReceiptTo("rr@example.com");
             M.SetListUnsubscribe("<mailto:u@example.com>");
             M.SetContentDisposition("inline");
             M.NewsGroups().Add("comp.a");
             M.NewsGroups().Add("comp.b");
             M.References().Add("<r1@x>");
             M.ExtraFields().Add("X-Extra: yes");
           }},
      {.Name = "8bit-line-ends",
       .Build =
           [&](TkrMailMessage& M) {
             TkrStringList Files;
             Files.Add(Raw);
             M.BuildMessage("text with a zero " + std::string(1, '\0') + " in it", "", nullptr, &Files);
             M.SetEncoding(cm8Bit);
             // Item 1 is the attachment, which is in Bodies() only once BuildMessage() has run.
             // Its encoding is set apart from that of the message.
             M.Bodies().Items(1)->SetEncoding(cm8Bit);
             Addressed(M);
           }},
  };
  // Only the presence of the variable counts, so a value of 0 also turns writing on. Nothing is
  // compared in that mode.
  const bool Write = std::getenv("KR_WRITE_COMPOSED") != nullptr;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TkrMailMessage M;
    C.Build(M);
    const std::string Got = Normalised(M.MessageSource().Text());
    const std::string Path = ComposedDir() + "/" + C.Name + ".eml";
    if (Write) {
      std::ofstream(Path, std::ios::binary) << Got;
      continue;
    }
    const std::string Want = ReadFile(Path);
    // Catches a missing file. The assertion leaves the whole test, so the cases after it are not
    // run.
    ASSERT_FALSE(Want.empty()) << Path;
    EXPECT_EQ(Got, Want);
  }
}

// An attachment of several read blocks: its lines are those of the whole data encoded at once.
TEST(ComposedBytes, LargeAttachment_LinesMatchTheWholeDataEncodedAtOnce) {
  TempDir Dir;
  const std::string Att = Dir.File("big.bin");
  // The size is 2,621,440 + 7 bytes, which leaves two bytes after the last group of three. Padding
  // therefore belongs at the very end only; blocks encoded separately could leave padding or a
  // short line in the middle.
  const TkrByteArray Data = RandomBytes((5u << 19) + 7, 3);
  WriteBytes(Att, Data);
  TkrMailMessage M;
  TkrStringList Files;
  Files.Add(Att);
  M.BuildMessage("text", "", nullptr, &Files);
  const TkrStringList& L = M.MessageSource();
  TkrStringList Want;
  Want.SetText(TkrEncoder::EncodeBytesToLines(Data, cmBase64));
  ASSERT_GT(Want.Count(), 1000);
  const int First = L.IndexOf(Want[0]);
  ASSERT_GE(First, 0);
  ASSERT_GE(L.Count(), First + Want.Count());
  // An assertion stops at the first line that differs; otherwise one shifted line could report
  // thousands of failures.
  for (int I = 0; I < Want.Count(); ++I) ASSERT_EQ(L[First + I], Want[I]) << "line " << I;
  EXPECT_EQ(L[First + Want.Count()], "");
}

// A new Message-ID on a composed message: the same list, changed only where composing would change it.
TEST(ComposedBytes, NewMessageId_EditsTheComposedLinesAsComposingWould) {
  TempDir Dir;
  const std::string Att = Dir.File("data.bin");
  // The value is 117 characters long, too long for one header line, and its spaces offer places to
  // fold.
  const std::string Folded = "<long.id@host.example> (" + std::string(30, 'w') + " " + std::string(30, 'x') +
                             " " + std::string(30, 'y') + ")";
  const struct {
    const char* Name;
    std::string Before, After;
  } Cases[] = {
      {.Name = "added", .Before = "", .After = "<new@host.example>"},
      {.Name = "replaced", .Before = "<old@host.example>", .After = "<new@host.example>"},
      {.Name = "removed", .Before = "<old@host.example>", .After = ""},
      {.Name = "folded", .Before = "<old@host.example>", .After = Folded},
      {.Name = "unfolded", .Before = Folded, .After = "<new@host.example>"},
  };
  const auto Build = [&](TkrMailMessage& M, const std::string& AId) {
    TkrStringList Files;
    Files.Add(Att);
    M.BuildMessage("A short text.", "", nullptr, &Files);
    M.From().SetFullAddress("sender@example.com");
    M.SetDate(EncodeDateTime(2026, 1, 2, 3, 4, 5));
    M.SetMessageID(AId);
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Written again for every case because the previous one removed the file.
    WriteBytes(Att, RandomBytes(3000, 4));
    TkrMailMessage Fresh;
    Build(Fresh, C.After);
    const std::string Want = Normalised(Fresh.MessageSource().Text());
    TkrMailMessage M;
    Build(M, C.Before);
    // Composes the message and keeps a reference to the list, so the checks below can tell an edit
    // in place from a new composition. A new one would also bring a new boundary.
    TkrStringList& First = M.MessageSource();
    const std::string Boundary = M.Boundary();
    // Composing again would now fail on the missing file.
    std::filesystem::remove(Att);
    int Changes = 0;
    // Hooked up only after building and composing, so the count covers the Message-ID change
    // alone.
    M.OnChanged = [&](TkrObject*) { ++Changes; };
    M.SetMessageID(C.After);
    EXPECT_EQ(Changes, 1);
    ASSERT_NO_THROW(M.MessageSource());
    EXPECT_EQ(&M.MessageSource(), &First);
    EXPECT_EQ(M.Boundary(), Boundary);
    EXPECT_EQ(Normalised(First.Text()), Want);
    if (C.Name == std::string("folded")) {
      EXPECT_TRUE(First[1][0] == ' ' || First[1][0] == '\t') << "the new field takes two lines";
    }
  }
}

TEST(ComposedBytes, NewMessageId_OnASignedMessageComposesAndSignsAgain) {
  // Stands in for a real signer: it puts a numbered line on top, so the composed text shows which
  // call signed it.
  struct TSigner : TkrMessageSigner {
    void Sign(TkrStringList& AMessage) override {
      ++Calls;
      AMessage.Insert(0, "DKIM-Signature: v=1; n=" + std::to_string(Calls));
    }
    int Calls = 0;
  } Signer;
  TkrMailMessage M;
  M.SetDkim(&Signer);
  M.BuildMessage("x", "");
  M.SetMessageID("<old@host.example>");
  // Composes and signs once with the old ID. Without this call the new ID would be set before the
  // first composition, and the signer would run only once.
  M.MessageSource();
  M.SetMessageID("<new@host.example>");
  const TkrStringList& L = M.MessageSource();
  EXPECT_EQ(Signer.Calls, 2);
  // The second signature is directly followed by the new Message-ID, so the line from the first
  // signing is not left between them.
  EXPECT_EQ(L[0], "DKIM-Signature: v=1; n=2");
  EXPECT_EQ(L[1], "Message-ID: <new@host.example>");
  M.SetDkim(nullptr);
}
