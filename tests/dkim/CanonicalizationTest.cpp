// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "DkimTestKit.h"
#include "crypto/krCryptHash.h"
#include "dkim/krDkimCanonicalizer.h"

using namespace krinet;

using namespace dkimtest;

namespace {

// Checks the simple and relaxed DKIM canonicalizers against exact expected bytes. The tests pass
// message lines, where the first empty line separates header from body, through two helpers that
// take the message by value, so one list can feed several calls unchanged. Most results are
// compared as strings; the empty-body forms are also hashed with SHA-256 and compared as Base64,
// the form a signature carries.
std::string HeaderOf(TkrDkimCanonicalizer& ACanon, TkrStringList AMessage, const TkrStringList& ANames) {
  return ACanon.CanonicalizeHeader(AMessage, ANames);
}

std::string BodyOf(TkrDkimCanonicalizer& ACanon, TkrStringList AMessage) {
  return ACanon.CanonicalizeBody(AMessage);
}

std::string Sha256Base64(const std::string& AText) {
  TkrSha256 H;
  H.Init();
  const TkrByteArray B(AText.begin(), AText.end());
  H.Update(B, 0, static_cast<int>(B.size()));
  TkrByteArray D;
  H.Done(D);
  return TkrEncoder::EncodeBytes(D, cmBase64);
}

// The example of RFC 6376 section 3.4.5.
const TkrStringList kRfcExample{"A: X", "B : Y\t", "\tZ  ", "", " C ", "D \t E", "", ""};

}  // namespace

TEST(DkimCanonicalization, Rfc6376Example_GivesThePublishedForms) {
  TkrDkimSimpleCanonicalizer Simple;
  TkrDkimRelaxedCanonicalizer Relaxed;
  const TkrStringList Names{"A", "B"};
  struct {
    TkrDkimCanonicalizer* Canon;
    const char* Header;
    const char* Body;
  } const Cases[] = {
      {.Canon = &Relaxed, .Header = "a:X\r\nb:Y Z\r\n", .Body = " C\r\nD E\r\n"},
      {.Canon = &Simple, .Header = "A: X\r\nB : Y\t\r\n\tZ  \r\n", .Body = " C \r\nD \t E\r\n"},
  };
  // Relaxed joins "B : Y\t" and its continuation "\tZ  " into "b:Y Z": the tabs around the fold
  // become one space and the trailing spaces go. Simple keeps the fold and every space.
  for (const auto& C : Cases) {
    EXPECT_EQ(HeaderOf(*C.Canon, kRfcExample, Names), C.Header);
    EXPECT_EQ(BodyOf(*C.Canon, kRfcExample), C.Body);
  }
}

