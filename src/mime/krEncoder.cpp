// SPDX-License-Identifier: MIT
#include "mime/krEncoder.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/krCommon.h"
#include "text/krTranslator.h"

namespace krinet {

namespace {

// The mime layer's own error codes and their texts.
constexpr int kErrUnsupportedFormat = -1;
constexpr int kErrWrongSymbols = -2;
// RaiseEncoderError takes its message from this table by code, so a new code needs a row here.
const TkrErrorText kEncoderErrors[] = {
    {kErrUnsupportedFormat, "Unsupported format."},
    {kErrWrongSymbols, "Wrong symbols in source stream."},
};

[[noreturn]] void RaiseEncoderError(int ACode) {
  throw EkrEncoderError(KrErrorTextOf(kEncoderErrors, ACode), ACode);
}

// The position of a character is its 6-bit value. The pair table for encoding and the tables for
// decoding are both built from this string, so they cannot disagree.
constexpr char kBase64Chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr std::uint8_t CR = 13;
constexpr std::uint8_t LF = 10;

// Pairs of base64 characters for every 12-bit value: one lookup writes two characters.
struct TBase64Pairs {
  std::array<std::uint16_t, 4096> Pairs{};
  // The two characters are copied as bytes into the 16-bit entry and copied out the same way, so
  // their order does not depend on the byte order of the processor. Entry 0x4D6 (1238) holds
  // characters 19 and 22, "TW".
  TBase64Pairs() {
    for (int V = 0; V < 4096; ++V) {
      char P[2] = {kBase64Chars[V >> 6], kBase64Chars[V & 63]};
      std::memcpy(&Pairs[static_cast<std::size_t>(V)], P, 2);
    }
  }
};
// The table is built at the first call; the language makes that initialization of a local static
// thread-safe.
const TBase64Pairs& Base64Pairs() {
  static const TBase64Pairs Table;
  return Table;
}

// Decoding tables: each holds the character's 6 bits already shifted into place for its slot of a
// four-character group, or kBad for anything outside the alphabet, so one OR tells a clean group.
constexpr std::uint32_t kBad = 0x01000000;
struct TBase64Decode {
  std::array<std::uint32_t, 256> D0{}, D1{}, D2{}, D3{};
  std::array<std::int8_t, 256> Value{};  // 0..63, -1 skipped, -2 invalid
  TBase64Decode() {
    Value.fill(-2);
    D0.fill(kBad);
    D1.fill(kBad);
    D2.fill(kBad);
    D3.fill(kBad);
    for (std::uint32_t I = 0; I < 64; ++I) {
      const auto C = static_cast<std::uint8_t>(kBase64Chars[I]);
      Value[C] = static_cast<std::int8_t>(I);
      D0[C] = I << 18;
      D1[C] = I << 12;
      D2[C] = I << 6;
      D3[C] = I;
    }
    // These characters are skipped one at a time through Value but stay kBad in D0 to D3, so a
    // group containing one leaves the fast path. "=" is skipped like a space and does not itself
    // end the decoding.
    for (std::uint8_t C : {CR, LF, std::uint8_t(' '), std::uint8_t('=')}) Value[C] = -1;
  }
};
const TBase64Decode& Base64Decode() {
  static const TBase64Decode Table;
  return Table;
}

// Writes the base64 of AIn (ACount bytes) to AOut; returns the number of characters written.
std::size_t Base64Block(const std::uint8_t* AIn, std::size_t ACount, char* AOut) {
  const auto& P = Base64Pairs().Pairs;
  // The vector coder takes whole three-byte groups from the front and returns how many bytes it
  // used, 0 on the scalar path. Three bytes make four characters, so after 24 bytes the output
  // continues at character 32.
  std::size_t I = EncodeBase64Run(AIn, ACount, AOut);
  char* O = AOut + I / 3 * 4;
  for (; I + 3 <= ACount; I += 3) {
    // The bytes of "Man" give 0x4D616E; its halves 0x4D6 and 0x16E look up "TW" and "Fu".
    const std::uint32_t V = (std::uint32_t(AIn[I]) << 16) | (std::uint32_t(AIn[I + 1]) << 8) | AIn[I + 2];
    std::memcpy(O, &P[V >> 12], 2);
    std::memcpy(O + 2, &P[V & 0xFFF], 2);
    O += 4;
  }
  const std::size_t Rest = ACount - I;
  // One byte left over fills two characters and two bytes fill three; "=" completes the group. "M"
  // becomes "TQ==" and "Ma" becomes "TWE=".
  if (Rest == 1) {
    const std::uint32_t V = std::uint32_t(AIn[I]) << 16;
    O[0] = kBase64Chars[V >> 18];
    O[1] = kBase64Chars[(V >> 12) & 63];
    O[2] = '=';
    O[3] = '=';
    O += 4;
  } else if (Rest == 2) {
    const std::uint32_t V = (std::uint32_t(AIn[I]) << 16) | (std::uint32_t(AIn[I + 1]) << 8);
    O[0] = kBase64Chars[V >> 18];
    O[1] = kBase64Chars[(V >> 12) & 63];
    O[2] = kBase64Chars[(V >> 6) & 63];
    O[3] = '=';
    O += 4;
  }
  return static_cast<std::size_t>(O - AOut);
}

// Rounds up to whole groups, padding included: 0 gives 0, 1 to 3 give 4, and 4 gives 8. It has to
// match what Base64Block writes, since EncodeBase64 sizes its output with it.
std::size_t Base64Length(std::size_t ACount) {
  return (ACount + 2) / 3 * 4;
}

// Uuencoding maps a 6-bit value to a character; 0 becomes the grave accent instead of a space.
inline char UUChar(std::uint32_t AValue) {
  // The mask lets callers pass a shifted value with higher bits still set. DecodeUU maps both the
  // grave accent and a space back to 0.
  AValue &= 63;
  return AValue == 0 ? '`' : static_cast<char>(AValue + 32);
}

// Accepts both cases, so "=3d" decodes like "=3D"; -1 marks a character that is no hex digit.
inline int HexValue(std::uint8_t C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  return -1;
}

// The rest of a stream, without a copy when it is a memory stream.
class TSourceBytes {
 public:
  // ACount must not exceed what is left in the stream; callers pass the result of Remaining. The
  // stream is moved past these bytes at once. For memory and string streams FData points into the
  // stream's own storage, so that storage must stay unchanged while this object is in use.
  TSourceBytes(TkrStream& AStream, std::int64_t ACount) {
    if (auto* M = dynamic_cast<TkrMemoryStream*>(&AStream)) {
      FData = M->Memory() + M->Position();
      M->Seek(ACount, soCurrent);
    } else if (auto* S = dynamic_cast<TkrStringStream*>(&AStream)) {
      FData = reinterpret_cast<const std::uint8_t*>(S->DataString().data()) + S->Position();
      S->Seek(ACount, soCurrent);
    } else {
      FBuffer.resize(static_cast<std::size_t>(ACount));
      if (ACount > 0) AStream.ReadBuffer(FBuffer.data(), ACount);
      FData = FBuffer.data();
    }
    FSize = static_cast<std::size_t>(ACount);
  }
  const std::uint8_t* Data() const { return FData; }
  std::size_t Size() const { return FSize; }

