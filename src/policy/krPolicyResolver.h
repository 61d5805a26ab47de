// SPDX-License-Identifier: MIT
// The lookups of the sending-policy checks (SPF, DMARC, MX, MTA-STS): one small interface, so the
// evaluators run against the library's resolver or against any table of records a caller fills.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dns/krDnsQuery.h"

namespace krinet {

/// How a lookup ended.
enum TkrPolicyLookupStatus {
  plsFound,       ///< at least one record of the type asked
  plsNoRecords,   ///< the name exists but has no record of that type
  plsNoSuchName,  ///< the name does not exist (NXDOMAIN)
  plsError        ///< time-out, server failure or a malformed reply
};

/// One record found: its type and text (TXT: the strings joined; A/AAAA: the address; MX: the
/// host; PTR and CNAME: the name pointed to).
struct TkrPolicyRecord {
  /// The record type (KR_DNS_TYPE_TXT, ...).
  int Type = 0;
  /// The record's data as text.
  std::string Text;
  /// The MX preference; 0 for other types.
  int Preference = 0;
};

/// Answers the lookups of the policy checks.
class TkrPolicyResolver {
 public:
  virtual ~TkrPolicyResolver() = default;
  /// The records of type AType at AName into ARecords (cleared first); never raises for DNS
  /// conditions, which the status tells.
  virtual TkrPolicyLookupStatus Lookup(const std::string& AName, int AType,
                                       std::vector<TkrPolicyRecord>& ARecords) = 0;
  /// What the last lookup that ended with plsError reported.
  const std::string& LastError() const { return FLastError; }

 protected:
  /// Set by a resolver when a lookup fails.
  std::string FLastError;
};

/// The resolver over TkrDnsQuery: the machine's name servers, or the one set on Query().
class TkrDnsPolicyResolver : public TkrPolicyResolver {
 public:
  /// A resolver with its own query component, which asks the machine's name servers.
  TkrDnsPolicyResolver();
  /// The query component used for every lookup (owned); set its Server and Port to ask a
  /// particular name server. Its time-out defaults to 3000 ms here.
  TkrDnsQuery& Query() { return *FQuery; }
  TkrPolicyLookupStatus Lookup(const std::string& AName, int AType,
                               std::vector<TkrPolicyRecord>& ARecords) override;

 private:
  std::unique_ptr<TkrDnsQuery> FQuery;
};

}  // namespace krinet
