// SPDX-License-Identifier: MIT
// Small system helpers: date-time values, ticks, text conversions and case handling.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/krClasses.h"

namespace krinet {

/// Days since 1899-12-30, time of day as the fraction, in local time unless a caller says otherwise.
using TkrDateTime = double;

/// Milliseconds in a day.
constexpr double kMSecsPerDay = 86400000.0;
/// Seconds in a day.
constexpr double kSecsPerDay = 86400.0;
/// Unix epoch 1970-01-01 as a day count.
constexpr double kUnixDateDelta = 25569.0;

/// The date as a TkrDateTime; false when the date does not exist.
bool TryEncodeDate(int AYear, int AMonth, int ADay, TkrDateTime& AResult);
/// The time of day as a fraction of a day; false when it is out of range.
bool TryEncodeTime(int AHour, int AMin, int ASec, int AMSec, TkrDateTime& AResult);
/// Raise EkrConvertError for values out of range.
TkrDateTime EncodeDate(int AYear, int AMonth, int ADay);
/// The time of day as a fraction of a day.
TkrDateTime EncodeTime(int AHour, int AMin, int ASec, int AMSec);
/// The date and time as a TkrDateTime.
TkrDateTime EncodeDateTime(int AYear, int AMonth, int ADay, int AHour, int AMin, int ASec, int AMSec = 0);
/// A value before 0001-01-01, not finite, or beyond 1e8 days either way decodes to all zeros.
void DecodeDate(TkrDateTime AValue, int& AYear, int& AMonth, int& ADay);
/// The time of day of AValue.
void DecodeTime(TkrDateTime AValue, int& AHour, int& AMin, int& ASec, int& AMSec);
/// The date and time of AValue.
void DecodeDateTime(TkrDateTime AValue, int& AYear, int& AMonth, int& ADay, int& AHour, int& AMin, int& ASec,
                    int& AMSec);
/// 1 = Sunday ... 7 = Saturday.
int DayOfWeek(TkrDateTime AValue);
/// Whether AYear is a leap year (Gregorian).
bool IsLeapYear(int AYear);

/// The current local date-time, and the current UTC date-time.
TkrDateTime Now();
/// The current UTC date-time.
TkrDateTime NowUTC();
/// Seconds since the Unix epoch <-> date-time, both taken as the same (naive) time scale.
TkrDateTime UnixToDateTime(std::int64_t AUnixTime);
/// AValue as seconds since the Unix epoch.
std::int64_t DateTimeToUnix(TkrDateTime AValue);

/// Milliseconds of the monotonic clock, as 32 bits (wraps like the classic tick counter).
std::uint32_t GetTickCount();
/// The same clock with 64 bits.
std::uint64_t GetTickCount64();

/// Text conversions. StrToInt raises EkrConvertError "'abc' is not a valid integer value".
std::string IntToStr(std::int64_t AValue);
/// AText as an int; raises EkrConvertError when it is not one.
int StrToInt(const std::string& AText);
/// AText as a 64-bit integer; raises EkrConvertError when it is not one.
std::int64_t StrToInt64(const std::string& AText);
/// AText as an int, or ADefault when it is not one.
int StrToIntDef(const std::string& AText, int ADefault);
/// AText as an int into AValue; false when it is not one.
bool TryStrToInt(const std::string& AText, int& AValue);
/// AText as a 64-bit integer into AValue; false when it is not one.
bool TryStrToInt64(const std::string& AText, std::int64_t& AValue);
/// AValue in upper-case hex, at least ADigits digits.
std::string IntToHex(std::uint64_t AValue, int ADigits);

/// printf-style formatting into a std::string.
std::string Format(const char* AFormat, ...) __attribute__((format(printf, 1, 2)));

/// ASCII case handling; bytes above 0x7F are left alone.
std::string UpperCase(const std::string& AText);
/// AText with A-Z in lower case.
std::string LowerCase(const std::string& AText);
/// Whether A and B are equal without ASCII case.
bool SameText(const std::string& A, const std::string& B);
/// Compares A and B without ASCII case: negative, 0 or positive.
int CompareText(const std::string& A, const std::string& B);
/// Whether AText starts with ASubText, without ASCII case.
bool StartsText(const std::string& ASubText, const std::string& AText);
/// Whether AText ends with ASubText, without ASCII case.
bool EndsText(const std::string& ASubText, const std::string& AText);

/// Trimming removes characters up to and including space (control characters and blanks).
std::string Trim(const std::string& AText);
/// AText without leading characters up to space.
std::string TrimLeft(const std::string& AText);
/// AText without trailing characters up to space.
std::string TrimRight(const std::string& AText);

/// AText with every AFrom replaced by ATo.
std::string StringReplaceAll(const std::string& AText, const std::string& AFrom, const std::string& ATo);

/// A critical section; recursive, like the platform's.
using TkrCriticalSection = std::recursive_mutex;

}  // namespace krinet