 private:
  TkrByteArray FBuffer;
  const std::uint8_t* FData = nullptr;
  std::size_t FSize = 0;
};

// Buffered writer to a stream.
class TOutput {
 public:
  explicit TOutput(TkrStream& AStream) : FStream(AStream) { FBuffer.reserve(kSize + 16); }
  // The destructor writes nothing. Whoever uses a TOutput has to call Flush at the end, or the
  // bytes still buffered are lost.
  ~TOutput() = default;
  void Put(char C) {
    FBuffer.push_back(C);
    if (FBuffer.size() >= kSize) Flush();
  }
  void Put(const char* S, std::size_t N) {
    FBuffer.append(S, N);
    if (FBuffer.size() >= kSize) Flush();
  }
  void Flush() {
    if (!FBuffer.empty()) FStream.WriteBuffer(FBuffer.data(), static_cast<std::int64_t>(FBuffer.size()));
    FBuffer.clear();
  }

 private:
  static constexpr std::size_t kSize = 1 << 16;
  TkrStream& FStream;
  std::string FBuffer;
};

// A position at or beyond the end gives 0, never a negative count.
std::int64_t Remaining(TkrStream& AStream) {
  const std::int64_t Pos = AStream.Position();
  const std::int64_t Size = AStream.Size();
  return Size > Pos ? Size - Pos : 0;
}

}  // namespace

TkrEncoder::TkrEncoder(TkrComponent* AOwner) : TkrComponent(AOwner) {}

void TkrEncoder::DoProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes) {
  if (OnProgress) OnProgress(this, ABytesProceed, ATotalBytes);
}

// This is a range check, so it depends on the order of the enumerators. Methods in the range that
// have no case of their own in Encode and Decode are copied unchanged.
void TkrEncoder::CheckMethod() const {
  if (FEncodeMethod < cmNone || FEncodeMethod > cm8Bit) RaiseEncoderError(kErrUnsupportedFormat);
}

// Turns the line length setting into one the current method can use. The fallback of 76 lasts only
// for methods without a case below, because each case sets its own minimum for a setting under 1.
int TkrEncoder::GetLineLength() const {
  int Result = FCharsPerLine < 1 ? 76 : FCharsPerLine;
  switch (FEncodeMethod) {
    case cmQuotedPrintable:
      if (FCharsPerLine < 4)
        Result = 4;
      else if (FCharsPerLine > 132)
        Result = 132;
      break;
    case cmBase64:
      if (FCharsPerLine < 64) Result = 64;
      // Whole groups of four characters; capped so that the widest setting still fits an int.
      else
        Result = static_cast<int>(
            std::min(std::nearbyint(FCharsPerLine / 4.0 + 0.25) * 4.0, static_cast<double>(INT_MAX / 4 * 4)));
      break;
    case cmUUEncode:
      if (FCharsPerLine < 3)
        Result = 3;
      else if (FCharsPerLine > 132)
        Result = 132;
      break;
    default:
      break;
  }
  return Result;
}

