// SPDX-License-Identifier: MIT
// krsend --check against the zones BIND serves (scripts/testenv/bind-up): a domain whose records are
// all sound and domains with a broken record of every kind. The JSON output is read by Python's
// json module.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "app/common/KrProcess.h"
#include "e2e/TestEnv.h"

using ::testing::HasSubstr;

namespace {

// Runs krsend --check against a local BIND server and compares the report with what the test zones
// should give. BindEnv reads the server's address and key directory from a file beside the test
// environment's own; Check puts them on the command line, has Python turn the JSON report into
// plain lines and stores these by check name. Tests then fetch a line with Row and match parts of
// it, while Signing supplies the DKIM options where a key is involved. Tests that query the zones
// start with KR_REQUIRE_BIND, because without that file the values are just empty. The last test
// also sends a signed message to a local mail sink.
std::map<std::string, std::string> BindEnv() {
  std::map<std::string, std::string> Values;
  std::ifstream In(std::filesystem::path(krtest::TestEnvFileName()).parent_path() / "bind.env");
  for (std::string Line; std::getline(In, Line);) {
    // The split is at the first '=', so a value may hold further ones. Lines without '=' are
    // passed over, and a file that cannot be opened yields no lines and thus an empty map.
    const std::size_t Eq = Line.find('=');
    if (Eq != std::string::npos) Values[Line.substr(0, Eq)] = Line.substr(Eq + 1);
  }
  return Values;
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, which must be the
// test itself. The do/while makes it one statement that takes a semicolon.
#define KR_REQUIRE_BIND()                                                                         \
  do {                                                                                            \
    if (BindEnv()["KR_BIND_PORT"].empty()) GTEST_SKIP() << "scripts/testenv/bind-up has not run"; \
  } while (0)

// Rows is a multimap, so two rows with the same check name would both be kept. It stays empty when
// the report was asked for as a table.
struct TCheck {
  int ExitCode = -1;
  std::string Out, Err;
  // check -> "result|detail|fix" for each row of the JSON output, as Python read it.
  std::multimap<std::string, std::string> Rows;
};

// krsend --check DOMAIN against BIND, with AExtra; the JSON rows as Python's json module reads them.
TCheck Check(const std::string& ADomain, const std::vector<std::string>& AExtra = {}, bool AJson = true) {
  auto Env = BindEnv();
  std::vector<std::string> Args{KR_SEND_PATH, "--check", ADomain, "--dns-server",
                                Env["KR_BIND_HOST"] + ":" + Env["KR_BIND_PORT"]};
  if (AJson) Args.push_back("--json");
  Args.insert(Args.end(), AExtra.begin(), AExtra.end());
  const krtest::TProcessResult R = krtest::Run(Args, "", {}, 60000);
  TCheck C{R.ExitCode, R.Out, R.Err, {}};
  if (!AJson) return C;
  // The script insists on exactly these four keys in each row. A failed assertion or text that is
  // not JSON ends Python with an error, which the check of its exit code reports together with
  // krsend's output.
  const krtest::TProcessResult P = krtest::Run({"/usr/bin/python3", "-c", R"PY(
import json, sys
for row in json.load(sys.stdin):
    assert set(row) == {"check", "result", "detail", "fix"}, row
    print(row["check"] + "\t" + row["result"] + "|" + row["detail"] + "|" + row["fix"])
)PY"},
                                               R.Out);
  EXPECT_EQ(P.ExitCode, 0) << "not JSON:\n" << R.Out << P.Err;
  std::istringstream In(P.Out);
  for (std::string Line; std::getline(In, Line);) {
    const std::size_t Tab = Line.find('\t');
    // The tab separates the name from the rest: "mx\tpass|MX 10 a|" is stored as "mx" with
    // "pass|MX 10 a|". A test can therefore match "fail|" for the result, or text across a '|' to
    // cover detail and fix at once.
    C.Rows.emplace(Line.substr(0, Tab), Line.substr(Tab + 1));
  }
  return C;
}

std::string Row(const TCheck& AC, const std::string& ACheck) {
  auto It = AC.Rows.find(ACheck);
  // The word "missing" takes the place of an absent row, so a matcher fails with readable text and
  // the end iterator is not dereferenced.
  return It == AC.Rows.end() ? "missing" : It->second;
}

// Key file and selector are separate arguments so that a test can pair a selector with a key that
// does not belong to it.
std::vector<std::string> Signing(const std::string& AKeyName, const std::string& ASelector,
                                 const std::string& ADomain) {
  return {"--dkim-key",      BindEnv()["KR_BIND_KEYS"] + "/" + AKeyName + ".key",
          "--dkim-selector", ASelector,
          "--dkim-domain",   ADomain};
}

}  // namespace

TEST(KrSendCheck, SoundDomainPassesEveryRow) {
  KR_REQUIRE_BIND();
  for (const char* Selector : {"k2048", "k4096"}) {
    SCOPED_TRACE(Selector);
    std::vector<std::string> Extra{"--from", "ann@good.test", "--server", BindEnv()["KR_BIND_SENDER_IP"]};
    // The key files are named after domain and selector, here "good.test-k2048" and
    // "good.test-k4096"; the selector alone names the DNS record.
    for (const std::string& A : Signing(std::string("good.test-") + Selector, Selector, "good.test"))
      Extra.push_back(A);
    const TCheck C = Check("good.test", Extra);
    EXPECT_EQ(C.ExitCode, 0) << C.Out << C.Err;
    // The match includes the separator after the result, so a row that merely warns fails the
    // test.
    for (const char* Name : {"mx", "server", "spf", "dkim", "dmarc", "mta-sts", "tls-rpt"})
      EXPECT_THAT(Row(C, Name), ::testing::StartsWith("pass|")) << Name << "\n" << C.Out;
    EXPECT_THAT(Row(C, "mx"),
                HasSubstr("10 mx1.good.test (127.0.0.21); 20 mx2.good.test (127.0.0.22, ::22)"));
    EXPECT_THAT(Row(C, "spf"), HasSubstr("pass for 127.0.0.1 (by ip4:127.0.0.1)"));
    EXPECT_THAT(Row(C, "dkim"),
                HasSubstr(std::string(Selector) == "k2048" ? "RSA 2048 bits" : "RSA 4096 bits"));
    // Strict DKIM alignment (adkim=s) wants the signing domain to equal the From domain, and both
    // are good.test here.
    EXPECT_THAT(Row(C, "dmarc"),
                HasSubstr("p=reject, adkim=s, aspf=r; SPF aligns, DKIM aligns (d=good.test)"));
    // DNS only announces an MTA-STS policy; the policy itself is fetched over HTTPS. The row
    // passes on the record and says what is left to look at.
    EXPECT_THAT(Row(C, "mta-sts"), HasSubstr("needs HTTPS"));
  }
  // The table names the same rows.
  const TCheck T = Check("good.test", {"--server", "127.0.0.1"}, false);
  // This pins the column widths and the order as well: the mx row has to follow the heading
  // directly.
  EXPECT_THAT(T.Out, HasSubstr("CHECK     RESULT  DETAIL / FIX\nmx        pass    MX 10 mx1.good.test"));
  // This run has no signing options, so the same domain that passed above gets a warning for DKIM.
  EXPECT_THAT(T.Out, HasSubstr("dkim      warn    messages are not signed"));
}

TEST(KrSendCheck, BrokenRecordsFailWithTheirFix) {
  KR_REQUIRE_BIND();
  const TCheck C = Check("broken.test", {"--server", "127.0.0.1"});
  EXPECT_EQ(C.ExitCode, 1);
  // Each entry is a part of one row from the single run above. The spf row is matched twice, once
  // for its verdict and once for the reason behind it.
  struct {
    const char* Check;
    const char* Expected;
  } const Cases[] = {
      {.Check = "mx",
       .Expected = "fail|MX 10 gone.broken.test (no address): no MX host has an address|give "
                   "gone.broken.test an A or AAAA record"},
      {.Check = "spf", .Expected = "permerror for 127.0.0.1"},
      {.Check = "spf", .Expected = "bad address: ip4:300.1.2.3"},
      {.Check = "dmarc", .Expected = "fail|_dmarc.broken.test: p=bogus is not none, quarantine or reject"},
      {.Check = "mta-sts", .Expected = "fail|\"v=STSv1\" at _mta-sts.broken.test has no id=|write it as"},
      {.Check = "tls-rpt", .Expected = "fail|\"v=TLSRPTv1\" at _smtp._tls.broken.test has no rua="},
  };
  for (const auto& Case : Cases) EXPECT_THAT(Row(C, Case.Check), HasSubstr(Case.Expected)) << Case.Check;

  const std::string Keys = BindEnv()["KR_BIND_KEYS"];
  // One run per entry, since a run takes one selector. A revoked, mismatched, garbled or absent
  // key fails, while a testing flag or a 1024-bit key only warns. The last two entries use an
  // unrelated key, because their records offer no public key that a private one could match.
  struct {
    const char* Selector;
    const char* Key;
    const char* Expected;
  } const Dkim[] = {
      {.Selector = "revoked",
       .Key = "broken.test-revoked",
       .Expected = "fail|the key at revoked._domainkey.broken.test is revoked"},
      {.Selector = "testing",
       .Key = "broken.test-testing",
       .Expected = "warn|testing._domainkey.broken.test: RSA 2048 bits; t=y marks it testing-only"},
      {.Selector = "short",
       .Key = "broken.test-short",
       .Expected = "warn|short._domainkey.broken.test: RSA 1024 bits: under the 2048 bits"},
      {.Selector = "mismatch",
       .Key = "broken.test-mismatch",
       .Expected = "fail|mismatch._domainkey.broken.test: RSA 2048 bits, but not the public half of the "
                   "configured private key"},
      {.Selector = "garbled",
       .Key = "broken.test-other",
       .Expected = "fail|the p= of garbled._domainkey.broken.test is not an RSA public key"},
      {.Selector = "absent",
       .Key = "broken.test-other",
       .Expected = "fail|no key record at absent._domainkey.broken.test|publish the TXT record"},
  };
  for (const auto& D : Dkim) {
    const TCheck K = Check("broken.test", Signing(D.Key, D.Selector, "broken.test"));
    EXPECT_THAT(Row(K, "dkim"), HasSubstr(D.Expected)) << D.Selector;
  }
}

TEST(KrSendCheck, LookupLimitsAndMissingRecords) {
  KR_REQUIRE_BIND();
  // SPF allows at most 10 terms that cause DNS queries. A chain of includes that goes past this
  // has to end in permerror instead of being followed on.
  const TCheck Loop = Check("loop.test", {"--server", "127.0.0.1"});
  EXPECT_EQ(Loop.ExitCode, 1);
  EXPECT_THAT(Row(Loop, "spf"),
              HasSubstr("fail|\"v=spf1 include:l1.loop.test -all\": permerror for 127.0.0.1"));
  EXPECT_THAT(Row(Loop, "spf"), HasSubstr("more than 10 DNS-querying terms"));
  EXPECT_THAT(Row(Loop, "mx"),
              HasSubstr("warn|loop.test has no MX record; mail for it goes to its address 127.0.0.31"));
  // Neither SPF nor DKIM can align, so DMARC fails whatever its p=none says.
  EXPECT_THAT(Row(Loop, "dmarc"), HasSubstr("fail|_dmarc.loop.test: p=none"));

  // --source-ip gives SPF an address to judge without any server, which is why the server row
  // warns while the spf row still has a verdict.
  const TCheck Bare = Check("bare.test", {"--source-ip", "192.0.2.1"});
  EXPECT_THAT(Row(Bare, "mx"), HasSubstr("fail|bare.test has no MX record and no address"));
  EXPECT_THAT(Row(Bare, "server"), HasSubstr("warn|no SMTP server is configured"));
  EXPECT_THAT(Row(Bare, "spf"), HasSubstr("fail|bare.test publishes no SPF record: none for 192.0.2.1"));
  // The suggested record is built from the address under test, so it can be published as it stands
  // for that sender.
  EXPECT_THAT(Row(Bare, "spf"), HasSubstr("\"v=spf1 ip4:192.0.2.1 -all\""));
  // A domain without DMARC, MTA-STS or TLS-RPT can still exchange mail, and these rows warn; the
  // missing mail host and SPF record above are failures.
  EXPECT_THAT(Row(Bare, "dmarc"), HasSubstr("warn|no DMARC record at _dmarc.bare.test"));
  EXPECT_THAT(Row(Bare, "mta-sts"), HasSubstr("warn|no v=STSv1 record at _mta-sts.bare.test"));
  EXPECT_THAT(Row(Bare, "tls-rpt"), HasSubstr("warn|no v=TLSRPTv1 record at _smtp._tls.bare.test"));

  const TCheck Missing = Check("nowhere.good.test", {"--server", "127.0.0.1"});
  // A name that does not exist is reported differently from bare.test, which exists but has
  // neither MX record nor address.
  EXPECT_THAT(Row(Missing, "mx"), HasSubstr("fail|nowhere.good.test does not exist in DNS"));
}

TEST(KrSendCheck, BadArgumentsAreUsageErrors) {
  // In turn: no domain at all, a port above 65535, a sender address without a domain, and a
  // character that a domain name may not hold. These are refused as arguments, so the test runs
  // without BIND.
  for (const std::vector<std::string>& Args :
       {std::vector<std::string>{KR_SEND_PATH, "--check"},
        std::vector<std::string>{KR_SEND_PATH, "--check", "good.test", "--dns-server", "127.0.0.1:99999"},
        std::vector<std::string>{KR_SEND_PATH, "--check", "--from", "nobody"},
        std::vector<std::string>{KR_SEND_PATH, "--check", "bad;name", "--dns-server", "127.0.0.1:1"}}) {
    const krtest::TProcessResult R = krtest::Run(Args);
    // 2 keeps a wrong command line apart from 1, the code of a check that ran and found failures.
    EXPECT_EQ(R.ExitCode, 2) << Args.back() << R.Err;
    EXPECT_THAT(R.Err, HasSubstr("krsend: ")) << Args.back();
  }
}

// The test message goes through the configured server signed with the configured key; krmailsink,
// given that key, verifies its signature.
TEST(KrSendCheck, SendTestDeliversASignedMessage) {
  KR_REQUIRE_BIND();
  const std::string Key = BindEnv()["KR_BIND_KEYS"] + "/good.test-k2048.key";
  krtest::TMailSink Sink({"--no-auth", "--count", "1", "--dkim-key", Key});
  ASSERT_TRUE(Sink.Started()) << Sink.Log();
  std::vector<std::string> Extra{"--server",    "127.0.0.1",      "--port", std::to_string(Sink.Port()),
                                 "--tls",       "none",           "--from", "ann@good.test",
                                 "--send-test", "bob@example.org"};
  for (const std::string& A : Signing("good.test-k2048", "k2048", "good.test")) Extra.push_back(A);
  const TCheck C = Check("good.test", Extra);
  EXPECT_EQ(C.ExitCode, 0) << C.Out << C.Err;
  EXPECT_THAT(Row(C, "send-test"), HasSubstr("pass|sent to bob@example.org"));
  std::string Log;
  // krsend can finish before the sink has logged its verdict on the signature, so the log is read
  // up to 100 times, 50 ms apart, about 5 seconds in all.
  for (int I = 0; I < 100 && Log.find("dkim=") == std::string::npos; ++I) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Log = Sink.Log();
  }
  EXPECT_THAT(Log, HasSubstr("subject \"krsend --check test message\", dkim=pass (d=good.test s=k2048)"));

  // A server that is not there: the row fails and says why.
  std::vector<std::string> Gone{"--server", "127.0.0.1",   "--port",          "1",         "--tls",
                                "none",     "--send-test", "bob@example.org", "--timeout", "5"};
  const TCheck G = Check("good.test", Gone);
  // The zone is the sound one, yet the failed test message alone turns the exit code to 1.
  EXPECT_EQ(G.ExitCode, 1);
  EXPECT_THAT(Row(G, "send-test"), HasSubstr("fail|not sent to bob@example.org"));
}
