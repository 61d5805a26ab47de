// SPDX-License-Identifier: MIT
#include "text/krTranslator.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <atomic>
#include <random>
#include <thread>

#include "platform/krStreams.h"

using namespace krinet;

namespace {

// Taking ints lets byte values above 0x7F and character literals such as 'a' share one list
// without narrowing errors. The cast keeps the low eight bits. An empty list also picks this
// overload and gives an empty array.
TkrByteArray B(std::initializer_list<int> AValues) {
  TkrByteArray R;
  for (int V : AValues) R.push_back(static_cast<std::uint8_t>(V));
  return R;
}

// Copies by iterator range, so embedded NUL bytes are kept, and a char such as '\xFF' becomes 255
// whether or not char is signed.
TkrByteArray B(const std::string& AText) {
  return TkrByteArray(AText.begin(), AText.end());
}

// Direct iconv conversion, independent of the translator; false when iconv refuses the input.
bool IconvConvert(const char* ATo, const char* AFrom, const std::string& AIn, std::string& AOut) {
  // iconv_open takes the target charset first and the source second, which is why the parameters
  // here run in the same order. An unknown name returns early and leaves AOut untouched.
  iconv_t Cd = iconv_open(ATo, AFrom);
  if (Cd == reinterpret_cast<iconv_t>(-1)) return false;
  char* In = const_cast<char*>(AIn.data());
  std::size_t InLeft = AIn.size();
  // Four output bytes for each input byte, plus 16, leave ample room for the conversions used
  // here: one single-byte character needs at most three bytes in UTF-8 and gets 20.
  std::string Buf(AIn.size() * 4 + 16, '\0');
  char* Out = Buf.data();
  std::size_t OutLeft = Buf.size();
  // iconv advances In and Out as it works and reports an error as (size_t)-1. The InLeft check
  // also demands that the whole input was consumed.
  const bool Ok = iconv(Cd, &In, &InLeft, &Out, &OutLeft) != static_cast<std::size_t>(-1) && InLeft == 0;
  iconv_close(Cd);
  // The distance Out has moved is the output length. After a refusal, AOut holds what was
  // converted before the stop, so callers use it only when the result is true.
  AOut.assign(Buf.data(), Out - Buf.data());
  return Ok;
}

// Converts UTF-8 to itself so that iconv acts as the validator: a malformed or truncated sequence
// makes the call fail, and empty text passes. The converted copy is thrown away.
bool IsWellFormedUtf8(const std::string& AText) {
  iconv_t Cd = iconv_open("UTF-8", "UTF-8");
  char* In = const_cast<char*>(AText.data());
  std::size_t InLeft = AText.size();
  std::string Buf(AText.size() + 8, '\0');
  char* O = Buf.data();
  std::size_t OutLeft = Buf.size();
  const bool Ok = iconv(Cd, &In, &InLeft, &O, &OutLeft) != static_cast<std::size_t>(-1) && InLeft == 0;
  iconv_close(Cd);
  return Ok;
}

}  // namespace

TEST(TranslatorTest, GetBytes_GrusseInUtf8AndLatin1RoundTrips) {
  // The literal is split because a hex escape takes in every hex digit that follows, so the "e"
  // would otherwise become part of \x9F.
  const std::string Text =
      "Gr\xC3\xBC\xC3\x9F"
      "e";  // Grüße
  struct {
    const char* CharSet;
    TkrByteArray Bytes;
  } Cases[] = {
      {.CharSet = "utf-8", .Bytes = B({0x47, 0x72, 0xC3, 0xBC, 0xC3, 0x9F, 0x65})},
      {.CharSet = "UTF-8", .Bytes = B({0x47, 0x72, 0xC3, 0xBC, 0xC3, 0x9F, 0x65})},
      {.CharSet = "iso-8859-1", .Bytes = B({0x47, 0x72, 0xFC, 0xDF, 0x65})},
      {.CharSet = "Latin1", .Bytes = B({0x47, 0x72, 0xFC, 0xDF, 0x65})},
      {.CharSet = "ISO-8859-2", .Bytes = B({0x47, 0x72, 0xFC, 0xDF, 0x65})},
  };
  // ü is FC and ß is DF in both Latin-1 and Latin-2, so three of the cases share the same bytes.
  // Each case also ties GetByteCount to the length that GetBytes produces.
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.CharSet);
    EXPECT_EQ(TkrTranslator::GetBytes(Text, C.CharSet), C.Bytes);
    EXPECT_EQ(TkrTranslator::GetByteCount(Text, C.CharSet), static_cast<int>(C.Bytes.size()));
    EXPECT_EQ(TkrTranslator::GetString(C.Bytes, C.CharSet), Text);
  }
}

