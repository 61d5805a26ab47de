// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>
#include <vector>

#include "mime/krEncoder.h"
#include "mime/krPercentEncoder.h"
#include "text/krTranslator.h"

using namespace krinet;

namespace {

// Checks TkrEncoder and the percent encoder against known texts, for damaged input and on random
// bytes. The helpers here convert between strings and byte arrays and build a new encoder per
// call, so settings do not leak from one check to the next; tests about batches, error policy or
// the stopped state keep an encoder of their own. Known texts fix the exact output, while round
// trips show that decoding undoes encoding. The base64 vector paths are held against the scalar
// path, and since the chosen path lives outside the encoder object, those tests restore it when
// they end.
TkrByteArray Bytes(const std::string& S) {
  return TkrByteArray(S.begin(), S.end());
}
std::string Str(const TkrByteArray& B) {
  return std::string(B.begin(), B.end());
}

// Uses the member EncodeBytes, which breaks lines at the width unless ASuppress is set. The static
// EncodeBytes that takes a method, used further below, writes no line breaks.
std::string Encode(TkrEncodeMethod AMethod, const std::string& AData, int ACharsPerLine = 76,
                   bool ASuppress = false) {
  TkrEncoder E;
  E.SetEncodeMethod(AMethod);
  E.SetCharsPerLine(ACharsPerLine);
  E.SetSuppressCrlf(ASuppress);
  return E.EncodeBytes(Bytes(AData));
}

// The error policy stays at its default, so a wrong symbol in base64 text leaves this helper as an
// EkrEncoderError.
std::string Decode(TkrEncodeMethod AMethod, const std::string& AText) {
  TkrEncoder E;
  E.SetEncodeMethod(AMethod);
  return Str(E.DecodeToBytes(AText));
}

TkrEncodeMethod Preferred(const std::string& AData, int ACharsPerLine = 76, bool AAllowEsc = false) {
  TkrEncoder E;
  E.SetCharsPerLine(ACharsPerLine);
  E.SetAllowESC(AAllowEsc);
  return E.GetPreferredEncoding(Bytes(AData));
}

}  // namespace

// Length counts per line: 77 letters are one over the limit and need the soft breaks of
// quoted-printable, while two lines of 76 pass unchanged. One byte in four outside ASCII still
// gives quoted-printable, three in four give base64. A control character such as tab leads to
// base64, and ESC does too unless it is allowed.
TEST(Encoder, GetPreferredEncoding_ChoosesByContent) {
  struct {
    std::string Data;
    bool AllowEsc;
    TkrEncodeMethod Expected;
  } Cases[] = {
      {"hello", false, cmNone},
      {std::string(77, 'a'), false, cmQuotedPrintable},
      {std::string(77, 'a') + "\r\nshort", false, cmQuotedPrintable},
      {std::string(76, 'a') + "\r\n" + std::string(76, 'b'), false, cmNone},
      {"a\tb", false, cmBase64},
      {"abc\xE9", false, cmQuotedPrintable},
      {"\x80\x81\x82z", false, cmBase64},
      {"a\x1B$B", true, cmNone},
      {"a\x1B$B", false, cmBase64},
      {"", false, cmNone},
  };
  for (const auto& C : Cases) EXPECT_EQ(Preferred(C.Data, 76, C.AllowEsc), C.Expected) << C.Data;
}

TEST(Encoder, GetPreferredEncoding_KeepsStreamPosition) {
  TkrMemoryStream S;
  S.WriteString("xx\x01yy");
  // Position 3 lies behind the control character, so that byte must not influence the choice.
  S.SetPosition(3);
  TkrEncoder E;
  EXPECT_EQ(E.GetPreferredEncoding(S), cmNone);  // only "yy" is looked at
  // The caller can go on to encode the same stream from where it stood.
  EXPECT_EQ(S.Position(), 3);
}

