// SPDX-License-Identifier: MIT
// krsend's queue against Postfix: messages queued while the server is away (a port of this test's
// own where nothing listens) are delivered exactly once by --flush, a kill at any moment loses
// nothing, and a permanently refused message comes back to its sender as a delivery report.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "app/common/KrProcess.h"
#include "e2e/TestEnv.h"

using ::testing::HasSubstr;

namespace {

// Nothing listens here during the tests (checked); the range belongs to these tests.
constexpr int KDownPort = 21007;

// Tries a TCP connection to the loopback address and reports whether it was accepted. SetUp relies
// on it: with a listener on KDownPort the "server down" half of these tests would talk to a
// stranger instead of being refused.
bool SomethingListens(int APort) {
  const int Fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  // Port and address go into the structure in network byte order: 21007 is 0x520F, stored as the
  // bytes 52 0F on any machine.
  A.sin_port = htons(static_cast<std::uint16_t>(APort));
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool Connected = ::connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0;
  ::close(Fd);
  return Connected;
}

// Gives each test a temporary directory of its own with two configs that share one queue and one
// log. A message that fails through Down is therefore found and sent by a flush through Up, which
// is how the tests play a server going away and coming back.
class KrSendQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping or failing fatally in SetUp keeps the test body from running, so the tests may take
    // a loaded environment and a free KDownPort for granted.
    if (!krtest::GetTestEnv().Loaded) GTEST_SKIP() << krtest::GetTestEnv().Error;
    ASSERT_FALSE(SomethingListens(KDownPort)) << "port " << KDownPort << " is taken";
    const auto& Env = krtest::GetTestEnv();
    // Both configs need the same queue-dir, or a flush through Up would not see what Down queued.
    // The from line supplies the sender, which Letter leaves out, and so also decides where a
    // delivery report goes.
    const std::string Common = "queue-dir = " + (Dir.Path() / "queue").string() +
                               "\nlog-file = " + (Dir.Path() / "log").string() +
                               "\nfrom = " + Env.Address("sender") + "\ntimeout = 20\n";
    krtest::WriteFile(Down,
                      "server = 127.0.0.1\nport = " + std::to_string(KDownPort) + "\ntls = none\n" + Common);
    // The plain port needs no login for the test domain. With ca-file the certificate can be
    // checked even though unverified = refuse rules out going on without a valid one.
    krtest::WriteFile(Up, "server = " + Env.Host + "\nport = " + std::to_string(Env.PortPlain) +
                              "\ntls = auto\nca-file = " + Env.TestCa + "\nunverified = refuse\n" + Common);
  }
  // The message goes to krsend's standard input, and -t takes the recipients from its To line, so
  // the address given to Letter decides where it goes.
  krtest::TProcessResult Sendmail(const std::filesystem::path& AConfig, const std::string& AMessage) {
    return krtest::Run({KR_SEND_PATH, "--sendmail", "-C", AConfig.string(), "-t"}, AMessage);
  }
  // The messages have failed only a moment before, and the tests need them tried at once, hence
  // --retry-now.
  krtest::TProcessResult Flush(const std::filesystem::path& AConfig) {
    return krtest::Run({KR_SEND_PATH, "--flush", "-C", AConfig.string(), "--retry-now"});
  }
  // The marker stands in the subject, where Deliveries counts it, and in the body. Letter("a@b",
  // "m1") gives "To: a@b", "Subject: m1", an empty line and "queued m1".
  std::string Letter(const std::string& ATo, const std::string& AMarker) {
    // As bsd-mailx writes it: no From, no Date, no Message-ID.
    return "To: " + ATo + "\nSubject: " + AMarker + "\n\nqueued " + AMarker + "\n";
  }
  // Counts messages, not occurrences: a mail that has the subject line twice still adds one. The
  // newline after the marker keeps "m1" from matching a subject "m12".
  std::size_t Deliveries(const std::string& AAddress, const std::string& AMarker) {
    std::size_t N = 0;
    for (const auto& M : krtest::ReadMessages(AAddress))
      if (M.Content.find("Subject: " + AMarker + "\n") != std::string::npos) ++N;
    return N;
  }
  // Waits for Postfix to deliver AMarkers (each at least once), then a little more for duplicates.
  void WaitForAll(const std::string& AAddress, const std::vector<std::string>& AMarkers) {
    // The result is dropped on purpose: a message that never comes shows up afterwards as a count
    // of 0 from Deliveries, with its marker in the failure text.
    for (const std::string& M : AMarkers) krtest::WaitForMessageContaining(AAddress, "Subject: " + M + "\n");
    // Finding the first copy ends the wait above, so a second copy still on its way needs this
    // pause to be counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }

  // Dir has to stay ahead of Down and Up: members are initialized in the order of declaration, and
  // both paths are built from Dir.Path().
  krtest::TTempDir Dir;
  std::filesystem::path Down = Dir.Path() / "down.conf";
  std::filesystem::path Up = Dir.Path() / "up.conf";
};