// Every byte of every built-in single-byte row, and of a few other single-byte charsets, reads as
// iconv reads it, and every character that the charset has writes back to its byte.
TEST(TranslatorTest, SingleByteCharSets_MatchIconvOverAllBytes) {
  struct {
    const char* Name;
    const char* IconvName;
  } Rows[] = {{.Name = "ISO-8859-1", .IconvName = "ISO-8859-1"},
              {.Name = "ISO-8859-2", .IconvName = "ISO-8859-2"},
              {.Name = "Windows-1250", .IconvName = "CP1250"},
              {.Name = "ibm866", .IconvName = "IBM866"},
              {.Name = "ISO-8859-5", .IconvName = "ISO-8859-5"},
              {.Name = "koi8-r", .IconvName = "KOI8-R"},
              {.Name = "koi8-u", .IconvName = "KOI8-U"},
              {.Name = "Windows-1251", .IconvName = "CP1251"},
              {.Name = "x-mac-cyrillic", .IconvName = "MAC-CYRILLIC"},
              {.Name = "Latin1", .IconvName = "ISO-8859-1"},
              {.Name = "windows-1252", .IconvName = "CP1252"},
              {.Name = "iso-8859-15", .IconvName = "ISO-8859-15"},
              {.Name = "cp437", .IconvName = "CP437"}};
  for (const auto& Row : Rows) {
    for (int Byte = 0; Byte < 256; ++Byte) {
      SCOPED_TRACE(std::string(Row.Name) + " byte " + std::to_string(Byte));
      std::string Expected;
      // The input is built with an explicit length of one, so byte 0 is converted as a real
      // character and not taken as the end of a string.
      const bool Defined =
          IconvConvert("UTF-8", Row.IconvName, std::string(1, static_cast<char>(Byte)), Expected);
      // A byte that iconv refuses, such as 0x81 in CP1252, must read as U+FFFD (EF BF BD). It gets
      // no write-back check, since U+FFFD is not a character of the charset and cannot lead back
      // to the byte.
      EXPECT_EQ(TkrTranslator::GetString(B({Byte}), Row.Name), Defined ? Expected : "\xEF\xBF\xBD");
      if (Defined) {
        EXPECT_EQ(TkrTranslator::GetBytes(Expected, Row.Name), B({Byte}));
      }
    }
  }
}

TEST(TranslatorTest, Latin2_MovesOnlyTheLettersThatDifferFromWindows1250) {
  // A1 (Ą) is the same character in both; A9 (Š) is 8A in Windows-1250.
  const std::string Text = TkrTranslator::GetString(B({0xA1, 0xA9}), "ISO-8859-2");
  EXPECT_EQ(Text, "\xC4\x84\xC5\xA0");
  // Text is U+0104 followed by U+0160. Written as Windows-1250 they land on A5 and 8A, so Latin-2
  // byte A1 becomes A5 and A9 becomes 8A.
  EXPECT_EQ(TkrTranslator::GetBytes(Text, "Windows-1250"), B({0xA5, 0x8A}));
}

// Russian text encoded as KOI8-R, misread as Windows-1251 and encoded as KOI8-R again reads back
// through "KOI8-WIN" as the original text, and writing the text through "KOI8-WIN" redoes the damage.
TEST(TranslatorTest, Koi8Win_UndoesADoubleKoi8Recoding) {
  std::string Letters;
  // Builds the 64 letters from U+0410 to U+044F as two-byte UTF-8 by hand. For 0x410, C >> 6 is
  // 0x10 and gives D0, and the low six bits are 0x10 and give 90; the last letter, 0x44F, becomes
  // D1 8F.
  for (char32_t C = 0x410; C <= 0x44F; ++C) {
    Letters += static_cast<char>(0xC0 | (C >> 6));
    Letters += static_cast<char>(0x80 | (C & 0x3F));
  }
  // For U+0410 the chain runs: KOI8-R writes E1, Windows-1251 reads E1 as U+0431, and KOI8-R
  // writes that as C2. "KOI8-WIN" must therefore read C2 as U+0410. Each step succeeds because
  // KOI8-R keeps these letters in C0 to FF, where Windows-1251 has letters that KOI8-R can write
  // too.
  std::string Koi1, Misread, Koi2;
  ASSERT_TRUE(IconvConvert("KOI8-R", "UTF-8", Letters, Koi1));
  ASSERT_TRUE(IconvConvert("UTF-8", "CP1251", Koi1, Misread));
  ASSERT_TRUE(IconvConvert("KOI8-R", "UTF-8", Misread, Koi2));
  EXPECT_EQ(TkrTranslator::GetString(B(Koi2), "KOI8-WIN"), Letters);
  EXPECT_EQ(TkrTranslator::GetBytes(Letters, "koi8-win"), B(Koi2));
}

