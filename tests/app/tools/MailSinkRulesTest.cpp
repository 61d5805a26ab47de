// SPDX-License-Identifier: MIT
// krmailsink's failures on demand: the rule syntax, and the rules as krsend and the library's client
// meet them, set on the command line and changed through the web API while the sink runs.
#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <thread>

#include "app/common/KrProcess.h"
#include "krSinkRules.h"
#include "smtp/krSmtp.h"

using namespace krinet;

namespace {

// Checks failure rules at three levels: TkrSinkRules parsed and asked directly, a running
// krmailsink whose rules are met by krsend and by TkrSmtp, and the exit of krmailsink on bad
// options. In the live test the rules start with the one given on the command line, and each
// SetRules call then replaces the whole list through the web API, so the order of the steps
// matters. Stored messages add up over the test, which is why counts are compared before and after
// a send.
TEST(MailSinkRules, ParsesWhatTheCommandLineSaysAndRefusesTheRest) {
  struct TCase {
    const char* Kind;
    const char* Spec;
    const char* Text;  // nullptr: refused
  };
  // Text is the normal form of a rule: MAIL becomes mail, 25% becomes 0.25, 2s becomes 2000ms and
  // helo becomes ehlo. Refused are codes outside 4xx and 5xx, a rate above 1, an empty pattern
  // after the colon, an unknown unit, a delay as long as 700s and a value for drop-after.
  const TCase Cases[] = {
      {"fail", "rcpt:*@bounce.test=550", "fail rcpt:*@bounce.test=550"},
      {"fail", "mail=451:0.3", "fail mail=451:0.3"},
      {"fail", "MAIL=421:25%", "fail mail=421:0.25"},
      {"delay", "data=2s", "delay data=2000ms"},
      {"delay", "rcpt:a@x=250ms", "delay rcpt:a@x=250ms"},
      {"drop-after", "data", "drop-after data"},
      {"drop-after", "helo", "drop-after ehlo"},
      {"fail", "rcpt=250", nullptr},
      {"fail", "rcpt=5500", nullptr},
      {"fail", "rcpt", nullptr},
      {"fail", "quit=550", nullptr},
      {"fail", "mail=451:1.5", nullptr},
      {"fail", "mail=451:x", nullptr},
      {"fail", "rcpt:=550", nullptr},
      {"delay", "data=2h", nullptr},
      {"delay", "data=700s", nullptr},
      {"drop-after", "data=1", nullptr},
      {"explode", "data", nullptr},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(std::string(C.Kind) + " " + C.Spec);
    if (C.Text) {
      EXPECT_EQ(TkrSinkRules::Parse(C.Kind, C.Spec).Text, C.Text);
    } else {
      EXPECT_THROW(TkrSinkRules::Parse(C.Kind, C.Spec), std::invalid_argument);
    }
  }
  // Four lines give two rules: the comment and the empty line are skipped, leading dashes are
  // accepted and the carriage return at the end is dropped.
  EXPECT_EQ(TkrSinkRules::ParseLines("# test\n--fail mail=451\n\ndelay data=1s\r\n").size(), 2u);
  EXPECT_THROW(TkrSinkRules::ParseLines("fail mail=451\nnonsense"), std::invalid_argument);
}

TEST(MailSinkRules, PatternsMatchWithoutCaseAndTheFirstFailureWins) {
  EXPECT_TRUE(SinkGlobMatch("*@bounce.test", "X@Bounce.Test"));
  EXPECT_TRUE(SinkGlobMatch("a?c*", "abcdef"));
  EXPECT_FALSE(SinkGlobMatch("*@bounce.test", "x@bounce.test.example"));
  EXPECT_FALSE(SinkGlobMatch("a*b*c", std::string(5000, 'a')));
  TkrSinkRules Rules;
  Rules.Set(
      TkrSinkRules::ParseLines("delay rcpt=10ms\nfail rcpt:*@a.test=550\nfail rcpt=451\ndelay rcpt=5ms"));
  // Delays add up, even from a rule after the deciding failure: 10 + 5 = 15 ms. Of the two
  // failures that match, the first in the list gives the code, 550, and its text goes into the
  // reply.
  const TkrSinkAction A = Rules.Decide(ssRcpt, {"x@a.test"});
  EXPECT_EQ(A.Code, 550);
  EXPECT_EQ(A.DelayMs, 15);
  EXPECT_EQ(A.Reply, "550 5.0.0 Failure on demand (fail rcpt:*@a.test=550)");
  EXPECT_EQ(Rules.Decide(ssRcpt, {"x@b.test"}).Code, 451);
  EXPECT_EQ(Rules.Decide(ssMail, {"x@a.test"}).Code, 0);
  // A rate between 0 and 1 fails some of the time, not always and not never.
  Rules.Set({TkrSinkRules::Parse("fail", "mail=451:0.5")});
  int Failed = 0;
  // The comparison adds 0 or 1. With independent draws at 0.5, 200 equal results have a chance of
  // 2 in 2^200.
  for (int I = 0; I < 200; ++I) Failed += Rules.Decide(ssMail, {"a@b"}).Code == 451;
  EXPECT_GT(Failed, 0);
  EXPECT_LT(Failed, 200);
}

// The sink with its web API on a port of this test's range.
class MailSinkRulesLive : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 leaves the choice of a free web port to the system; WebPort() tells which one it was.
    Sink = std::make_unique<krtest::TMailSink>(
        std::vector<std::string>{"--no-auth", "--web", "127.0.0.1:0", "--fail", "rcpt:*@bounce.test=550"});
    // A fatal failure in SetUp keeps the test body from running against a sink that is not there.
    ASSERT_TRUE(Sink->Started()) << Sink->Log();
  }

  // The ASSERT macros return from this helper alone; a caller goes on after a failed change, with
  // the failure recorded.
  void SetRules(const std::string& ALines) {
    httplib::Client Web("127.0.0.1", Sink->WebPort());
    const auto R = Web.Put("/api/rules", ALines, "text/plain");
    ASSERT_TRUE(R);
    ASSERT_EQ(R->status, 200) << R->body;
  }

  krtest::TProcessResult Send(const std::vector<std::string>& ATo, const std::string& ASubject) {
    std::vector<std::string> Args{
        KR_SEND_PATH, "--server", "127.0.0.1", "--port",          std::to_string(Sink->Port()),
        "--tls",      "none",     "--from",    "ann@example.com", "--subject",
        ASubject,     "--quiet"};
    for (const std::string& T : ATo) {
      Args.push_back("--to");
      Args.push_back(T);
    }
    return krtest::Run(Args, "text\n");
  }

  // Sends with the library's client; the error code it raised (0: none).
  int SendWithLibrary(TkrSmtp& ASmtp, const std::vector<std::string>& ATo) {
    ASmtp.SetServer("127.0.0.1");
    ASmtp.SetPort(Sink->Port());
    ASmtp.SetTimeOut(10000);
    ASmtp.SetHostName("client.example");
    // The message still goes to the accepted recipients, and the refused ones are then reported
    // with KR_SMTP_RECIPIENTS_FAILED.
    ASmtp.SetSkipFailedRecipients(true);
    ASmtp.SetMailFrom("ann@example.com");
    for (const std::string& T : ATo) ASmtp.MailToList().Add(T);
    ASmtp.MailData().Add("Subject: from the library");
    ASmtp.MailData().Add("");
    ASmtp.MailData().Add("body");
    try {
      ASmtp.Open();
      ASmtp.Send();
      ASmtp.Close();
    } catch (const EkrSocketError& E) {
      // An error without a code becomes -1, because 0 is kept for success.
      return E.ErrorCode() ? E.ErrorCode() : -1;
    } catch (const std::exception&) {
      return -1;
    }
    return 0;
  }

  std::unique_ptr<krtest::TMailSink> Sink;
};