// Base64 widths come out as multiples of four, because four characters carry three bytes, with 64
// as the floor: 10 gives 64 and 82 gives 84. Quoted-printable needs at least 4, room for one
// escape such as =E9 and the = of a soft break.
TEST(Encoder, GetLineLength_ClampsPerMethod) {
  struct {
    TkrEncodeMethod Method;
    int CharsPerLine;
    int Expected;
  } Cases[] = {
      {cmBase64, 100, 100},
      {cmBase64, 10, 64},
      {cmBase64, 76, 76},
      {cmBase64, 77, 80},
      {cmBase64, 81, 80},
      {cmBase64, 82, 84},
      {cmBase64, 0, 64},
      {cmQuotedPrintable, 0, 4},
      {cmQuotedPrintable, 200, 132},
      {cmUUEncode, 0, 3},
      {cmUUEncode, 500, 132},
      {cmNone, 0, 76},
      {cm8Bit, 50, 50},
      // The largest width rounds up past the int range; it stays at the last whole group.
      {cmBase64, INT_MAX, INT_MAX / 4 * 4},
  };
  for (const auto& C : Cases) {
    TkrEncoder E;
    E.SetEncodeMethod(C.Method);
    E.SetCharsPerLine(C.CharsPerLine);
    EXPECT_EQ(E.GetLineLength(), C.Expected) << C.Method << " " << C.CharsPerLine;
  }
}

// Only the pair CR LF stays a line break; a lone CR or LF is data and becomes =0D or =0A. The 80
// letters are cut after 71, which with the soft break's = makes a line of 72 characters, and the
// other 9 follow.
TEST(Encoder, QuotedPrintable_EncodesKnownTexts) {
  struct {
    std::string Data;
    std::string Expected;
  } Cases[] = {
      {"a=b", "a=3Db"},
      {"a\rb", "a=0Db"},
      {"a\r", "a=0D"},
      {"a\nb", "a=0Ab"},
      {"\t", "=09"},
      {"line1\r\nline2", "line1\r\nline2"},
      {"\xE9t\xE9", "=E9t=E9"},
      {std::string(80, 'x'), std::string(71, 'x') + "=\r\n" + std::string(9, 'x')},
      // Trailing white space would be dropped by readers, so it is escaped.
      {"end ", "end=20"},
      {"sig \r\nx", "sig=20\r\nx"},
  };
  for (const auto& C : Cases) EXPECT_EQ(Encode(cmQuotedPrintable, C.Data), C.Expected) << C.Data;
}

TEST(Encoder, QuotedPrintable_LinesStayWithinLimit) {
  std::string Text;
  // Every third byte needs a three-character escape and some of the others are spaces, so escapes
  // and spaces meet the line end at changing places.
  for (int I = 0; I < 400; ++I) Text += static_cast<char>(I % 3 == 0 ? '\xE9' : (I % 7 == 0 ? ' ' : 'a'));
  const std::string Out = Encode(cmQuotedPrintable, Text);
  std::size_t Start = 0;
  while (Start < Out.size()) {
    std::size_t End = Out.find("\r\n", Start);
    // The last line has no CR LF after it; End + 2 then lies past the text and ends the loop.
    if (End == std::string::npos) End = Out.size();
    EXPECT_LE(End - Start, 76u);
    // A soft-broken line ends in =, so a space before it is protected from readers that strip line
    // ends.
    EXPECT_NE(Out[End - 1], ' ');
    Start = End + 2;
  }
}

TEST(Encoder, QuotedPrintable_SuppressCrlfWritesNoLineBreak) {
  const std::string Out = Encode(cmQuotedPrintable, std::string(100, 'x') + "\r\nnext", 76, true);
  EXPECT_EQ(Out.find_first_of("\r\n"), std::string::npos);
  // The line break in the data cannot be written as one here, so it is escaped and the decoder can
  // still restore it.
  EXPECT_EQ(Out, std::string(100, 'x') + "=0D=0Anext");
}

// Malformed escapes are kept as text: =4G stays, and in "==41" the first = is a literal while the
// second begins the escape for A. A single = at the very end counts as a soft break and
// disappears. After "=\r\n" only that first break is swallowed, and a lone CR or LF comes out as
// CR LF.
TEST(Encoder, QuotedPrintable_DecodesEscapesAndSoftBreaks) {
  struct {
    std::string Text;
    std::string Expected;
  } Cases[] = {
      {"abc=\r\ndef", "abcdef"},
      {"=4G=41", "=4GA"},
      {"a=3db=3D", "a=b="},
      {"trail=", "trail"},
      {"=\r\n\r\nx", "\r\nx"},
      {"a\r\n\r\n", "a\r\n\r\n"},
      {"a\nb\rc", "a\r\nb\r\nc"},
      {"==41", "=A"},
      {"=", ""},
      {"=A", "=A"},
  };
  for (const auto& C : Cases) EXPECT_EQ(Decode(cmQuotedPrintable, C.Text), C.Expected) << C.Text;
}