// "WIN-KOI8" holds Windows-1251 on the wire: its letters read and write as Windows-1251 letters.
TEST(TranslatorTest, WinKoi8_WireSideIsWindows1251) {
  // C0 to FF is the range where Windows-1251 keeps the letters U+0410 to U+044F; bytes below it
  // are not checked here.
  for (int Byte = 0xC0; Byte < 256; ++Byte) {
    SCOPED_TRACE(Byte);
    std::string Expected;
    ASSERT_TRUE(IconvConvert("UTF-8", "CP1251", std::string(1, static_cast<char>(Byte)), Expected));
    EXPECT_EQ(TkrTranslator::GetString(B({Byte}), "WIN-KOI8"), Expected);
    EXPECT_EQ(TkrTranslator::GetBytes(Expected, "WIN-KOI8"), B({Byte}));
  }
}

TEST(TranslatorTest, NameSelection_CaseInsensitiveButNotTrimmed) {
  // Comparing pointers shows that every spelling finds the same table object, not an equal copy.
  // The table count is pinned as well, so adding or removing a table means changing the 12.
  // "utf-8" has no table although the translator converts it.
  const TkrCharSetTable* Koi = TkrTranslator::GetCharSetTable("koi8-r");
  ASSERT_NE(Koi, nullptr);
  EXPECT_EQ(TkrTranslator::CharSetTables().size(), 12u);
  EXPECT_EQ(TkrTranslator::GetCharSetTable("Koi8-R"), Koi);
  EXPECT_EQ(TkrTranslator::GetCharSetTable("KOI8-R"), Koi);
  EXPECT_EQ(TkrTranslator::GetCharSetTable(" koi8-r"), nullptr);
  EXPECT_EQ(TkrTranslator::GetCharSetTable("utf-8"), nullptr);
}

// Names that select no conversion leave every byte alone in both directions.
TEST(TranslatorTest, PassThroughNames_KeepBytesUnchanged) {
  // All 256 byte values in a row include NUL and are not valid UTF-8, so a conversion or repair
  // applied by mistake would change them.
  std::string All;
  for (int I = 0; I < 256; ++I) All += static_cast<char>(I);
  const TkrByteArray AllBytes = B(All);
  EXPECT_EQ(TkrTranslator::GetBytes(All), AllBytes);
  // Several names are near misses of real ones: a leading or trailing space, an iconv-style
  // suffix, a line break with more text. The whole name has to match; a known beginning is not
  // enough.
  for (const char* Name : {"", "us-ascii", "US-ASCII", " koi8-r", "x-no-such-charset", "koi8-r//TRANSLIT",
                           "utf-8 ", "ISO-8859-1\r\nX: y"}) {
    SCOPED_TRACE(Name);
    EXPECT_EQ(TkrTranslator::GetBytes(All, Name), AllBytes);
    EXPECT_EQ(TkrTranslator::GetString(AllBytes, Name), All);
  }
}

// Charset names arrive in received messages; however many unknown ones pass, they keep passing bytes
// unchanged and known names keep converting.
TEST(TranslatorTest, ManyUnknownNames_StillPassBytesAndLeaveKnownNamesWorking) {
  const TkrByteArray Bytes = B({'a', 0xA4, 0xFF});
  for (int I = 0; I < 600; ++I) {
    const std::string Name = "x-unknown-" + std::to_string(I);
    ASSERT_EQ(TkrTranslator::GetString(Bytes, Name), "a\xA4\xFF") << Name;
  }
  // Asks for an early name again after 600 different ones, so a result that depended on how many
  // names came before would show up here.
  EXPECT_EQ(TkrTranslator::GetString(Bytes, "x-unknown-7"), "a\xA4\xFF");
  EXPECT_EQ(TkrTranslator::GetBytes("\xE2\x82\xAC", "iso-8859-15"), B({0xA4}));
  EXPECT_EQ(TkrTranslator::GetString(B({0x80}), "windows-1252"), "\xE2\x82\xAC");
}