TEST_F(KrSendQueue, ServerDownThenUpQueuesEveryMessageAndDeliversEachOnce) {
  const auto& Env = krtest::GetTestEnv();
  std::vector<std::string> Markers;
  for (int I = 0; I < 3; ++I) {
    Markers.push_back(krtest::UniqueMarker("queued"));
    // With the server down the call still returns 0, because the message is safe in the queue and
    // the caller has nothing left to do. The reason goes to stderr, and stdout stays empty.
    const auto R = Sendmail(Down, Letter(Env.Address("user1"), Markers.back()));
    ASSERT_EQ(R.ExitCode, 0) << R.Err;
    EXPECT_THAT(R.Err, HasSubstr("cannot connect to 127.0.0.1 port " + std::to_string(KDownPort) +
                                 ": connection refused"));
    EXPECT_THAT(R.Err, HasSubstr("the message is queued in "));
    EXPECT_EQ(R.Out, "");
  }
  const auto Listed = krtest::Run({KR_SEND_PATH, "--list-queue", "-C", Down.string()});
  EXPECT_THAT(Listed.Out, HasSubstr("3 queued, 0 failed")) << Listed.Out;

  // queue = never: the caller is told to try again later, nothing is queued.
  krtest::WriteFile(Dir.Path() / "never.conf", krtest::ReadFile(Down) + "queue = never\n");
  // The config is a copy of Down with one line added, so the different exit status can only come
  // from queue = never.
  const auto Never = Sendmail(Dir.Path() / "never.conf", Letter(Env.Address("user1"), "never"));
  EXPECT_EQ(Never.ExitCode, 75) << Never.Err;

  const auto F = Flush(Up);
  ASSERT_EQ(F.ExitCode, 0) << F.Err;
  EXPECT_EQ(F.Out + F.Err, "");  // the timer's job says nothing when all went well
  // A second flush finds the queue empty and still succeeds. Had the first one left a sent message
  // behind, this one would send it again and the count below would be 2.
  const auto Again = Flush(Up);
  ASSERT_EQ(Again.ExitCode, 0) << Again.Err;
  // An accepted message reaches the mailbox a little later, so counting has to wait until the
  // deliveries are in.
  WaitForAll(Env.Address("user1"), Markers);
  for (const std::string& M : Markers) {
    EXPECT_EQ(Deliveries(Env.Address("user1"), M), 1u) << M;
    const auto Mail = krtest::WaitForMessageContaining(Env.Address("user1"), M);
    ASSERT_TRUE(Mail.has_value());
    // Letter writes none of these three headers, so they were added on the way, From with the
    // config's address. The newline in front ties each match to the start of a line.
    EXPECT_THAT(Mail->Content, HasSubstr("\nFrom: " + Env.Address("sender") + "\n"));
    EXPECT_THAT(Mail->Content, HasSubstr("\nDate: "));
    EXPECT_THAT(Mail->Content, HasSubstr("\nMessage-ID: <"));
  }
  EXPECT_THAT(krtest::Run({KR_SEND_PATH, "--list-queue", "-C", Up.string()}).Out,
              HasSubstr("0 queued, 0 failed"));
  // One line per message and attempt in the log.
  const std::string Log = krtest::ReadFile(Dir.Path() / "log");
  // Both configs write to the same log, so it holds the failed attempts through Down as well as
  // the later deliveries through Up.
  EXPECT_THAT(Log, HasSubstr("result=queued: cannot connect"));
  EXPECT_THAT(Log, HasSubstr("server=127.0.0.1:" + std::to_string(Env.PortPlain) + " size="));
  EXPECT_THAT(Log, HasSubstr("result=sent from the queue"));

  // The next sendmail call with the server back sends at once and prints nothing.
  const std::string Direct = krtest::UniqueMarker("direct");
  const auto D = Sendmail(Up, Letter(Env.Address("user1"), Direct));
  EXPECT_EQ(D.ExitCode, 0) << D.Err;
  EXPECT_EQ(D.Out + D.Err, "");
  ASSERT_TRUE(krtest::WaitForMessageContaining(Env.Address("user1"), Direct).has_value());
}

