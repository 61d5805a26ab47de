// SPDX-License-Identifier: MIT
// krsend's queue rules with a scripted delivery: back-off, lifetime, permanent refusals, partial
// deliveries and the reports to senders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "krSendQueue.h"

using namespace krinet;

namespace {

// Runs KrFlushQueue on a real queue in a temporary folder, with a lambda in place of the network
// and a clock that moves only when a test sets it. A test enqueues messages, sets Down or Replies,
// and calls Flush, which hands due messages to the lambda. The lambda turns the two settings into
// a TkrDeliveryResult and records accepted recipients in Sent and SentText. Tests then compare the
// returned summary, the queue's lists and these records. Several Flush calls in one test act as
// successive runs over the same folder.
class KrSendQueue : public ::testing::Test {
 protected:
  // Process id and test name keep tests that run in parallel out of each other's queues. Dir must
  // stay declared before Queue: members are initialised in declaration order, and Queue is built
  // from Dir.
  std::filesystem::path Dir = std::filesystem::temp_directory_path() /
                              ("krsendqueue-" + std::to_string(::getpid()) + "-" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void TearDown() override { std::filesystem::remove_all(Dir); }
  TkrMailQueue Queue{Dir.string()};
  // Seconds. Without a change here, no time passes between two Flush calls.
  std::int64_t Clock = 1'000'000;
  // Per recipient what the scripted server says: 250, 4xx or 5xx; "down" for no connection.
  std::map<std::string, int> Replies;
  bool Down = false;
  std::vector<std::pair<std::string, std::vector<std::string>>> Sent;  // sender, recipients
  std::vector<std::string> SentText;

  // The default lifetime is 5 * 86400 = 432000 seconds, five days, so expiry plays no part unless
  // a test passes a shorter one.
  TkrFlushSummary Flush(bool ARetryNow = false, std::int64_t ALifetime = 5 * 86400) {
    TkrFlushOptions O;
    // Reads the member at each call, so a test can move Clock between runs.
    O.Clock = [this] { return Clock; };
    O.IgnoreBackOff = ARetryNow;
    O.Lifetime = ALifetime;
    O.ReportingHost = "mx.example.com";
    return KrFlushQueue(
        Queue, O,
        [this](const TkrQueueEntry& E, const std::vector<std::string>& ARecipients,
               const std::string& AText) {
          TkrDeliveryResult R;
          // Checked before Replies: without a connection no recipient gets an answer. ServerDown
          // is what makes the run leave the remaining messages untried.
          if (Down) {
            R.Kind = TkrDeliveryResult::dkTemporary;
            R.ServerDown = true;
            R.Error = "cannot connect";
            return R;
          }
          std::vector<std::string> Took;
          for (const std::string& A : ARecipients) {
            // Recipients without an entry are accepted. Asking count first keeps operator[] from
            // inserting a 0 for them.
            const int Code = Replies.count(A) ? Replies[A] : 250;
            if (Code >= 500)
              R.Refused.push_back({A, "5.1.1", std::to_string(Code) + " 5.1.1 unknown"});
            else if (Code >= 400)
              R.Deferred.push_back(A);
            else
              Took.push_back(A);
          }
          // Permanent only when nobody accepted and nobody was deferred. With replies 250, 451 and
          // 550 the Kind stays at its default, and the refusal is reported through Refused alone.
          if (Took.empty() && R.Deferred.empty()) {
            R.Kind = TkrDeliveryResult::dkPermanent;
            R.Error = "550 5.1.1 unknown";
          }
          // Sent therefore lists deliveries, not attempts.
          if (!Took.empty()) {
            Sent.emplace_back(E.Envelope.From, Took);
            SentText.push_back(AText);
          }
          return R;
        },
        nullptr);
  }
};

TEST_F(KrSendQueue, DeliversEachMessageOnceAndRemovesIt) {
  Queue.Enqueue({"ann@example.com", {"bob@example.org"}, ""}, "Subject: 1\r\n\r\nx\r\n", Clock);
  Queue.Enqueue({"ann@example.com", {"carol@example.org"}, ""}, "Subject: 2\r\n\r\nx\r\n", Clock);
  const TkrFlushSummary S = Flush();
  EXPECT_EQ(S.Delivered, 2);
  EXPECT_EQ(Sent.size(), 2u);
  EXPECT_TRUE(Queue.List().empty());
  // A second run finds nothing left, so the count of Sent stays at 2.
  EXPECT_EQ(Flush().Delivered, 0);
  EXPECT_EQ(Sent.size(), 2u);
}

TEST_F(KrSendQueue, WaitsLongerAfterEachFailedAttemptAndStopsAtAServerThatIsDown) {
  // The different enqueue times put bob's message first; the List()[0] and List()[1] checks below
  // depend on that order.
  Queue.Enqueue({"ann@example.com", {"bob@example.org"}, ""}, "A: 1\r\n\r\nx\r\n", Clock - 2);
  Queue.Enqueue({"ann@example.com", {"carol@example.org"}, ""}, "A: 2\r\n\r\nx\r\n", Clock - 1);
  Down = true;
  TkrFlushSummary S = Flush();
  // The first one found the server away; the second waits for the next run without a try.
  EXPECT_EQ(S.Deferred, 1);
  EXPECT_EQ(S.NotDue, 1);
  EXPECT_EQ(Queue.List()[0].Attempts, 1);
  EXPECT_EQ(Queue.List()[0].LastError, "cannot connect");
  EXPECT_EQ(Queue.List()[1].Attempts, 0);
  EXPECT_EQ(Flush().Deferred, 1);  // after a first failure the next run tries again at once
  // Two failures so far: the second one set the wait, so Next is 1000000 + 60 = 1000060.
  const std::int64_t Next = Queue.List()[0].NextAttempt;
  EXPECT_EQ(Next, Clock + 60);
  Down = false;
  S = Flush();
  EXPECT_EQ(S.NotDue, 1);     // the first is not due yet
  EXPECT_EQ(S.Delivered, 1);  // the one that had waited without a try
  // Exactly at NextAttempt a message counts as due.
  Clock = Next;
  EXPECT_EQ(Flush().Delivered, 1);
  EXPECT_TRUE(Queue.List().empty());
}

TEST_F(KrSendQueue, RetryNowIgnoresTheBackOff) {
  Queue.Enqueue({"ann@example.com", {"bob@example.org"}, ""}, "A: 1\r\n\r\nx\r\n", Clock);
  Down = true;
  // Two failed runs are needed, because after one failure the message is still due at once and
  // there would be no back-off to ignore.
  Flush();
  Flush();
  Down = false;
  EXPECT_EQ(Flush().NotDue, 1);
  EXPECT_EQ(Flush(true).Delivered, 1);
}

TEST_F(KrSendQueue, APermanentRefusalFailsTheMessageAndReportsToItsSender) {
  Queue.Enqueue({"ann@example.com", {"nobody@example.org"}, ""}, "Subject: lost\r\n\r\nx\r\n", Clock);
  Replies["nobody@example.org"] = 550;
  const TkrFlushSummary S = Flush();
  EXPECT_EQ(S.Failed, 1);
  EXPECT_EQ(S.Bounced, 1);
  ASSERT_EQ(Queue.ListFailed().size(), 1u);
  EXPECT_TRUE(Queue.List().empty());
  // The report went out in the same run, from the null sender to the original sender.
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0].first, "");
  EXPECT_EQ(Sent[0].second, std::vector<std::string>{"ann@example.com"});
  // The report names the refused recipient and carries the original subject, so the sender can
  // tell which message was lost.
  EXPECT_NE(SentText[0].find("Final-Recipient: rfc822; nobody@example.org"), std::string::npos);
  EXPECT_NE(SentText[0].find("Subject: lost"), std::string::npos);
}

