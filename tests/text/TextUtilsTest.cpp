// SPDX-License-Identifier: MIT
#include "text/krUtils.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

using namespace krinet;

namespace {

// Takes ints so that a list can mix character literals and hex numbers without casts. Each value
// is cut to its low eight bits, so entries should stay within 0 to 255.
TkrByteArray B(std::initializer_list<int> AValues) {
  TkrByteArray R;
  for (int V : AValues) R.push_back(static_cast<std::uint8_t>(V));
  return R;
}

// Gives a plain vector, which EXPECT_EQ can compare with the expected lines and print on a
// mismatch.
std::vector<std::string> Lines(const TkrStringList& AList) {
  return AList.ToVector();
}

// Runs the test body in a given time zone and restores the previous one afterwards.
class TimeZoneTest : public testing::Test {
 protected:
  // Copies the text of TZ, because the pointer from getenv may not outlive the setenv call in
  // UseZone. Whether TZ was set is kept apart, as an unset TZ and an empty one are different
  // states to restore.
  void SetUp() override {
    const char* Old = std::getenv("TZ");
    FHadTz = Old != nullptr;
    if (FHadTz) FOldTz = Old;
  }
  // Runs even when an assertion ended the test body early, so a failing test does not pass its
  // zone on to later ones. The tzset call is needed for the C library to take up the restored
  // value.
  void TearDown() override {
    if (FHadTz)
      setenv("TZ", FOldTz.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  // Changing the variable is not enough for every C library time function, so tzset reads it at
  // once. The zone belongs to the whole process, so a test must not have other threads working
  // with local time meanwhile.
  static void UseZone(const char* AZone) {
    setenv("TZ", AZone, 1);
    tzset();
  }

 private:
  // False means TZ was not set at all; FOldTz is then not used.
  bool FHadTz = false;
  std::string FOldTz;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Dates and time

TEST_F(TimeZoneTest, DateTimeToMailTime_StatesTheOffsetInForceAtTheDate) {
  // Wall clock time in the zone of the row, with months counted from 1.
  struct TLocal {
    int Year, Month, Day, Hour, Min, Sec;
  };
  // Berlin and St_Johns appear in winter and in summer, so an offset taken from today's date would
  // fail one row of each pair. The Kathmandu and St_Johns rows need the minutes of the offset, the
  // latter with a negative sign: -0330 is three and a half hours behind UTC.
  struct {
    const char* Zone;
    TLocal Local;
    const char* Expected;
  } Cases[] = {
      {.Zone = "UTC", .Local = {2026, 3, 1, 0, 0, 0}, .Expected = "Sun, 1 Mar 2026 00:00:00 +0000"},
      {.Zone = "Europe/Berlin", .Local = {2026, 1, 5, 9, 3, 7}, .Expected = "Mon, 5 Jan 2026 09:03:07 +0100"},
      {.Zone = "Europe/Berlin",
       .Local = {2026, 7, 15, 23, 59, 59},
       .Expected = "Wed, 15 Jul 2026 23:59:59 +0200"},
      {.Zone = "Asia/Kathmandu",
       .Local = {2025, 12, 31, 12, 0, 0},
       .Expected = "Wed, 31 Dec 2025 12:00:00 +0545"},
      {.Zone = "America/St_Johns",
       .Local = {2026, 1, 10, 8, 30, 0},
       .Expected = "Sat, 10 Jan 2026 08:30:00 -0330"},
      {.Zone = "America/St_Johns",
       .Local = {2026, 8, 10, 8, 30, 0},
       .Expected = "Mon, 10 Aug 2026 08:30:00 -0230"},
      {.Zone = "America/New_York",
       .Local = {1999, 10, 9, 1, 2, 3},
       .Expected = "Sat, 9 Oct 1999 01:02:03 -0400"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Expected);
    UseZone(C.Zone);
    const TLocal& L = C.Local;
    // The 999 milliseconds must be cut off, not rounded. Rounding would turn 23:59:59 on 15 July
    // into midnight of the next day.
    EXPECT_EQ(DateTimeToMailTime(EncodeDateTime(L.Year, L.Month, L.Day, L.Hour, L.Min, L.Sec, 999)),
              C.Expected);
  }
}

// The first and last seconds of the years 1 to 9999 are still accepted, and year 1 is written
// without leading zeros. One day before year 1 must already raise.
TEST_F(TimeZoneTest, DateTimeToMailTime_RaisesForValuesOutsideTheCalendar) {
  UseZone("UTC");
  EXPECT_EQ(DateTimeToMailTime(EncodeDateTime(1, 1, 1, 0, 0, 0)), "Mon, 1 Jan 1 00:00:00 +0000");
  EXPECT_EQ(DateTimeToMailTime(EncodeDateTime(9999, 12, 31, 23, 59, 59)), "Fri, 31 Dec 9999 23:59:59 +0000");
  // NaN compares false with every bound, so a check for "too small or too large" alone would let
  // it through. The huge values and infinities do not fit an integer day number.
  for (double Value : {EncodeDate(1, 1, 1) - 1, -1e6, 1e300, -1e300, std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    SCOPED_TRACE(Value);
    EXPECT_THROW(DateTimeToMailTime(Value), EkrConvertError);
  }
}

// Python's e-mail package reads our dates back to the instant they were made from.
TEST_F(TimeZoneTest, DateTimeToMailTime_IsReadBackByPythonEmailToTheSameInstant) {
  // Importing the module checks the interpreter and the library in one go; a non-zero status from
  // either skips the test.
  if (std::system("/usr/bin/python3 -c 'import email.utils' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no python3";
  struct {
    const char* Zone;
    int Month;
  } Cases[] = {{.Zone = "Europe/Berlin", .Month = 1},
               {.Zone = "Europe/Berlin", .Month = 7},
               {.Zone = "America/St_Johns", .Month = 2},
               {.Zone = "Asia/Kathmandu", .Month = 6}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Zone);
    UseZone(C.Zone);
    const TkrDateTime Local = EncodeDateTime(2026, C.Month, 14, 10, 20, 30);
    const std::string Mail = DateTimeToMailTime(Local);
    // Days since the Unix epoch times seconds per day gives the instant. A double cannot hold most
    // fractions of a day exactly, so the product may land just below a whole second; llround
    // avoids losing that second.
    const std::time_t Instant =
        static_cast<std::time_t>(std::llround((LocalTimeToGlobalTime(Local) - kUnixDateDelta) * kSecsPerDay));
    // The date is passed as one shell argument in single quotes. It contains spaces but no single
    // quote, so it reaches Python unchanged.
    const std::string Cmd =
        "/usr/bin/python3 -c 'import email.utils,sys; "
        "print(int(email.utils.parsedate_to_datetime(sys.argv[1]).timestamp()))' '" +
        Mail + "'";
    FILE* P = popen(Cmd.c_str(), "r");
    ASSERT_NE(P, nullptr);
    char Buf[64] = {};
    // fgets returns null when the script printed nothing, for example because Python could not
    // parse the date. Stopping here keeps an empty buffer from being compared as 0.
    ASSERT_NE(std::fgets(Buf, sizeof(Buf), P), nullptr);
    pclose(P);
    EXPECT_EQ(std::atoll(Buf), static_cast<long long>(Instant)) << Mail;

    // A second check against the C library alone, without Python. The tm fields count years from
    // 1900 and months from 0.
    std::tm Tm{};
    Tm.tm_year = 2026 - 1900;
    Tm.tm_mon = C.Month - 1;
    Tm.tm_mday = 14;
    Tm.tm_hour = 10;
    Tm.tm_min = 20;
    Tm.tm_sec = 30;
    // -1 lets mktime find out whether summer time applies. With 0, the July row for Berlin would
    // be read as standard time and come out one hour late.
    Tm.tm_isdst = -1;
    EXPECT_EQ(std::mktime(&Tm), Instant);
  }
}

// The result depends on the moment the test runs, so the table holds only zones without summer
// time. The POSIX-style name "Etc/GMT+5" has its sign reversed and means five hours behind UTC,
// hence -0500.
TEST_F(TimeZoneTest, TimeZoneBiasString_GivesTheCurrentOffset) {
  struct {
    const char* Zone;
    const char* Expected;
  } Cases[] = {{.Zone = "UTC", .Expected = "+0000"},
               {.Zone = "Asia/Kathmandu", .Expected = "+0545"},
               {.Zone = "Asia/Kolkata", .Expected = "+0530"},
               {.Zone = "Etc/GMT+5", .Expected = "-0500"}};
  for (const auto& C : Cases) {
    UseZone(C.Zone);
    EXPECT_EQ(TimeZoneBiasString(), C.Expected) << C.Zone;
  }
}

// The result is a fraction of a day: "-0130" is -(1 + 30/60) / 24 = -0.0625. Hours of 24, minutes
// of 60, a missing sign or too short a text give 0. Hours that are not digits count as 0 while the
// minutes still apply, and text after the fifth character is ignored.
TEST(TimeZoneBiasToDateTimeTest, ReadsSignedHoursAndMinutes) {
  struct {
    const char* Text;
    double Expected;
  } Cases[] = {{.Text = "+0100", .Expected = 1.0 / 24},
               {.Text = "-0130", .Expected = -1.5 / 24},
               {.Text = "+0545", .Expected = (5 + 45.0 / 60) / 24},
               {.Text = "+0000", .Expected = 0},
               {.Text = "-0000", .Expected = 0},
               {.Text = "+2400", .Expected = 0},
               {.Text = "+0160", .Expected = 0},
               {.Text = "0100", .Expected = 0},
               {.Text = "+01", .Expected = 0},
               {.Text = "", .Expected = 0},
               {.Text = "+xx30", .Expected = 0.5 / 24},
               {.Text = "-2359 extra", .Expected = -(23 + 59.0 / 60) / 24}};
  for (const auto& C : Cases) EXPECT_NEAR(TimeZoneBiasToDateTime(C.Text), C.Expected, 1e-12) << C.Text;
}

// Berlin is one hour ahead of UTC in January and two in July, and both must hold whatever the date
// of the test run. The tolerance of 1e-9 days is about 0.09 ms, so dropping the 250 milliseconds
// would be noticed.
TEST_F(TimeZoneTest, UtcConversions_UseTheOffsetOfTheirOwnDate) {
  UseZone("Europe/Berlin");
  const TkrDateTime Winter = EncodeDateTime(2026, 1, 10, 12, 0, 0, 250);
  const TkrDateTime Summer = EncodeDateTime(2026, 7, 10, 12, 0, 0, 250);
  EXPECT_NEAR(GlobalTimeToLocalTime(Winter) - Winter, 1.0 / 24, 1e-9);
  EXPECT_NEAR(GlobalTimeToLocalTime(Summer) - Summer, 2.0 / 24, 1e-9);
  EXPECT_NEAR(Winter - LocalTimeToGlobalTime(Winter), 1.0 / 24, 1e-9);
  EXPECT_NEAR(Summer - LocalTimeToGlobalTime(Summer), 2.0 / 24, 1e-9);
  EXPECT_NEAR(LocalTimeToGlobalTime(GlobalTimeToLocalTime(Summer)), Summer, 1e-9);
}

TEST_F(TimeZoneTest, FileTimeToLocalDateTime_ConvertsFromUtcAndRejectsOutOfRange) {
  UseZone("Asia/Kathmandu");
  // A file time counts units of 100 nanoseconds from the start of 1601 in UTC; this count is the
  // start of 1970.
  const TkrFileTime UnixEpoch = 116444736000000000ull;
  EXPECT_NEAR(FileTimeToLocalDateTime(UnixEpoch), kUnixDateDelta + 5.5 / 24, 1e-9);  // +0530 in 1970
  UseZone("UTC");
  // 36000000000 units of 100 nanoseconds are 3600 seconds, so the result moves by one hour.
  EXPECT_NEAR(FileTimeToLocalDateTime(UnixEpoch + 36000000000ull), kUnixDateDelta + 1.0 / 24, 1e-9);
  // Both values lie far beyond the year 9999 and give 0 instead of an exception. The first would
  // also turn negative if it were read as a signed number.
  EXPECT_EQ(FileTimeToLocalDateTime(0xFFFFFFFFFFFFFFFFull), 0);
  EXPECT_EQ(FileTimeToLocalDateTime(0x7FFFFFFFFFFFFFFFull), 0);
}

// ---------------------------------------------------------------------------------------------
// System errors

TEST(SystemErrorTextTest, GivesTheSystemTextOrNothing) {
  EXPECT_EQ(GetSystemErrorText(ENOENT), std::strerror(ENOENT));
  EXPECT_EQ(GetSystemErrorText(ECONNREFUSED), std::strerror(ECONNREFUSED));
  // An unknown or negative number must give an empty text, not a general phrase such as strerror
  // may supply.
  EXPECT_EQ(GetSystemErrorText(987654), "");
  EXPECT_EQ(GetSystemErrorText(-3), "");
}

// ---------------------------------------------------------------------------------------------
// TkrBinaryData

TEST(BinaryDataTest, AllocateCopyReduceAndClear) {
  TkrBinaryData Data(8);
  EXPECT_NE(Data.Data(), nullptr);
  EXPECT_EQ(Data.DataSize(), 8);
  // Allocating zero bytes drops the old block and leaves a null pointer, the same state as after
  // Clear.
  Data.Allocate(0);
  EXPECT_EQ(Data.Data(), nullptr);
  EXPECT_EQ(Data.DataSize(), 0);

  // Count is limited to the bytes left after Index: from index 2 of four bytes, a count of 99
  // yields two. A start at the end, a negative start or a count of 0 yields no data.
  struct {
    int Index, Count;
    TkrByteArray Expected;
  } Cases[] = {{.Index = 0, .Count = 4, .Expected = B({1, 2, 3, 4})},
               {.Index = 1, .Count = 2, .Expected = B({2, 3})},
               {.Index = 2, .Count = 99, .Expected = B({3, 4})},
               {.Index = 4, .Count = 1, .Expected = {}},
               {.Index = 0, .Count = 0, .Expected = {}},
               {.Index = -1, .Count = 2, .Expected = {}}};
  for (const auto& C : Cases) {
    // Data is reused from row to row, so each call has to replace the former content, also when
    // the new content is empty.
    Data.FromBytes(B({1, 2, 3, 4}), C.Index, C.Count);
    EXPECT_EQ(Data.ToBytes(), C.Expected) << C.Index << "," << C.Count;
    // Empty content and a null pointer go together, so either one can be tested for.
    EXPECT_EQ(Data.Data() == nullptr, C.Expected.empty());
  }

  Data.FromBytes(B({1, 2, 3, 4}));
  // Reduce only shortens: 9 is more than the four bytes held and changes nothing, while 2 keeps
  // the first two.
  Data.Reduce(9);
  EXPECT_EQ(Data.DataSize(), 4);
  Data.Reduce(2);
  EXPECT_EQ(Data.ToBytes(), B({1, 2}));
  Data.Clear();
  EXPECT_EQ(Data.Data(), nullptr);
  EXPECT_TRUE(Data.ToBytes().empty());
}

// Units are read low byte first, so AC 20 becomes U+20AC. One zero unit at the end is dropped as a
// terminator, but a second one before it stays in the text. An odd last byte is ignored.
TEST(BinaryDataTest, ToWideString_ReadsLittleEndianUnits) {
  struct {
    TkrByteArray Bytes;
    std::u16string Expected;
  } Cases[] = {{.Bytes = B({'A', 0, 'B', 0, 0, 0}), .Expected = u"AB"},
               {.Bytes = B({'A', 0, 0, 0, 0, 0}), .Expected = std::u16string(u"A\0", 2)},
               {.Bytes = B({0xAC, 0x20, 'x'}), .Expected = u"\u20AC"},
               {.Bytes = B({'A'}), .Expected = u""},
               {.Bytes = {}, .Expected = u""}};
  for (const auto& C : Cases) {
    TkrBinaryData Data;
    Data.FromBytes(C.Bytes);
    EXPECT_EQ(Data.ToWideString(), C.Expected) << testing::PrintToString(C.Bytes);
  }
}

// ---------------------------------------------------------------------------------------------
// Line splitting

TEST(AddTextStrTest, SplitsLinesAndReportsAnOpenLastLine) {
  // In these rows Result is the length of the text when its last line is still open, and 0 when it
  // is closed or nothing was added. A CR at the very end counts as open, since its LF may come
  // with the next chunk. LF followed by CR is two breaks and gives an empty line. A zero character
  // ends the reading, which leaves "b" open in its row.
  struct {
    std::string Text;
    std::vector<std::string> Lines;
    int Result;
  } Cases[] = {
      {.Text = "a\r\nb", .Lines = {"a", "b"}, .Result = 4},
      {.Text = "a\r\nb\r\n", .Lines = {"a", "b"}, .Result = 0},
      {.Text = "a\rb\nc", .Lines = {"a", "b", "c"}, .Result = 5},
      {.Text = "a\n\rb", .Lines = {"a", "", "b"}, .Result = 4},
      {.Text = "\n", .Lines = {""}, .Result = 0},
      {.Text = "x", .Lines = {"x"}, .Result = 1},
      {.Text = "a\r", .Lines = {"a"}, .Result = 2},
      {.Text = "a\rb", .Lines = {"a", "b"}, .Result = 3},
      {.Text = std::string("a\nb\0c\n", 6), .Lines = {"a", "b"}, .Result = 6},
      {.Text = std::string("\0a", 2), .Lines = {}, .Result = 0},
      {.Text = "", .Lines = {}, .Result = 0},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(testing::PrintToString(C.Text));
    TkrStringList List;
    EXPECT_EQ(AddTextStr(List, C.Text, false), C.Result);
    EXPECT_EQ(Lines(List), C.Lines);
  }
}

TEST(AddTextStrTest, JoinsALineSplitAcrossChunks) {
  struct {
    std::vector<std::string> Chunks;
    std::vector<std::string> Lines;
  } Cases[] = {
      {.Chunks = {"a", "b\r", "\ncd\r\n"}, .Lines = {"ab", "cd"}},
      {.Chunks = {"ab\r", "\nc", "d\r\n"}, .Lines = {"ab", "cd"}},
      // A CR inside a chunk ends its line; the open line "b" continues.
      {.Chunks = {"a\rb", "c\r\n"}, .Lines = {"a", "bc"}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(testing::PrintToString(C.Chunks));
    TkrStringList List;
    // This line is already complete. The first call passes false, so the new text must not be
    // joined to it.
    List.Add("earlier");
    int Result = 0;
    // A positive result means the last line is open, and it tells the next call to continue that
    // line. In the first row "a" returns 1, "b\r" completes "ab" but stays open for the LF, and
    // "\ncd\r\n" closes it and adds "cd" without an empty line between.
    for (const std::string& Chunk : C.Chunks) Result = AddTextStr(List, Chunk, Result > 0);
    std::vector<std::string> Want = {"earlier"};
    Want.insert(Want.end(), C.Lines.begin(), C.Lines.end());
    EXPECT_EQ(Lines(List), Want);
    EXPECT_EQ(Result, 0);
  }
}

TEST(AddTextStrTest, NotifiesOnceForTheWholeCall) {
  TkrStringList List;
  int Changes = 0;
  // Three lines are added below, yet a listener must hear of one change only.
  List.OnChange = [&](TkrObject*) { ++Changes; };
  AddTextStr(List, "a\r\nb\r\nc", false);
  EXPECT_EQ(Changes, 1);
}

// The same text fed in any batch size gives the same lines, with multi-byte characters and CR LF
// pairs cut by batch boundaries.
TEST(AddTextStreamTest, AnyBatchSizeGivesTheSameLines) {
  // The literal is split before "e" because a hex escape would otherwise take that letter as
  // another digit. The last line has no line break, which is why AddTextStream must report more
  // than 0.
  const std::string Text =
      "Gr\xC3\xBC\xC3\x9F"
      "e\r\n\xF0\x9F\x98\x80 ok\r\n\xE2\x82\xAC end";
  const std::vector<std::string> Expected = {
      "Gr\xC3\xBC\xC3\x9F"
      "e",
      "\xF0\x9F\x98\x80 ok", "\xE2\x82\xAC end"};
  for (const char* CharSet : {"utf-8", ""}) {
    // A batch of 1 cuts every multi-byte character and both CR LF pairs, while 100 takes the whole
    // text at once. A batch size of 0 must also work and give the same lines.
    for (int Batch : {0, 1, 2, 3, 5, 7, 100}) {
      SCOPED_TRACE(testing::Message() << "charset '" << CharSet << "' batch " << Batch);
      TkrStringList List;
      TkrStringStream Stream(Text);
      TkrStringsUtils Utils(List, CharSet);
      Utils.SetBatchSize(Batch);
      EXPECT_GT(Utils.AddTextStream(Stream), 0);
      EXPECT_EQ(Lines(List), Expected);
    }
  }
}

TEST(AddTextStreamTest, ReportsProgressAndStopsAtCount) {
  TkrStringStream Stream("xxhello\r\nworld\r\n");
  // Reading starts at the current position, so "xx" must not show up in the lines.
  Stream.SetPosition(2);
  TkrStringList List;
  TkrStringsUtils Utils(List);
  Utils.SetBatchSize(4);
  std::vector<std::pair<std::int64_t, std::int64_t>> Progress;
  Utils.OnProgress = [&](TkrObject* Sender, std::int64_t Done, std::int64_t Total) {
    EXPECT_EQ(Sender, &Utils);
    Progress.emplace_back(Done, Total);
  };
  // The count of 9 covers "hello\r\nwo" and leaves the stream at 2 + 9 = 11, in the middle of a
  // line. The result is therefore above 0.
  EXPECT_GT(Utils.AddTextStream(Stream, false, 9), 0);
  EXPECT_EQ(Lines(List), (std::vector<std::string>{"hello", "wo"}));
  EXPECT_EQ(Stream.Position(), 11);
  using P = std::pair<std::int64_t, std::int64_t>;
  // Progress is reported before each batch of 4, 4 and 1 bytes. The total is what the stream still
  // held at the start, 16 - 2 = 14, and not the count of 9.
  EXPECT_EQ(Progress, (std::vector<P>{{0, 14}, {4, 14}, {8, 14}}));

  Progress.clear();
  // Passing true continues the open line, so "wo" and "rld" become "world". The five bytes left
  // are read as 4 and 1, which puts the CR and its LF in different batches.
  EXPECT_EQ(Utils.AddTextStream(Stream, true), 0);
  EXPECT_EQ(Lines(List), (std::vector<std::string>{"hello", "world"}));
  EXPECT_EQ(Progress, (std::vector<P>{{0, 5}, {4, 5}}));
}

TEST(AddTextStreamTest, DecodesTheCharSetAndTurnsZerosIntoSpaces) {
  TkrStringList List;
  List.Add("start ");
  // The explicit length of 9 keeps the zero byte inside the string. It has to become a space
  // before the lines are split, since AddTextStr stops at a zero.
  TkrStringStream Stream(std::string("\xF0\xD2\xC9\0\xF7\xC5\xD4\r\n", 9));  // При Вет in KOI8-R
  TkrStringsUtils Utils(List, "koi8-r");
  EXPECT_EQ(Utils.AddTextStream(Stream, true), 0);
  EXPECT_EQ(Lines(List),
            (std::vector<std::string>{"start \xD0\x9F\xD1\x80\xD0\xB8 \xD0\x92\xD0\xB5\xD1\x82"}));
  // An empty stream adds no line and leaves nothing open.
  TkrStringStream Empty;
  EXPECT_EQ(AddTextStream(List, Empty), 0);
}

TEST(StringsUtilsTest, SizeAndSearch) {
  TkrStringList List{"abc", "", "XABCX", "hello"};
  // Every line counts its characters plus two for a CR LF, so the four lines add 8 and the total
  // is 21.
  EXPECT_EQ(GetStringsSize(List), 3 + 0 + 5 + 5 + 8);
  // With false a line matches when it contains the text; with true the whole line has to match.
  // Case is ignored both ways, and -1 means no match.
  EXPECT_EQ(FindInStrings(List, "abc", false), 0);
  EXPECT_EQ(FindInStrings(List, "ABCX", false), 2);
  EXPECT_EQ(FindInStrings(List, "xabcx", true), 2);
  EXPECT_EQ(FindInStrings(List, "ABC", true), 0);
  EXPECT_EQ(FindInStrings(List, "hell", true), -1);
  EXPECT_EQ(FindInStrings(List, "zzz", false), -1);
  EXPECT_EQ(GetStringsSize(TkrStringList()), 0);
}

// ---------------------------------------------------------------------------------------------
// Text helpers

TEST(SplitTextTest, ItemsBetweenDelimiters) {
  // Empty items are kept, also before the first and after the last delimiter, and blanks are not
  // trimmed. Line breaks around the text are removed, but one inside it separates items. A zero
  // character ends the text, and an empty text has no items at all.
  struct {
    std::string Text;
    std::string Delims;
    std::vector<std::string> Items;
  } Cases[] = {
      {.Text = "a,,b", .Delims = ",", .Items = {"a", "", "b"}},
      {.Text = "a,", .Delims = ",", .Items = {"a", ""}},
      {.Text = ",a", .Delims = ",", .Items = {"", "a"}},
      {.Text = " a \t, b", .Delims = ",", .Items = {" a \t", " b"}},
      {.Text = "\r\n a;b,c\r\n", .Delims = ",;", .Items = {" a", "b", "c"}},
      {.Text = "a\r\nb", .Delims = ",", .Items = {"a", "b"}},
      {.Text = std::string("a,b\0,c", 6), .Delims = ",", .Items = {"a", "b"}},
      {.Text = "", .Delims = ",", .Items = {}},
      {.Text = "\xC3\xA4,\xE2\x82\xAC", .Delims = ",", .Items = {"\xC3\xA4", "\xE2\x82\xAC"}},
      {.Text = "\xC3\x81"
               "x",
       .Delims = "\x81",
       .Items = {"\xC3\x81"
                 "x"}},  // a delimiter byte inside a character does not split it
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(testing::PrintToString(C.Text));
    // The list starts with an old entry to show that SplitText replaces the content instead of
    // adding to it.
    TkrStringList List{"old"};
    SplitText(C.Text, List, C.Delims);
    EXPECT_EQ(Lines(List), C.Items);
  }
  TkrStringList List;
  SplitText("x;y", List, ';');
  EXPECT_EQ(Lines(List), (std::vector<std::string>{"x", "y"}));
}

// Unlike SplitText, a run of delimiters counts as one gap and makes no empty words. Positions
// count from 1: in "  a,, b  " the words start at 3 and 7.
TEST(WordTest, CountPositionAndExtract) {
  const std::string Delims = " ,";
  struct {
    std::string Text;
    std::vector<std::string> Words;
    std::vector<int> Positions;
  } Cases[] = {
      {.Text = "250-SIZE 1000", .Words = {"250-SIZE", "1000"}, .Positions = {1, 10}},
      {.Text = "  a,, b  ", .Words = {"a", "b"}, .Positions = {3, 7}},
      {.Text = "", .Words = {}, .Positions = {}},
      {.Text = " , ", .Words = {}, .Positions = {}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    EXPECT_EQ(WordCount(C.Text, Delims), static_cast<int>(C.Words.size()));
    for (std::size_t I = 0; I < C.Words.size(); ++I) {
      EXPECT_EQ(ExtractWord(static_cast<int>(I) + 1, C.Text, Delims), C.Words[I]);
      EXPECT_EQ(WordPosition(static_cast<int>(I) + 1, C.Text, Delims), C.Positions[I]);
    }
    // The number after the last word, like 0, names no word. This gives an empty text or position
    // 0, not an error.
    const int After = static_cast<int>(C.Words.size()) + 1;
    EXPECT_EQ(ExtractWord(After, C.Text, Delims), "");
    EXPECT_EQ(WordPosition(After, C.Text, Delims), 0);
    EXPECT_EQ(WordPosition(0, C.Text, Delims), 0);
  }
}

TEST(TextPosTest, ForwardAndReverseSearch) {
  // Positions and Start count from 1, and 0 means not found. Forward search respects case, while
  // reverse search ignores it. In "xabyab" a reverse search from 3 finds the match at 2, because
  // the one at 5 lies beyond. For the reverse search, -1 means from the end, and a Start past the
  // end is treated likewise.
  struct {
    const char* Sub;
    const char* Text;
    int Start;
    int Forward;
    int Reverse;
  } Cases[] = {
      {.Sub = "ab", .Text = "xabyab", .Start = 1, .Forward = 2, .Reverse = 0},
      {.Sub = "ab", .Text = "xabyab", .Start = 3, .Forward = 5, .Reverse = 2},
      {.Sub = "ab", .Text = "xabyab", .Start = 6, .Forward = 0, .Reverse = 5},
      {.Sub = "ab", .Text = "xabyab", .Start = -1, .Forward = 0, .Reverse = 5},
      {.Sub = "AB", .Text = "xabyab", .Start = 1, .Forward = 0, .Reverse = 0},
      {.Sub = "AB", .Text = "xabyab", .Start = -1, .Forward = 0, .Reverse = 5},
      {.Sub = "", .Text = "abc", .Start = 1, .Forward = 0, .Reverse = 0},
      {.Sub = "ab", .Text = "abc", .Start = 0, .Forward = 0, .Reverse = 0},
      {.Sub = "abcd", .Text = "abc", .Start = -1, .Forward = 0, .Reverse = 0},
      {.Sub = "c", .Text = "abc", .Start = 99, .Forward = 0, .Reverse = 3},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(testing::Message() << C.Sub << " in " << C.Text << " from " << C.Start);
    EXPECT_EQ(TextPos(C.Sub, C.Text, C.Start), C.Forward);
    EXPECT_EQ(ReverseTextPos(C.Sub, C.Text, C.Start), C.Reverse);
  }
}

TEST(QuoteTest, ExtractAndAddQuotes) {
  // Quotes are removed only as a pair, so a lone mark stays as it is. Quotes are added only when
  // neither end has one: "abc with just an opening mark is left alone, but an empty text becomes a
  // pair.
  struct {
    const char* In;
    const char* Extracted;
    const char* Quoted;
  } Cases[] = {
      {.In = "\"abc\"", .Extracted = "abc", .Quoted = "\"abc\""},
      {.In = "\"", .Extracted = "\"", .Quoted = "\""},
      {.In = "\"\"", .Extracted = "", .Quoted = "\"\""},
      {.In = "", .Extracted = "", .Quoted = "\"\""},
      {.In = "\"abc", .Extracted = "\"abc", .Quoted = "\"abc"},
      {.In = "abc\"", .Extracted = "abc\"", .Quoted = "abc\""},
      {.In = "abc", .Extracted = "abc", .Quoted = "\"abc\""},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.In);
    EXPECT_EQ(ExtractQuotedString(C.In), C.Extracted);
    EXPECT_EQ(GetQuotedString(C.In), C.Quoted);
  }
  // The opening and closing marks may differ. When only one is given, it serves for both ends.
  EXPECT_EQ(ExtractQuotedString("<a@b>", '<', '>'), "a@b");
  EXPECT_EQ(ExtractQuotedString("'x'", '\''), "x");
  EXPECT_EQ(GetQuotedString("a@b", '<', '>'), "<a@b>");
  EXPECT_EQ(GetQuotedString("<a@b", '<', '>'), "<a@b");
}

// ---------------------------------------------------------------------------------------------
// Byte helpers

TEST(ByteHelpersTest, HexReverseAndCompare) {
  // Digits are in upper case, and the separator stands between bytes only, not after the last.
  EXPECT_EQ(BytesToHex(B({0x0A, 0xFF}), ":"), "0A:FF");
  EXPECT_EQ(BytesToHex(B({0x00, 0xab, 0x7F})), "00AB7F");
  EXPECT_EQ(BytesToHex(TkrByteArray(), ":"), "");
  const std::uint8_t Raw[] = {0xDE, 0xAD};
  EXPECT_EQ(BytesToHex(Raw, 2), "DEAD");
  EXPECT_EQ(BytesToHex(Raw, 0), "");
  EXPECT_EQ(ReverseBytes(B({1, 2, 3})), B({3, 2, 1}));
  EXPECT_TRUE(ByteArrayEquals({}, {}));
  EXPECT_TRUE(ByteArrayEquals(B({1, 2}), B({1, 2})));
  EXPECT_FALSE(ByteArrayEquals(B({1, 2}), B({1, 2, 3})));
  EXPECT_FALSE(ByteArrayEquals(B({1, 2}), B({1, 3})));
  // The high byte comes first: 0x12 * 256 + 0x34 = 0x1234.
  EXPECT_EQ(MakeWord(0x12, 0x34), 0x1234);
}

// Index is passed by reference and moves past what was handled: 1 + 2 + 4 = 7. This lets calls
// follow one another without the caller adding up sizes, and byte 0 stays untouched.
TEST(ByteHelpersTest, BigEndianReadWriteAdvanceTheIndex) {
  TkrByteArray Bytes(7, 0);
  int Index = 1;
  ByteArrayWriteWord(0x0102, Bytes, Index);
  ByteArrayWriteDWord(0xA0B0C0D0, Bytes, Index);
  EXPECT_EQ(Index, 7);
  EXPECT_EQ(Bytes, B({0, 0x01, 0x02, 0xA0, 0xB0, 0xC0, 0xD0}));
  Index = 1;
  EXPECT_EQ(ByteArrayReadWord(Bytes, Index), 0x0102);
  EXPECT_EQ(ByteArrayReadDWord(Bytes, Index), 0xA0B0C0D0u);
  EXPECT_EQ(Index, 7);
  Index = 0;
  // The most significant byte is read first, so 0, 0, 1, 2 gives 1 * 256 + 2 = 258.
  EXPECT_EQ(ByteArrayReadDWord(B({0, 0, 1, 2}), Index), 258u);
  EXPECT_EQ(Index, 4);
}

TEST(ByteHelpersTest, AccessOutsideTheArrayRaisesInsteadOfTouchingMemory) {
  TkrByteArray Bytes(3, 0);
  // Start 2 is inside the array, but a word there would need bytes 2 and 3, and only 0 to 2 exist.
  // The whole range has to be checked, not just its first byte.
  for (int Start : {-1, 2, 3, 1000}) {
    int Index = Start;
    EXPECT_THROW(ByteArrayReadWord(Bytes, Index), EkrListError) << Start;
    EXPECT_THROW(ByteArrayWriteWord(1, Bytes, Index), EkrListError) << Start;
    // Index moves only on success, so after an exception it still tells where the access was
    // tried.
    EXPECT_EQ(Index, Start);
  }
  int Index = 0;
  EXPECT_THROW(ByteArrayReadDWord(Bytes, Index), EkrListError);
  EXPECT_THROW(ByteArrayWriteDWord(1, Bytes, Index), EkrListError);
  EXPECT_EQ(Index, 0);
  // A refused write must not leave part of its bytes behind.
  EXPECT_EQ(Bytes, TkrByteArray(3, 0));
}

// ---------------------------------------------------------------------------------------------
// Hidden windows

TEST(AllocateWindowTest, TimerFiresOnItsThreadOnlyAfterItsPeriodAndStopsWhenKilled) {
  // Filled by the window handler, which runs inside ProcessMessages on this thread, so no lock is
  // needed. The thread ids recorded here are what prove that.
  std::vector<std::thread::id> Fired;
  TkrWindowHandle Window = AllocateWindow([&](TkrMessage& M) {
    if (M.Msg == WM_TIMER && M.WParam == 1) Fired.push_back(std::this_thread::get_id());
  });
  ASSERT_NE(Window, 0u);
  ASSERT_TRUE(SetTimer(Window, 1, 150));
  // The period of 150 ms has only just begun, so this call must find no timer message.
  ProcessMessages();
  EXPECT_TRUE(Fired.empty());

  pollfd P{DispatchFd(), POLLIN, 0};
  ASSERT_EQ(poll(&P, 1, 2000), 1);  // the dispatch descriptor wakes a waiter when the timer is due
  ProcessMessages();
  // Asserted rather than expected, because the next line reads the first element.
  ASSERT_EQ(Fired.size(), 1u);
  EXPECT_EQ(Fired[0], std::this_thread::get_id());

  ASSERT_TRUE(KillTimer(Window, 1));
  // The wait is longer than the period, so a timer that was still alive would have fired again.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ProcessMessages();
  EXPECT_EQ(Fired.size(), 1u);
  DeallocateWindow(Window);
  // A released handle no longer names a window, so setting a timer on it must fail.
  EXPECT_FALSE(SetTimer(Window, 1, 10));
}

TEST(AllocateWindowTest, WindowsOfManyThreadsGetOnlyTheirOwnMessages) {
  constexpr int kThreads = 6;
  // Sized before the threads start and never resized. Each thread changes only its own element, so
  // no lock is needed.
  std::vector<int> Received(kThreads, 0);
  std::vector<std::thread> Threads;
  for (int T = 0; T < kThreads; ++T) {
    // T is captured by value because the loop goes on changing it while the threads run.
    Threads.emplace_back([&, T] {
      for (int Round = 0; Round < 50; ++Round) {
        TkrWindowHandle W = AllocateWindow([&, T](TkrMessage& M) {
          // WParam carries the sender's number, so a message that reached another thread's window
          // would not be counted and its total would stay below 50.
          if (M.Msg == WM_USER && M.WParam == static_cast<std::uintptr_t>(T)) ++Received[T];
        });
        PostMessage(W, WM_USER, static_cast<std::uintptr_t>(T), 0);
        // The message has to be handled before the window is released, so that every round adds
        // exactly one.
        ProcessMessages();
        DeallocateWindow(W);
      }
    });
  }
  // All threads must have ended before the counts are read below.
  for (auto& T : Threads) T.join();
  for (int T = 0; T < kThreads; ++T) EXPECT_EQ(Received[T], 50) << T;
}