TEST(Encoder, Base64_EncodesKnownTexts) {
  EXPECT_EQ(Encode(cmBase64, "abc"), "YWJj");
  EXPECT_EQ(Encode(cmBase64, "a"), "YQ==");
  EXPECT_EQ(Encode(cmBase64, "ab"), "YWI=");
  const std::string Out = Encode(cmBase64, std::string(58, 'z'));
  // 57 bytes fill a line of 76 characters (57 / 3 * 4), and the 58th byte takes a padded group of
  // 4 after the CR LF. Nothing follows the last line.
  ASSERT_EQ(Out.size(), 76u + 2 + 4);
  EXPECT_EQ(Out.substr(76, 2), "\r\n");
  EXPECT_EQ(Encode(cmBase64, std::string(58, 'z'), 76, true).find('\r'), std::string::npos);
}

TEST(Encoder, Base64_DecodeSkipsWhitespaceAndRejectsOtherSymbols) {
  EXPECT_EQ(Decode(cmBase64, "YW Jj"), "abc");
  EXPECT_EQ(Decode(cmBase64, "YW\r\nJj\r\n"), "abc");
  EXPECT_EQ(Decode(cmBase64, "YQ"), "a");
  // One character carries 6 bits, too few for a byte, so it yields nothing; the two characters of
  // "YQ" hold 12 bits and give one byte without needing the padding.
  EXPECT_EQ(Decode(cmBase64, "Y"), "");

  TkrEncoder E;
  E.SetEncodeMethod(cmBase64);
  try {
    E.DecodeToBytes("YW*j");
    FAIL() << "no error";
  } catch (const EkrEncoderError& Err) {
    EXPECT_STREQ(Err.what(), "Wrong symbols in source stream.");
    EXPECT_EQ(Err.ErrorCode(), -2);
  }
  E.SetErrorProcessing(epContinue);
  // Decoding ends at the bad symbol instead of skipping it. "YW" has given the one byte "a", and
  // the "j" behind the star is not used; skipping would have produced a second byte.
  EXPECT_EQ(Str(E.DecodeToBytes("YW*j")), "a");
  EXPECT_TRUE(E.Stopped());
  EXPECT_EQ(Str(E.DecodeToBytes("YWJj")), "abc");
  // Each call starts afresh, so the earlier stop does not linger.
  EXPECT_FALSE(E.Stopped());
}

TEST(Encoder, Base64_StateCarriesAcrossBatches) {
  TkrEncoder E;
  E.SetEncodeMethod(cmBase64);
  const std::string Data = "The quick brown fox jumps over the lazy dog";
  const std::string Text = Encode(cmBase64, Data, 64);
  // Batches of 1, 2, 3, 5 and 7 cut through the four-character groups, so leftover bits must pass
  // from one batch to the next. The text has 60 characters for 43 bytes, so a batch of 64 takes it
  // whole and serves as the plain case.
  for (int Batch : {1, 2, 3, 5, 7, 64}) {
    E.SetBatchSize(Batch);
    EXPECT_EQ(Str(E.DecodeToBytes(Text)), Data) << Batch;
  }
}

TEST(Encoder, Base64_ErrorKeepsEarlierBatches) {
  TkrEncoder E;
  E.SetEncodeMethod(cmBase64);
  // With four characters per batch, "YWJj" and "ZGVm" are decoded and written as "abc" and "def"
  // before the star in the third batch raises the error.
  E.SetBatchSize(4);
  TkrMemoryStream In, Out;
  In.WriteString("YWJjZGVm*");
  In.SetPosition(0);
  EXPECT_THROW(E.Decode(In, Out), EkrEncoderError);
  EXPECT_EQ(Str(Out.Bytes()), "abcdef");
}

