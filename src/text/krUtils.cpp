// SPDX-License-Identifier: MIT
#include "text/krUtils.h"

#include <bitset>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>

#include "text/krTranslator.h"

namespace krinet {

namespace {

// Shared helpers for mail dates and zone offsets, raw byte buffers, string lists, text searching
// and splitting, hex and byte-order work, and message windows. Conversions between UTC and local
// time ask the C library for the offset in force at the given moment, not the current one. Text
// from a stream is read in steps, decoded by TkrTranslator and cut into lines by AddTextStr, whose
// result tells the next step whether the last line is still open. Text positions are 1-based with
// 0 for "not found", while list and byte array indexes are 0-based. Window creation and
// destruction share one process-wide lock.
const char* const kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Takes the sign from the offset and the digits from its absolute value, so the remainder is never
// negative: -12600 seconds is 210 minutes, giving 3 and 30, written "-0330".
std::string FormatBias(long AOffsetSeconds) {
  // The offset is east of UTC; minutes only, like every mail zone.
  const long Minutes = std::labs(AOffsetSeconds) / 60;
  return Format("%s%.2ld%.2ld", AOffsetSeconds < 0 ? "-" : "+", Minutes / 60, Minutes % 60);
}

// The UTC offset (seconds east) in force at a local date-time; 0 when the C library cannot tell.
long OffsetAtLocal(TkrDateTime ALocal) {
  int Y, Mo, D, H, Mi, S, Ms;
  DecodeDateTime(ALocal, Y, Mo, D, H, Mi, S, Ms);
  std::tm Tm{};
  Tm.tm_year = Y - 1900;
  Tm.tm_mon = Mo - 1;
  Tm.tm_mday = D;
  Tm.tm_hour = H;
  Tm.tm_min = Mi;
  Tm.tm_sec = S;
  // -1 makes mktime work out for itself whether daylight saving applies on that date; 0 or 1 would
  // impose an answer and could shift the offset by an hour.
  Tm.tm_isdst = -1;
  if (mktime(&Tm) == static_cast<std::time_t>(-1) && Tm.tm_year != 69) return 0;
  // mktime has filled this field in for the date it was given.
  return Tm.tm_gmtoff;
}

// The UTC offset (seconds east) in force at a UTC date-time.
long OffsetAtUtc(TkrDateTime AUtc) {
  // A date-time is a fractional day count that seldom hits a whole second exactly, so it is
  // rounded to the nearest one; plain truncation could land a second early.
  const double Seconds = std::floor((AUtc - kUnixDateDelta) * kSecsPerDay + 0.5);
  // Written as a negated "less than" so that NaN is refused too. Converting NaN or a value too
  // large for time_t would be undefined.
  if (!(std::fabs(Seconds) < 1e15)) return 0;
  const std::time_t T = static_cast<std::time_t>(Seconds);
  std::tm Tm{};
  if (localtime_r(&T, &Tm) == nullptr) return 0;
  return Tm.tm_gmtoff;
}

// The function-local static is built on first use, which the language makes thread-safe, so the
// lock does not depend on the initialization order of other globals.
TkrCriticalSection& WindowLock() {
  static TkrCriticalSection Lock;
  return Lock;
}

using TDelimiterSet = std::bitset<256>;

// Takes the delimiters as unsigned bytes: a negative char would otherwise become a huge index and
// make bitset::set throw. Lookups must convert the same way.
TDelimiterSet MakeSet(const std::string& ADelimiters) {
  TDelimiterSet Set;
  for (unsigned char C : ADelimiters) Set.set(C);
  return Set;
}

// Tab counts as ordinary text. NUL is left out because SplitText treats it as the end of the text,
// not as something to skip.
bool IsSkippedControl(unsigned char C) {
  return C >= 1 && C < 32 && C != 9;
}

// Bytes of the UTF-8 character that starts at AText[AIndex], at least 1.
std::size_t CharLength(const std::string& AText, std::size_t AIndex) {
  const auto B = static_cast<unsigned char>(AText[AIndex]);
  std::size_t Len = B >= 0xF0 ? 4 : B >= 0xE0 ? 3 : B >= 0xC0 ? 2 : 1;
  for (std::size_t K = 1; K < Len; ++K) {
    if (AIndex + K >= AText.size() || (static_cast<unsigned char>(AText[AIndex + K]) & 0xC0) != 0x80)
      return 1;
  }
  return Len;
}

// Bytes at the end of AData that start a UTF-8 character whose remaining bytes have not arrived yet.
std::size_t IncompleteUtf8Tail(const std::string& AData) {
  const std::size_t N = AData.size();
  for (std::size_t Back = 1; Back <= 3 && Back <= N; ++Back) {
    const auto B = static_cast<unsigned char>(AData[N - Back]);
    if ((B & 0xC0) == 0x80) continue;
    const std::size_t Len = B >= 0xF8 ? 0 : B >= 0xF0 ? 4 : B >= 0xE0 ? 3 : B >= 0xC0 ? 2 : 0;
    return Len > Back ? Back : 0;
  }
  return 0;
}

[[noreturn]] void RaiseIndexError(int AIndex) {
  throw EkrListError(Format("List index out of bounds (%d)", AIndex));
}

// The callers pass a fixed ACount of 2 or 4. AIndex is tested for a negative value first, because
// the cast to size_t would turn it into a huge number.
void CheckRange(const TkrByteArray& ABytes, int AIndex, int ACount) {
  if (AIndex < 0 || static_cast<std::size_t>(AIndex) + static_cast<std::size_t>(ACount) > ABytes.size())
    RaiseIndexError(AIndex);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Dates and time

std::string DateTimeToMailTime(TkrDateTime ADateTime) {
  int Y, Mo, D, H, Mi, S, Ms;
  DecodeDateTime(ADateTime, Y, Mo, D, H, Mi, S, Ms);
  // A value outside the calendar has no month to name.
  if (Mo < 1 || Mo > 12) throw EkrConvertError("Invalid date-time value");
  // DayOfWeek counts from 1 for Sunday, while the name table starts at 0.
  return Format("%s, %d %s %d %.2d:%.2d:%.2d %s", kDayNames[DayOfWeek(ADateTime) - 1], D, kMonthNames[Mo - 1],
                Y, H, Mi, S, TimeZoneBiasString(ADateTime).c_str());
}

std::string TimeZoneBiasString() {
  const std::time_t T = std::time(nullptr);
  std::tm Tm{};
  if (localtime_r(&T, &Tm) == nullptr) return "+0000";
  return FormatBias(Tm.tm_gmtoff);
}

std::string TimeZoneBiasString(TkrDateTime ALocalDateTime) {
  return FormatBias(OffsetAtLocal(ALocalDateTime));
}

// Reads a sign, two hour digits and two minute digits, and ignores what follows. "-0330" gives
// minus 3.5 hours as a fraction of a day. Text that is too short, has no sign or holds a time
// TryEncodeTime rejects gives 0, which a caller cannot tell from "+0000".
TkrDateTime TimeZoneBiasToDateTime(const std::string& AText) {
  if (AText.size() < 5 || (AText[0] != '+' && AText[0] != '-')) return 0;
  const int Hours = StrToIntDef(AText.substr(1, 2), 0);
  const int Minutes = StrToIntDef(AText.substr(3, 2), 0);
  TkrDateTime Result;
  if (!TryEncodeTime(Hours, Minutes, 0, 0, Result)) return 0;
  return AText[0] == '-' ? -Result : Result;
}

// Looks the offset up by UTC, whereas LocalTimeToGlobalTime looks it up by local time. Each must
// use the lookup that fits its input, or results near a daylight saving change would be off.
TkrDateTime GlobalTimeToLocalTime(TkrDateTime ADateTime) {
  return ADateTime + OffsetAtUtc(ADateTime) / kSecsPerDay;
}

TkrDateTime LocalTimeToGlobalTime(TkrDateTime ADateTime) {
  return ADateTime - OffsetAtLocal(ADateTime) / kSecsPerDay;
}

TkrDateTime FileTimeToLocalDateTime(TkrFileTime AFileTime) {
  // 1601-01-01 is day -109205 of the date-time scale; file times count 100 ns.
  constexpr double kFileTimeDayOffset = -109205.0;
  constexpr double kTicksPerDay = 864000000000.0;
  if (AFileTime > static_cast<TkrFileTime>(std::numeric_limits<std::int64_t>::max())) return 0;
  // For example, 116444736000000000 ticks are 134774 days, and -109205 + 134774 = 25569, the day
  // number of 1970-01-01.
  const TkrDateTime Utc = kFileTimeDayOffset + static_cast<double>(AFileTime) / kTicksPerDay;
  TkrDateTime Check;
  // Check is midnight at the start of the last supported day, so adding 1 still admits every time
  // on 9999-12-31.
  if (!TryEncodeDate(9999, 12, 31, Check) || Utc >= Check + 1) return 0;
  return GlobalTimeToLocalTime(Utc);
}

// ---------------------------------------------------------------------------------------------
// System errors

std::string GetSystemErrorText(int AErrorCode) {
  // strerrordesc_np returns a null pointer for an unknown error number, which becomes the empty
  // text below.
  const char* Text = strerrordesc_np(AErrorCode);
  return Text ? Trim(Text) : std::string();
}

// ---------------------------------------------------------------------------------------------
// TkrBinaryData

TkrBinaryData::TkrBinaryData(int ASize) {
  Allocate(ASize);
}

TkrBinaryData::~TkrBinaryData() {
  Clear();
}

// Releases the block only when AData points at the one owned by FBlock; any other pointer is
// merely set to null.
void TkrBinaryData::FreeMemory(std::uint8_t*& AData) {
  if (AData == FBlock.get()) FBlock.reset();
  AData = nullptr;
}

// The new bytes are left uninitialized, so they must be written before they are read.
void TkrBinaryData::AllocateMemory(std::uint8_t*& AData, int ASize) {
  FBlock = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(ASize));
  AData = FBlock.get();
}

// Drops the old content first, so a size of 0 or less leaves the object empty. FDataSize is set
// only after the allocation has succeeded; if it throws, the object is empty and not claiming
// bytes it lacks.
void TkrBinaryData::Allocate(int ASize) {
  Clear();
  if (ASize > 0) {
    AllocateMemory(FData, ASize);
    FDataSize = ASize;
  }
}

void TkrBinaryData::Clear() {
  if (FData != nullptr) FreeMemory(FData);
  FData = nullptr;
  FDataSize = 0;
}

void TkrBinaryData::FromBytes(const TkrByteArray& ABytes) {
  FromBytes(ABytes, 0,
            static_cast<int>(std::min<std::size_t>(ABytes.size(), std::numeric_limits<int>::max())));
}

// Earlier content is gone even when nothing is copied. The range is cut to what the array holds:
// from 10 bytes, AIndex 8 and ACount 5 copy 2. A negative ACount copies none.
void TkrBinaryData::FromBytes(const TkrByteArray& ABytes, int AIndex, int ACount) {
  Clear();
  if (AIndex < 0 || static_cast<std::size_t>(AIndex) >= ABytes.size()) return;
  const std::size_t Count = std::min<std::size_t>(ACount < 0 ? 0 : ACount, ABytes.size() - AIndex);
  if (Count < 1) return;
  Allocate(static_cast<int>(Count));
  std::memcpy(FData, ABytes.data() + AIndex, Count);
}

// Lowers only the recorded size; the block stays allocated and the bytes kept do not move. A
// larger size is ignored, so this cannot expose bytes beyond the current end.
void TkrBinaryData::Reduce(int ANewSize) {
  if (ANewSize < FDataSize) FDataSize = ANewSize < 0 ? 0 : ANewSize;
}

TkrByteArray TkrBinaryData::ToBytes() const {
  if (FDataSize <= 0 || FData == nullptr) return TkrByteArray();
  return TkrByteArray(FData, FData + FDataSize);
}

// Reads the bytes as UTF-16 with the low byte first, whatever the byte order of the machine. An
// odd last byte is ignored and a single closing NUL is dropped: 41 00 00 00 gives "A".
std::u16string TkrBinaryData::ToWideString() const {
  if (FDataSize < 2 || FData == nullptr) return std::u16string();
  std::u16string Result(static_cast<std::size_t>(FDataSize / 2), u'\0');
  for (std::size_t I = 0; I < Result.size(); ++I)
    Result[I] = static_cast<char16_t>(FData[2 * I] | (FData[2 * I + 1] << 8));
  if (Result.back() == u'\0') Result.pop_back();
  return Result;
}

// ---------------------------------------------------------------------------------------------
// TkrStringsUtils

TkrStringsUtils::TkrStringsUtils(TkrStringList& AStrings) : FStrings(&AStrings) {}

TkrStringsUtils::TkrStringsUtils(TkrStringList& AStrings, const std::string& ACharSet)
    : FStrings(&AStrings), FCharSet(ACharSet) {}

void TkrStringsUtils::DoProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes) {
  if (OnProgress) OnProgress(this, ABytesProceed, ATotalBytes);
}

// Cuts AValue into lines and adds them to the list, stopping at the first NUL. Returns 0 when the
// text ends with LF, otherwise the size of AValue, meaning that the last line is still open. The
// caller passes that on as AAddToLastString with the next chunk: "ab" followed by "cd" then makes
// one line "abcd".
int TkrStringsUtils::AddTextStr(const std::string& AValue, bool AAddToLastString) {
  if (AValue.empty()) return 0;
  const std::size_t End = std::min(AValue.find('\0'), AValue.size());
  if (End == 0) return 0;

  TkrStringList& List = *FStrings;
  // The destructor pairs EndUpdate with BeginUpdate on every way out, including an exception from
  // the list.
  struct TUpdate {
    TkrStringList& L;
    explicit TUpdate(TkrStringList& AL) : L(AL) { L.BeginUpdate(); }
    ~TUpdate() { L.EndUpdate(); }
  } Update(List);

  // With an empty list there is no line to extend, so the first piece is added as a new one.
  bool Append = AAddToLastString && List.Count() > 0;
  std::size_t P = 0;
  while (P < End) {
    const std::size_t Start = P;
    while (P < End && AValue[P] != '\r' && AValue[P] != '\n') ++P;
    if (Append) {
      const int Last = List.Count() - 1;
      // The piece is empty when a chunk starts with the LF of a split CR LF. The open line then
      // stays as it is and the LF is consumed below, so no blank line appears.
      if (P > Start) List.SetStrings(Last, List[Last] + AValue.substr(Start, P - Start));
      Append = false;
    } else {
      List.Add(AValue.substr(Start, P - Start));
    }
    // These two tests take CR LF as one line break, and a lone CR or lone LF as one each.
    if (P < End && AValue[P] == '\r') ++P;
    if (P < End && AValue[P] == '\n') ++P;
  }
  // Only a final LF closes the last line; a final CR may be the first half of a CR LF split
  // across two chunks.
  return AValue[End - 1] == '\n' ? 0 : static_cast<int>(AValue.size());
}

int TkrStringsUtils::AddTextStream(TkrStream& AStream) {
  return AddTextStream(AStream, false, 0);
}

int TkrStringsUtils::AddTextStream(TkrStream& AStream, bool AAddToLastString) {
  return AddTextStream(AStream, AAddToLastString, 0);
}

// Reads from the current position, up to ACount bytes or, when that is 0 or less, to the end. A
// batch size of 0 or less reads the rest in one step. The result is that of the last AddTextStr
// call, so a value above 0 means the final line was not closed and may be continued by another
// call.
int TkrStringsUtils::AddTextStream(TkrStream& AStream, bool AAddToLastString, std::int64_t ACount) {
  const std::int64_t Start = AStream.Position();
  const std::int64_t Total = std::max<std::int64_t>(AStream.Size() - Start, 0);
  // A UTF-8 character cut by a step boundary is held back and decoded with the next step.
  const bool HoldBackTail = SameText(FCharSet, "utf-8");
  std::int64_t Processed = 0;
  int Result = 0;
  bool AddToLast = AAddToLastString;
  std::string Pending;
  std::string Buffer;

  auto AddDecoded = [&](const std::string& ABytes) {
    std::string Text = TkrTranslator::GetString(ABytes.data(), static_cast<int>(ABytes.size()), FCharSet);
    // AddTextStr stops at a NUL, so one left in place would lose the rest of the step.
    for (char& C : Text)
      if (C == '\0') C = ' ';
    // Leaves AddToLast untouched when a step yields no text, for instance because all its bytes
    // were held back; the open line is then still continued by the next step.
    if (Text.empty()) return;
    Result = AddTextStr(Text, AddToLast);
    AddToLast = Result > 0;
  };

  for (;;) {
    std::int64_t Rest = std::max<std::int64_t>(AStream.Size() - AStream.Position(), 0);
    std::int64_t Step = (FBatchSize <= 0 || FBatchSize >= Rest) ? Rest : FBatchSize;
    // Keeps the last step within the limit: with ACount 10 and a batch size of 4 the steps are 4,
    // 4 and 2.
    if (ACount > 0) Step = std::min(Step, ACount - Processed);
    if (Step <= 0) break;
    Buffer.resize(static_cast<std::size_t>(Step));
    const std::int64_t Got = AStream.Read(Buffer.data(), Step);
    if (Got <= 0) break;
    // A stream may deliver fewer bytes than asked for; the unused end of the buffer must not be
    // decoded.
    Buffer.resize(static_cast<std::size_t>(Got));
    DoProgress(Processed, Total);
    Processed += Got;

    Pending += Buffer;
    std::string Tail;
    if (HoldBackTail) {
      const std::size_t Keep = IncompleteUtf8Tail(Pending);
      Tail = Pending.substr(Pending.size() - Keep);
      Pending.resize(Pending.size() - Keep);
    }
    AddDecoded(Pending);
    Pending = std::move(Tail);
    if (ACount > 0 && Processed >= ACount) break;
  }
  // The stream ended inside a character, so no further bytes will complete it. The held bytes are
  // decoded as they stand instead of being lost.
  if (!Pending.empty()) AddDecoded(Pending);
  return Result;
}

std::int64_t TkrStringsUtils::GetStringsSize() const {
  std::int64_t Size = 0;
  // The 2 stands for the line break after each string, the last one included: "ab" and "c" give 4
  // + 3 = 7.
  for (int I = 0; I < FStrings->Count(); ++I) Size += static_cast<std::int64_t>((*FStrings)[I].size()) + 2;
  return Size;
}

// Gives the 0-based index of the first hit, or -1. Both modes ignore case; without AExactMatch a
// string matches when it contains AValue, so an empty AValue matches the first string.
int TkrStringsUtils::FindInStrings(const std::string& AValue, bool AExactMatch) const {
  const std::string Upper = UpperCase(AValue);
  for (int I = 0; I < FStrings->Count(); ++I) {
    if (AExactMatch ? SameText((*FStrings)[I], AValue)
                    : UpperCase((*FStrings)[I]).find(Upper) != std::string::npos)
      return I;
  }
  return -1;
}

int AddTextStr(TkrStringList& AList, const std::string& AValue, bool AAddToLastString) {
  return TkrStringsUtils(AList).AddTextStr(AValue, AAddToLastString);
}

int AddTextStream(TkrStringList& AList, TkrStream& AStream) {
  return TkrStringsUtils(AList).AddTextStream(AStream);
}

std::int64_t GetStringsSize(const TkrStringList& AList) {
  // The helper class stores a non-const pointer, but the method called here only reads the list,
  // so the cast changes nothing for the caller.
  return TkrStringsUtils(const_cast<TkrStringList&>(AList)).GetStringsSize();
}

int FindInStrings(const TkrStringList& AList, const std::string& AValue, bool AExactMatch) {
  return TkrStringsUtils(const_cast<TkrStringList&>(AList)).FindInStrings(AValue, AExactMatch);
}

// ---------------------------------------------------------------------------------------------
// Text helpers

void SplitText(const std::string& AText, TkrStringList& AList, char ADelimiter) {
  SplitText(AText, AList, std::string(1, ADelimiter));
}

// Keeps empty fields: "a;;b;" split at ";" gives "a", "", "b" and "". Control characters other
// than tab also end a field but are dropped themselves, and a run of them yields no empty field. A
// NUL ends the text.
void SplitText(const std::string& AText, TkrStringList& AList, const std::string& ADelimiters) {
  const TDelimiterSet Delims = MakeSet(ADelimiters);
  AList.BeginUpdate();
  struct TEnd {
    TkrStringList& L;
    ~TEnd() { L.EndUpdate(); }
  } End{AList};
  AList.Clear();

  const std::size_t N = AText.size();
  auto At = [&](std::size_t I) { return static_cast<unsigned char>(AText[I]); };
  auto SkipControls = [&](std::size_t& I) {
    while (I < N && IsSkippedControl(At(I))) ++I;
  };
  std::size_t P = 0;
  SkipControls(P);
  while (P < N && At(P) != 0) {
    const std::size_t Start = P;
    while (P < N && At(P) != 0 && !IsSkippedControl(At(P)) && !Delims.test(At(P))) P += CharLength(AText, P);
    AList.Add(AText.substr(Start, P - Start));
    SkipControls(P);
    if (P < N && Delims.test(At(P))) {
      ++P;
      // A delimiter as the very last byte would end the loop without the empty field after it, so
      // that field is added here.
      if (P == N) AList.Add(std::string());
      SkipControls(P);
    }
  }
}

// Unlike SplitText, treats a run of delimiters as one, so words are never empty. In "a,,bc" with
// "," word 2 starts at position 4. AN counts from 1; 0 is returned when there is no such word.
int WordPosition(int AN, const std::string& AText, const std::string& ADelimiters) {
  if (AN <= 0) return 0;
  const TDelimiterSet Delims = MakeSet(ADelimiters);
  int Count = 0;
  std::size_t P = 0;
  const std::size_t N = AText.size();
  while (P < N) {
    while (P < N && Delims.test(static_cast<unsigned char>(AText[P]))) ++P;
    if (P >= N) break;
    if (++Count == AN) return static_cast<int>(P) + 1;
    while (P < N && !Delims.test(static_cast<unsigned char>(AText[P]))) ++P;
  }
  return 0;
}

int WordCount(const std::string& AText, const std::string& ADelimiters) {
  const TDelimiterSet Delims = MakeSet(ADelimiters);
  int Count = 0;
  bool InWord = false;
  for (unsigned char C : AText) {
    const bool IsDelim = Delims.test(C);
    if (!IsDelim && !InWord) ++Count;
    // A word is counted only on the change from delimiter to non-delimiter, the same rule by which
    // WordPosition numbers words.
    InWord = !IsDelim;
  }
  return Count;
}

std::string ExtractWord(int AN, const std::string& AText, const std::string& ADelimiters) {
  const int Pos = WordPosition(AN, AText, ADelimiters);
  if (Pos == 0) return std::string();
  const TDelimiterSet Delims = MakeSet(ADelimiters);
  std::size_t End = static_cast<std::size_t>(Pos - 1);
  while (End < AText.size() && !Delims.test(static_cast<unsigned char>(AText[End]))) ++End;
  return AText.substr(static_cast<std::size_t>(Pos - 1), End - (Pos - 1));
}

int TextPos(const std::string& ASubStr, const std::string& AText, int AStartPos) {
  if (ASubStr.empty() || AStartPos <= 0 || static_cast<std::size_t>(AStartPos) > AText.size()) return 0;
  const std::size_t Found = AText.find(ASubStr, static_cast<std::size_t>(AStartPos - 1));
  return Found == std::string::npos ? 0 : static_cast<int>(Found) + 1;
}

// Searches backwards, ignoring ASCII case in AText. AStartPos is the last position where a match
// may begin, and -1 means the end. For "bc" in "abcABC", -1 finds 5, while 4 finds 2.
int ReverseTextPos(const std::string& ASubStr, const std::string& AText, int AStartPos) {
  if (ASubStr.empty() || ASubStr.size() > AText.size() || (AStartPos <= 0 && AStartPos != -1)) return 0;
  // The last position where the substring still fits. Starting no later than this keeps the inner
  // loop inside AText.
  const int LastFit = static_cast<int>(AText.size() - ASubStr.size()) + 1;
  const int From = (AStartPos == -1 || AStartPos > LastFit) ? LastFit : AStartPos;
  const std::string Sub = UpperCase(ASubStr);
  for (int P = From; P >= 1; --P) {
    bool Match = true;
    for (std::size_t K = 0; K < Sub.size() && Match; ++K) {
      char C = AText[static_cast<std::size_t>(P - 1) + K];
      if (C >= 'a' && C <= 'z') C = static_cast<char>(C - 'a' + 'A');
      Match = C == Sub[K];
    }
    if (Match) return P;
  }
  return 0;
}

std::string ExtractQuotedString(const std::string& AS) {
  return ExtractQuotedString(AS, '"', '"');
}

std::string ExtractQuotedString(const std::string& AS, char AQuote) {
  return ExtractQuotedString(AS, AQuote, AQuote);
}

std::string ExtractQuotedString(const std::string& AS, char AStartQuote, char AEndQuote) {
  // At least two characters are required, so a lone quote is not taken as both the opening and the
  // closing one.
  if (AS.size() > 1 && AS.front() == AStartQuote && AS.back() == AEndQuote)
    return AS.substr(1, AS.size() - 2);
  return AS;
}

std::string GetQuotedString(const std::string& AS) {
  return GetQuotedString(AS, '"', '"');
}

std::string GetQuotedString(const std::string& AS, char AStartQuote, char AEndQuote) {
  // The empty test must come first, since front and back are undefined on an empty string.
  if (AS.empty() || (AS.front() != AStartQuote && AS.back() != AEndQuote))
    return AStartQuote + AS + AEndQuote;
  return AS;
}

// ---------------------------------------------------------------------------------------------
// Byte helpers

TkrByteArray ReverseBytes(const TkrByteArray& ABytes) {
  return TkrByteArray(ABytes.rbegin(), ABytes.rend());
}

std::string BytesToHex(const TkrByteArray& ABytes) {
  return BytesToHex(ABytes, std::string());
}

std::string BytesToHex(const TkrByteArray& ABytes, const std::string& ADelimiter) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string Result;
  if (ABytes.empty()) return Result;
  Result.reserve(ABytes.size() * (2 + ADelimiter.size()));
  for (std::size_t I = 0; I < ABytes.size(); ++I) {
    // The delimiter goes before every byte but the first, so none trails: 0A and FF with ":" give
    // "0A:FF".
    if (I > 0) Result += ADelimiter;
    Result += kDigits[ABytes[I] >> 4];
    Result += kDigits[ABytes[I] & 0x0F];
  }
  return Result;
}

