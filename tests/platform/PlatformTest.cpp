// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "common/KrAssert.h"
#include "platform/krClasses.h"
#include "platform/krCommon.h"
#include "platform/krMessages.h"
#include "platform/krStreams.h"
#include "platform/krSysUtils.h"

using namespace krinet;

namespace {

// Keeps a pointer to a component it does not own. FreeNotification registers this holder with the
// target, whose destruction then arrives in Notification and clears the pointer before it can
// dangle.
class TLinkHolder : public TkrComponent {
 public:
  using TkrComponent::TkrComponent;
  TkrComponent* Link = nullptr;
  void SetLink(TkrComponent* A) {
    Link = A;
    if (A) A->FreeNotification(this);
  }

 protected:
  void Notification(TkrComponent* AComponent, TkrOperation AOperation) override {
    // The comparison matters because a removal of some other component must leave Link alone.
    if (AOperation == opRemove && AComponent == Link) Link = nullptr;
  }
};

}  // namespace

TEST(Component, OwnerDestroysChildrenAndLinksAreClearedOnFree) {
  auto* Owner = new TkrComponent();
  auto* Child = new TkrComponent(Owner);
  Child->SetName("child");
  // The holder has no owner, so it outlives the delete below and its Link can still be examined.
  TLinkHolder Holder;
  Holder.SetLink(Child);
  // The name was set in lower case: the lookup ignores case.
  EXPECT_EQ(Owner->FindComponent("CHILD"), Child);
  delete Owner;  // destroys Child too
  EXPECT_EQ(Holder.Link, nullptr);
}

TEST(Component, DeletingAChildRemovesItFromItsOwner) {
  TkrComponent Owner;
  auto* Child = new TkrComponent(&Owner);
  EXPECT_EQ(Owner.ComponentCount(), 1);
  // The child has to leave the owner's list here, otherwise Owner's destructor would delete it a
  // second time at the end of the test.
  delete Child;
  EXPECT_EQ(Owner.ComponentCount(), 0);
}