// Every decoding path gives what the scalar one gives: each byte value at each place of a clean run
// (so every character the vector paths must refuse is seen there), and random data in lines with
// padding, spaces and bad characters, under both error policies.
TEST(Encoder, Base64_VectorPathsDecodeAsTheScalarOne) {
  // A failing ASSERT returns from the test at once, so the restore sits in a destructor; otherwise
  // later tests would run on whichever path was set last.
  struct TRestore {
    TkrBase64Path Saved = Base64CodecPath();
    ~TRestore() { SetBase64CodecPath(Saved); }
  } Restore;
  // Works on streams rather than DecodeToBytes so that the bytes written before an exception are
  // kept. They are compared along with the "raised:" mark, so paths must agree on how far they got
  // as well as on the failure.
  const auto Decode = [](const std::string& AText, TkrBase64Path APath, TkrEncodeErrorProcessing APolicy) {
    SetBase64CodecPath(APath);
    TkrEncoder E;
    E.SetEncodeMethod(cmBase64);
    E.SetErrorProcessing(APolicy);
    TkrMemoryStream In, Out;
    In.WriteString(AText);
    In.SetPosition(0);
    std::string Result;
    try {
      E.Decode(In, Out);
    } catch (const EkrEncoderError&) {
      Result = "raised:";
    }
    return Result +
           std::string(reinterpret_cast<const char*>(Out.Memory()), static_cast<std::size_t>(Out.Size()));
  };
  std::vector<std::string> Inputs;
  const std::string Clean = TkrEncoder::EncodeBytes(TkrByteArray(72, 0xA5), cmBase64);  // 96 characters
  for (int B = 0; B < 256; ++B)
    for (std::size_t At : {0u, 5u, 31u, 32u, 47u, 63u, 95u}) {
      std::string T = Clean;
      T[At] = static_cast<char>(B);
      Inputs.push_back(T);
    }
  // The fixed seed repeats the same inputs on each run, so a failure can be reproduced.
  std::mt19937 Gen(5);
  for (int K = 0; K < 200; ++K) {
    TkrByteArray Data(Gen() % 3000);
    for (auto& B : Data) B = static_cast<std::uint8_t>(Gen());
    std::string T = TkrEncoder::EncodeBytesToLines(Data, cmBase64);
    // One input in three gets a single character overwritten by a space, star, padding sign or
    // line break at a random place.
    if (K % 3 == 1 && !T.empty()) T[Gen() % T.size()] = " *=\n"[Gen() % 4];
    Inputs.push_back(T);
  }
  // The call returns the path it settled on, so asking for the highest one tells what this machine
  // can run; the loops below leave out the paths above it.
  const TkrBase64Path Best = SetBase64CodecPath(bpAvx2);
  for (const std::string& T : Inputs)
    for (TkrEncodeErrorProcessing Policy : {epStop, epContinue}) {
      const std::string Want = Decode(T, bpScalar, Policy);
      for (TkrBase64Path Path : {bpSse41, bpAvx2})
        if (Path <= Best) {
          ASSERT_EQ(Decode(T, Path, Policy), Want) << "path " << Path << " on " << T;
        }
    }
}

// Every encoding path writes what the scalar one writes, at every line length and data size around
// the vector block sizes.
TEST(Encoder, Base64_VectorPathsEncodeAsTheScalarOne) {
  struct TRestore {
    TkrBase64Path Saved = Base64CodecPath();
    ~TRestore() { SetBase64CodecPath(Saved); }
  } Restore;
  const auto Encode = [](const TkrByteArray& AData, TkrBase64Path APath, int ACharsPerLine, bool ASuppress) {
    SetBase64CodecPath(APath);
    TkrEncoder E;
    E.SetEncodeMethod(cmBase64);
    E.SetCharsPerLine(ACharsPerLine);
    E.SetSuppressCrlf(ASuppress);
    TkrMemoryStream In, Out;
    In.WriteBytes(AData);
    In.SetPosition(0);
    E.Encode(In, Out);
    return std::string(reinterpret_cast<const char*>(Out.Memory()), static_cast<std::size_t>(Out.Size()));
  };
  std::mt19937 Gen(9);
  const TkrBase64Path Best = SetBase64CodecPath(bpAvx2);
  // Small sizes step around blocks of 12, 16, 24 and 28 bytes, where a vector loop hands the rest
  // to simpler code, and 70001 is long enough to need many rounds.
  for (std::size_t Size : {0u, 1u, 11u, 12u, 16u, 23u, 24u, 27u, 28u, 29u, 57u, 100u, 1000u, 70001u}) {
    TkrByteArray Data(Size);
    for (auto& B : Data) B = static_cast<std::uint8_t>(Gen());
    for (int Width : {0, 8, 30, 76, 200, 1000})
      for (bool Suppress : {false, true}) {
        const std::string Want = Encode(Data, bpScalar, Width, Suppress);
        // The scalar output is itself checked by decoding, as the paths could otherwise agree on a
        // wrong text.
        EXPECT_EQ(TkrEncoder::DecodeToBytes(Want, cmBase64), Data);
        for (TkrBase64Path Path : {bpSse41, bpAvx2})
          if (Path <= Best) {
            ASSERT_EQ(Encode(Data, Path, Width, Suppress), Want) << Size << " bytes, width " << Width;
          }
      }
  }
}