TEST_F(KrSendQueue, AReportThatCannotBeDeliveredIsNotReportedOn) {
  // An empty sender marks a report. Answering it with another report could go on without end, so
  // it counts as failed but not as bounced.
  Queue.Enqueue({"", {"gone@example.org"}, ""}, "Subject: report\r\n\r\nx\r\n", Clock);
  Replies["gone@example.org"] = 550;
  const TkrFlushSummary S = Flush();
  EXPECT_EQ(S.Failed, 1);
  EXPECT_EQ(S.Bounced, 0);
  EXPECT_TRUE(Sent.empty());
}

TEST_F(KrSendQueue, APartialDeliveryKeepsOnlyTheDeferredRecipients) {
  Queue.Enqueue({"ann@example.com", {"a@example.org", "b@example.org", "c@example.org"}, ""},
                "A: 1\r\n\r\nx\r\n", Clock);
  // a has no entry and is accepted, b is deferred and c refused, so one attempt meets all three
  // outcomes.
  Replies["b@example.org"] = 451;
  Replies["c@example.org"] = 550;
  TkrFlushSummary S = Flush();
  EXPECT_EQ(S.Deferred, 1);
  EXPECT_EQ(S.Bounced, 1);  // for c
  ASSERT_EQ(Queue.List().size(), 1u);
  EXPECT_EQ(Queue.List()[0].Pending(), std::vector<std::string>{"b@example.org"});
  // b falls back to 250. The clock need not move, since one deferral leaves the message due at
  // once.
  Replies.erase("b@example.org");
  S = Flush();
  EXPECT_EQ(S.Delivered, 1);
  // a once, the report to ann once, b once: nobody got it twice.
  ASSERT_EQ(Sent.size(), 3u);
  EXPECT_EQ(Sent[0].second, std::vector<std::string>{"a@example.org"});
  EXPECT_EQ(Sent[1].second, std::vector<std::string>{"ann@example.com"});
  EXPECT_EQ(Sent[2].second, std::vector<std::string>{"b@example.org"});
}

