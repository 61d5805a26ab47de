// SPDX-License-Identifier: MIT
// Composed messages read back by parsers nobody here wrote: Python's email package (policy.default)
// and npm mailparser, and by the message's own body parser.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "mime/MessageOracle.h"
#include "mime/krMailMessage.h"

using namespace krinet;

using namespace msgtest;

namespace {

std::string Repeat(const std::string& AText, int ACount) {
  std::string R;
  for (int I = 0; I < ACount; ++I) R += AText;
  return R;
}

// Python flags RFC 2047 words inside quoted parameter values (the common form of non-ASCII file
// names) and a parameter written both plain and RFC 2231-extended; the values still decode.
const std::vector<std::string> kEncodedWordInQuotes = {"encoded word inside quoted string",
                                                       "missing trailing whitespace after encoded-word"};
const std::vector<std::string> kDuplicateParameter = {"duplicate parameter name"};

// One message to compose, together with what the checks may tolerate about it. The constructor
// takes the content. Allowed, ClearBoundaries and LooseNames have no parameter, so Cases() sets
// them on a named object before adding it to the list.
struct TCase {
  TCase(const char* AName, const char* ACharSet, std::string AText, std::string AHtml, std::string ASubject,
        std::string AFromName, int AImages = 0,
        std::vector<std::pair<std::string, std::size_t>> AAttachments = {}, bool AExtensions = false,
        int ACharsPerLine = 76)
      : Name(AName),
        CharSet(ACharSet),
        Text(std::move(AText)),
        Html(std::move(AHtml)),
        Subject(std::move(ASubject)),
        FromName(std::move(AFromName)),
        Images(AImages),
        Attachments(std::move(AAttachments)),
        Extensions(AExtensions),
        CharsPerLine(ACharsPerLine) {}
  // The pointer is kept, not the text, so it must outlive the case; the string literals in Cases()
  // do. It also becomes part of the test's name, so two cases must not differ in punctuation only.
  const char* Name;
  const char* CharSet;
  std::string Text, Html, Subject, FromName;
  int Images = 0;
  // The names are UTF-8 and become real file names in the temporary folder, so they cannot hold a
  // slash. They must not start with "image" either, because OwnParserRebuildsTheBodies tells
  // pictures from attachments by that prefix.
  std::vector<std::pair<std::string, std::size_t>> Attachments;  // name, size
  bool Extensions = false;
  int CharsPerLine = 76;
  // Pieces of the defect texts Python may report for this case; with an empty list any defect
  // fails the test.
  std::vector<std::string> Allowed;
  // Empties the boundaries after the message is built, so composing starts without them.
  bool ClearBoundaries = false;
  // Makes the Python check drop the spaces on both sides before it looks for the display name.
  bool LooseNames = false;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter; otherwise
// it would dump the bytes of the object.
void PrintTo(const TCase& C, std::ostream* AOut) {
  *AOut << C.Name;
}

// The message plus what went into it, for comparing with what a parser gives back. The files it
// was built from belong to the caller's TempDir, which has to live as long as the message is still
// being composed.
struct TComposed {
  std::unique_ptr<TkrMailMessage> Message;
  // In the order the files were added; the tests match them by index with the parts a parser
  // finds.
  std::vector<TkrByteArray> ImageData, AttachmentData;
  std::vector<std::string> AttachmentNames;
  std::string Html;  // the HTML as composed (image names replaced)
};

// Writes the input files, builds the message from them, then sets addresses, boundaries and
// subject. The lines themselves are composed later, when a test calls MessageSource(), so changes
// made here after BuildMessage still count.
TComposed Compose(const TCase& C, const TempDir& Dir) {
  TComposed R;
  R.Message = std::make_unique<TkrMailMessage>();
  TkrMailMessage& M = *R.Message;
  M.SetCharSet(C.CharSet);
  M.SetCharsPerLine(C.CharsPerLine);
  M.SetUseHeaderEncodingExtensions(C.Extensions);
  TkrStringList Images, Attachments;
  std::string Html = C.Html;
  for (int I = 0; I < C.Images; ++I) {
    const std::string F = Dir.File("image" + IntToStr(I) + ".png");
    // Size and seed both depend on the index: image 0 has 2000 bytes from seed 100, image 1 has
    // 2700 from seed 101. Swapped pictures therefore fail the comparison. The bytes are no real
    // PNG; only the file name says so.
    R.ImageData.push_back(
        RandomBytes(2000 + 700 * static_cast<std::size_t>(I), 100 + static_cast<unsigned>(I)));
    WriteBytes(F, R.ImageData.back());
    Images.Add(F);
    // The tag names the file by its full path, which has to be the same string as in Images. The
    // Python test later expects "cid:" and the content ID in its place.
    Html += "<img src=\"" + F + "\">";
  }
  // Fixed seeds give the same bytes on each run, and starting at 200 keeps them apart from those
  // of the images.
  unsigned Seed = 200;
  for (const auto& [Name, Size] : C.Attachments) {
    const std::string F = Dir.File(Name);
    R.AttachmentData.push_back(RandomBytes(Size, Seed++));
    R.AttachmentNames.push_back(Name);
    WriteBytes(F, R.AttachmentData.back());
    Attachments.Add(F);
  }
  // Html is the case's HTML with the image tags added, so it can differ from C.Html; the tests
  // compare with TComposed::Html instead.
  M.BuildMessage(C.Text, Html, &Images, &Attachments);
  // The same name goes in unquoted here and quoted in the To list, so both ways of writing an
  // address are read.
  M.From().SetFullAddress(C.FromName + " <sender@example.com>");
  M.ToList().Add("\"" + C.FromName + "\" <rcpt@example.com>");
  M.ToList().Add("plain@example.org");
  // This has to follow BuildMessage, which creates the bodies. It reaches the message and its
  // direct children, not multiparts nested deeper.
  if (C.ClearBoundaries) {
    M.SetBoundary("");
    for (int I = 0; I < M.Bodies().Count(); ++I)
      if (auto* Mp = dynamic_cast<TkrMultipartBody*>(M.Bodies().Items(I))) Mp->SetBoundary("");
  }
  M.SetSubject(C.Subject);
  // A std::function, because the lambda has to call itself for nested multiparts. If there were
  // several HTML bodies, the last one found would be kept.
  std::function<void(TkrMessageBodies&)> FindHtml = [&](TkrMessageBodies& L) {
    for (int I = 0; I < L.Count(); ++I) {
      if (auto* T = dynamic_cast<TkrTextBody*>(L.Items(I)); T && T->ContentType() == "text/html")
        R.Html = T->Strings().Text();
      if (auto* Mp = dynamic_cast<TkrMultipartBody*>(L.Items(I))) FindHtml(Mp->Bodies());
    }
  };
  FindHtml(M.Bodies());
  return R;
}

// A defect arrives as "class:message" from ParseWithEmail, and a match anywhere in it is enough.
// The search is case-sensitive, and an empty entry would let everything through.
bool Allowed(const std::string& ADefect, const std::vector<std::string>& AAllowed) {
  for (const auto& A : AAllowed)
    if (ADefect.find(A) != std::string::npos) return true;
  return false;
}

// The literal is split before "e" because a hex escape takes as many hex digits as follow: "\x9Fe"
// would be read as one number. The space at the end separates the copies that Repeat makes.
const std::string kGerman =
    "Gr\xC3\xBC\xC3\x9F"
    "e aus K\xC3\xB6ln, \xC3\xA4\xC3\xB6\xC3\xBC \xC3\x84\xC3\x96\xC3\x9C ";
const std::string kPolish =
    "Za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87 g\xC4\x99\xC5\x9Bl\xC4\x85 ja\xC5\xBA\xC5\x84 ";
const std::string kRussian =
    "\xD0\xA1\xD1\x8A\xD0\xB5\xD1\x88\xD1\x8C \xD0\xB6\xD0\xB5 \xD0\xB5\xD1\x89\xD1\x91 "
    "\xD1\x8D\xD1\x82\xD0\xB8\xD1\x85 "
    "\xD0\xBC\xD1\x8F\xD0\xB3\xD0\xBA\xD0\xB8\xD1\x85 \xD0\xB1\xD1\x83\xD0\xBB\xD0\xBE\xD0\xBA ";
// Eight characters of three bytes each with no space between them, so line breaking finds a gap
// only at the end of a copy.
const std::string kJapanese =
    "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88 ";

// Between them the cases cover single, alternative, related and mixed content, several charsets,
// and settings at their limits. Texts are given in UTF-8 whatever charset the message is to use,
// and are compared in UTF-8 again.
std::vector<TCase> Cases() {
  std::vector<TCase> V;
  // The 300 "x" form one word far longer than the 76 characters of a line. It cannot be broken at
  // a space, yet has to come back in one piece.
  V.push_back({"plain-latin1", "iso-8859-1", Repeat(kGerman, 12) + "\r\nshort line\r\n" + Repeat("x", 300),
               "",
               "Gr\xC3\xBC\xC3\x9F"
               "e " +
                   Repeat("und mehr ", 12),
               "J\xC3\xB6rg M\xC3\xBCller"});
  V.push_back({"alternative-utf8", "utf-8", Repeat(kJapanese, 20) + "\r\n" + Repeat(kGerman, 3),
               "<html><body><p>" + Repeat(kJapanese, 15) + "</p></body></html>", kJapanese + "subject",
               "Taro " + Trim(kJapanese)});
  // "empty.bin" checks that a part with no bytes keeps its place between the others. "raport.txt"
  // holds random bytes under a text name, and these must come back unchanged.
  V.push_back({"mixed-latin2",
               "iso-8859-2",
               Repeat(kPolish, 10),
               "",
               Repeat(kPolish, 3),
               "Pawe\xC5\x82",
               0,
               {{"data.bin", 70000}, {"empty.bin", 0}, {"raport.txt", 3000}}});
  // The attachment's name is not ASCII and the extensions are off, so the defects about encoded
  // words in quotes are allowed.
  TCase Koi{"mixed-koi8r-names",
            "koi8-r",
            Repeat(kRussian, 6),
            "<p>" + kRussian + "</p>",
            kRussian,
            "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD",
            0,
            {{"\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82.bin", 5000}}};
  Koi.Allowed = kEncodedWordInQuotes;
  V.push_back(Koi);
  // With no plain text the HTML is the only text body; it refers to two pictures.
  TCase Rel{"related-utf8", "utf-8", "", "<p>" + kGerman + "</p>", "Bilder", "Anna", 2};
  V.push_back(Rel);
  // Text, HTML, a picture and attachments in one message. Both file names contain a space, and one
  // of them is not ASCII either.
  TCase All{"everything-1251",
            "windows-1251",
            Repeat(kRussian, 5),
            "<b>" + kRussian + "</b>",
            "Re: " + kRussian,
            "\xD0\x9F\xD1\x91\xD1\x82\xD1\x80",
            1,
            {{"\xD0\xB4\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB5 2026.dat", 40000}, {"second one.bin", 1234}}};
  All.Allowed = kEncodedWordInQuotes;
  V.push_back(All);
  TCase Ext{"extensions-utf8",
            "utf-8",
            "see attachment",
            "",
            "Anhang",
            "Eve",
            0,
            {{"r\xC3\xA9sum\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.pdf", 9000}},
            true};
  Ext.Allowed = kEncodedWordInQuotes;
  // With the extensions on, Python may report either kind of defect, so both lists are needed.
  Ext.Allowed.insert(Ext.Allowed.end(), kDuplicateParameter.begin(), kDuplicateParameter.end());
  V.push_back(Ext);
  // Settings that make no sense still give a message the parsers read.
  TCase Zero{"chars-per-line-0",
             "utf-8",
             Repeat(kGerman, 4),
             "<i>" + kGerman + "</i>",
             kGerman + kGerman,
             "Z\xC3\xBC",
             1,
             {{"z.bin", 3000}},
             false,
             0};
  // Every word is encoded on its own line then; Python keeps the folding space inside a display name.
  Zero.Allowed = kEncodedWordInQuotes;
  Zero.LooseNames = true;
  V.push_back(Zero);
  TCase Unknown{"unknown-charset", "x-no-such-charset", Repeat(kGerman, 3), "", kGerman, "Unk", 0,
                {{"u.bin", 100}}};
  // Both spellings are needed, as the search is case-sensitive: "charset" does not match
  // "CharsetError".
  Unknown.Allowed = {"CharsetLookupError", "CharsetError", "charset"};
  V.push_back(Unknown);
  TCase NoBoundary{"empty-boundaries", "utf-8", "t", "<p>h</p>", "s", "B", 1, {{"b.bin", 100}}};
  NoBoundary.ClearBoundaries = true;
  V.push_back(NoBoundary);
  return V;
}

}  // namespace

// Holds no state: each test composes its own message in its own folder, so the tests can run in
// any order.
class MessageOracle : public ::testing::TestWithParam<TCase> {};

// Composes the case, lets Python parse the lines and compares headers, structure, texts and file
// contents with the input.
TEST_P(MessageOracle, PythonEmailReadsWhatWentIn) {
  const TCase& C = GetParam();
  TempDir Dir;
  TComposed Co = Compose(C, Dir);
  TkrMailMessage& M = *Co.Message;
  const TkrStringList& Lines = M.MessageSource();
  const TEmailResult R = ParseWithEmail(Lines, Dir);
  // Stops here if the script failed, since the fields below would then be empty and Headers.at
  // would throw.
  ASSERT_EQ(R.Status, 0);
  for (const auto& D : R.Defects) EXPECT_TRUE(Allowed(D, C.Allowed)) << D;

  // Header words.
  EXPECT_EQ(R.Headers.at("Subject"), C.Subject);
  // With LooseNames "A B" and "AB" count as equal. The function is applied to the header and to
  // the expected name alike, or they could not match.
  auto Name = [&](std::string S) { return C.LooseNames ? StringReplaceAll(S, " ", "") : S; };
  EXPECT_NE(Name(R.Headers.at("From")).find(Name(C.FromName)), std::string::npos) << R.Headers.at("From");
  EXPECT_NE(R.Headers.at("From").find("<sender@example.com>"), std::string::npos) << R.Headers.at("From");
  EXPECT_NE(Name(R.Headers.at("To")).find(Name(C.FromName)), std::string::npos) << R.Headers.at("To");
  EXPECT_NE(R.Headers.at("To").find("plain@example.org"), std::string::npos) << R.Headers.at("To");

  // Structure.
  ASSERT_FALSE(R.Parts.empty());
  // Parts are in walk order, so the first one is the outermost container. The boundary is asked
  // for after MessageSource(), because it was empty before that when the case clears it.
  if (M.IsMultipart()) {
    EXPECT_EQ(R.Parts[0].ContentType, M.ContentType());
    EXPECT_EQ(R.Parts[0].Boundary, M.Boundary());
  }
  const auto Leaves = R.Leaves();
  if (!C.Text.empty()) {
    EXPECT_EQ(Normalized(R.Text("text/plain")), Normalized(C.Text));
  }
  if (!Co.Html.empty()) {
    EXPECT_EQ(Normalized(R.Text("text/html")), Normalized(Co.Html));
  }
  for (const auto& P : Leaves) {
    // Only body text is checked for its charset; a text file sent as an attachment has a
    // disposition and is passed over.
    if (P.ContentType.rfind("text/", 0) == 0 && P.Disposition.empty()) {
      // Non-ASCII text is never labelled with a charset nothing can convert: it goes in UTF-8.
      EXPECT_EQ(P.CharSet, C.CharSet == std::string("x-no-such-charset") ? std::string("utf-8") : C.CharSet);
    }
  }

  // The two tests are independent, so a picture sent with the disposition "attachment" would land
  // in both lists and upset the counts below.
  std::vector<TPart> Images, Attachments;
  for (const auto& P : Leaves) {
    if (P.ContentType == "image/png") Images.push_back(P);
    if (P.Disposition == "attachment") Attachments.push_back(P);
  }
  // The counts must agree before the loop, which uses one index for both lists.
  ASSERT_EQ(Images.size(), Co.ImageData.size());
  for (std::size_t I = 0; I < Images.size(); ++I) {
    // Building the string from iterators keeps zero bytes, so length and content are compared in
    // full.
    EXPECT_EQ(Images[I].Payload, std::string(Co.ImageData[I].begin(), Co.ImageData[I].end()));
    // The header has the ID in angle brackets, ContentID() and the HTML do not: for an ID "abc"
    // the part says "<abc>" and the HTML "cid:abc".
    const std::string Cid = "<" + M.Images()[I]->ContentID() + ">";
    EXPECT_EQ(Images[I].ContentID, Cid);
    EXPECT_NE(Co.Html.find("cid:" + M.Images()[I]->ContentID()), std::string::npos);
  }
  ASSERT_EQ(Attachments.size(), Co.AttachmentData.size());
  for (std::size_t I = 0; I < Attachments.size(); ++I) {
    EXPECT_EQ(Attachments[I].FileName, Co.AttachmentNames[I]);
    EXPECT_EQ(Attachments[I].Payload, std::string(Co.AttachmentData[I].begin(), Co.AttachmentData[I].end()))
        << Co.AttachmentNames[I];
  }
}

// The same comparison through mailparser, which returns pictures and attachments in one list and
// reports no defects.
TEST_P(MessageOracle, MailparserReadsWhatWentIn) {
  if (!MailparserAvailable()) GTEST_SKIP() << "npm mailparser is not installed in tests/node_modules";
  const TCase& C = GetParam();
  // CharSet is a plain pointer; the std::string makes this a comparison of text, not of addresses.
  if (C.CharSet == std::string("x-no-such-charset")) GTEST_SKIP() << "mailparser has no fallback to compare";
  TempDir Dir;
  TComposed Co = Compose(C, Dir);
  const TMailparserResult R = ParseWithMailparser(Co.Message->MessageSource(), Dir);
  ASSERT_EQ(R.Status, 0);
  EXPECT_EQ(R.Subject, C.Subject);
  EXPECT_NE(R.From.find(C.FromName), std::string::npos) << R.From;
  if (!C.Text.empty()) {
    EXPECT_EQ(Normalized(R.Text), Normalized(C.Text));
  }
  if (!Co.Html.empty()) {
    EXPECT_EQ(Normalized(R.Html), Normalized(Co.Html));
  }
  // One counter for each kind, so that only the order within a kind matters, not how pictures and
  // attachments are mixed.
  std::size_t NextAttachment = 0, NextImage = 0;
  for (const auto& A : R.Attachments) {
    if (A.ContentType == "image/png") {
      // Stops at a surplus picture before the index goes out of range; a missing one shows in the
      // final count.
      ASSERT_LT(NextImage, Co.ImageData.size());
      EXPECT_EQ(A.Content, std::string(Co.ImageData[NextImage].begin(), Co.ImageData[NextImage].end()));
      EXPECT_EQ(A.ContentID, Co.Message->Images()[NextImage]->ContentID());
      ++NextImage;
    } else {
      ASSERT_LT(NextAttachment, Co.AttachmentData.size());
      EXPECT_EQ(A.FileName, Co.AttachmentNames[NextAttachment]);
      const TkrByteArray& Want = Co.AttachmentData[NextAttachment];
      // mailparser reads an empty 7bit part as one line break.
      if (Want.empty() && A.Content == "\r\n") {
        // The part still has to be counted. In "mixed-latin2" the empty file has index 1, and
        // without this step "raport.txt" would be compared with it instead of with index 2.
        ++NextAttachment;
        continue;
      }
      EXPECT_EQ(A.Content, std::string(Want.begin(), Want.end()));
      ++NextAttachment;
    }
  }
  EXPECT_EQ(NextImage, Co.ImageData.size());
  EXPECT_EQ(NextAttachment, Co.AttachmentData.size());
}

// Feeds the composed lines to a second message and compares the bodies and attachments it
// rebuilds.
TEST_P(MessageOracle, OwnParserRebuildsTheBodies) {
  const TCase& C = GetParam();
  TempDir Dir;
  TComposed Co = Compose(C, Dir);
  TkrStringList Lines = Co.Message->MessageSource();

  TkrMailMessage In;
  std::vector<std::pair<std::string, std::string>> Saved;
  // Both handlers must be set before LoadFromLines, which parses. This one supplies a memory
  // stream for the attachment; the next one receives the filled stream and copies it.
  In.OnSaveAttachment = [](TkrObject*, TkrMessageBody*, std::string&, std::unique_ptr<TkrStream>& D,
                           bool& H) {
    D = std::make_unique<TkrMemoryStream>();
    H = true;
  };
  In.OnAttachmentSaved = [&](TkrObject*, TkrMessageBody*, const std::string& Name, TkrStream& D) {
    // Reads from the stream's current position, so it relies on getting it at the start. An empty
    // attachment skips the read but is still recorded, which the count below needs.
    std::string Bytes(static_cast<std::size_t>(D.Size()), '\0');
    if (!Bytes.empty()) D.ReadBuffer(Bytes.data(), D.Size());
    Saved.emplace_back(Name, Bytes);
  };
  In.LoadFromLines(Lines);

  std::vector<std::string> Texts;
  std::function<void(TkrMessageBodies&)> Walk = [&](TkrMessageBodies& L) {
    for (int I = 0; I < L.Count(); ++I) {
      if (auto* T = dynamic_cast<TkrTextBody*>(L.Items(I))) Texts.push_back(T->Strings().Text());
      if (auto* Mp = dynamic_cast<TkrMultipartBody*>(L.Items(I))) Walk(Mp->Bodies());
    }
  };
  Walk(In.Bodies());
  // The plain text comes before the HTML, the order in which the walk meets them.
  std::vector<std::string> Want;
  if (!C.Text.empty()) Want.push_back(C.Text);
  if (!Co.Html.empty()) Want.push_back(Co.Html);
  ASSERT_EQ(Texts.size(), Want.size());
  if (C.CharSet != std::string("x-no-such-charset")) {
    for (std::size_t I = 0; I < Want.size(); ++I) {
      EXPECT_EQ(Normalized(Texts[I]), Normalized(Want[I]));
    }
  }
  ASSERT_EQ(Saved.size(), Co.ImageData.size() + Co.AttachmentData.size());
  std::size_t A = 0, Img = 0;
  for (const auto& [Name, Bytes] : Saved) {
    // Compose names the pictures "image0.png", "image1.png" and so on, so the prefix tells them
    // from attachments.
    if (Name.rfind("image", 0) == 0 && Img < Co.ImageData.size()) {
      EXPECT_EQ(Bytes, std::string(Co.ImageData[Img].begin(), Co.ImageData[Img].end()));
      ++Img;
    } else {
      ASSERT_LT(A, Co.AttachmentData.size());
      EXPECT_EQ(Name, Co.AttachmentNames[A]);
      EXPECT_EQ(Bytes, std::string(Co.AttachmentData[A].begin(), Co.AttachmentData[A].end()));
      ++A;
    }
  }
}

// The composed lines with every boundary replaced by its order of appearance, so two compositions
// of the same model compare equal.
std::vector<std::string> WithoutBoundaries(const TkrStringList& ALines) {
  std::vector<std::string> R = ALines.ToVector();
  // The position in this list is the number a boundary gets, from 0. Its header and its delimiter
  // lines thus get the same number, and a mix-up between two boundaries would still show.
  std::vector<std::string> Seen;
  for (std::string& L : R) {
    // Searching on from P + 1 ends, because the replacement does not contain "Mark=_".
    for (std::size_t P = L.find("Mark=_"); P != std::string::npos; P = L.find("Mark=_", P + 1)) {
      // For "--Mark=_12-34--" the first loop stops at the "-" after 12. The second goes on because
      // a digit follows, takes 34 and stops at the closing "--". The line becomes "--<boundary
      // 0>--".
      std::size_t E = P;
      while (E < L.size() && L[E] != '"' && L[E] != '-' && L[E] != ';') ++E;
      // A boundary ends at its quote or at the "--" of a delimiter line; "-" inside a tick count
      // is part of it only right after "Mark=_" or a digit.
      while (E < L.size() && L[E] == '-' && E + 1 < L.size() && isdigit(static_cast<unsigned char>(L[E + 1])))
        for (++E; E < L.size() && isdigit(static_cast<unsigned char>(L[E])); ++E) {
        }
      const std::string B = L.substr(P, E - P);
      auto It = std::find(Seen.begin(), Seen.end(), B);
      // insert returns an iterator into the list as it is after growing, so the subtraction below
      // gives the new boundary's number.
      if (It == Seen.end()) It = Seen.insert(Seen.end(), B);
      L.replace(P, E - P, "<boundary " + std::to_string(It - Seen.begin()) + ">");
    }
  }
  return R;
}

// Composes, reads the result into a new message and composes that again; apart from the
// boundaries, the two sets of lines must be identical.
TEST_P(MessageOracle, ComposeReadCompose_GivesTheSameLines) {
  const TCase& C = GetParam();
  TempDir Dir;
  TComposed Co = Compose(C, Dir);
  const TkrStringList First = Co.Message->MessageSource();

  // The reader keeps what it decodes; composing again takes the attachments from there. Settings
  // that are not in the message (line length, extensions, the header charset of a multipart
  // message) are the reader's own.
  TkrMailMessage In;
  In.SetCharSet(C.CharSet);
  In.SetCharsPerLine(C.CharsPerLine);
  In.SetUseHeaderEncodingExtensions(C.Extensions);
  // Keyed by the body object, because the same object asks for its content when the message is
  // composed again.
  std::map<TkrMessageBody*, std::string> Saved;
  In.OnSaveAttachment = [](TkrObject*, TkrMessageBody*, std::string&, std::unique_ptr<TkrStream>& D,
                           bool& H) {
    D = std::make_unique<TkrMemoryStream>();
    H = true;
  };
  In.OnAttachmentSaved = [&](TkrObject*, TkrMessageBody* B, const std::string&, TkrStream& D) {
    std::string Bytes(static_cast<std::size_t>(D.Size()), '\0');
    if (!Bytes.empty()) D.ReadBuffer(Bytes.data(), D.Size());
    Saved[B] = Bytes;
  };
  In.LoadFromLines(First);
  // Must be in place before In.MessageSource() below. Saved[B] would add an empty entry for a body
  // never saved, which is why the size of Saved is checked before that call.
  In.OnLoadAttachment = [&](TkrObject*, TkrMessageBody* B, std::string&, std::unique_ptr<TkrStream>& D,
                            bool& H) {
    D = std::make_unique<TkrStringStream>(Saved[B]);
    H = true;
  };
  EXPECT_EQ(In.Subject(), C.Subject);
  EXPECT_EQ(In.From().Email(), "sender@example.com");
  ASSERT_EQ(In.ToList().Count(), 2);
  EXPECT_EQ(In.ToList().Items(1)->Email(), "plain@example.org");
  EXPECT_EQ(In.Bodies().Count(), Co.Message->Bodies().Count());
  EXPECT_EQ(Saved.size(), Co.ImageData.size() + Co.AttachmentData.size());
  EXPECT_EQ(WithoutBoundaries(In.MessageSource()), WithoutBoundaries(First));
}

INSTANTIATE_TEST_SUITE_P(Shapes, MessageOracle, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<TCase>& I) {
                           std::string N = I.param.Name;
                           // GoogleTest accepts only letters, digits and underscores in a test
                           // name, so "plain-latin1" becomes "plain_latin1".
                           for (char& Ch : N)
                             if (!isalnum(static_cast<unsigned char>(Ch))) Ch = '_';
                           return N;
                         });