// Reads the rest of the source once and picks the mildest method that fits: none for short lines
// of printable ASCII, quoted-printable for long lines or some bytes from 0x7F up, and base64 for
// control characters or when such bytes are more than half. An empty source gives cmNone.
TkrEncodeMethod TkrEncoder::GetPreferredEncoding(TkrStream& ASource) {
  const std::int64_t Pos = ASource.Position();
  const std::int64_t Total = Remaining(ASource);
  const std::int64_t Limit = Total / 2;
  TkrEncodeMethod Result = cmNone;
  std::int64_t LineLength = 0;
  std::int64_t HighCount = 0;
  std::uint8_t Buf[8192];
  bool Stop = false;
  while (!Stop) {
    const std::int64_t N = ASource.Read(Buf, sizeof Buf);
    if (N <= 0) break;
    for (std::int64_t I = 0; I < N; ++I) {
      const std::uint8_t B = Buf[I];
      // ESC is tested before the other control characters, because FAllowESC can let it through as
      // an ordinary character.
      if (B == 0x1B) {
        if (!FAllowESC) {
          Result = cmBase64;
          Stop = true;
          break;
        }
        ++LineLength;
      } else if (B == CR || B == LF) {
        if (LineLength > FCharsPerLine) Result = cmQuotedPrintable;
        // Both CR and LF end a line here, so the LF of a pair merely closes an empty line.
        LineLength = 0;
      } else if (B < 0x20) {
        Result = cmBase64;
        Stop = true;
        break;
      } else if (B < 0x7F) {
        ++LineLength;
      } else {
        Result = cmQuotedPrintable;
        // With 10 bytes to read the limit is 5, and the sixth high byte switches to base64 and
        // ends the scan.
        if (++HighCount > Limit) {
          Result = cmBase64;
          Stop = true;
          break;
        }
      }
    }
  }
  // The last line may have no line break after it, so its length is checked here.
  if (!Stop && LineLength > FCharsPerLine && Result == cmNone) Result = cmQuotedPrintable;
  // The source goes back to where it was, so the caller can encode the same bytes next.
  ASource.SetPosition(Pos);
  return Result;
}

TkrEncodeMethod TkrEncoder::GetPreferredEncoding(const TkrByteArray& ABytes) {
  TkrMemoryStream S;
  S.WriteBytes(ABytes);
  S.SetPosition(0);
  return GetPreferredEncoding(S);
}

void TkrEncoder::Encode(TkrStream& ASource, TkrStream& ADestination) {
  CheckMethod();
  const std::int64_t Total = Remaining(ASource);
  // An empty source writes nothing and reports no progress. The coders below rely on a positive
  // total: EncodeBase64 divides by a line size that equals the total when line breaks are
  // suppressed.
  if (Total <= 0) return;
  switch (FEncodeMethod) {
    case cmQuotedPrintable:
      EncodeQuotedPrintable(ASource, ADestination, Total);
      break;
    case cmBase64:
      EncodeBase64(ASource, ADestination, Total);
      break;
    case cmUUEncode:
      EncodeUU(ASource, ADestination, Total);
      break;
    default:
      Copy(ASource, ADestination, Total);
      break;
  }
}

// The line settings play no part in decoding, as the decoders find line ends in the data
// themselves.
void TkrEncoder::Decode(TkrStream& ASource, TkrStream& ADestination) {
  CheckMethod();
  const std::int64_t Total = Remaining(ASource);
  if (Total <= 0) return;
  switch (FEncodeMethod) {
    case cmQuotedPrintable:
      DecodeQuotedPrintable(ASource, ADestination, Total);
      break;
    case cmBase64:
      DecodeBase64(ASource, ADestination, Total);
      break;
    case cmUUEncode:
      DecodeUU(ASource, ADestination, Total);
      break;
    default:
      Copy(ASource, ADestination, Total);
      break;
  }
}

void TkrEncoder::Copy(TkrStream& ASource, TkrStream& ADestination, std::int64_t ATotal) {
  DoProgress(0, ATotal);
  ADestination.CopyFrom(ASource, ATotal);
  DoProgress(ATotal, ATotal);
}

// ---------------------------------------------------------------------------------------------
// Quoted-printable