TEST_F(KrSendQueue, AMessageOlderThanItsLifetimeIsGivenUpAfterItsLastTry) {
  Queue.Enqueue({"ann@example.com", {"bob@example.org"}, ""}, "Subject: late\r\n\r\nx\r\n", Clock);
  Down = true;
  EXPECT_EQ(Flush(false, 3600).Deferred, 1);
  // The age is now exactly 3600, equal to the lifetime. The message still gets its try and is
  // given up when that fails.
  Clock += 3600;
  const TkrFlushSummary S = Flush(true, 3600);
  EXPECT_EQ(S.Failed, 1);
  EXPECT_EQ(S.Bounced, 1);
  ASSERT_EQ(Queue.ListFailed().size(), 1u);
  EXPECT_NE(Queue.ListFailed()[0].LastError.find("delivery time expired"), std::string::npos);
  // The report itself waits for the server like any message.
  ASSERT_EQ(Queue.List().size(), 1u);
  EXPECT_EQ(Queue.List()[0].Envelope.From, "");
  Down = false;
  // The report is 10 seconds old by its own enqueue time, well within the 3600, so it is delivered
  // and not expired.
  Clock += 10;
  EXPECT_EQ(Flush(true, 3600).Delivered, 1);
  EXPECT_NE(SentText.at(0).find("Status: 4.4.7"), std::string::npos);
}

TEST_F(KrSendQueue, AMessageLockedByAnotherFlusherIsLeftAlone) {
  const std::string Id =
      Queue.Enqueue({"ann@example.com", {"bob@example.org"}, ""}, "A: 1\r\n\r\nx\r\n", Clock);
  // Held stays in scope through the flush, so the message is still locked when the run reaches it.
  const auto Held = Queue.TryLock(Id);
  EXPECT_EQ(Flush().Busy, 1);
  EXPECT_TRUE(Sent.empty());
}

TEST_F(KrSendQueue, TheListingShowsWhatWaitsAndWhy) {
  Queue.Enqueue({"ann@example.com", {"bob@example.org"}, "work"}, "A: 1\r\n\r\nx\r\n", Clock);
  Down = true;
  Flush();
  // The time is passed in, so the listing can be made for 30 seconds after the failed attempt
  // without moving Clock.
  const std::string Text = KrDescribeQueue(Queue, Clock + 30);
  EXPECT_NE(Text.find("from: <ann@example.com>  account: work"), std::string::npos) << Text;
  EXPECT_NE(Text.find("to: bob@example.org"), std::string::npos) << Text;
  EXPECT_NE(Text.find("last error: cannot connect"), std::string::npos) << Text;
  EXPECT_NE(Text.find("1 queued, 0 failed in "), std::string::npos) << Text;
}

}  // namespace
