// SPDX-License-Identifier: MIT
#include "platform/krSysUtils.h"

#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace krinet {

namespace {

// Converts between calendar fields and a day count held in a double, reads the system clocks, and
// converts, compares and trims text by ASCII rules. Encoding checks the ranges and then sums days.
// Decoding goes through SplitDateTime, which rounds to whole milliseconds once, so the date and
// time taken from one value agree. The raising conversions wrap their Try counterparts, which
// report failure by returning false and leave the output untouched. The functions share only
// constant tables, so they have no required call order.
const int kDaysInMonth[2][12] = {{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                                 {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};

// Days from 0001-01-01 to 1899-12-30.
constexpr int kDateDelta = 693594;

char AsciiUpper(char C) {
  return (C >= 'a' && C <= 'z') ? static_cast<char>(C - 32) : C;
}
char AsciiLower(char C) {
  return (C >= 'A' && C <= 'Z') ? static_cast<char>(C + 32) : C;
}

}  // namespace

bool IsLeapYear(int AYear) {
  return (AYear % 4 == 0) && ((AYear % 100 != 0) || (AYear % 400 == 0));
}

// Counts the whole years before AYear with their leap days, then adds the day of the year. For
// 1970-01-01, Y is 1969 and 718685 + 492 - 19 + 4 + 1 - 693594 gives 25569, the value of
// kUnixDateDelta.
bool TryEncodeDate(int AYear, int AMonth, int ADay, TkrDateTime& AResult) {
  if (AYear < 1 || AYear > 9999 || AMonth < 1 || AMonth > 12 || ADay < 1) return false;
  const int* Days = kDaysInMonth[IsLeapYear(AYear) ? 1 : 0];
  if (ADay > Days[AMonth - 1]) return false;
  // Turns ADay from day of month into day of year, so its range check has to come first.
  for (int I = 0; I < AMonth - 1; ++I) ADay += Days[I];
  const int Y = AYear - 1;
  AResult = static_cast<double>(Y * 365 + Y / 4 - Y / 100 + Y / 400 + ADay - kDateDelta);
  return true;
}

bool TryEncodeTime(int AHour, int AMin, int ASec, int AMSec, TkrDateTime& AResult) {
  if (AHour < 0 || AHour > 23 || AMin < 0 || AMin > 59 || ASec < 0 || ASec > 59 || AMSec < 0 || AMSec > 999)
    return false;
  AResult = (AHour * 3600000.0 + AMin * 60000.0 + ASec * 1000.0 + AMSec) / kMSecsPerDay;
  return true;
}

TkrDateTime EncodeDate(int AYear, int AMonth, int ADay) {
  TkrDateTime R = 0;
  if (!TryEncodeDate(AYear, AMonth, ADay, R)) throw EkrConvertError("Invalid argument to date encode");
  return R;
}

TkrDateTime EncodeTime(int AHour, int AMin, int ASec, int AMSec) {
  TkrDateTime R = 0;
  if (!TryEncodeTime(AHour, AMin, ASec, AMSec, R)) throw EkrConvertError("Invalid argument to time encode");
  return R;
}

TkrDateTime EncodeDateTime(int AYear, int AMonth, int ADay, int AHour, int AMin, int ASec, int AMSec) {
  const TkrDateTime D = EncodeDate(AYear, AMonth, ADay);
  const TkrDateTime T = EncodeTime(AHour, AMin, ASec, AMSec);
  // Before 1899-12-30 the time part counts away from zero: 1899-12-29 06:00 is -1 - 0.25 = -1.25.
  // SplitDateTime reverses exactly this, so the two must change together.
  return D >= 0 ? D + T : D - T;
}

namespace {

// Splits a date-time into whole days and milliseconds of the day, rounding to the millisecond the way
// the classic routines do (negative values count the time part away from zero). False, with both parts
// 0, for a value that is not finite or too large to count in milliseconds.
bool SplitDateTime(TkrDateTime AValue, std::int64_t& ADays, std::int64_t& AMSecs) {
  ADays = AMSecs = 0;
  // Below 1e8 days the product stays under 8.64e15, which fits std::int64_t and is still exact to
  // the millisecond in a double. The finite test also keeps NaN away from llround.
  if (!std::isfinite(AValue) || std::fabs(AValue) >= 1e8) return false;
  // Rounding the total before splitting lets a value just short of midnight carry into the next
  // day, instead of giving a time of 24:00.
  std::int64_t Total = static_cast<std::int64_t>(std::llround(AValue * kMSecsPerDay));
  const std::int64_t PerDay = 86400000;
  if (Total >= 0) {
    ADays = Total / PerDay;
    AMSecs = Total % PerDay;
  } else {
    // Works on the magnitude, so -1.25 gives day -1 and 21600000 ms (06:00). As a result -0.25 and
    // 0.25 both decode to day 0 at 06:00.
    Total = -Total;
    ADays = -(Total / PerDay);
    AMSecs = Total % PerDay;
  }
  return true;
}

}  // namespace

// Peels off cycles of 400, 100, 4 and 1 years, then walks the months. Years past 9999 still
// decode, although TryEncodeDate refuses them.
void DecodeDate(TkrDateTime AValue, int& AYear, int& AMonth, int& ADay) {
  std::int64_t Days = 0, MSecs = 0;
  const bool Valid = SplitDateTime(AValue, Days, MSecs);
  std::int64_t T = Days + kDateDelta;  // days since 0001-01-01
  if (!Valid || T <= 0) {
    AYear = AMonth = ADay = 0;
    return;
  }
  // Makes the count zero-based, so that 0001-01-01 is day 0 and each division below starts its
  // cycle at 0.
  --T;
  std::int64_t Y = 1;
  while (T >= 146097) {
    T -= 146097;
    Y += 400;
  }
  std::int64_t I = T / 36524, D = T % 36524;
  // The fourth century of a cycle has one extra day, so the cycle's last day divides to 4. For
  // 2000-12-31 the remainder 146096 gives I = 4, D = 0, corrected to 3 and 36524; otherwise the
  // year would come out as 2001.
  if (I == 4) {
    --I;
    D += 36524;
  }
  Y += I * 100;
  I = D / 1461;
  D %= 1461;
  Y += I * 4;
  I = D / 365;
  D %= 365;
  // The same correction for the last day of a leap year, day 1460 of its four-year cycle.
  if (I == 4) {
    --I;
    D += 365;
  }
  Y += I;
  AYear = static_cast<int>(Y);
  const int* Months = kDaysInMonth[IsLeapYear(AYear) ? 1 : 0];
  int M = 0;
  while (D >= Months[M]) {
    D -= Months[M];
    ++M;
  }
  AMonth = M + 1;
  ADay = static_cast<int>(D) + 1;
}

// The result of SplitDateTime can be ignored because it zeroes the milliseconds for a value it
// refuses, which gives 00:00:00.000.
void DecodeTime(TkrDateTime AValue, int& AHour, int& AMin, int& ASec, int& AMSec) {
  std::int64_t Days = 0, MSecs = 0;
  SplitDateTime(AValue, Days, MSecs);
  AHour = static_cast<int>(MSecs / 3600000);
  AMin = static_cast<int>((MSecs / 60000) % 60);
  ASec = static_cast<int>((MSecs / 1000) % 60);
  AMSec = static_cast<int>(MSecs % 1000);
}

void DecodeDateTime(TkrDateTime AValue, int& AYear, int& AMonth, int& ADay, int& AHour, int& AMin, int& ASec,
                    int& AMSec) {
  DecodeDate(AValue, AYear, AMonth, ADay);
  DecodeTime(AValue, AHour, AMin, ASec, AMSec);
}

int DayOfWeek(TkrDateTime AValue) {
  std::int64_t Days = 0, MSecs = 0;
  SplitDateTime(AValue, Days, MSecs);
  // 1899-12-30 was a Saturday (7).
  std::int64_t R = (Days + 6) % 7;
  // The remainder takes the sign of the dividend: day -8 gives -2, which becomes 5 and then 6, a
  // Friday.
  if (R < 0) R += 7;
  return static_cast<int>(R) + 1;
}

TkrDateTime UnixToDateTime(std::int64_t AUnixTime) {
  return static_cast<double>(AUnixTime) / kSecsPerDay + kUnixDateDelta;
}

std::int64_t DateTimeToUnix(TkrDateTime AValue) {
  // Rounds because a second is not an exact binary fraction of a day; truncating could lose one on
  // the way back from UnixToDateTime.
  return static_cast<std::int64_t>(std::llround((AValue - kUnixDateDelta) * kSecsPerDay));
}

TkrDateTime NowUTC() {
  timespec Ts{};
  clock_gettime(CLOCK_REALTIME, &Ts);
  return (static_cast<double>(Ts.tv_sec) + Ts.tv_nsec / 1e9) / kSecsPerDay + kUnixDateDelta;
}

// Takes the local fields and the milliseconds from a single clock reading, so they cannot straddle
// a second.
TkrDateTime Now() {
  timespec Ts{};
  clock_gettime(CLOCK_REALTIME, &Ts);
  const time_t T = Ts.tv_sec;
  tm Local{};
  localtime_r(&T, &Local);
  TkrDateTime D = 0, Tm = 0;
  TryEncodeDate(Local.tm_year + 1900, Local.tm_mon + 1, Local.tm_mday, D);
  // A leap second can show as 60, which TryEncodeTime would refuse, leaving the time at midnight;
  // it is held at 59.
  TryEncodeTime(Local.tm_hour, Local.tm_min, Local.tm_sec > 59 ? 59 : Local.tm_sec,
                static_cast<int>(Ts.tv_nsec / 1000000), Tm);
  return D + Tm;
}

// The monotonic clock does not jump when the system time is set, so it suits measuring intervals,
// not telling dates.
std::uint64_t GetTickCount64() {
  timespec Ts{};
  clock_gettime(CLOCK_MONOTONIC, &Ts);
  return static_cast<std::uint64_t>(Ts.tv_sec) * 1000u + static_cast<std::uint64_t>(Ts.tv_nsec) / 1000000u;
}

std::uint32_t GetTickCount() {
  // Keeps the low 32 bits, which wrap after about 49.7 days. Unsigned subtraction of two ticks
  // still gives the right interval across one wrap.
  return static_cast<std::uint32_t>(GetTickCount64());
}

// ---------------------------------------------------------------------------------------------
// Numbers and text

std::string IntToStr(std::int64_t AValue) {
  return std::to_string(AValue);
}

// Accepts surrounding blanks, one sign, and a $ or 0x prefix for hex, so "-$10" gives -16. The
// magnitude is parsed unsigned and the sign applied afterwards.
bool TryStrToInt64(const std::string& AText, std::int64_t& AValue) {
  std::string S = Trim(AText);
  if (S.empty()) return false;
  bool Neg = false;
  std::size_t I = 0;
  if (S[0] == '+' || S[0] == '-') {
    Neg = S[0] == '-';
    I = 1;
  }
  int Base = 10;
  if (I < S.size() && S[I] == '$') {
    Base = 16;
    ++I;
  } else if (I + 1 < S.size() && S[I] == '0' && (S[I + 1] == 'x' || S[I + 1] == 'X')) {
    Base = 16;
    I += 2;
  }
  // Refuses a sign or prefix with no digits after it, such as "-" or "0x".
  if (I >= S.size()) return false;
  std::uint64_t V = 0;
  const char* First = S.data() + I;
  const char* Last = S.data() + S.size();
  auto [Ptr, Ec] = std::from_chars(First, Last, V, Base);
  // The whole text must be consumed, so "12a" fails; Ec covers values beyond 64 bits and text
  // without a leading digit.
  if (Ec != std::errc() || Ptr != Last) return false;
  if (Neg) {
    // The negative range reaches one further than the positive, so a magnitude of 2^63 is allowed
    // here. Negating while still unsigned avoids overflow for that value.
    if (V > static_cast<std::uint64_t>(INT64_MAX) + 1u) return false;
    AValue = static_cast<std::int64_t>(0 - V);
  } else {
    if (V > static_cast<std::uint64_t>(INT64_MAX)) return false;
    AValue = static_cast<std::int64_t>(V);
  }
  return true;
}

bool TryStrToInt(const std::string& AText, int& AValue) {
  std::int64_t V = 0;
  if (!TryStrToInt64(AText, V) || V < INT32_MIN || V > INT32_MAX) return false;
  AValue = static_cast<int>(V);
  return true;
}

int StrToInt(const std::string& AText) {
  int V = 0;
  if (!TryStrToInt(AText, V)) throw EkrConvertError("'" + AText + "' is not a valid integer value");
  return V;
}

std::int64_t StrToInt64(const std::string& AText) {
  std::int64_t V = 0;
  if (!TryStrToInt64(AText, V)) throw EkrConvertError("'" + AText + "' is not a valid integer value");
  return V;
}

int StrToIntDef(const std::string& AText, int ADefault) {
  int V = 0;
  return TryStrToInt(AText, V) ? V : ADefault;
}

std::string IntToHex(std::uint64_t AValue, int ADigits) {
  char Buf[32];
  std::snprintf(Buf, sizeof Buf, "%0*llX", ADigits, static_cast<unsigned long long>(AValue));
  return Buf;
}

std::string Format(const char* AFormat, ...) {
  va_list Args;
  va_start(Args, AFormat);
  char Small[256];
  va_list Copy;
  // The first vsnprintf uses up the argument list it is given, so it gets a copy and Args stays
  // fresh for the second pass.
  va_copy(Copy, Args);
  const int N = std::vsnprintf(Small, sizeof Small, AFormat, Copy);
  va_end(Copy);
  std::string R;
  if (N < 0) {
    va_end(Args);
    return R;
  }
  // N excludes the terminator, so a result of 256 characters no longer fits and takes the second
  // pass.
  if (static_cast<std::size_t>(N) < sizeof Small) {
    R.assign(Small, static_cast<std::size_t>(N));
  } else {
    // The extra byte makes room for the terminator that vsnprintf writes; it is cut off again
    // afterwards.
    R.resize(static_cast<std::size_t>(N) + 1);
    std::vsnprintf(R.data(), R.size(), AFormat, Args);
    R.resize(static_cast<std::size_t>(N));
  }
  va_end(Args);
  return R;
}

std::string UpperCase(const std::string& AText) {
  std::string R = AText;
  for (char& C : R) C = AsciiUpper(C);
  return R;
}

std::string LowerCase(const std::string& AText) {
  std::string R = AText;
  for (char& C : R) C = AsciiLower(C);
  return R;
}

// Compares upper-cased bytes as unsigned, so bytes above 0x7F sort after ASCII and '_' sorts after
// letters. When one text is a prefix of the other, the shorter comes first.
int CompareText(const std::string& A, const std::string& B) {
  const std::size_t N = std::min(A.size(), B.size());
  for (std::size_t I = 0; I < N; ++I) {
    const unsigned char X = static_cast<unsigned char>(AsciiUpper(A[I]));
    const unsigned char Y = static_cast<unsigned char>(AsciiUpper(B[I]));
    if (X != Y) return X < Y ? -1 : 1;
  }
  if (A.size() == B.size()) return 0;
  return A.size() < B.size() ? -1 : 1;
}

bool SameText(const std::string& A, const std::string& B) {
  return A.size() == B.size() && CompareText(A, B) == 0;
}

bool StartsText(const std::string& ASubText, const std::string& AText) {
  return AText.size() >= ASubText.size() && SameText(AText.substr(0, ASubText.size()), ASubText);
}

bool EndsText(const std::string& ASubText, const std::string& AText) {
  // The size test must come first, or the subtraction would wrap around.
  return AText.size() >= ASubText.size() && SameText(AText.substr(AText.size() - ASubText.size()), ASubText);
}

namespace {
bool IsTrimmed(char C) {
  // Without the cast, bytes above 0x7F would be negative where char is signed and would be trimmed
  // like blanks, damaging UTF-8 text.
  return static_cast<unsigned char>(C) <= ' ';
}
}  // namespace

std::string Trim(const std::string& AText) {
  std::size_t B = 0, E = AText.size();
  while (B < E && IsTrimmed(AText[B])) ++B;
  while (E > B && IsTrimmed(AText[E - 1])) --E;
  return AText.substr(B, E - B);
}

std::string TrimLeft(const std::string& AText) {
  std::size_t B = 0;
  while (B < AText.size() && IsTrimmed(AText[B])) ++B;
  return AText.substr(B);
}

std::string TrimRight(const std::string& AText) {
  std::size_t E = AText.size();
  while (E > 0 && IsTrimmed(AText[E - 1])) --E;
  return AText.substr(0, E);
}

std::string StringReplaceAll(const std::string& AText, const std::string& AFrom, const std::string& ATo) {
  // An empty pattern matches at every position without advancing, so the loop would never end.
  if (AFrom.empty()) return AText;
  std::string R;
  std::size_t Pos = 0;
  for (;;) {
    const std::size_t P = AText.find(AFrom, Pos);
    if (P == std::string::npos) break;
    R.append(AText, Pos, P - Pos);
    R += ATo;
    // Continues in the source text after the match, so inserted text is not searched again: "a" to
    // "aa" turns "aba" into "aabaa".
    Pos = P + AFrom.size();
  }
  R.append(AText, Pos, std::string::npos);
  return R;
}

}  // namespace krinet