// Six messages give the two processes something to compete for. Each has to be taken by exactly
// one of them, so a count of 2 means both sent it and 0 means neither did.
TEST_F(KrSendQueue, TwoFlushersAtOnceSendEachMessageOnce) {
  const auto& Env = krtest::GetTestEnv();
  std::vector<std::string> Markers;
  for (int I = 0; I < 6; ++I) {
    Markers.push_back(krtest::UniqueMarker("twice"));
    ASSERT_EQ(Sendmail(Down, Letter(Env.Address("user1"), Markers.back())).ExitCode, 0);
  }
  krtest::TProcessResult A, B;
  // Each thread writes only its own result, and the results are read after both joins, so no lock
  // is needed.
  std::thread First([&] { A = Flush(Up); });
  std::thread Second([&] { B = Flush(Up); });
  First.join();
  Second.join();
  // Both have to report success: finding that the other process has taken a message is no error.
  EXPECT_EQ(A.ExitCode, 0) << A.Err;
  EXPECT_EQ(B.ExitCode, 0) << B.Err;
  WaitForAll(Env.Address("user1"), Markers);
  for (const std::string& M : Markers) EXPECT_EQ(Deliveries(Env.Address("user1"), M), 1u) << M;
}

// Starts krsend with AInput and kills it with SIGKILL after ADelayUs; true when it ended by itself
// with status 0 first.
bool RunAndKill(const std::vector<std::string>& AArgs, const std::string& AInput, int ADelayUs,
                bool& AKilled) {
  // In[0] becomes the child's standard input and the parent writes to In[1]. The child has to
  // close its copy of In[1], or it would never see the end of its input.
  int In[2];
  if (::pipe(In) != 0) return false;
  const pid_t Pid = ::fork();
  if (Pid == 0) {
    ::dup2(In[0], 0);
    ::close(In[1]);
    const int Null = ::open("/dev/null", O_WRONLY);
    ::dup2(Null, 1);
    ::dup2(Null, 2);
    // This call must not return, or the child would carry on as a second copy of the test program.
    krtest::ExecOrExit(AArgs);
  }
  ::close(In[0]);
  ::signal(SIGPIPE, SIG_IGN);
  // A child that ends before reading makes this write fail, which is harmless here. SIGPIPE is
  // ignored beforehand, because otherwise the failed write would end the test program itself.
  if (!AInput.empty() && ::write(In[1], AInput.data(), AInput.size()) < 0) {
  }
  ::close(In[1]);
  // The delay starts once the input is written and closed, so it covers start-up and the work on
  // the message, not a wait for input.
  std::this_thread::sleep_for(std::chrono::microseconds(ADelayUs));
  int Status = 0;
  // With WNOHANG, waitpid returns 0 while the child is still running. Any child it does return has
  // been reaped, so its process id may not be signalled or waited for again; the kill therefore
  // stays inside the branch.
  AKilled = ::waitpid(Pid, &Status, WNOHANG) == 0;
  if (AKilled) {
    ::kill(Pid, SIGKILL);
    ::waitpid(Pid, &Status, 0);
    // Killed, or it had just finished.
    AKilled = WIFSIGNALED(Status);
  }
  // A child ended by the signal has not exited, so this is false for it. One that finished with 0
  // just before the signal gives true, with AKilled set back to false.
  return WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
}