TEST(TranslatorTest, OtherKnownCharSets_AreTranscoded) {
  const std::string Euro = "\xE2\x82\xAC";
  EXPECT_EQ(TkrTranslator::GetBytes(Euro, "windows-1252"), B({0x80}));
  EXPECT_EQ(TkrTranslator::GetString(B({0x80}), "Windows-1252"), Euro);
  EXPECT_EQ(TkrTranslator::GetBytes(Euro, "iso-8859-15"), B({0xA4}));
  const std::string Text = "a\xC3\xBC\xF0\x9F\x98\x80";
  // Plain "utf-16" leaves the byte order open, so only the round trip is checked. The next check
  // names the little-endian form, which allows exact bytes to be expected.
  EXPECT_EQ(TkrTranslator::GetString(TkrTranslator::GetBytes(Text, "utf-16"), "utf-16"), Text);
  EXPECT_EQ(TkrTranslator::GetBytes("A", "utf-16le"), B({0x41, 0x00}));
  EXPECT_EQ(TkrTranslator::GetBytes("A1", "IBM037"), B({0xC1, 0xF1}));  // EBCDIC: not even ASCII stays
  EXPECT_EQ(TkrTranslator::GetString(B({0xC1, 0xF1}), "IBM037"), "A1");
}

TEST(TranslatorTest, MissingCharacters_WriteAsQuestionMark) {
  const std::string Text = "x\xE0\xB8\x81\xF0\x9F\x98\x80y";  // x, Thai ko kai, an emoji, y
  for (const char* Name : {"ISO-8859-1", "koi8-r", "KOI8-WIN", "shift_jis"}) {
    SCOPED_TRACE(Name);
    // Replacement counts characters, not bytes: the three-byte and the four-byte sequence each
    // become one question mark, giving four bytes in all.
    EXPECT_EQ(TkrTranslator::GetBytes(Text, Name), B("x??y"));
  }
  EXPECT_EQ(TkrTranslator::GetBytes("x?y", "utf-16le"), B({'x', 0, '?', 0, 'y', 0}));
  // C3 announces a two-byte sequence but y cannot continue it. Only the C3 is replaced and y
  // survives. The substitute is a question mark even though UTF-16 could hold U+FFFD.
  EXPECT_EQ(TkrTranslator::GetBytes("x\xC3y", "utf-16le"), B({'x', 0, '?', 0, 'y', 0}));
}

TEST(TranslatorTest, CanEncode_TellsWhetherEveryCharacterSurvives) {
  const std::string Euro = "5 \xE2\x82\xAC?";  // "5 €?": the question mark is real text
  const std::string Gruesse =
      "Gr\xC3\xBC\xC3\x9F"
      "e?";
  struct TCase {
    const char* CharSet;
    std::string Text;
    bool Fits;
  };
  // Real question marks in the texts keep a lossless "?" apart from a substituted one. For
  // us-ascii the answer is false on non-ASCII text even though GetBytes passes those bytes
  // through, while an empty or unknown name accepts everything. Malformed text does not fit even
  // utf-8.
  const TCase Cases[] = {
      {.CharSet = "iso-8859-1", .Text = Gruesse, .Fits = true},
      {.CharSet = "iso-8859-1", .Text = Euro, .Fits = false},
      {.CharSet = "iso-8859-15", .Text = Euro, .Fits = true},
      {.CharSet = "windows-1252", .Text = Euro, .Fits = true},
      {.CharSet = "koi8-r", .Text = Gruesse, .Fits = false},
      {.CharSet = "shift_jis", .Text = "\xE6\x97\xA5\xE6\x9C\xAC", .Fits = true},
      {.CharSet = "us-ascii", .Text = "plain ?", .Fits = true},
      {.CharSet = "us-ascii", .Text = Gruesse, .Fits = false},
      {.CharSet = "utf-8", .Text = Euro + "\xF0\x9F\x98\x80", .Fits = true},
      {.CharSet = "utf-8", .Text = "bad \xC3", .Fits = false},
      {.CharSet = "", .Text = Euro, .Fits = true},
      {.CharSet = "no-such-charset", .Text = Euro, .Fits = true},
      {.CharSet = "iso-8859-1", .Text = "", .Fits = true},
  };
  for (const TCase& C : Cases) {
    EXPECT_EQ(TkrTranslator::CanEncode(C.Text, C.CharSet), C.Fits) << C.CharSet << " / " << C.Text;
  }
}

