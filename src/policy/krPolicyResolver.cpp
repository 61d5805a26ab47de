// SPDX-License-Identifier: MIT
#include "policy/krPolicyResolver.h"

namespace krinet {

// Runs a DNS query and flattens the answers into plain text records with a status, so a DNS or
// socket exception becomes a return value. Lookup reuses the one owned query for each call and
// reads the answers from its response. A caller therefore gets its own copies in ARecords, and the
// text of a failure through FLastError.
TkrDnsPolicyResolver::TkrDnsPolicyResolver() : FQuery(std::make_unique<TkrDnsQuery>()) {
  FQuery->SetTimeOut(3000);
  FQuery->SetIsRecursiveDesired(true);
}

TkrPolicyLookupStatus TkrDnsPolicyResolver::Lookup(const std::string& AName, int AType,
                                                   std::vector<TkrPolicyRecord>& ARecords) {
  ARecords.clear();
  try {
    FQuery->ResolveRecords(AName, AType);
  } catch (const EkrDnsError& E) {
    // NXDOMAIN is an answer, not a failure: returning before FLastError is touched keeps the
    // message of the last real error.
    if (E.ErrorCode() == KR_DNS_RCODE_NAME_ERROR) return plsNoSuchName;
    FLastError = E.Message();
    return plsError;
  } catch (const EkrSocketError& E) {
    FLastError = E.Message();
    return plsError;
  }
  const TkrDnsRecordList& Answers = FQuery->Response().Answers();
  for (int I = 0; I < Answers.Count(); ++I) {
    const TkrDnsRecord* R = &Answers[I];
    // A recursive server puts the CNAME chain first; only the records asked for count.
    if (R->RecordType() != AType) continue;
    TkrPolicyRecord Record;
    Record.Type = AType;
    if (auto* Txt = dynamic_cast<const TkrDnsTXTRecord*>(R))
      Record.Text = Txt->Text();
    else if (auto* A = dynamic_cast<const TkrDnsARecord*>(R))
      Record.Text = A->IPAddress();
    else if (auto* AAAA = dynamic_cast<const TkrDnsAAAARecord*>(R))
      Record.Text = AAAA->IPAddress();
    else if (auto* Mx = dynamic_cast<const TkrDnsMXRecord*>(R)) {
      Record.Text = Mx->MailServer();
      Record.Preference = Mx->Preference();
    } else if (auto* Ptr = dynamic_cast<const TkrDnsPTRRecord*>(R))
      Record.Text = Ptr->DomainName();
    else if (auto* Cname = dynamic_cast<const TkrDnsCNAMERecord*>(R))
      Record.Text = Cname->PrimaryName();
    else
      continue;
    ARecords.push_back(std::move(Record));
  }
  // When a type other than CNAME is asked and only a CNAME chain came back, the loop skipped it,
  // so the result is plsNoRecords.
  return ARecords.empty() ? plsNoRecords : plsFound;
}

}  // namespace krinet