TEST(DkimCanonicalization, EmptyBodies_FollowErrata1376) {
  TkrDkimSimpleCanonicalizer Simple;
  TkrDkimRelaxedCanonicalizer Relaxed;
  for (const TkrStringList& M : {TkrStringList{"From: a@b.c"}, TkrStringList{"From: a@b.c", ""},
                                 TkrStringList{"From: a@b.c", "", "", " \t", ""}}) {
    // Only the five-line message exceeds 4. Its " \t" line is content for simple, so just the last
    // empty line is dropped; relaxed reduces it to an empty line and the whole body vanishes.
    EXPECT_EQ(BodyOf(Simple, M), M.Count() > 4 ? "\r\n \t\r\n" : "\r\n");
    EXPECT_EQ(BodyOf(Relaxed, M), "");
  }
  // The two modes hash different input for the same message: zero bytes under relaxed, a single
  // CRLF under simple.
  EXPECT_EQ(Sha256Base64(BodyOf(Relaxed, {"From: a@b.c", ""})),
            "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
  EXPECT_EQ(Sha256Base64(BodyOf(Simple, {"From: a@b.c", ""})),
            "frcCV1k9oG9oKj3dpUqdJg1PxRT2RSN/XKdLCPjaYaY=");
  // Trailing empty lines go under both; one line break stays.
  EXPECT_EQ(BodyOf(Simple, {"From: a@b.c", "", "a", "", ""}), "a\r\n");
  EXPECT_EQ(BodyOf(Relaxed, {"From: a@b.c", "", "a", "", ""}), "a\r\n");
}

TEST(DkimCanonicalization, Relaxed_CollapsesWhiteSpaceAndLowerCasesNames) {
  TkrDkimRelaxedCanonicalizer Relaxed;
  EXPECT_EQ(HeaderOf(Relaxed, {"SUBJECT:  Hello   World ", " again", "", "x"}, {"subject"}),
            "subject:Hello World again\r\n");
  // A leading run shrinks to one space, but a trailing run disappears entirely.
  EXPECT_EQ(Relaxed.CanonicalizeBodyLine("  a  b  "), " a b");
  EXPECT_EQ(Relaxed.CanonicalizeBodyLine("\t"), "");
}

TEST(DkimCanonicalization, Relaxed_KeepsLoneCrAndLf) {
  // Only SP and HTAB are white space: a lone CR or LF is content, in the body and in a field.
  TkrDkimRelaxedCanonicalizer Relaxed;
  EXPECT_EQ(Relaxed.CanonicalizeBodyLine("a \r b\n\n  c \r"), "a \r b\n\n c \r");
  EXPECT_EQ(Relaxed.CanonicalizeBodyLine("\n"), "\n");
  // The space before the inner LF stays because it does not end the field.
  EXPECT_EQ(HeaderOf(Relaxed, {"Subject: \rone \n  two\n", "", "x"}, {"subject"}),
            "subject:\rone \n two\n\r\n");
  // A line holding just CR is not empty, so it survives the trimming of trailing lines.
  EXPECT_EQ(BodyOf(Relaxed, {"From: a@b.c", "", "x\r", "\r", ""}), "x\r\r\n\r\r\n");
}

TEST(DkimCanonicalization, RepeatedFields_AreTakenFromTheBottomUp) {
  TkrDkimSimpleCanonicalizer Simple;
  const TkrStringList M{"From: first", "To: t", "From: second", "Subject: s", "From: third", "", "body"};
  EXPECT_EQ(HeaderOf(Simple, M, {"From"}), "From: third\r\n");
  // Names match without regard to case, each repeat takes the next field upwards, and output
  // follows the order of the names. The absent Cc adds nothing.
  EXPECT_EQ(HeaderOf(Simple, M, {"from", "FROM", "Cc", "To"}), "From: third\r\nFrom: second\r\nTo: t\r\n");
  // Asked for more often than present: the extra names add nothing.
  EXPECT_EQ(HeaderOf(Simple, M, {"To", "To"}), "To: t\r\n");
}

TEST(DkimCanonicalization, FieldWrittenWithSpaceBeforeColon_IsFound) {
  TkrDkimSimpleCanonicalizer Simple;
  TkrDkimRelaxedCanonicalizer Relaxed;
  const TkrStringList M{"Subject : Hi", "", "body"};
  EXPECT_EQ(HeaderOf(Simple, M, {"Subject"}), "Subject : Hi\r\n");
  EXPECT_EQ(HeaderOf(Relaxed, M, {"Subject"}), "subject:Hi\r\n");
}

TEST(DkimCanonicalization, BodyLimit_StopsTheStreamButCountsTheWholeBody) {
  TkrDkimSimpleCanonicalizer Simple;
  TkrStringList M{"From: a@b.c", "", "hello", "world"};
  std::string Out;
  // The limit of 7 covers "hello" plus its CRLF, while the return value counts both lines: 7 + 7 =
  // 14.
  const auto Total = Simple.CanonicalizeBodyTo(
      M, [&](const char* D, std::size_t N) { Out.append(D, N); }, 7);
  EXPECT_EQ(Out, "hello\r\n");
  EXPECT_EQ(Total, 14);
}