TEST(TranslatorTest, Utf8Reading_RepairsMalformedInput) {
  // Reading marks damage with U+0080, one per malformed sequence and not one per byte: E2 82 gives
  // a single mark. The byte after a broken lead can be swallowed, as C3 41 gives the mark without
  // an "A", yet C3 20 gives just the space.
  const std::string Sub = "\xC2\x80";
  struct {
    TkrByteArray In;
    std::string Out;
  } Cases[] = {
      {.In = B({0xC3, 0x20}), .Out = " "},
      {.In = B({0xC3, 0x41}), .Out = Sub},
      {.In = B({0x41, 0xC3}), .Out = "A" + Sub},
      {.In = B({0xE2, 0x82}), .Out = Sub},
      {.In = B({0x80, 0x41}), .Out = Sub},
      {.In = B({0xC0, 0xAF}), .Out = Sub},                    // overlong '/'
      {.In = B({0xC0, 0x8D, 0xC0, 0x8A}), .Out = Sub + Sub},  // overlong CR LF never becomes a line break
      {.In = B({0xE0, 0x80, 0x8A}), .Out = Sub},              // three-byte overlong LF
      {.In = B({0xE0, 0x80, 0xAF}), .Out = Sub},              // three-byte overlong '/'
      {.In = B({0xF0, 0x80, 0x80, 0x8A}), .Out = Sub},        // four-byte overlong LF
      {.In = B({0xF0, 0x80, 0x80, 0xAF, 0x41}), .Out = Sub + "A"},
      {.In = B({0xE0, 0x9F, 0xBF}), .Out = Sub},             // U+07FF in three bytes: overlong by one
      {.In = B({0xE0, 0xA0, 0x80}), .Out = "\xE0\xA0\x80"},  // U+0800, the first real three-byte form
      {.In = B({0xED, 0xA0, 0x80}), .Out = Sub},             // lone surrogate
      {.In = B({0xF4, 0x90, 0x80, 0x80}), .Out = Sub},       // above U+10FFFF
      {.In = B({0xF0, 0x9F, 0x98, 0x80}), .Out = "\xF0\x9F\x98\x80"},
      {.In = B({0xEF, 0xBB, 0xBF, 0x41}),
       .Out = "\xEF\xBB\xBF"
              "A"},  // a byte-order mark is an ordinary character
      {.In = B({0x61, 0x00, 0x62}), .Out = std::string("a\0b", 3)},
      {.In = B({}), .Out = ""},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(testing::PrintToString(C.In));
    EXPECT_EQ(TkrTranslator::GetString(C.In, "utf-8"), C.Out);
  }
}

TEST(TranslatorTest, Utf8Writing_KeepsWellFormedTextAndReplacesMalformedBytes) {
  EXPECT_EQ(TkrTranslator::GetBytes("\xF0\x9F\x98\x80", "utf-8"), B({0xF0, 0x9F, 0x98, 0x80}));
  // Writing replaces a malformed byte with U+FFFD, unlike reading, which uses U+0080. Code that
  // compares the two directions must expect different marks.
  EXPECT_EQ(TkrTranslator::GetBytes("a\xFF"
                                    "b",
                                    "utf-8"),
            B({'a', 0xEF, 0xBF, 0xBD, 'b'}));
  // The explicit length keeps the NUL inside the string; building it from the bare literal would
  // stop after "a".
  EXPECT_EQ(TkrTranslator::GetBytes(std::string("a\0b", 3), "utf-8"), B({'a', 0, 'b'}));
  EXPECT_TRUE(TkrTranslator::GetBytes("", "utf-8").empty());
}