void TkrEncoder::EncodeQuotedPrintable(TkrStream& ASource, TkrStream& ADestination, std::int64_t ATotal) {
  DoProgress(0, ATotal);
  const TSourceBytes Src(ASource, ATotal);
  const std::uint8_t* P = Src.Data();
  const std::size_t N = Src.Size();
  // Printable ASCII except "=" passes unchanged. A tab is not in the set and is written as =09.
  static const std::array<bool, 256> Plain = [] {
    std::array<bool, 256> T{};
    for (int B = 0x20; B <= 0x7E; ++B) T[static_cast<std::size_t>(B)] = B != '=';
    return T;
  }();
  const bool Suppress = FSuppressCrlf;
  // Six characters are kept in reserve. At length 76 the limit is 70: a line can reach column 71,
  // or 73 after an escape begun at column 70, and the "=" of the soft break still fits.
  const long SoftLimit = GetLineLength() - 6;
  constexpr std::size_t kBuf = 1 << 16;
  // The buffer is flushed only at the end of a pass, so the 64 extra bytes take what one pass
  // writes beyond Full.
  std::vector<char> Buf(kBuf + 64);
  char* const Begin = Buf.data();
  char* const Full = Begin + kBuf;
  char* O = Begin;
  long Column = 0;
  // Readers drop white space at the end of a line, so a space that ends up last on a line (before a
  // line break, a soft break or the end of the data) is rewritten as =20.
  auto EscapeTrailingSpace = [&] {
    // Column has to be above 0, otherwise the previous character belongs to an earlier line. The
    // space is replaced in place, which makes the line two characters longer.
    if (Column > 0 && O > Begin && O[-1] == ' ') {
      O[-1] = '=';
      O[0] = '2';
      O[1] = '0';
      O += 2;
      Column += 2;
    }
  };
  std::size_t I = 0;
  while (I < N) {
    // The test for Column above 0 guarantees that each line holds something. At the shortest
    // length, 4, SoftLimit is -2, and without that test the loop would write soft breaks forever.
    if (!Suppress && Column > 0 && Column > SoftLimit) {
      EscapeTrailingSpace();
      O[0] = '=';
      O[1] = '\r';
      O[2] = '\n';
      O += 3;
      Column = 0;
      DoProgress(static_cast<std::int64_t>(I), ATotal);
    }
    // A run of plain bytes up to the next possible soft break.
    std::size_t RunEnd =
        Suppress
            ? N
            : std::min<std::size_t>(N, I + static_cast<std::size_t>(std::max(SoftLimit - Column, 0L)) + 1);
    // The run also ends at the latest one byte past the flush mark, so that a long stretch of
    // plain text is copied in buffer-sized pieces.
    RunEnd = std::min(RunEnd, I + static_cast<std::size_t>(Full - O) + 1);
    std::size_t J = I;
    while (J < RunEnd && Plain[P[J]]) ++J;
    std::memcpy(O, P + I, J - I);
    O += J - I;
    Column += static_cast<long>(J - I);
    I = J;
    // Stopping short of RunEnd means P[I] is not plain. At RunEnd itself the loop goes round
    // first, so that the soft break and the flush come before the next byte.
    if (I < N && I != RunEnd) {
      const std::uint8_t B = P[I];
      // A complete CRLF is a real line break and stays one; the next line starts at column 0.
      if (B == CR && !Suppress && I + 1 < N && P[I + 1] == LF) {
        EscapeTrailingSpace();
        O[0] = '\r';
        O[1] = '\n';
        O += 2;
        I += 2;
        Column = 0;
        DoProgress(static_cast<std::int64_t>(I), ATotal);
      } else {
        // Everything else, including a lone CR or LF and, with SuppressCrlf, every line break, is
        // escaped so that no raw break reaches text that must stay on one line.
        O[0] = '=';
        // The digits are upper case: "=" (0x3D) becomes =3D.
        O[1] = kHexDigits[B >> 4];
        O[2] = kHexDigits[B & 15];
        O += 3;
        Column += 3;
        ++I;
      }
    }
    if (O >= Full) {
      // The last byte stays in the buffer: a space there may still have to be escaped.
      ADestination.WriteBuffer(Begin, O - 1 - Begin);
      Begin[0] = O[-1];
      O = Begin + 1;
    }
  }
  EscapeTrailingSpace();
  if (O > Begin) ADestination.WriteBuffer(Begin, O - Begin);
  // Text that ends in a line break has already reported its total there, with Column back at 0.
  if (Column > 0) DoProgress(ATotal, ATotal);
}