// The first loop kills calls that queue, the second kills flushes of what they left. Then each
// message whose call returned 0 has to be in the mailbox at least once, and extra copies may not
// outnumber the killed flushes.
TEST_F(KrSendQueue, KilledAtRandomMomentsItLosesNothing) {
  const auto& Env = krtest::GetTestEnv();
  std::mt19937 Random(std::random_device{}());
  // Queuing, killed at random: a call that said 0 has queued its message.
  std::vector<std::string> Accepted;
  int Kills = 0;
  // The kills fall within the time one call takes on this machine (slower under the sanitizers).
  const auto Start = std::chrono::steady_clock::now();
  // This first call is left to finish: it supplies the time that both kill windows are scaled by,
  // and it makes sure that at least one message is queued.
  Accepted.push_back(krtest::UniqueMarker("kill"));
  ASSERT_EQ(Sendmail(Down, Letter(Env.Address("user1"), Accepted.back())).ExitCode, 0);
  const int CallUs = static_cast<int>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - Start)
          .count());
  for (int I = 0; I < 12; ++I) {
    const std::string Marker = krtest::UniqueMarker("kill");
    bool Killed = false;
    // The delay runs up to one and a half call times: with CallUs = 20000 it lies between 0 and
    // 30000, so some calls finish and others are cut off. Only a call that returned 0 counts as
    // accepted. A killed one may or may not have queued its message, so nothing is asked of it.
    if (RunAndKill({KR_SEND_PATH, "--sendmail", "-C", Down.string(), "-t"},
                   Letter(Env.Address("user1"), Marker),
                   std::uniform_int_distribution<int>(0, CallUs * 3 / 2)(Random), Killed))
      Accepted.push_back(Marker);
    Kills += Killed;
  }
  // Flushing, killed at random until the queue is empty; the window grows each round, so that the
  // kills reach every phase of a flush however long its connections take.
  int FlushKills = 0;
  // The upper limit grows from 2 call times in round 0 to 61 in round 59, or from 40 ms to 1.22 s
  // for a 20 ms call. The number of rounds is bounded, so the loop ends even if the queue does not
  // empty.
  for (int Round = 0; Round < 60; ++Round) {
    bool Killed = false;
    RunAndKill({KR_SEND_PATH, "--flush", "-C", Up.string(), "--retry-now"}, "",
               std::uniform_int_distribution<int>(0, CallUs * (2 + Round))(Random), Killed);
    FlushKills += Killed;
    // An empty queue lists only its summary line.
    if (krtest::Run({KR_SEND_PATH, "--list-queue", "-C", Up.string()}).Out.rfind("0 queued", 0) == 0) break;
  }
  // One flush runs undisturbed, since the loop may stop with messages left. It also shows that
  // whatever a killed flush leaves behind does not block the next one.
  const auto Last = Flush(Up);
  ASSERT_EQ(Last.ExitCode, 0) << Last.Err;
  EXPECT_THAT(krtest::Run({KR_SEND_PATH, "--list-queue", "-C", Up.string()}).Out,
              HasSubstr("0 queued, 0 failed"));
  WaitForAll(Env.Address("user1"), Accepted);
  std::size_t Duplicates = 0;
  for (const std::string& M : Accepted) {
    const std::size_t N = Deliveries(Env.Address("user1"), M);
    EXPECT_GE(N, 1u) << M << " was lost";
    // Copies beyond the first are counted, so a message delivered three times adds 2.
    if (N > 1) Duplicates += N - 1;
  }
  // Only a kill between the server's 250 and the removal from the queue sends a message once more.
  EXPECT_LE(Duplicates, static_cast<std::size_t>(FlushKills));
  // The 13 calls are the timed one and the 12 of the loop. The kill moments differ from run to
  // run, so the figures are printed, and recorded as test properties, even when the test passes.
  std::printf("kill loop: %zu of 13 calls queued (%d killed), %d flushes killed, %zu duplicates\n",
              Accepted.size(), Kills, FlushKills, Duplicates);
  RecordProperty("accepted", static_cast<int>(Accepted.size()));
  RecordProperty("queue_kills", Kills);
  RecordProperty("flush_kills", FlushKills);
  RecordProperty("duplicates", static_cast<int>(Duplicates));
}

