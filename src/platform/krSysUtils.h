// SPDX-License-Identifier: MIT
// Small system helpers: date-time values, ticks, text conversions and case handling.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/krClasses.h"

namespace krinet {

// Days since 1899-12-30, time of day as the fraction, in local time unless a caller says otherwise.
using TkrDateTime = double;

constexpr double kMSecsPerDay = 86400000.0;
constexpr double kSecsPerDay = 86400.0;
// Unix epoch 1970-01-01 as a day count.
constexpr double kUnixDateDelta = 25569.0;

bool TryEncodeDate(int AYear, int AMonth, int ADay, TkrDateTime& AResult);
bool TryEncodeTime(int AHour, int AMin, int ASec, int AMSec, TkrDateTime& AResult);
// Raise EkrConvertError for values out of range.
TkrDateTime EncodeDate(int AYear, int AMonth, int ADay);
TkrDateTime EncodeTime(int AHour, int AMin, int ASec, int AMSec);
TkrDateTime EncodeDateTime(int AYear, int AMonth, int ADay, int AHour, int AMin, int ASec, int AMSec = 0);
// A value before 0001-01-01, not finite, or beyond 1e8 days either way decodes to all zeros.
void DecodeDate(TkrDateTime AValue, int& AYear, int& AMonth, int& ADay);
void DecodeTime(TkrDateTime AValue, int& AHour, int& AMin, int& ASec, int& AMSec);
void DecodeDateTime(TkrDateTime AValue, int& AYear, int& AMonth, int& ADay, int& AHour, int& AMin, int& ASec,
                    int& AMSec);
// 1 = Sunday ... 7 = Saturday.
int DayOfWeek(TkrDateTime AValue);
bool IsLeapYear(int AYear);

// The current local date-time, and the current UTC date-time.
TkrDateTime Now();
TkrDateTime NowUTC();
// Seconds since the Unix epoch <-> date-time, both taken as the same (naive) time scale.
TkrDateTime UnixToDateTime(std::int64_t AUnixTime);
std::int64_t DateTimeToUnix(TkrDateTime AValue);

// Milliseconds of the monotonic clock, as 32 bits (wraps like the classic tick counter).
std::uint32_t GetTickCount();
// The same clock with 64 bits.
std::uint64_t GetTickCount64();

// Text conversions. StrToInt raises EkrConvertError "'abc' is not a valid integer value".
std::string IntToStr(std::int64_t AValue);
int StrToInt(const std::string& AText);
std::int64_t StrToInt64(const std::string& AText);
int StrToIntDef(const std::string& AText, int ADefault);
bool TryStrToInt(const std::string& AText, int& AValue);
bool TryStrToInt64(const std::string& AText, std::int64_t& AValue);
std::string IntToHex(std::uint64_t AValue, int ADigits);

// printf-style formatting into a std::string.
std::string Format(const char* AFormat, ...) __attribute__((format(printf, 1, 2)));

// ASCII case handling; bytes above 0x7F are left alone.
std::string UpperCase(const std::string& AText);
std::string LowerCase(const std::string& AText);
bool SameText(const std::string& A, const std::string& B);
int CompareText(const std::string& A, const std::string& B);
bool StartsText(const std::string& ASubText, const std::string& AText);
bool EndsText(const std::string& ASubText, const std::string& AText);

// Trimming removes characters up to and including space (control characters and blanks).
std::string Trim(const std::string& AText);
std::string TrimLeft(const std::string& AText);
std::string TrimRight(const std::string& AText);

std::string StringReplaceAll(const std::string& AText, const std::string& AFrom, const std::string& ATo);

// A critical section; recursive, like the platform's.
using TkrCriticalSection = std::recursive_mutex;

}  // namespace krinet