void TkrEncoder::DecodeQuotedPrintable(TkrStream& ASource, TkrStream& ADestination, std::int64_t ATotal) {
  const TSourceBytes Src(ASource, ATotal);
  const std::uint8_t* P = Src.Data();
  const std::size_t N = Src.Size();
  TOutput Out(ADestination);
  std::size_t I = 0;
  bool SoftBreak = false;
  // A soft break cancels one of the line breaks after it: "ab=", CRLF, "cd" gives "abcd", while
  // with two breaks one remains. Each remaining break is written as CRLF, whether it was read as
  // CR, LF or both.
  auto WriteBreaks = [&](int ABreaks) {
    if (SoftBreak && ABreaks > 0) --ABreaks;
    for (int K = 0; K < ABreaks; ++K) Out.Put("\r\n", 2);
  };
  while (I < N) {
    int Breaks = 0;
    // Consecutive breaks are counted together, with CRLF as one, so that empty lines are kept.
    while (I < N && (P[I] == CR || P[I] == LF)) {
      if (P[I] == CR && I + 1 < N && P[I + 1] == LF)
        I += 2;
      else
        ++I;
      ++Breaks;
    }
    if (I >= N) {
      WriteBreaks(Breaks);
      break;
    }
    WriteBreaks(Breaks);
    std::size_t End = I;
    while (End < N && P[End] != CR && P[End] != LF) ++End;
    SoftBreak = false;
    while (I < End) {
      const std::uint8_t B = P[I];
      if (B != '=') {
        Out.Put(static_cast<char>(B));
        ++I;
        continue;
      }
      // An "=" that is last on its line is a soft break. Nothing is written for it, and the flag
      // is used when the following breaks are counted.
      if (I + 1 == End) {
        SoftBreak = true;
        ++I;
        break;
      }
      int Hi = HexValue(P[I + 1]);
      // The second digit is read only within the line, so an escape never reaches across a line
      // break. "=3D" gives 3 * 16 + 13 = 61, the "=" itself.
      int Lo = I + 2 < End ? HexValue(P[I + 2]) : -1;
      if (Hi >= 0 && Lo >= 0) {
        Out.Put(static_cast<char>(Hi * 16 + Lo));
        I += 3;
      } else {
        // Not an escape: the "=" stays as it is and the characters after it are read as plain text.
        Out.Put('=');
        ++I;
      }
    }
    DoProgress(static_cast<std::int64_t>(End), ATotal);
  }
  // Out holds back up to 64 KiB, so this call writes the end of the text.
  Out.Flush();
}

// ---------------------------------------------------------------------------------------------
// Base64

void TkrEncoder::EncodeBase64(TkrStream& ASource, TkrStream& ADestination, std::int64_t ATotal) {
  DoProgress(0, ATotal);
  const TSourceBytes Src(ASource, ATotal);
  const std::uint8_t* P = Src.Data();
  const std::size_t N = Src.Size();
  // GetLineLength returns a multiple of four here, so a full line takes a multiple of three bytes
  // and padding can appear only on the last line. Length 76 takes 57 bytes per line.
  const std::size_t PerLine =
      FSuppressCrlf ? N : std::max<std::size_t>(1, static_cast<std::size_t>(GetLineLength()) * 3 / 4);
  const std::size_t Lines = (N + PerLine - 1) / PerLine;
  // Line breaks stand between lines, not after the last one. 100 bytes at 57 per line make 2
  // lines: 136 characters plus 2 for one break, 138 in all.
  const std::size_t OutLen = Base64Length(N) + (Lines - 1) * 2;
  // Work in runs of whole lines, so progress is reported about a thousand times.
  const std::size_t RunLines = std::max<std::size_t>({1, (Lines + 999) / 1000, (1u << 16) / (PerLine + 1)});
  // The break is written before each line except the very first, so that consecutive runs join
  // without a gap or a doubled break.
  auto EncodeRun = [&](std::size_t AFirstLine, char* AOut) -> std::size_t {
    char* O = AOut;
    const std::size_t Last = std::min(Lines, AFirstLine + RunLines);
    for (std::size_t Ln = AFirstLine; Ln < Last; ++Ln) {
      const std::size_t From = Ln * PerLine;
      const std::size_t Count = std::min(PerLine, N - From);
      if (Ln > 0) {
        *O++ = '\r';
        *O++ = '\n';
      }
      O += Base64Block(P + From, Count, O);
    }
    return static_cast<std::size_t>(O - AOut);
  };
  if (auto* M = dynamic_cast<TkrMemoryStream*>(&ADestination)) {
    // Encode straight into the destination's memory.
    const std::int64_t Pos = M->Position();
    // The stream grows only if it is too short; what already stands beyond the written part is
    // kept. The pointer is fetched after SetSize, which may move the memory.
    if (M->Size() < Pos + static_cast<std::int64_t>(OutLen))
      M->SetSize(Pos + static_cast<std::int64_t>(OutLen));
    char* O = reinterpret_cast<char*>(M->Memory() + Pos);
    for (std::size_t Ln = 0; Ln < Lines; Ln += RunLines) {
      O += EncodeRun(Ln, O);
      // The last run is left out, as the call at the end of the method reports the total once.
      if (Ln + RunLines < Lines) DoProgress(static_cast<std::int64_t>((Ln + RunLines) * PerLine), ATotal);
    }
    M->SetPosition(Pos + static_cast<std::int64_t>(OutLen));
  } else {
    // Room for a full run, counting a line break for each line.
    std::vector<char> Buf(RunLines * (Base64Length(PerLine) + 2));
    for (std::size_t Ln = 0; Ln < Lines; Ln += RunLines) {
      const std::size_t Len = EncodeRun(Ln, Buf.data());
      ADestination.WriteBuffer(Buf.data(), static_cast<std::int64_t>(Len));
      if (Ln + RunLines < Lines) DoProgress(static_cast<std::int64_t>((Ln + RunLines) * PerLine), ATotal);
    }
  }
  DoProgress(ATotal, ATotal);
}

