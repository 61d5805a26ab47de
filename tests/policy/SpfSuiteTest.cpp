// SPDX-License-Identifier: MIT
// The RFC 7208 test suite (release 2014.04, as Debian's python3-spf ships it), read by Python's
// YAML reader and run scenario by scenario against the SPF evaluator with each scenario's zone data
// in a table resolver. Prints the pass rate.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "PolicyTestKit.h"
#include "policy/krSpf.h"

using namespace krinet;

using namespace policytest;

namespace {

const char* const kSuite = "/usr/share/doc/python3-spf/rfc7208-tests.yml.gz";

std::vector<std::string> Fields(const std::string& ALine) {
  std::vector<std::string> F(1);
  for (std::size_t I = 0; I < ALine.size(); ++I) {
    const char C = ALine[I];
    if (C == '\t') {
      F.emplace_back();
    } else if (C == '\\' && I + 1 < ALine.size()) {
      const char N = ALine[++I];
      F.back() += N == 't' ? '\t' : N == 'n' ? '\n' : N;
    } else {
      F.back() += C;
    }
  }
  return F;
}

int TypeOf(const std::string& AName) {
  static const std::map<std::string, int> Types = {{"A", KR_DNS_TYPE_A},
                                                   {"AAAA", KR_DNS_TYPE_AAAA},
                                                   {"MX", KR_DNS_TYPE_MX},
                                                   {"PTR", KR_DNS_TYPE_PTR},
                                                   {"TXT", KR_DNS_TYPE_TXT},
                                                   {"CNAME", KR_DNS_TYPE_CNAME},
                                                   {"SPF", 99}};
  auto It = Types.find(AName);
  return It == Types.end() ? -1 : It->second;
}

struct TScenario {
  std::string Description;
  TTableResolver Zone;
  std::set<std::string> ExplicitNone;  // name + type written as "TYPE: NONE"
  std::vector<std::vector<std::string>> Tests;
};

// RFC 7208 no longer uses type SPF; as the suite asks of its drivers, a name that has SPF-type
// records and no TXT records (nor an explicit "no TXT") gets them as TXT records too.
void CopySpfToTxt(TScenario& AScenario) {
  for (auto& [Name, Entry] : AScenario.Zone.Names) {
    auto Spf = Entry.Records.find(99);
    if (Spf == Entry.Records.end() || Entry.Records.count(KR_DNS_TYPE_TXT) ||
        AScenario.ExplicitNone.count(Name + " TXT"))
      continue;
    for (TkrPolicyRecord R : Spf->second) {
      R.Type = KR_DNS_TYPE_TXT;
      Entry.Records[KR_DNS_TYPE_TXT].push_back(R);
    }
  }
}

}  // namespace

TEST(SpfSuite, Rfc7208TestSuitePassRate) {
  if (!std::ifstream(kSuite)) GTEST_SKIP() << kSuite << " is missing (python3-spf)";
  FILE* P = ::popen(("/usr/bin/python3 tests/policy/spf_suite.py " + std::string(kSuite)).c_str(), "r");
  ASSERT_NE(P, nullptr);
  std::string Text;
  char Buffer[65536];
  for (std::size_t N; (N = std::fread(Buffer, 1, sizeof Buffer, P)) > 0;) Text.append(Buffer, N);
  ASSERT_EQ(::pclose(P), 0) << "the suite could not be read (python3-yaml?)";

  std::vector<TScenario> Scenarios;
  std::istringstream In(Text);
  for (std::string Line; std::getline(In, Line);) {
    const std::vector<std::string> F = Fields(Line);
    if (F[0] == "S") {
      Scenarios.emplace_back();
      Scenarios.back().Description = F.at(1);
    } else if (F[0] == "Z") {
      TScenario& S = Scenarios.back();
      const std::string& Name = F.at(1);
      if (F.at(2) == "TIMEOUT") {
        S.Zone.TimeOut(Name);
      } else if (F.at(2) == "NONE") {
        S.Zone.Touch(Name);
        S.ExplicitNone.insert(Lower(Name) + " " + F.at(3));
      } else if (F.at(2) == "MX") {
        const std::size_t Space = F.at(3).find(' ');
        S.Zone.Add(Name, KR_DNS_TYPE_MX, F[3].substr(Space + 1), std::stoi(F[3].substr(0, Space)));
      } else if (TypeOf(F.at(2)) > 0) {
        S.Zone.Add(Name, TypeOf(F[2]), F.at(3));
      }
    } else if (F[0] == "T") {
      Scenarios.back().Tests.push_back(F);
    }
  }
  // The suite's v-macro-ip6 wants upper-case hex digits in the nibbles of %{i}; RFC 7208 7.4 writes
  // them in lower case, as this evaluator does. The suite's own pass rate counts it as missed.
  const std::set<std::string> LowerCaseNibbles = {"v-macro-ip6"};
  int Passed = 0, Total = 0, Unexpected = 0;
  std::string Failures;
  for (TScenario& S : Scenarios) {
    CopySpfToTxt(S);
    for (const std::vector<std::string>& T : S.Tests) {
      const std::string &Name = T.at(1), &Host = T.at(2), &Helo = T.at(3), &MailFrom = T.at(4);
      const std::string& Expected = T.at(5);
      const std::string& Explanation = T.at(6);
      const std::size_t At = MailFrom.rfind('@');
      const std::string Domain = MailFrom.empty()          ? Helo
                                 : At == std::string::npos ? MailFrom
                                                           : MailFrom.substr(At + 1);
      TkrSpfEvaluator Spf(S.Zone);
      Spf.SetReceiverName("receiver.example.com");
      const TkrSpfOutcome O = Spf.CheckHost(Host, Domain, MailFrom, Helo);
      const std::string Got = SpfResultName(O.Result);
      bool Ok = ("," + Expected + ",").find("," + Got + ",") != std::string::npos;
      // The explanation is checked where the suite gives one and the result is the fail it belongs to;
      // "DEFAULT" stands for the evaluator's own default, which is none here.
      if (Ok && Explanation != "-" && O.Result == srFail &&
          O.Explanation != (Explanation == "DEFAULT" ? "" : Explanation))
        Ok = false;
      ++Total;
      if (Ok) {
        ++Passed;
      } else {
        if (!LowerCaseNibbles.count(Name)) ++Unexpected;
        Failures += "  " + S.Description + " / " + Name + ": expected " + Expected +
                    (Explanation != "-" ? " (\"" + Explanation + "\")" : "") + ", got " + Got +
                    (O.Explanation.empty() ? "" : " (\"" + O.Explanation + "\")") +
                    (O.Problem.empty() ? "" : " [" + O.Problem + "]") + "\n";
      }
    }
  }
  std::printf("RFC 7208 test suite: %d of %d scenarios' tests pass (%.1f%%)\n", Passed, Total,
              Total ? 100.0 * Passed / Total : 0.0);
  if (!Failures.empty()) std::printf("Not passed:\n%s", Failures.c_str());
  EXPECT_GT(Total, 150);
  // Every test of the suite but the one above passes; the list names any that do not.
  EXPECT_EQ(Unexpected, 0);
}