TEST(Encoder, UUEncode_WritesLengthCharacterAndEndLine) {
  // "!" is 32 + 1 for a length of one byte. The bits of "a" fill two characters, 24 + 32 for "8"
  // and 16 + 32 for "0", and the group is not padded to four.
  EXPECT_EQ(Encode(cmUUEncode, "a"), "!80\r\n`\r\n");
  // 57 bytes fill one line exactly, so two lines of a single grave accent follow.
  const std::string Full = Encode(cmUUEncode, std::string(57, '\0'));
  // "Y" is 32 + 57, and the 57 zero bytes make 76 groups of six zero bits, written as grave
  // accents rather than spaces.
  EXPECT_EQ(Full, "Y" + std::string(76, '`') + "\r\n`\r\n`\r\n");
  EXPECT_EQ(Decode(cmUUEncode, "begin 644 a.txt\r\n!80\r\n`\r\nend\r\n"), "a");
}

TEST(Encoder, UUEncode_LongLinesStayDecodable) {
  // A line's length fits 6 bits; wide lines and unbroken output must still give the data back.
  std::string Data;
  // Seven shares no factor with 256, so the first 256 steps produce each byte value once. At 300
  // bytes the data also exceeds 63, the largest length that one line can state.
  for (int I = 0; I < 300; ++I) Data += static_cast<char>(I * 7);
  for (int Width : {100, 132})
    for (bool Suppress : {false, true}) {
      TkrEncoder E;
      E.SetEncodeMethod(cmUUEncode);
      E.SetCharsPerLine(Width);
      E.SetSuppressCrlf(Suppress);
      EXPECT_EQ(Str(E.DecodeToBytes(E.EncodeBytes(Bytes(Data)))), Data) << Width << Suppress;
    }
}

TEST(Encoder, RoundTrip_RandomBytesEveryMethodAndWidth) {
  std::mt19937 Rng(12345);
  const TkrEncodeMethod Methods[] = {cmNone, cmQuotedPrintable, cmBase64, cmUUEncode, cm8Bit};
  const int Widths[] = {0, 1, 3, 4, 10, 63, 64, 76, 77, 100, 132, 200};
  for (int Length : {1, 2, 3, 4, 5, 56, 57, 58, 62, 63, 64, 100, 127, 1000, 4099}) {
    TkrByteArray Data(static_cast<std::size_t>(Length));
    for (auto& B : Data) B = static_cast<std::uint8_t>(Rng());
    // Text-like data exercises the line break paths too.
    TkrByteArray Text = Data;
    // CR and LF are scattered separately, so lone, doubled and reversed ones occur as well as
    // proper pairs, and each must return unchanged.
    for (std::size_t I = 0; I < Text.size(); ++I)
      if (Rng() % 9 == 0) Text[I] = (Rng() % 2) ? '\r' : '\n';
    for (auto M : Methods)
      for (int W : Widths)
        for (bool Suppress : {false, true})
          for (const TkrByteArray* Input : {&Data, &Text}) {
            TkrEncoder E;
            E.SetEncodeMethod(M);
            E.SetCharsPerLine(W);
            E.SetSuppressCrlf(Suppress);
            // 37 is not a multiple of 3 or 4, so groups, escapes and line breaks get split between
            // batches.
            E.SetBatchSize(37);
            ASSERT_EQ(E.DecodeToBytes(E.EncodeBytes(*Input)), *Input)
                << "method " << M << " width " << W << " suppress " << Suppress << " length " << Length;
          }
  }
}

TEST(Encoder, UnsupportedMethodRaisesBeforeWriting) {
  TkrEncoder E;
  // A value with no method behind it, cast in because the enumeration offers none.
  E.SetEncodeMethod(static_cast<TkrEncodeMethod>(7));
  TkrMemoryStream In, Out;
  In.WriteString("abc");
  In.SetPosition(0);
  for (int Pass = 0; Pass < 2; ++Pass) {
    try {
      Pass == 0 ? E.Encode(In, Out) : E.Decode(In, Out);
      FAIL() << "no error";
    } catch (const EkrEncoderError& Err) {
      EXPECT_STREQ(Err.what(), "Unsupported format.");
      EXPECT_EQ(Err.ErrorCode(), -1);
    }
  }
  // Both passes must refuse before they write; a check after the first bytes would leave output
  // behind.
  EXPECT_EQ(Out.Size(), 0);
}