std::string BytesToHex(const void* ABuffer, int ACount) {
  if (ABuffer == nullptr || ACount <= 0) return std::string();
  const auto* P = static_cast<const std::uint8_t*>(ABuffer);
  return BytesToHex(TkrByteArray(P, P + ACount));
}

// Stores the high byte first, so 0x1234 becomes 12 34, and moves AIndex past the value so that
// calls can be chained.
void ByteArrayWriteWord(std::uint16_t AValue, TkrByteArray& ABytes, int& AIndex) {
  CheckRange(ABytes, AIndex, 2);
  ABytes[AIndex] = static_cast<std::uint8_t>(AValue >> 8);
  ABytes[AIndex + 1] = static_cast<std::uint8_t>(AValue);
  AIndex += 2;
}

void ByteArrayWriteDWord(std::uint32_t AValue, TkrByteArray& ABytes, int& AIndex) {
  // Checks all 4 bytes up front. With only the checks in the word calls, a short array could be
  // left half written and AIndex moved before the error.
  CheckRange(ABytes, AIndex, 4);
  ByteArrayWriteWord(static_cast<std::uint16_t>(AValue >> 16), ABytes, AIndex);
  ByteArrayWriteWord(static_cast<std::uint16_t>(AValue), ABytes, AIndex);
}

