// SPDX-License-Identifier: MIT
// The sending preflight: before mail goes out from a domain, the records receivers will judge it
// by (MX, SPF, DKIM, DMARC, MTA-STS, TLS reporting) and the configured server, each as one row of
// pass / warn / fail with the fix.
#pragma once

#include <string>
#include <vector>

#include "dkim/krDkim.h"
#include "policy/krPolicyResolver.h"
#include "policy/krSpf.h"

namespace krinet {

/// The verdict of one row.
enum TkrPreflightResult { prPass, prWarn, prFail };

/// "pass", "warn" or "fail".
const char* PreflightResultName(TkrPreflightResult AResult);

/// One checked item.
struct TkrPreflightRow {
  /// What was checked: "mx", "server", "spf", "dkim", "dmarc", "mta-sts", "tls-rpt".
  std::string Check;
  /// The verdict.
  TkrPreflightResult Result = prPass;
  /// What was found, in words.
  std::string Detail;
  /// What to change, in words; empty for a pass.
  std::string Fix;
};

/// Runs the checks for one sending domain through a resolver.
class TkrPreflight {
 public:
  /// AResolver answers every lookup; not owned, it must outlive the preflight.
  explicit TkrPreflight(TkrPolicyResolver& AResolver) : FResolver(AResolver) {}

  /// The domain mail is sent from (the From and MAIL FROM domain).
  const std::string& Domain() const { return FDomain; }
  /// Sets Domain.
  void SetDomain(const std::string& AValue) { FDomain = AValue; }
  /// The sender address (MAIL FROM); empty means postmaster at Domain.
  const std::string& Sender() const { return FSender; }
  /// Sets Sender.
  void SetSender(const std::string& AValue) { FSender = AValue; }
  /// The SMTP server mail is handed to (a name or an address); empty when none is configured.
  const std::string& Server() const { return FServer; }
  /// Sets Server.
  void SetServer(const std::string& AValue) { FServer = AValue; }
  /// The address mail leaves from, which SPF is evaluated for; empty means the server's addresses.
  const std::string& SourceAddress() const { return FSourceAddress; }
  /// Sets SourceAddress.
  void SetSourceAddress(const std::string& AValue) { FSourceAddress = AValue; }
  /// The signer mail is signed with (its Domain, Selector and loaded key), or nullptr for none;
  /// not owned.
  TkrDkim* Signer() const { return FSigner; }
  /// Sets Signer.
  void SetSigner(TkrDkim* AValue) { FSigner = AValue; }

  /// Runs every check, in the order mx, server, spf, dkim, dmarc, mta-sts, tls-rpt.
  std::vector<TkrPreflightRow> Run();

 private:
  TkrPreflightRow CheckMx();
  TkrPreflightRow CheckServer(std::vector<std::string>& AAddresses);
  std::vector<TkrPreflightRow> CheckSpf(const std::vector<std::string>& AAddresses);
  TkrPreflightRow CheckDkim();
  TkrPreflightRow CheckDmarc();
  TkrPreflightRow CheckTxtPolicy(const std::string& ACheck, const std::string& AName,
                                 const std::string& AVersion, const std::string& ARequiredTag,
                                 const std::string& AFormat, const std::string& ANote);
  std::vector<std::string> Addresses(const std::string& AHost, std::string& AProblem);

  TkrPolicyResolver& FResolver;
  std::string FDomain;
  std::string FSender;
  std::string FServer;
  std::string FSourceAddress;
  TkrDkim* FSigner = nullptr;
  // Filled by the SPF rows, read by the DMARC row.
  bool FSpfPassed = false;
  bool FDkimUsable = false;
};

}  // namespace krinet