TEST(TranslatorTest, GetStringRange_CutsToTheArray) {
  const TkrByteArray Bytes = B("abcdef");
  struct {
    int Index, Count;
    const char* Out;
  } Cases[] = {{.Index = 0, .Count = 0, .Out = ""},   {.Index = 0, .Count = 6, .Out = "abcdef"},
               {.Index = 1, .Count = 2, .Out = "bc"}, {.Index = 4, .Count = 10, .Out = "ef"},
               {.Index = 2, .Count = -1, .Out = ""},  {.Index = 6, .Count = 1, .Out = ""},
               {.Index = -1, .Count = 3, .Out = ""}};
  // A count that runs past the end is clipped, so index 4 with count 10 gives "ef". A negative
  // index is not clipped: -1 with count 3 gives nothing, not "ab". An index equal to the size is
  // also allowed and gives nothing.
  for (const auto& C : Cases) {
    SCOPED_TRACE(testing::Message() << C.Index << "," << C.Count);
    EXPECT_EQ(TkrTranslator::GetString(Bytes, C.Index, C.Count, "utf-8"), C.Out);
  }
  EXPECT_EQ(TkrTranslator::GetString(Bytes.data() + 1, 3, "koi8-r"), "bcd");
  // A null pointer gives empty text even with a positive count.
  EXPECT_EQ(TkrTranslator::GetString(nullptr, 3, "koi8-r"), "");
}

// Random bytes through every kind of charset: decoding never fails and always yields valid UTF-8.
TEST(TranslatorTest, RandomBytes_DecodeToWellFormedText) {
  // The fixed seed produces the same byte arrays on every run, so a failure can be repeated.
  // Lengths run from 0 to 39.
  std::mt19937 Rng(12345);
  for (const char* Name :
       {"utf-8", "koi8-r", "KOI8-WIN", "WIN-KOI8", "windows-1252", "shift_jis", "utf-16"}) {
    for (int Round = 0; Round < 200; ++Round) {
      TkrByteArray Bytes(Rng() % 40);
      for (auto& X : Bytes) X = static_cast<std::uint8_t>(Rng());
      const std::string Text = TkrTranslator::GetString(Bytes, Name);
      ASSERT_TRUE(IsWellFormedUtf8(Text)) << Name << " " << testing::PrintToString(Bytes);
      const TkrByteArray Written = TkrTranslator::GetBytes(Text, Name);
      // Only asks that non-empty text does not write as nothing. Equality with the original bytes
      // cannot be demanded, because replaced bytes do not come back.
      ASSERT_FALSE(Written.empty() && !Text.empty()) << Name;
    }
  }
}

TEST(TranslatorTest, StreamTranslation_ConvertsWholeSourceAndKeepsPositions) {
  TkrMemoryStream Source;
  Source.WriteBytes(B({0xF0, 0xD2, 0xC9}));  // "При" in KOI8-R
  // Leaves the source in the middle: all three bytes must still be translated, and the position
  // must be 2 again afterwards.
  Source.SetPosition(2);
  TkrMemoryStream Dest;
  // Puts old content in the destination and leaves its position at 2. Translation must replace
  // that content, since only the six new bytes are expected, and still leave the position at 2.
  Dest.WriteString("zz");
  TkrTranslator::TranslateFrom("koi8-r", Source, Dest);
  EXPECT_EQ(Source.Position(), 2);
  EXPECT_EQ(Dest.Position(), 2);
  const std::string Expected = "\xD0\x9F\xD1\x80\xD0\xB8";
  EXPECT_EQ(Dest.Bytes(), B(Expected));

  TkrMemoryStream Back;
  Dest.SetPosition(0);
  TkrTranslator::TranslateTo("KOI8-R", Dest, Back);
  EXPECT_EQ(Back.Bytes(), B({0xF0, 0xD2, 0xC9}));
  EXPECT_EQ(TkrTranslator::TranslateFrom("no-row", "\xF0"), "\xF0");
}

