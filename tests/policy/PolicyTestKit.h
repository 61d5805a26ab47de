// SPDX-License-Identifier: MIT
// A resolver whose records come from a table the test fills, as zone data is written: names with
// records of a type, names whose lookups time out, and CNAMEs that are followed.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "dns/krDnsMessage.h"
#include "policy/krPolicyResolver.h"

using namespace krinet;

namespace policytest {

inline std::string Lower(std::string A) {
  for (char& C : A) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  while (!A.empty() && A.back() == '.') A.pop_back();
  return A;
}

class TTableResolver : public TkrPolicyResolver {
 public:
  struct TName {
    std::map<int, std::vector<TkrPolicyRecord>> Records;
    bool TimesOut = false;
  };
  std::map<std::string, TName> Names;
  int Lookups = 0;

  void Add(const std::string& AName, int AType, const std::string& AText, int APreference = 0) {
    TkrPolicyRecord R;
    R.Type = AType;
    R.Text = AText;
    R.Preference = APreference;
    Names[Lower(AName)].Records[AType].push_back(R);
  }
  // The name exists (with no records of any type so far).
  void Touch(const std::string& AName) { Names[Lower(AName)]; }
  void TimeOut(const std::string& AName) { Names[Lower(AName)].TimesOut = true; }

  TkrPolicyLookupStatus Lookup(const std::string& AName, int AType,
                               std::vector<TkrPolicyRecord>& ARecords) override {
    ++Lookups;
    ARecords.clear();
    std::string Name = Lower(AName);
    for (int Hop = 0; Hop < 8; ++Hop) {
      auto It = Names.find(Name);
      if (It == Names.end()) return plsNoSuchName;
      auto Found = It->second.Records.find(AType);
      if (Found != It->second.Records.end() && !Found->second.empty()) {
        ARecords = Found->second;
        return plsFound;
      }
      auto Cname = It->second.Records.find(KR_DNS_TYPE_CNAME);
      if (AType != KR_DNS_TYPE_CNAME && Cname != It->second.Records.end() && !Cname->second.empty()) {
        Name = Lower(Cname->second[0].Text);
        continue;
      }
      if (It->second.TimesOut) {
        FLastError = "Timeout error occured";
        return plsError;
      }
      return plsNoRecords;
    }
    FLastError = "CNAME loop";
    return plsError;
  }
};

}  // namespace policytest