// The message is queued through Down first, so the refusal comes during the flush, when the caller
// is gone and only a report can tell the sender.
TEST_F(KrSendQueue, APermanentlyRefusedMessageBouncesToItsSender) {
  const auto& Env = krtest::GetTestEnv();
  const std::string Marker = krtest::UniqueMarker("bounce");
  // The address has to be in the test domain: a foreign one would be refused for relaying, as on
  // the plain port elsewhere, and not as an unknown mailbox. The process id makes it a name no
  // mailbox has.
  const std::string Unknown = "nobody-" + std::to_string(::getpid()) + "@" + Env.MailDomain;
  const auto R = Sendmail(Down, Letter(Unknown, Marker));
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  const auto F = Flush(Up);
  EXPECT_EQ(F.ExitCode, 0) << F.Err;
  // A flush that gives up on a message still returns 0 but says so on stderr, whereas one without
  // failures prints nothing.
  EXPECT_THAT(F.Err, HasSubstr("1 failed, 1 reports to senders"));
  EXPECT_THAT(krtest::Run({KR_SEND_PATH, "--list-queue", "-C", Up.string()}).Out,
              HasSubstr("0 queued, 1 failed"));
  // The report has a subject of its own, but its last part carries the headers of the refused
  // message, and the marker is found there.
  const auto Report = krtest::WaitForMessageContaining(Env.Address("sender"), "Subject: " + Marker);
  ASSERT_TRUE(Report.has_value());
  // An empty return path marks mail that must not be answered by another report, so an
  // undeliverable report cannot start a loop.
  EXPECT_THAT(Report->Content, HasSubstr("Return-Path: <>"));
  // Python's email reads it as a delivery status report for the unknown recipient.
  const auto Parsed = krtest::Python(R"(
import email, sys
from email import policy
m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=policy.default)
print(m.get_content_type(), m.get_param('report-type'))
parts = list(m.iter_parts())
print([p.get_content_type() for p in parts])
status = parts[1].get_payload()
print(status[1].get('Final-Recipient'), status[1].get('Action'), status[1].get('Status'))
)",
                                     {Report->FileName.string()});
  ASSERT_EQ(Parsed.ExitCode, 0) << Parsed.Err;
  EXPECT_THAT(Parsed.Out, HasSubstr("multipart/report delivery-status"));
  EXPECT_THAT(Parsed.Out, HasSubstr("['text/plain', 'message/delivery-status', 'text/rfc822-headers']"));
  // Python splits a delivery-status part into blocks: status[0] is about the message as a whole
  // and status[1] about the first recipient, which is why the script reads index 1.
  EXPECT_THAT(Parsed.Out, HasSubstr("rfc822; " + Unknown + " failed 5.1.1"));
}

