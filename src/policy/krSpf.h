// SPDX-License-Identifier: MIT
// SPF (RFC 7208): check_host() over a TkrPolicyResolver, with every mechanism and modifier, the
// macros, and the limits of ten DNS-querying terms and two void lookups.
#pragma once

#include <cstdint>
#include <string>

#include "policy/krPolicyResolver.h"

namespace krinet {

/// The results of RFC 7208 2.6.
enum TkrSpfResult { srNone, srNeutral, srPass, srFail, srSoftFail, srTempError, srPermError };

/// The result's name as RFC 7208 2.6 writes it ("none", "neutral", "pass", "fail", "softfail",
/// "temperror", "permerror").
const char* SpfResultName(TkrSpfResult AResult);

/// What one evaluation found.
struct TkrSpfOutcome {
  /// The result of check_host().
  TkrSpfResult Result = srNone;
  /// The SPF record of the domain asked, as published (empty when there is none).
  std::string Record;
  /// The term that decided (a mechanism, "redirect=...", or "default" when none matched).
  std::string Decider;
  /// The explanation of a fail (the exp= text, macros expanded), or empty.
  std::string Explanation;
  /// Why the result is permerror or temperror, in words.
  std::string Problem;
  /// DNS-querying terms evaluated (include, a, mx, ptr, exists, redirect).
  int Lookups = 0;
  /// Lookups that found no such name or no records.
  int VoidLookups = 0;
};

/// Evaluates check_host(). One evaluator may run any number of checks, one at a time.
class TkrSpfEvaluator {
 public:
  /// AResolver answers every lookup; it is not owned and must outlive the evaluator.
  explicit TkrSpfEvaluator(TkrPolicyResolver& AResolver) : FResolver(AResolver) {}

  /// check_host(AIP, ADomain, ASender): AIP is an IPv4 or IPv6 address text (an IPv4-mapped IPv6
  /// address counts as IPv4), ASender the MAIL FROM address ("postmaster@" AHelo when empty or
  /// without local part), AHelo the HELO/EHLO name (for the h macro). An address that does not
  /// parse gives permerror.
  TkrSpfOutcome CheckHost(const std::string& AIP, const std::string& ADomain, const std::string& ASender,
                          const std::string& AHelo = std::string());

  /// The most DNS-querying terms one check may evaluate; default 10.
  int MaxLookups() const { return FMaxLookups; }
  /// Sets MaxLookups.
  void SetMaxLookups(int AValue) { FMaxLookups = AValue; }
  /// The most void lookups one check may make; default 2.
  int MaxVoidLookups() const { return FMaxVoidLookups; }
  /// Sets MaxVoidLookups.
  void SetMaxVoidLookups(int AValue) { FMaxVoidLookups = AValue; }
  /// The receiving host's name for the r macro of explanations; default "unknown".
  const std::string& ReceiverName() const { return FReceiverName; }
  /// Sets ReceiverName.
  void SetReceiverName(const std::string& AValue) { FReceiverName = AValue; }
  /// The time of the t macro, seconds since 1970; 0 (the default) takes the current time.
  std::int64_t Timestamp() const { return FTimestamp; }
  /// Sets Timestamp.
  void SetTimestamp(std::int64_t AValue) { FTimestamp = AValue; }

 private:
  TkrPolicyResolver& FResolver;
  int FMaxLookups = 10;
  int FMaxVoidLookups = 2;
  std::string FReceiverName = "unknown";
  std::int64_t FTimestamp = 0;
};

}  // namespace krinet
