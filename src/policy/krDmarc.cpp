// SPDX-License-Identifier: MIT
#include "policy/krDmarc.h"

#include <cctype>
#include <vector>

#include "dns/krDnsMessage.h"

namespace krinet {

namespace {

// Finds a domain's DMARC record through DNS, parses its tags and decides whether two domains
// align. DiscoverDmarc queries the From domain and then its organizational domain, filters the TXT
// records with IsDmarcRecord and hands a single match to Parse. Names are normalized by Bare
// before they are compared or looked up, and discovery and relaxed alignment share
// OrganizationalDomain. Outcomes are returned in the result or in AProblem rather than kept
// between calls.
std::string Lower(std::string A) {
  for (char& C : A) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  return A;
}

std::string Trimmed(const std::string& A) {
  const std::size_t B = A.find_first_not_of(" \t");
  if (B == std::string::npos) return std::string();
  return A.substr(B, A.find_last_not_of(" \t") - B + 1);
}

// Dropping trailing dots and case makes "Example.COM." and "example.com" compare equal.
std::string Bare(std::string AName) {
  while (!AName.empty() && AName.back() == '.') AName.pop_back();
  return Lower(AName);
}

// Looks only at the first tag, to tell DMARC records from other TXT records. A record with faulty
// later tags still counts, so that Parse can report what is wrong with it.
bool IsDmarcRecord(const std::string& AText) {
  const std::string T = Trimmed(AText);
  if (T.size() < 8 || Lower(T.substr(0, 1)) != "v") return false;
  const std::size_t Eq = T.find('=');
  if (Eq == std::string::npos || Trimmed(T.substr(0, Eq)) != "v") return false;
  const std::size_t End = T.find(';', Eq);
  return Trimmed(T.substr(Eq + 1, End == std::string::npos ? std::string::npos : End - Eq - 1)) == "DMARC1";
}

}  // namespace

// Splits the text into tags in published order, then checks and stores them. On failure, fields
// stored before the faulty tag keep their values, so use them only after true. AText must not be
// this record's own Text, which the reset empties.
bool TkrDmarcRecord::Parse(const std::string& AText, std::string& AProblem) {
  *this = TkrDmarcRecord();
  Text = AText;
  std::vector<std::pair<std::string, std::string>> Tags;
  std::size_t P = 0;
  while (P <= AText.size()) {
    // Without a further semicolon End is the text's length, and P then passes it and ends the
    // loop. A trailing semicolon just yields an empty part, which is skipped.
    const std::size_t End = std::min(AText.find(';', P), AText.size());
    const std::string Part = Trimmed(AText.substr(P, End - P));
    P = End + 1;
    if (Part.empty()) continue;
    const std::size_t Eq = Part.find('=');
    if (Eq == std::string::npos) {
      AProblem = "\"" + Part + "\" is not a tag=value pair";
      return false;
    }
    Tags.emplace_back(Lower(Trimmed(Part.substr(0, Eq))), Trimmed(Part.substr(Eq + 1)));
  }
  if (Tags.empty() || Tags[0].first != "v" || Tags[0].second != "DMARC1") {
    AProblem = "the record does not start with v=DMARC1";
    return false;
  }
  bool HasPolicy = false;
  // Starts after the v tag. Unknown tags are ignored, and when a tag is repeated the last value
  // wins.
  for (std::size_t I = 1; I < Tags.size(); ++I) {
    const std::string& Name = Tags[I].first;
    const std::string Value = Tags[I].second;
    if (Name == "p" || Name == "sp") {
      const std::string V = Lower(Value);
      if (V != "none" && V != "quarantine" && V != "reject") {
        AProblem = Name + "=" + Value + " is not none, quarantine or reject";
        return false;
      }
      (Name == "p" ? Policy : SubdomainPolicy) = V;
      HasPolicy = HasPolicy || Name == "p";
    } else if (Name == "adkim" || Name == "aspf") {
      const std::string V = Lower(Value);
      if (V != "r" && V != "s") {
        AProblem = Name + "=" + Value + " is not r or s";
        return false;
      }
      (Name == "adkim" ? StrictDkim : StrictSpf) = V == "s";
    } else if (Name == "pct") {
      // The three-character limit and the digit test keep std::stoi from throwing; "1000" fails
      // here and "101" fails the comparison with 100.
      bool Digits = !Value.empty() && Value.size() <= 3;
      for (char C : Value) Digits = Digits && std::isdigit(static_cast<unsigned char>(C));
      if (!Digits || std::stoi(Value) > 100) {
        AProblem = "pct=" + Value + " is not 0 to 100";
        return false;
      }
      Percent = std::stoi(Value);
    } else if (Name == "rua") {
      AggregateReports = Value;
    } else if (Name == "ruf") {
      FailureReports = Value;
    }
  }
  if (!HasPolicy) {
    AProblem = "the record has no p= policy";
    return false;
  }
  return true;
}

std::string OrganizationalDomain(const std::string& ADomain) {
  const std::string D = Bare(ADomain);
  const std::size_t Last = D.rfind('.');
  // A single label is returned unchanged, and the test for 0 keeps Last - 1 from wrapping. For
  // "mail.example.com" Last is 12 and Second is 4, giving "example.com".
  if (Last == std::string::npos || Last == 0) return D;
  const std::size_t Second = D.rfind('.', Last - 1);
  return Second == std::string::npos ? D : D.substr(Second + 1);
}

bool DmarcAligned(const std::string& AAuthenticated, const std::string& AFromDomain, bool AStrict) {
  const std::string A = Bare(AAuthenticated), F = Bare(AFromDomain);
  // Two empty names would otherwise compare equal and count as aligned.
  if (A.empty() || F.empty()) return false;
  if (AStrict) return A == F;
  return OrganizationalDomain(A) == OrganizationalDomain(F);
}

TkrDmarcDiscovery DiscoverDmarc(TkrPolicyResolver& AResolver, const std::string& AFromDomain) {
  TkrDmarcDiscovery D;
  const std::string From = Bare(AFromDomain);
  const std::string Org = OrganizationalDomain(From);
  for (const std::string& Domain : {From, Org}) {
    std::vector<TkrPolicyRecord> Records;
    const std::string Name = "_dmarc." + Domain;
    const TkrPolicyLookupStatus S = AResolver.Lookup(Name, KR_DNS_TYPE_TXT, Records);
    // A failed lookup ends the search, so that it is not mistaken for a domain without a policy.
    if (S == plsError) {
      D.Status = plsError;
      D.Name = Name;
      D.Problem = "the lookup of " + Name + " failed: " + AResolver.LastError();
      return D;
    }
    std::vector<std::string> Found;
    for (const TkrPolicyRecord& R : Records)
      if (IsDmarcRecord(R.Text)) Found.push_back(R.Text);
    // A match ends the search even if it is invalid, so the organizational domain is not
    // consulted. With several matches none is parsed and Record keeps its defaults.
    if (!Found.empty()) {
      D.Status = plsFound;
      D.Name = Name;
      D.Count = static_cast<int>(Found.size());
      if (Found.size() > 1)
        D.Problem = Name + " publishes " + std::to_string(Found.size()) + " DMARC records";
      else
        D.Record.Parse(Found[0], D.Problem);
      return D;
    }
    // TXT records without a DMARC record among them count as plsNoRecords. The status of the last
    // name queried is the one returned.
    D.Status = S == plsNoSuchName ? plsNoSuchName : plsNoRecords;
    // Avoids repeating the same query when the From domain is already the organizational domain.
    if (Org == From) break;
  }
  return D;
}

}  // namespace krinet