TEST(TranslatorTest, WideConversions_HandleSurrogatePairs) {
  // U+1F600 lies above U+FFFF, so it takes two UTF-16 units, D83D and DE00, against four UTF-8
  // bytes. Wide therefore has four units where Utf8 has seven bytes.
  const std::u16string Wide = u"a\u00FC\U0001F600";
  const TkrByteArray Utf8 = B({'a', 0xC3, 0xBC, 0xF0, 0x9F, 0x98, 0x80});
  EXPECT_EQ(TkrTranslator::Utf8Encode(Wide), Utf8);
  EXPECT_EQ(TkrTranslator::Utf8Decode(Utf8), Wide);
  EXPECT_EQ(TkrTranslator::StringToWide("a\xC3\xBC\xF0\x9F\x98\x80"), Wide);
  // A surrogate without its partner is no character and becomes U+FFFD, whereas malformed UTF-8
  // being widened becomes U+0080, as in GetString.
  EXPECT_EQ(TkrTranslator::WideToString(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD");
  EXPECT_EQ(TkrTranslator::Utf8Decode(B({0xC3, 0x41})), u"\u0080");
}

// A path or a line break smuggled in as an overlong form must not appear after widening.
TEST(TranslatorTest, WideConversions_NeverTurnOverlongFormsIntoLineBreaksOrSlashes) {
  // Each entry carries the payload bits of LF, CR or "/" in more bytes than needed. C0 AF holds 0
  // and 2F, so a decoder that merely joins the bits would produce a slash.
  const TkrByteArray Overlong[] = {
      B({0xC0, 0x8A}),
      B({0xC0, 0xAF}),
      B({0xE0, 0x80, 0x8A}),
      B({0xE0, 0x80, 0xAF}),
      B({0xE0, 0x80, 0x8D}),
      B({0xF0, 0x80, 0x80, 0x8A}),
      B({0xF0, 0x80, 0x80, 0xAF}),
  };
  for (const TkrByteArray& In : Overlong) {
    SCOPED_TRACE(testing::PrintToString(In));
    for (const std::u16string& Wide :
         {TkrTranslator::Utf8Decode(In), TkrTranslator::StringToWide(std::string(In.begin(), In.end()))}) {
      // Dropping the sequence silently is not accepted either; something must remain in its place.
      EXPECT_FALSE(Wide.empty());
      for (const char16_t C : Wide) {
        EXPECT_NE(C, u'\n');
        EXPECT_NE(C, u'\r');
        EXPECT_NE(C, u'/');
      }
    }
  }
}

TEST(TranslatorTest, ConcurrentConversions_GiveTheSameResults) {
  const std::string Text =
      "Gr\xC3\xBC\xC3\x9F"
      "e \xD0\x9F\xD1\x80\xD0\xB8";
  const std::vector<std::string> Names = {"windows-1252", "koi8-u", "utf-16", "utf-8", "shift_jis"};
  std::vector<std::string> Expected;
  // Expected results are taken on one thread before the others start. They are not simply Text,
  // because some of the charsets lack some letters: windows-1252 has no Cyrillic, so those three
  // letters come back as question marks.
  for (const auto& Name : Names)
    Expected.push_back(TkrTranslator::GetString(TkrTranslator::GetBytes(Text, Name), Name));
  std::atomic<int> Mismatches{0};
  std::vector<std::thread> Threads;
  for (int T = 0; T < 4; ++T) {
    // The threads capture the locals by reference and only read them, apart from the atomic
    // counter. They must all be joined before the counter is checked and the locals go away.
    Threads.emplace_back([&] {
      for (int I = 0; I < 200; ++I)
        for (std::size_t N = 0; N < Names.size(); ++N)
          if (TkrTranslator::GetString(TkrTranslator::GetBytes(Text, Names[N]), Names[N]) != Expected[N])
            ++Mismatches;
    });
  }
  for (auto& T : Threads) T.join();
  EXPECT_EQ(Mismatches.load(), 0);
}

TEST(TkrTranslator, IsKnownCharSet_OnlyNamesWhoseBytesAreConverted) {
  // Being known is not the same as changing bytes: US-ASCII is known although GetBytes passes its
  // bytes through, while the empty name is accepted by GetBytes and still is not known. Suffixes
  // and leading spaces make a name unknown here too.
  const struct {
    const char* Name;
    bool Known;
  } Cases[] = {
      {.Name = "utf-8", .Known = true},
      {.Name = "US-ASCII", .Known = true},
      {.Name = "koi8-r", .Known = true},
      {.Name = "KOI8-WIN", .Known = true},
      {.Name = "shift_jis", .Known = true},
      {.Name = "ISO-2022-JP", .Known = true},
      {.Name = "windows-1252", .Known = true},
      {.Name = "", .Known = false},
      {.Name = "x-no-such-charset", .Known = false},
      {.Name = "utf-8//TRANSLIT", .Known = false},
      {.Name = " koi8-r", .Known = false},
  };
  for (const auto& C : Cases) EXPECT_EQ(TkrTranslator::IsKnownCharSet(C.Name), C.Known) << C.Name;
}