void TkrEncoder::DecodeBase64(TkrStream& ASource, TkrStream& ADestination, std::int64_t ATotal) {
  // The flag describes this call alone, so a bad character in an earlier one leaves no trace.
  FStopped = false;
  const auto& T = Base64Decode();
  const std::size_t Batch = static_cast<std::size_t>(FBatchSize > 0 ? FBatchSize : 8192);
  // A memory stream is read in place; any other source is read into a buffer one batch at a time.
  auto* MemSource = dynamic_cast<TkrMemoryStream*>(&ASource);
  std::vector<std::uint8_t> In(MemSource ? 0
                                         : std::min<std::size_t>(Batch, static_cast<std::size_t>(ATotal)));
  std::vector<std::uint8_t> Out(std::min<std::size_t>(Batch, static_cast<std::size_t>(ATotal)) / 4 * 3 + 8);
  // Bits and Count live outside the loop because a group of four may be split between two batches.
  std::uint32_t Bits = 0;  // bits collected from characters not yet forming whole bytes
  int Count = 0;           // characters in Bits (0..3)
  const bool Vector = Base64CodecPath() != bpScalar;
  std::vector<std::uint8_t> Compact;
  std::int64_t Done = 0;
  while (Done < ATotal) {
    const std::int64_t Want = std::min<std::int64_t>(static_cast<std::int64_t>(Batch), ATotal - Done);
    const std::uint8_t* P;
    std::int64_t Got;
    if (MemSource) {
      P = MemSource->Memory() + MemSource->Position();
      Got = Want;
      MemSource->Seek(Got, soCurrent);
    } else {
      // Read may deliver less than asked for, so the loop counts what really came.
      Got = ASource.Read(In.data(), Want);
      P = In.data();
    }
    if (Got <= 0) break;
    Done += Got;
    std::size_t Len = static_cast<std::size_t>(Got);
    if (Vector && std::memchr(P, LF, Len)) {
      // Line ends are skipped anyway: without them the vector decoder sees whole lines as one run.
      // Nothing else moves, so where decoding stops at a bad character stays the same.
      Compact.resize(Len);
      std::size_t N = 0;
      for (std::size_t K = 0; K < Len;) {
        const auto* E = static_cast<const std::uint8_t*>(std::memchr(P + K, LF, Len - K));
        std::size_t End = E ? static_cast<std::size_t>(E - P) : Len;
        const std::size_t Next = E ? End + 1 : Len;
        // A CR goes only together with the LF after it in the same batch. Other CRs stay and are
        // skipped one by one through Value.
        if (End > K && P[End - 1] == CR) --End;
        std::memcpy(Compact.data() + N, P + K, End - K);
        N += End - K;
        K = Next;
      }
      P = Compact.data();
      Len = N;
    }
    std::uint8_t* O = Out.data();
    std::size_t I = 0;
    bool Bad = false;
    while (I < Len) {
      // The fast paths need a group boundary. With characters of a group pending, the
      // single-character path below runs until the group is complete.
      if (Count == 0) {
        // Clean runs go to the vector decoder first.
        if (Vector) {
          const std::size_t N = DecodeBase64Run(P + I, Len - I, O);
          I += N;
          O += N / 4 * 3;
        }
        // Clean groups of four decode with one lookup per character; each group stores four bytes
        // and keeps three (the buffer has room for the extra one).
        while (I + 4 <= Len) {
          // "TWFu" has the values 19, 22, 5 and 46, which combine to 0x4D616E.
          const std::uint32_t V = T.D0[P[I]] | T.D1[P[I + 1]] | T.D2[P[I + 2]] | T.D3[P[I + 3]];
          if (V & kBad) break;
          // The shift and swap place the three bytes first in memory on a little-endian processor:
          // 4D 61 6E and then a zero, which the next group overwrites.
          const std::uint32_t W = __builtin_bswap32(V << 8);
          std::memcpy(O, &W, 4);
          O += 3;
          I += 4;
        }
        if (I >= Len) break;
      }
      // One character is handled here, then the loop returns to the top. After a skipped character
      // at a group boundary the fast paths are therefore tried again.
      const int V = T.Value[P[I]];
      ++I;
      if (V == -1) continue;
      if (V == -2) {
        Bad = true;
        break;
      }
      Bits = (Bits << 6) | static_cast<std::uint32_t>(V);
      if (++Count == 4) {
        O[0] = static_cast<std::uint8_t>(Bits >> 16);
        O[1] = static_cast<std::uint8_t>(Bits >> 8);
        O[2] = static_cast<std::uint8_t>(Bits);
        O += 3;
        Bits = 0;
        Count = 0;
      }
    }
    if (Bad) {
      // With epStop the exception comes before this batch is written, so the destination holds
      // only earlier batches. Otherwise the good part before the bad character is still written
      // and FStopped tells the caller.
      if (FErrorProcessing == epStop) RaiseEncoderError(kErrWrongSymbols);
      FStopped = true;
    }
    // Two characters carry 12 bits and give one byte, three carry 18 and give two; a single one is
    // dropped. For "TQ" Bits is 1232, and shifted right by 4 that is 77, "M".
    if (Bad || Done >= ATotal) {
      // The complete bytes of an unfinished group.
      if (Count >= 2) *O++ = static_cast<std::uint8_t>(Bits >> ((Count - 2) * 6 + 4));
      if (Count == 3) *O++ = static_cast<std::uint8_t>(Bits >> 2);
      Count = 0;
    }
    if (O > Out.data()) ADestination.WriteBuffer(Out.data(), O - Out.data());
    DoProgress(Done, ATotal);
    if (Bad) break;
  }
}