TEST(StringList, TextSplitsEveryLineBreakAndJoinsWithCrLf) {
  TkrStringList L;
  // CR LF counts as one break, and a lone LF or CR as one each, which gives four lines. Text()
  // then ends every line with CR LF, the last one included.
  L.SetText("a\r\nb\nc\rd");
  EXPECT_EQ(L.ToVector(), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(L.Text(), "a\r\nb\r\nc\r\nd\r\n");
  EXPECT_EQ(L.IndexOf("C"), 2);
  EXPECT_THROW(L.Strings(4), EkrListError);
}

TEST(StringList, ChangeFiresOnceForAnUpdateBlock) {
  TkrStringList L;
  int Changes = 0;
  L.OnChange = [&](TkrObject*) { ++Changes; };
  L.Add("x");
  EXPECT_EQ(Changes, 1);
  // The Add and the Delete inside the block together raise the count only from 1 to 2, when
  // EndUpdate runs. The empty block after it changes nothing and stays silent.
  L.BeginUpdate();
  L.Add("y");
  L.Delete(0);
  L.EndUpdate();
  EXPECT_EQ(Changes, 2);
  L.BeginUpdate();
  L.EndUpdate();
  EXPECT_EQ(Changes, 2);
}

TEST(Streams, MemoryAndFileStreamsCopyAndReportPositions) {
  TkrMemoryStream M;
  M.WriteString("hello world");
  EXPECT_EQ(M.Position(), 11);
  // Five of the 11 bytes lie behind position 6, so a request for 8 returns the short count 5. The
  // zeroed buffer supplies the terminator for the string comparison.
  M.SetPosition(6);
  char Buf[8] = {};
  EXPECT_EQ(M.Read(Buf, 8), 5);
  EXPECT_STREQ(Buf, "world");

  const auto Path = std::filesystem::temp_directory_path() / "kr_platform_stream.bin";
  {
    // The inner scope closes the written file before it is opened again for reading.
    TkrFileStream F(Path.string(), fmCreate);
    // The read above left M at its end, yet all 11 bytes are copied: a count of 0 means the whole
    // source from its start.
    EXPECT_EQ(F.CopyFrom(M, 0), 11);
  }
  TkrFileStream F(Path.string(), fmOpenRead);
  EXPECT_EQ(F.Size(), 11);
  TkrStringStream S;
  S.CopyFrom(F, 0);
  EXPECT_EQ(S.DataString(), "hello world");
  std::filesystem::remove(Path);
}

TEST(Streams, OpeningAMissingFileNamesTheFile) {
  krtest::ExpectRaise<EkrFileStreamError>([] { TkrFileStream F("/nonexistent/dir/file.txt", fmOpenRead); },
                                          {.Containing = "Cannot open file \"/nonexistent/dir/file.txt\""});
}

TEST(SysUtils, DatesEncodeAndDecodeAroundTheEpoch) {
  // Day 0 of the date value is 30 December 1899; the Unix epoch lies kUnixDateDelta days after it.
  EXPECT_DOUBLE_EQ(EncodeDate(1899, 12, 30), 0.0);
  EXPECT_DOUBLE_EQ(EncodeDate(1970, 1, 1), kUnixDateDelta);
  int Y, M, D, H, N, S, Ms;
  DecodeDateTime(EncodeDateTime(2026, 3, 1, 13, 5, 9, 250), Y, M, D, H, N, S, Ms);
  EXPECT_EQ((std::vector<int>{Y, M, D, H, N, S, Ms}), (std::vector<int>{2026, 3, 1, 13, 5, 9, 250}));
  EXPECT_EQ(DayOfWeek(EncodeDate(2026, 3, 1)), 1);  // a Sunday
  // 2025 is not a leap year, so the day is refused rather than carried over into March.
  EXPECT_THROW(EncodeDate(2025, 2, 29), EkrConvertError);
}

TEST(SysUtils, ValuesOutsideTheCalendarDecodeToZeros) {
  // -700000 days from 1899 falls before year 1; the others are too large, not a number or
  // infinite.
  for (double Value : {-700000.0, 1e300, -1e300, std::nan(""), HUGE_VAL}) {
    SCOPED_TRACE(Value);
    // Starting from -1 shows that the call itself writes the zeros.
    int Y = -1, M = -1, D = -1, H = -1, N = -1, S = -1, Ms = -1;
    DecodeDateTime(Value, Y, M, D, H, N, S, Ms);
    EXPECT_EQ((std::vector<int>{Y, M, D, H, N, S, Ms}), (std::vector<int>(7, 0)));
    // The weekday has no zero result: even for these values it stays within 1 to 7.
    const int Day = DayOfWeek(Value);
    EXPECT_TRUE(Day >= 1 && Day <= 7);
  }
}

TEST(SysUtils, StrToIntRejectsTextWithTheConversionMessage) {
  EXPECT_EQ(StrToInt(" 25 "), 25);
  EXPECT_EQ(StrToInt("-7"), -7);
  krtest::ExpectRaise<EkrConvertError>([] { StrToInt("2x5"); },
                                       {.Text = "'2x5' is not a valid integer value"});
  // The number does not fit a 32-bit int, and overflow yields the default just as malformed text
  // does.
  EXPECT_EQ(StrToIntDef("99999999999", 3), 3);
}

TEST(Messages, TimerFiresAfterItsPeriodOnlyAndStopsWhenKilled) {
  int Fired = 0;
  const TkrWindowHandle W = CreateMessageWindow([&](TkrMessage& M) {
    if (M.Msg == WM_TIMER && M.WParam == 7) ++Fired;
  });
  ASSERT_TRUE(SetTimer(W, 7, 60));
  // Runs well before the 60 ms are over, so a timer that fired at once would be caught here.
  ProcessMessages();
  EXPECT_EQ(Fired, 0);
  pollfd P{DispatchFd(), POLLIN, 0};
  ASSERT_EQ(poll(&P, 1, 2000), 1);  // the dispatch descriptor wakes a waiter when the timer is due
  ProcessMessages();
  EXPECT_EQ(Fired, 1);
  KillTimer(W, 7);
  // 80 ms is longer than the period, so a timer still alive would have fired a second time.
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  ProcessMessages();
  EXPECT_EQ(Fired, 1);
  DestroyMessageWindow(W);
}

TEST(Messages, PostedMessagesFromAnotherThreadArriveOnTheOwningThread) {
  std::thread::id Seen;
  std::intptr_t Value = 0;
  const TkrWindowHandle W = CreateMessageWindow([&](TkrMessage& M) {
    Seen = std::this_thread::get_id();
    Value = M.LParam;
  });
  // The join ends the posting thread before anything is dispatched. The handler runs only inside
  // ProcessMessages on this thread, so Seen and Value need no lock.
  std::thread([&] { PostMessage(W, WM_USER + 1, 0, 42); }).join();
  pollfd P{DispatchFd(), POLLIN, 0};
  ASSERT_EQ(poll(&P, 1, 2000), 1);
  EXPECT_TRUE(ProcessMessages());
  EXPECT_EQ(Value, 42);
  EXPECT_EQ(Seen, std::this_thread::get_id());
  DestroyMessageWindow(W);
  // Posting to a destroyed window is reported by the result, not by an exception.
  EXPECT_FALSE(PostMessage(W, WM_USER, 0, 0));
}

TEST(Messages, AHandlerThatRaisesLosesNoMessageQueuedBehindIt) {
  std::vector<std::intptr_t> Got;
  const TkrWindowHandle W = CreateMessageWindow([&](TkrMessage& M) {
    if (M.Msg != WM_USER) return;
    Got.push_back(M.LParam);
    if (M.LParam == 1) throw EkrException("handler failed");
  });
  // The handler raises on message 1, which leaves 2 and 3 queued. The second ProcessMessages
  // delivers these two and does not repeat 1, so Got holds each value once.
  for (std::intptr_t V : {1, 2, 3}) PostMessage(W, WM_USER, 0, V);
  EXPECT_THROW(ProcessMessages(), EkrException);
  EXPECT_TRUE(MessagesPending());
  EXPECT_TRUE(ProcessMessages());
  EXPECT_EQ(Got, (std::vector<std::intptr_t>{1, 2, 3}));
  DestroyMessageWindow(W);
}

TEST(Messages, HostHookRunsFromProcessMessages) {
  int Calls = 0;
  SetHostHook([&] { ++Calls; });
  ProcessMessages();
  // An empty function removes the hook. It must go before the test returns, because the lambda
  // refers to the local Calls.
  SetHostHook({});
  ProcessMessages();
  EXPECT_EQ(Calls, 1);
}

TEST(Streams, AFailingFileReadRaisesInsteadOfLookingLikeTheEnd) {
  // Offset 0 of a process's own memory file is unmapped: the read fails with EIO.
  TkrFileStream F("/proc/self/mem", fmOpenRead);
  char Buf[16];
  // A return of 0 would mean the end of the file, so a failed read needs an exception to be told
  // apart from it.
  EXPECT_THROW(F.Read(Buf, sizeof Buf), EkrReadError);
}

TEST(Common, GuardsRestoreOnExceptionAndSettersNotifyOnlyOnChange) {
  int Value = 1;
  try {
    // Locals are destroyed in reverse order of declaration. With these two swapped, the restorer
    // would run first and the guard after it, leaving Value at 11.
    TkrValueRestorer<int> Keep(Value, 5);
    EXPECT_EQ(Value, 5);
    TkrScopeGuard Undo([&] { Value += 10; });
    throw EkrException("fails");
  } catch (const EkrException&) {
  }
  EXPECT_EQ(Value, 1);  // the guard ran first (5 + 10), then the restorer put 1 back

  int Changes = 0;
  std::string Field = "a";
  // Assigning an equal value returns False and skips the callback, so only the change to "b" is
  // counted.
  EXPECT_FALSE(KrSetProperty(Field, "a", [&] { ++Changes; }));
  EXPECT_TRUE(KrSetProperty(Field, "b", [&] { ++Changes; }));
  EXPECT_EQ(Field, "b");
  EXPECT_EQ(Changes, 1);

  // Valid indexes run from 0 to the count less one: with one item 0 passes, while 1 is already
  // outside.
  EXPECT_NO_THROW(KrCheckListIndex(0, 1));
  for (int Bad : {-1, 1, 7}) EXPECT_THROW(KrCheckListIndex(Bad, 1), EkrListError) << Bad;

  static const TkrErrorText Table[] = {{-1, "one"}, {-2, "two"}};
  // An unknown code gives an empty string rather than null, so the result can be compared or
  // printed directly.
  EXPECT_STREQ(KrErrorTextOf(Table, -2), "two");
  EXPECT_STREQ(KrErrorTextOf(Table, -3), "");
}