// The text of a body comes back as its lines, each ending in CR LF, whatever the transfer encoding:
// base64 hides nothing a reader could repair, so a dropped final break or empty last line shows there.
TEST(MessageOracleText, TextComesBackWithItsLineBreaksInEveryEncoding) {
  // One final break, one empty last line, and an empty first line with two empty last lines.
  const std::string Texts[] = {"line1\r\nline2\r\n", "line1\r\n\r\n", "\r\nline2\r\n\r\n\r\n"};
  const TkrEncodeMethod Methods[] = {cmNone, cmQuotedPrintable, cmBase64};
  for (const std::string& Text : Texts) {
    for (TkrEncodeMethod Method : Methods) {
      // In a multipart the line break before a delimiter belongs to the delimiter, so a text's own
      // final break needs another one; a single part has no such rule.
      for (bool Multipart : {false, true}) {
        // Names the combination in a failure, in hex because line breaks would not be visible.
        SCOPED_TRACE(Hex(Text) + " encoding " + EncodingName(Method) + (Multipart ? " multipart" : ""));
        TempDir Dir;
        TkrMailMessage M;
        M.SetCharSet("utf-8");
        M.From().SetEmail("sender@example.com");
        M.ToList().Add("rcpt@example.com");
        TkrTextBody* T = M.Bodies().AddText(Text);
        T->SetEncoding(Method);
        if (Multipart) M.Bodies().AddText("second part")->SetEncoding(Method);
        const TkrStringList& Lines = M.MessageSource();

        const TEmailResult R = ParseWithEmail(Lines, Dir);
        ASSERT_EQ(R.Status, 0);
        const auto Leaves = R.Leaves();
        ASSERT_EQ(Leaves.size(), Multipart ? 2u : 1u);
        // Compared without Normalized, which would strip the very breaks this test is about.
        EXPECT_EQ(Hex(Leaves[0].Payload), Hex(Text));

        if (MailparserAvailable()) {
          const TMailparserResult P = ParseWithMailparser(Lines, Dir);
          ASSERT_EQ(P.Status, 0);
          // mailparser gives LF breaks and joins the text parts with a line break.
          const std::string Want = Normalized(Text) + (Multipart ? "\n" : "");
          // Only the start is compared. For "line1\r\n\r\n" in a multipart Want is "line1\n", and
          // further breaks after it are not checked.
          EXPECT_EQ(Hex(P.Text.substr(0, Want.size())), Hex(Want)) << Hex(P.Text);
        }

        TkrMailMessage In;
        In.LoadFromLines(Lines);
        ASSERT_GE(In.Bodies().Count(), 1);
        // The first body must be the text in both shapes; the cast gives null for any other kind,
        // which the next line catches before it is used.
        auto* Back = dynamic_cast<TkrTextBody*>(In.Bodies().Items(0));
        ASSERT_NE(Back, nullptr);
        EXPECT_EQ(Hex(Back->Strings().Text()), Hex(Text));
      }
    }
  }
}
