// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "queue/krMailQueue.h"

using namespace krinet;

namespace {

// The tests drive an on-disk mail queue through enqueueing, locking, state updates, failure and
// tidying, then check the retry delays, the default directory and the bounce report. Each fixture
// test gets a directory of its own, in which Queue works and which TearDown deletes. Enqueue gives
// an id, TryLock turns the id into a lock, and reading, saving state, moving and removing a
// message take that lock, while List needs none. Locks therefore sit in inner scopes wherever a
// later step must find the message released.
class MailQueue : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, so Dir has to stay above Queue, whose
  // initialiser uses it. The process id and the test name keep parallel runs out of each other's
  // files.
  std::filesystem::path Dir = std::filesystem::temp_directory_path() /
                              ("krqueue-" + std::to_string(::getpid()) + "-" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void TearDown() override { std::filesystem::remove_all(Dir); }
  TkrMailQueue Queue{(Dir / "queue").string()};
  TkrQueueEnvelope Envelope{"ann@example.com", {"bob@example.org", "carol@example.org"}, "work"};
  // The lone dot and the trailing blank line are bytes that SMTP framing or trimming would change,
  // so they show whether the queue stores the message untouched.
  const std::string Message = "From: ann@example.com\r\nSubject: hi\r\n\r\nbody\r\n.\r\n\r\n";
};

TEST_F(MailQueue, KeepsTheEnvelopeAndTheBytesOfEachMessage) {
  const std::string First = Queue.Enqueue(Envelope, Message, 1000);
  // Created one second after the first message, which is what defines the order checked below.
  const std::string Second = Queue.Enqueue({"", {"x@example.net"}, ""}, "A: b\r\n\r\n", 1001);
  const std::vector<TkrQueueEntry> All = Queue.List();
  ASSERT_EQ(All.size(), 2u);
  EXPECT_EQ(All[0].Id, First);  // oldest first
  EXPECT_EQ(All[1].Id, Second);
  EXPECT_EQ(All[0].Envelope.From, "ann@example.com");
  EXPECT_EQ(All[0].Envelope.Recipients, Envelope.Recipients);
  EXPECT_EQ(All[0].Envelope.Account, "work");
  EXPECT_EQ(All[0].Created, 1000);
  EXPECT_EQ(All[0].Size, static_cast<std::int64_t>(Message.size()));
  EXPECT_EQ(All[1].Envelope.From, "");  // the null sender of a report
  const auto Lock = Queue.TryLock(First);
  // An assertion rather than an expectation, because the next line dereferences the lock.
  ASSERT_TRUE(Lock);
  EXPECT_EQ(Queue.ReadMessage(*Lock), Message);
  // Nothing is left half-written beside the messages.
  EXPECT_TRUE(std::filesystem::is_empty(Dir / "queue" / "tmp"));
}

TEST_F(MailQueue, RefusesEnvelopeValuesThatWouldStartALineOfTheirOwn) {
  // Each envelope breaks one rule: a line break in the sender, in a recipient or in the account,
  // and lastly an empty recipient list.
  for (const TkrQueueEnvelope& Bad :
       {TkrQueueEnvelope{"a@b\nRecipient: evil@x", {"c@d"}, ""}, TkrQueueEnvelope{"a@b", {"c@d\r\n"}, ""},
        TkrQueueEnvelope{"a@b", {"c@d"}, "acc\nount"}, TkrQueueEnvelope{"a@b", {}, ""}})
    EXPECT_THROW(Queue.Enqueue(Bad, Message, 1), std::invalid_argument);
  EXPECT_TRUE(Queue.List().empty());
}

TEST_F(MailQueue, OneLockPerMessageAlsoAcrossProcesses) {
  const std::string Id = Queue.Enqueue(Envelope, Message, 1);
  {
    const auto Held = Queue.TryLock(Id);
    ASSERT_TRUE(Held);
    EXPECT_FALSE(Queue.TryLock(Id));  // another open of the file in this process
    const pid_t Child = ::fork();
    // The child leaves through _exit so that it runs neither the fixture's TearDown, which would
    // delete the parent's directory, nor gtest's own exit work. Status 0 means the lock was
    // refused.
    if (Child == 0) ::_exit(Queue.TryLock(Id) ? 1 : 0);
    int Status = 0;
    ::waitpid(Child, &Status, 0);
    // WEXITSTATUS has a meaning only after a normal exit, so a child killed by a signal must not
    // count as a refusal.
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << "the other process got the lock";
  }
  // Released with its holder; a removed message cannot be locked any more.
  const auto Again = Queue.TryLock(Id);
  ASSERT_TRUE(Again);
  Queue.Remove(*Again);
  EXPECT_FALSE(Queue.TryLock(Id));
  EXPECT_TRUE(Queue.List().empty());
  // An id becomes part of a file name, so an empty one, a hidden one or one with a path separator
  // gets no lock.
  for (const char* Bad : {"", "../x", ".hidden", "a/b"}) EXPECT_FALSE(Queue.TryLock(Bad)) << Bad;
}

TEST_F(MailQueue, AttemptsAndDeliveredRecipientsSurviveInTheState) {
  const std::string Id = Queue.Enqueue(Envelope, Message, 1);
  {
    const auto Lock = Queue.TryLock(Id);
    TkrQueueEntry E = Queue.Read(*Lock);
    EXPECT_EQ(E.Pending(), Envelope.Recipients);
    E.Attempts = 3;
    E.NextAttempt = 500;
    E.LastError = "451 4.3.0 try\r\nlater";
    E.Delivered = {"bob@example.org"};
    // Saved under the lock, which the end of the scope releases; List then has to find the values
    // on disk, not in E.
    Queue.SaveState(*Lock, E);
  }
  const TkrQueueEntry E = Queue.List().at(0);
  EXPECT_EQ(E.Attempts, 3);
  EXPECT_EQ(E.NextAttempt, 500);
  // CR and LF each turn into a space, hence the two spaces between the words.
  EXPECT_EQ(E.LastError, "451 4.3.0 try  later");  // one line
  // Pending is the envelope's recipients less the delivered ones: ann's two recipients without bob
  // leave carol.
  EXPECT_EQ(E.Pending(), std::vector<std::string>{"carol@example.org"});
}

TEST_F(MailQueue, AFailedMessageMovesWithItsReason) {
  const std::string Id = Queue.Enqueue(Envelope, Message, 1);
  {
    const auto Lock = Queue.TryLock(Id);
    Queue.MoveToFailed(*Lock, "550 5.1.1 unknown user");
  }
  EXPECT_TRUE(Queue.List().empty());
  const std::vector<TkrQueueEntry> Failed = Queue.ListFailed();
  ASSERT_EQ(Failed.size(), 1u);
  EXPECT_EQ(Failed[0].Id, Id);
  EXPECT_EQ(Failed[0].LastError, "550 5.1.1 unknown user");
  EXPECT_FALSE(std::filesystem::exists(Dir / "queue" / (Id + ".state")));
}

TEST_F(MailQueue, TidyRemovesOnlyOldLeftovers) {
  const std::string Id = Queue.Enqueue(Envelope, Message, 1);
  const auto Tmp = Dir / "queue" / "tmp";
  std::ofstream(Tmp / "123.torn.tmp") << "half";
  // A state file whose message does not exist, as opposed to the state of a queued message.
  std::ofstream(Dir / "queue" / "000000000001.1.orphan.state") << "Attempts: 1\n";
  Queue.Tidy(::time(nullptr));  // written just now: another writer may still be at work
  EXPECT_TRUE(std::filesystem::exists(Tmp / "123.torn.tmp"));
  // Passing a time two hours ahead ages the leftovers without waiting; the complete message is
  // just as old by then and must survive.
  Queue.Tidy(::time(nullptr) + 7200);
  EXPECT_FALSE(std::filesystem::exists(Tmp / "123.torn.tmp"));
  EXPECT_FALSE(std::filesystem::exists(Dir / "queue" / "000000000001.1.orphan.state"));
  ASSERT_EQ(Queue.List().size(), 1u);
  EXPECT_EQ(Queue.List()[0].Id, Id);
}

TEST_F(MailQueue, AFileOfAnotherFormatIsNotListed) {
  std::filesystem::create_directories(Dir / "queue");
  // The name ends like a message of the queue and the text resembles an envelope, yet List must
  // pass over it without raising.
  std::ofstream(Dir / "queue" / "000000000001.x.msg") << "From: a\nRecipient: b\n\ndata";
  EXPECT_TRUE(Queue.List().empty());
}

TEST(MailQueueBackOff, GrowsFromNothingToAnHour) {
  // From the second attempt the wait is 60 seconds doubled each time: attempt 7 gives 60 * 32 =
  // 1920, attempt 8 would give 3840 and is capped at 3600. The value 100 checks that the doubling
  // does not overflow.
  const std::pair<int, std::int64_t> Cases[] = {{0, 0},   {1, 0},    {2, 60},   {3, 120},
                                                {4, 240}, {7, 1920}, {8, 3600}, {100, 3600}};
  for (const auto& [Attempts, Seconds] : Cases)
    EXPECT_EQ(TkrMailQueue::BackOff(Attempts), Seconds) << Attempts;
}

TEST(MailQueueDirectory, FollowsTheUsersStateFolder) {
  // Root gets the fixed spool path, so the environment variable matters only for other users.
  if (::geteuid() == 0) {
    EXPECT_EQ(TkrMailQueue::DefaultDirectory(), "/var/spool/krsend");
    return;
  }
  ::setenv("XDG_STATE_HOME", "/tmp/state-here", 1);
  EXPECT_EQ(TkrMailQueue::DefaultDirectory(), "/tmp/state-here/krsend/queue");
  ::unsetenv("XDG_STATE_HOME");
}

TEST(MailQueueBounce, HasTheReportShapeAndTheOriginalHeader) {
  TkrQueueEntry E;
  E.Id = "000000000001.1.abc";
  E.Envelope = {"ann@example.com", {"bob@example.org"}, ""};
  E.Created = 1000;
  const std::string Report =
      KrComposeBounce(E, "Subject: hello\r\nFrom: ann@example.com\r\n\r\nsecret body\r\n",
                      {{"bob@example.org", "5.1.1", "550 5.1.1 no\r\nsuch user"}}, "mail.example.com", 2000);
  EXPECT_NE(Report.find("Content-Type: multipart/report; report-type=delivery-status;"), std::string::npos);
  EXPECT_NE(Report.find("To: <ann@example.com>\r\n"), std::string::npos);
  EXPECT_NE(Report.find("Reporting-MTA: dns; mail.example.com\r\n"), std::string::npos);
  // Searched as one string, so the order of the three fields and their being adjacent are checked
  // as well.
  EXPECT_NE(Report.find("Final-Recipient: rfc822; bob@example.org\r\nAction: failed\r\nStatus: 5.1.1\r\n"),
            std::string::npos);
  EXPECT_NE(Report.find("Diagnostic-Code: smtp; 550 5.1.1 no  such user\r\n"), std::string::npos);
  EXPECT_NE(Report.find("Content-Type: text/rfc822-headers\r\n\r\nSubject: hello\r\n"), std::string::npos);
  EXPECT_EQ(Report.find("secret body"), std::string::npos);  // the header only
}

}  // namespace
