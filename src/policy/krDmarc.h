// SPDX-License-Identifier: MIT
// DMARC (RFC 7489): the policy record at _dmarc, its discovery through the organizational domain,
// and identifier alignment.
#pragma once

#include <string>

#include "policy/krPolicyResolver.h"

namespace krinet {

/// One DMARC record's tags.
struct TkrDmarcRecord {
  /// The record as published.
  std::string Text;
  /// p=: "none", "quarantine" or "reject".
  std::string Policy;
  /// sp=: the policy for subdomains; empty when not given (p= applies).
  std::string SubdomainPolicy;
  /// adkim=: true for strict ("s"), false for relaxed (the default).
  bool StrictDkim = false;
  /// aspf=: true for strict ("s"), false for relaxed (the default).
  bool StrictSpf = false;
  /// pct=: the percentage of mail the policy applies to; default 100.
  int Percent = 100;
  /// rua=: where aggregate reports go; empty when none.
  std::string AggregateReports;
  /// ruf=: where failure reports go; empty when none.
  std::string FailureReports;

  /// Reads a record (RFC 7489 6.3: v=DMARC1 first, p= required, known values only). Returns false
  /// and sets AProblem for a record that is not a valid DMARC record.
  bool Parse(const std::string& AText, std::string& AProblem);
};

/// Where a DMARC record was found.
struct TkrDmarcDiscovery {
  /// The lookup's outcome: plsFound when a valid or invalid DMARC record was found.
  TkrPolicyLookupStatus Status = plsNoSuchName;
  /// The name the record was found at (_dmarc.DOMAIN), or empty.
  std::string Name;
  /// Every "v=DMARC1" record found there (more than one makes the policy void).
  int Count = 0;
  /// The record (when Count is 1).
  TkrDmarcRecord Record;
  /// Why the record is not valid; empty when it is.
  std::string Problem;
};

/// The organizational domain of ADomain: its last two labels (a public suffix list is not used,
/// so a name under a two-label suffix such as co.uk gives that suffix).
std::string OrganizationalDomain(const std::string& ADomain);

/// Whether an authenticated domain (SPF's MAIL FROM domain or DKIM's d=) aligns with the From
/// domain: equal under strict alignment, the same organizational domain under relaxed.
bool DmarcAligned(const std::string& AAuthenticated, const std::string& AFromDomain, bool AStrict);

/// Looks for the DMARC record of AFromDomain: at _dmarc.DOMAIN, then at the organizational
/// domain (RFC 7489 6.6.3).
TkrDmarcDiscovery DiscoverDmarc(TkrPolicyResolver& AResolver, const std::string& AFromDomain);

}  // namespace krinet