TEST(Encoder, Progress_StartsAtZeroEndsAtTotalAndSkipsEmptySource) {
  for (auto M : {cmNone, cmQuotedPrintable, cmBase64, cmUUEncode}) {
    std::vector<std::int64_t> Seen;
    TkrEncoder E;
    E.SetEncodeMethod(M);
    // Total is the size of the source, 500 for each method, and not the length of the encoded
    // text.
    E.OnProgress = [&](TkrObject*, std::int64_t Done, std::int64_t Total) {
      EXPECT_EQ(Total, 500);
      Seen.push_back(Done);
    };
    E.EncodeBytes(TkrByteArray(500, 'q'));
    // At least the call at the start and the one at the end must have come, and this also guards
    // front and back below.
    ASSERT_GE(Seen.size(), 2u) << M;
    EXPECT_EQ(Seen.front(), 0);
    EXPECT_EQ(Seen.back(), 500);
    EXPECT_TRUE(std::is_sorted(Seen.begin(), Seen.end()));
    Seen.clear();
    E.OnProgress = [&](TkrObject*, std::int64_t, std::int64_t) { Seen.push_back(-1); };
    EXPECT_EQ(E.EncodeBytes(TkrByteArray()), "");
    EXPECT_TRUE(Seen.empty());
  }
}

TEST(Encoder, Shortcuts_ConvertTextWithCharSetAndCutRanges) {
  TkrEncoder E;
  E.SetCharSet("iso-8859-1");
  E.SetEncodeMethod(cmQuotedPrintable);
  // The UTF-8 pair C3 A9 becomes the single byte E9 in iso-8859-1 before it is escaped.
  EXPECT_EQ(E.EncodeString("caf\xC3\xA9"), "caf=E9");
  EXPECT_EQ(E.DecodeString("caf=E9"), "caf\xC3\xA9");
  E.SetEncodeMethod(cmBase64);
  // The arguments are a start and a count: 2 and 3 pick "abc" out of the middle. A count beyond
  // the end is cut to what is left, so 1 and 100 on "abc" encode just "bc".
  EXPECT_EQ(E.EncodeBytes(Bytes("xxabcxx"), 2, 3), "YWJj");
  EXPECT_EQ(E.EncodeBytes(Bytes("abc"), 1, 100), "YmM=");
  // 60 bytes make 80 characters, past the default width of 76, so a missing CR shows that this
  // shortcut does not break lines.
  EXPECT_EQ(TkrEncoder::EncodeString(std::string(60, 'a'), cmBase64).find('\r'), std::string::npos);
  EXPECT_NE(TkrEncoder::EncodeBytesToLines(TkrByteArray(60, 'a'), cmBase64).find("\r\n"), std::string::npos);
  EXPECT_EQ(TkrEncoder::DecodeString("YWJj", cmBase64), "abc");
  EXPECT_EQ(Str(TkrEncoder::DecodeToBytes("a=3Db", cmQuotedPrintable)), "a=b");
}

TEST(PercentEncoder, EncodesUnsafeBytesAndDecodesLeniently) {
  TkrPercentEncoder P;
  P.SetUnsafeChars(" %");
  // Control characters, 7F and bytes above ASCII are escaped although the set names only space and
  // percent.
  EXPECT_EQ(P.EncodeBytes(Bytes("a b%\x7F\x01\xFF~")), "a%20b%25%7F%01%FF~");
  P.SetKeepEscapedChars(true);
  // "%41" is a complete escape and is kept, while "%4" lacks a digit, so its percent sign is
  // escaped and gives "%254".
  EXPECT_EQ(P.EncodeBytes(Bytes("%41 %4")), "%41%20%254");
  struct {
    std::string Text;
    std::string Expected;
  } Cases[] = {{"%41%4a", "AJ"}, {"%4G", "%4G"}, {"%", "%"}, {"a%", "a%"}, {"%%41", "%A"}};
  for (const auto& C : Cases) EXPECT_EQ(Str(P.DecodeToBytes(C.Text)), C.Expected) << C.Text;
  EXPECT_EQ(P.Decode("%E9", "iso-8859-1"), "\xC3\xA9");
  EXPECT_EQ(P.Encode("\xC3\xA9", "iso-8859-1"), "%E9");
}