TEST_F(KrSendQueue, ACaFileOrAPinnedFingerprintStandsInForTheTrustStore) {
  const auto& Env = krtest::GetTestEnv();
  // No trust store that knows the test CA.
  const std::map<std::string, std::string> NoTrust{{"SSL_CERT_FILE", "/nonexistent"},
                                                   {"SSL_CERT_DIR", "/nonexistent"}};
  // Every case uses the same command line and differs only in the options appended and the
  // environment, so a changed outcome can be put down to those.
  const auto Base = [&](const std::vector<std::string>& AExtra) {
    std::vector<std::string> A{KR_SEND_PATH,
                               "--server",
                               Env.Host,
                               "--port",
                               std::to_string(Env.PortPlain),
                               "--tls",
                               "auto",
                               "--unverified",
                               "refuse",
                               "--from",
                               Env.Address("sender"),
                               "--to",
                               Env.Address("user1"),
                               "--timeout",
                               "20",
                               "--quiet"};
    A.insert(A.end(), AExtra.begin(), AExtra.end());
    return A;
  };
  // This is the baseline: without a known CA or a pin the connection has to fail, or the successes
  // below would prove nothing.
  const auto Refused = krtest::Run(Base({}), "x\n", NoTrust);
  EXPECT_EQ(Refused.ExitCode, 76) << Refused.Err;
  EXPECT_THAT(Refused.Err, HasSubstr("the certificate of " + Env.Host + ":" + std::to_string(Env.PortPlain) +
                                     " did not verify"));
  EXPECT_THAT(Refused.Err, HasSubstr("give its CA with --ca-file"));
  const auto WithCa = krtest::Run(Base({"--ca-file", Env.TestCa}), "x\n", NoTrust);
  EXPECT_EQ(WithCa.ExitCode, 0) << WithCa.Err;
  // NoTrust is left out here, so the certificate itself can verify and the wrong fingerprint alone
  // has to cause the refusal.
  const auto Pinned = krtest::Run(Base({"--tls-fingerprint", "sha256:" + std::string(64, '0')}), "x\n");
  EXPECT_EQ(Pinned.ExitCode, 76) << Pinned.Err;
  EXPECT_THAT(Pinned.Err, HasSubstr("is not the one --tls-fingerprint gives"));
  // The fingerprint the refusal names is the one to pin.
  const std::size_t At = Pinned.Err.find("sha256:");
  ASSERT_NE(At, std::string::npos);
  // The prefix "sha256:" takes 7 characters. The 95 after it are the length of 32 hex pairs with
  // 31 separators, 64 + 31, while the pin given above was 64 digits without any.
  const std::string Fingerprint = Pinned.Err.substr(At, 7 + 95);
  // With no usable trust store and no CA file, the matching pin is the only thing that can make
  // this run succeed.
  const auto Matching = krtest::Run(Base({"--tls-fingerprint", Fingerprint}), "x\n", NoTrust);
  EXPECT_EQ(Matching.ExitCode, 0) << Matching.Err;
}

}  // namespace

namespace {

// krsend's own exit status cannot show that these options took effect, so the test looks for their
// traces in what Postfix writes: the Received line and the delivery report.
TEST(KrSendOptions, EhloSourceAddressAndDeliveryNotificationsReachPostfix) {
  KR_REQUIRE_TESTENV();
  const auto& Env = krtest::GetTestEnv();
  const std::string Marker = krtest::UniqueMarker("options");
  const auto R = krtest::Run({KR_SEND_PATH,
                              "--server",
                              Env.Host,
                              "--port",
                              std::to_string(Env.PortPlain),
                              "--tls",
                              "auto",
                              "--ca-file",
                              Env.TestCa,
                              "--unverified",
                              "refuse",
                              "--ehlo",
                              "client.krinet.test",
                              "--source-ip",
                              "127.0.0.2",
                              "--dsn-notify",
                              "SUCCESS",
                              "--dsn-return",
                              "HDRS",
                              "--dsn-envid",
                              Marker,
                              "--from",
                              Env.Address("sender"),
                              "--to",
                              Env.Address("user1"),
                              "--subject",
                              Marker,
                              "--timeout",
                              "20",
                              "--quiet"},
                             "x\n");
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  const auto Mail = krtest::WaitForMessageContaining(Env.Address("user1"), "Subject: " + Marker);
  ASSERT_TRUE(Mail.has_value());
  // Postfix puts the name from EHLO first and the address it saw in brackets, so this one line
  // covers --ehlo and --source-ip together.
  EXPECT_THAT(Mail->Content, HasSubstr("Received: from client.krinet.test (unknown [127.0.0.2])"));
  // Postfix reports the successful delivery to the sender, naming the envelope id.
  const auto Report =
      krtest::WaitForMessageContaining(Env.Address("sender"), "Original-Envelope-Id: " + Marker);
  // The marker doubles as the envelope id, so this finds the report for this very letter and not
  // one left by another run.
  ASSERT_TRUE(Report.has_value());
  EXPECT_THAT(Report->Content, HasSubstr("Action: delivered"));
}

}  // namespace