// ---------------------------------------------------------------------------------------------
// Uuencode

// A line's length character carries 6 bits, so a line never holds more than 63 bytes.
static constexpr std::size_t kUUMaxLineBytes = 63;

void TkrEncoder::EncodeUU(TkrStream& ASource, TkrStream& ADestination, std::int64_t ATotal) {
  DoProgress(0, ATotal);
  const TSourceBytes Src(ASource, ATotal);
  const std::uint8_t* P = Src.Data();
  const std::size_t N = Src.Size();
  std::size_t PerLine = FSuppressCrlf ? N : static_cast<std::size_t>(GetLineLength()) * 3 / 4;
  // With line breaks suppressed the data is still cut into lines of up to 63 bytes, each with its
  // own length character, written one after the other.
  PerLine = std::clamp<std::size_t>(PerLine, 1, kUUMaxLineBytes);
  // The extra line takes the remainder, which may be 0. 114 bytes at 57 per line make two full
  // lines and one of length 0, which DecodeUU reads as the end.
  const std::size_t Lines = N / PerLine + 1;
  TOutput Out(ADestination);
  std::size_t From = 0;
  bool LastFull = false;
  for (std::size_t Ln = 0; Ln < Lines; ++Ln) {
    const std::size_t Count = Ln + 1 < Lines ? PerLine : N % PerLine;
    Out.Put(UUChar(static_cast<std::uint32_t>(Count)));
    std::size_t I = 0;
    for (; I + 3 <= Count; I += 3) {
      const std::uint8_t* B = P + From + I;
      // "Cat" is 0x436174 and gives the values 16, 54, 5 and 52, written as "0V%T".
      const std::uint32_t V = (std::uint32_t(B[0]) << 16) | (std::uint32_t(B[1]) << 8) | B[2];
      const char C[4] = {UUChar(V >> 18), UUChar(V >> 12), UUChar(V >> 6), UUChar(V)};
      Out.Put(C, 4);
    }
    // A group cut short is written without padding, two characters for one byte and three for two,
    // which is what DecodeUU expects.
    if (Count - I == 1) {
      const std::uint32_t V = std::uint32_t(P[From + I]) << 16;
      const char C[2] = {UUChar(V >> 18), UUChar(V >> 12)};
      Out.Put(C, 2);
    } else if (Count - I == 2) {
      const std::uint32_t V = (std::uint32_t(P[From + I]) << 16) | (std::uint32_t(P[From + I + 1]) << 8);
      const char C[3] = {UUChar(V >> 18), UUChar(V >> 12), UUChar(V >> 6)};
      Out.Put(C, 3);
    }
    From += Count;
    LastFull = Count == PerLine;
    if (LastFull && !FSuppressCrlf) Out.Put("\r\n", 2);
    DoProgress(static_cast<std::int64_t>(From), ATotal);
  }
  if (!FSuppressCrlf) {
    // The last line is shorter than PerLine, so the loop has not ended it. The line of length 0
    // after it closes the data.
    if (!LastFull) Out.Put("\r\n", 2);
    Out.Put("`\r\n", 3);
  }
  Out.Flush();
}

void TkrEncoder::DecodeUU(TkrStream& ASource, TkrStream& ADestination, std::int64_t ATotal) {
  const TSourceBytes Src(ASource, ATotal);
  const std::uint8_t* P = Src.Data();
  const std::size_t N = Src.Size();
  TOutput Out(ADestination);
  std::size_t I = 0;
  bool First = true;
  bool Done = false;
  while (I < N && !Done) {
    std::size_t End = I;
    while (End < N && P[End] != CR && P[End] != LF) ++End;
    // A "begin" header is recognized only as the first line; anywhere else the same text is
    // decoded as data.
    if (First && End - I >= 5 && std::memcmp(P + I, "begin", 5) == 0) I = End;
    First = false;
    // Lines written without breaks follow each other directly after a full line of 63 bytes.
    while (I < End) {
      const std::size_t Count = static_cast<std::size_t>((P[I] - 32) & 63);
      ++I;
      // A length of 0 ends the data, so whatever follows, such as an "end" line, is not read.
      if (Count == 0) {
        Done = true;
        break;
      }
      // Mirrors EncodeUU: 4 bytes need one group of four characters plus two more, 6 in total, and
      // 63 bytes need 84.
      const std::size_t Need = Count / 3 * 4 + (Count % 3 ? Count % 3 + 1 : 0);
      const std::size_t Stop = std::min(End, I + Need);
      std::size_t Written = 0;
      std::uint32_t Bits = 0;
      int Have = 0;
      // Six bits come in per character and a byte goes out as soon as eight are there. Written
      // stops the loop at the announced length, and Stop ends it early on a line that was cut
      // short.
      for (; I < Stop && Written < Count; ++I) {
        Bits = (Bits << 6) | static_cast<std::uint32_t>((P[I] - 32) & 63);
        Have += 6;
        if (Have >= 8) {
          Have -= 8;
          Out.Put(static_cast<char>((Bits >> Have) & 0xFF));
          ++Written;
        }
      }
      // Only a full line of 63 bytes can have another directly behind it. After a shorter one, the
      // rest of the line is ignored.
      if (Count == kUUMaxLineBytes && I == Stop && I < End) continue;
      I = End;
    }
    while (I < N && (P[I] == CR || P[I] == LF)) ++I;
    DoProgress(static_cast<std::int64_t>(I), ATotal);
  }
  Out.Flush();
}