TEST_F(MailSinkRulesLive, RulesReachKrsendAndTheLibrarysPerRecipientResults) {
  // The command line's rule: one recipient refused, the other still gets the message.
  auto R = Send({"bob@example.org", "x@bounce.test"}, "refused one");
  EXPECT_EQ(R.ExitCode, 67);  // EX_NOUSER
  EXPECT_NE(R.Err.find("550 5.0.0 Failure on demand (fail rcpt:*@bounce.test=550)"), std::string::npos)
      << R.Err;
  {
    TkrSmtp Smtp;
    EXPECT_EQ(SendWithLibrary(Smtp, {"bob@example.org", "X@Bounce.test", "carol@example.org"}),
              KR_SMTP_RECIPIENTS_FAILED);
    ASSERT_EQ(Smtp.FailedRecipients().Count(), 1);
    EXPECT_EQ(Smtp.FailedRecipients()[0].Email(), "X@Bounce.test");
    EXPECT_EQ(Smtp.FailedRecipients()[0].ErrorCode(), 550);
    EXPECT_EQ(Smtp.FailedRecipients()[0].EnhancedCode(), "5.0.0");
  }
  // The library's message went to the two others.
  httplib::Client Web("127.0.0.1", Sink->WebPort());
  auto List = Web.Get("/api/messages");
  ASSERT_TRUE(List);
  EXPECT_NE(List->body.find("\"recipients\":[\"bob@example.org\",\"carol@example.org\"]"), std::string::npos)
      << List->body;

  // Rules changed while the sink runs, each met by krsend.
  struct TCase {
    const char* Rules;
    int Exit;
    const char* Says;  // in krsend's error output
    bool Stored;
  };
  const TCase Cases[] = {
      // Temporary refusals exit with EX_TEMPFAIL, permanent ones with EX_UNAVAILABLE.
      {"fail mail=451", 75, "451 4.0.0 Failure on demand (fail mail=451)", false},
      {"fail connect=421", 75, "421", false},
      {"fail message:*@example.org=554", 69, "554 5.0.0 Failure on demand", false},
      {"drop-after data", 75, "", false},
      {"drop-after rcpt:nobody@*", 0, "", true},
      {"delay mail=300ms\ndelay data=300ms", 0, "", true},
      {"", 0, "", true},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Rules);
    SetRules(C.Rules);
    const std::size_t Before = Sink->Messages().size();
    R = Send({"bob@example.org"}, "live");
    EXPECT_EQ(R.ExitCode, C.Exit) << R.Err;
    // An empty Says is found at position 0 of any text, so those cases check just the exit code
    // and the count.
    EXPECT_NE(R.Err.find(C.Says), std::string::npos) << R.Err;
    EXPECT_EQ(Sink->Messages().size(), Before + (C.Stored ? 1 : 0));
  }
  {
    SetRules("drop-after data");
    TkrSmtp Smtp;
    EXPECT_NE(SendWithLibrary(Smtp, {"bob@example.org"}), 0);
  }
  // A rate: some sends fail, some go through.
  SetRules("fail mail=451:0.5");
  int Failed = 0;
  for (int I = 0; I < 24; ++I) {
    // A new client for each turn, since SendWithLibrary adds to the recipient list and the data.
    // 24 equal results at a rate of 0.5 have a chance of about 1 in 8 million.
    TkrSmtp Smtp;
    Failed += SendWithLibrary(Smtp, {"bob@example.org"}) != 0;
  }
  EXPECT_GT(Failed, 0);
  EXPECT_LT(Failed, 24);
  // A bad rule is refused and the rules stay as they were.
  const auto Bad = Web.Put("/api/rules", "fail mail=999", "text/plain");
  ASSERT_TRUE(Bad);
  EXPECT_EQ(Bad->status, 400);
  EXPECT_NE(Bad->body.find("4xx or 5xx"), std::string::npos);
  EXPECT_EQ(Web.Get("/api/rules")->body, "{\"rules\":[\"fail mail=451:0.5\"]}");
}

TEST(MailSinkRulesUsage, BadRulesOnTheCommandLineAreUsageErrors) {
  for (const std::vector<std::string>& Args :
       std::vector<std::vector<std::string>>{{"--fail", "rcpt=250"},
                                             {"--delay", "data"},
                                             {"--drop-after", "nowhere"},
                                             {"--web", "10.0.0.1:8025"},
                                             {"--web", "127.0.0.1:99999"}}) {
    std::vector<std::string> Full{KR_MAILSINK_PATH};
    Full.insert(Full.end(), Args.begin(), Args.end());
    const auto R = krtest::Run(Full);
    EXPECT_EQ(R.ExitCode, 2) << Args[0] << " " << Args[1];
    EXPECT_NE(R.Err.find("Try 'krmailsink --help'"), std::string::npos) << R.Err;
  }
}

}  // namespace