std::uint16_t ByteArrayReadWord(const TkrByteArray& ABytes, int& AIndex) {
  CheckRange(ABytes, AIndex, 2);
  const std::uint16_t Result = MakeWord(ABytes[AIndex], ABytes[AIndex + 1]);
  AIndex += 2;
  return Result;
}

std::uint32_t ByteArrayReadDWord(const TkrByteArray& ABytes, int& AIndex) {
  CheckRange(ABytes, AIndex, 4);
  // The first word is read in a statement of its own because both reads move AIndex, and C++ does
  // not fix the order in which the operands of | are evaluated.
  const std::uint32_t High = ByteArrayReadWord(ABytes, AIndex);
  return (High << 16) | ByteArrayReadWord(ABytes, AIndex);
}

bool ByteArrayEquals(const TkrByteArray& A, const TkrByteArray& B) {
  return A == B;
}

// ---------------------------------------------------------------------------------------------
// Hidden message windows

TkrWindowHandle AllocateWindow(TkrWindowMethod AMethod) {
  // Held until the window has been created, so no other thread can create or destroy one through
  // these two functions meanwhile.
  std::lock_guard<TkrCriticalSection> Guard(WindowLock());
  return CreateMessageWindow(std::move(AMethod));
}

void DeallocateWindow(TkrWindowHandle AHandle) {
  std::lock_guard<TkrCriticalSection> Guard(WindowLock());
  DestroyMessageWindow(AHandle);
}

}  // namespace krinet