// ---------------------------------------------------------------------------------------------
// String and byte shortcuts

std::string TkrEncoder::EncodeToString(TkrStream& ASource) {
  // The encoded bytes are collected in memory and converted to text by FCharSet.
  TkrMemoryStream Out;
  Encode(ASource, Out);
  if (Out.Size() == 0) return std::string();
  return TkrTranslator::GetString(Out.Memory(), static_cast<int>(Out.Size()), FCharSet);
}

std::string TkrEncoder::EncodeString(const std::string& AText) {
  TkrMemoryStream In;
  In.WriteBytes(TkrTranslator::GetBytes(AText, FCharSet));
  In.SetPosition(0);
  return EncodeToString(In);
}

// FCharSet turns the text into bytes before decoding; the decoded bytes then go to the destination
// without conversion.
void TkrEncoder::DecodeToStream(const std::string& AText, TkrStream& ADestination) {
  TkrMemoryStream In;
  In.WriteBytes(TkrTranslator::GetBytes(AText, FCharSet));
  In.SetPosition(0);
  Decode(In, ADestination);
}

std::string TkrEncoder::DecodeString(const std::string& AText) {
  TkrMemoryStream Out;
  DecodeToStream(AText, Out);
  if (Out.Size() == 0) return std::string();
  return TkrTranslator::GetString(Out.Memory(), static_cast<int>(Out.Size()), FCharSet);
}

std::string TkrEncoder::EncodeBytes(const TkrByteArray& ABytes) {
  return EncodeBytes(ABytes, 0, static_cast<int>(ABytes.size()));
}

std::string TkrEncoder::EncodeBytes(const TkrByteArray& ABytes, int AIndex, int ACount) {
  const int Size = static_cast<int>(ABytes.size());
  if (AIndex < 0) AIndex = 0;
  if (AIndex > Size) AIndex = Size;
  // The range is cut to fit instead of raising: with 10 bytes, index 8 and count 5 give the last 2
  // bytes, and an index past the end gives an empty result.
  ACount = std::clamp(ACount, 0, Size - AIndex);
  TkrMemoryStream In;
  if (ACount > 0) In.WriteBuffer(ABytes.data() + AIndex, ACount);
  In.SetPosition(0);
  return EncodeToString(In);
}

// The decoded bytes are returned raw; unlike DecodeString, no charset is applied to them.
TkrByteArray TkrEncoder::DecodeToBytes(const std::string& AText) {
  TkrMemoryStream Out;
  DecodeToStream(AText, Out);
  return Out.Bytes();
}

std::string TkrEncoder::EncodeString(const std::string& AText, TkrEncodeMethod AMethod) {
  TkrEncoder E;
  E.SetEncodeMethod(AMethod);
  // Without line breaks the result can be used inside a single line.
  E.SetSuppressCrlf(true);
  return E.EncodeString(AText);
}

std::string TkrEncoder::DecodeString(const std::string& AText, TkrEncodeMethod AMethod) {
  TkrEncoder E;
  E.SetEncodeMethod(AMethod);
  return E.DecodeString(AText);
}

std::string TkrEncoder::EncodeBytes(const TkrByteArray& ABytes, TkrEncodeMethod AMethod) {
  TkrEncoder E;
  E.SetEncodeMethod(AMethod);
  E.SetSuppressCrlf(true);
  return E.EncodeBytes(ABytes);
}

// Sets nothing but the method, so line breaking follows the encoder's default settings, unlike
// EncodeBytes above.
std::string TkrEncoder::EncodeBytesToLines(const TkrByteArray& ABytes, TkrEncodeMethod AMethod) {
  TkrEncoder E;
  E.SetEncodeMethod(AMethod);
  return E.EncodeBytes(ABytes);
}

TkrByteArray TkrEncoder::DecodeToBytes(const std::string& AText, TkrEncodeMethod AMethod) {
  TkrEncoder E;
  E.SetEncodeMethod(AMethod);
  return E.DecodeToBytes(AText);
}

}  // namespace krinet
