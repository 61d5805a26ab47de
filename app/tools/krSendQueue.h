// SPDX-License-Identifier: MIT
// krsend's use of the mail queue: delivering what waits there (with back-off, giving up after the
// lifetime or on a permanent refusal, with a report to the sender), and listing it.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "queue/krMailQueue.h"

using namespace krinet;

// What one delivery attempt came to.
struct TkrDeliveryResult {
  enum TKind { dkDelivered, dkTemporary, dkPermanent };
  TKind Kind = dkDelivered;
  int Status = 0;     // the exit status it stands for (krSendErrors.h)
  std::string Error;  // one line for the log and the report; empty when delivered
  // The connection could not be made: other messages through the same account wait for the next run.
  bool ServerDown = false;
  // With dkDelivered: recipients the server refused while taking the message for the others.
  std::vector<TkrBounceRecipient> Refused;  // for good (5xx)
  std::vector<std::string> Deferred;        // for now (4xx)
};

// Sends AMessage from AEntry's sender to ARecipients through AEntry's account.
using TkrDeliverFunction = std::function<TkrDeliveryResult(
    const TkrQueueEntry& AEntry, const std::vector<std::string>& ARecipients, const std::string& AMessage)>;

struct TkrFlushOptions {
  std::int64_t Lifetime = 5 * 86400;    // seconds a message may wait before it is given up on
  bool IgnoreBackOff = false;           // try every message now, also those not yet due
  std::string ReportingHost;            // names this host in delivery reports
  std::function<std::int64_t()> Clock;  // seconds since 1970; the system clock when empty
  std::set<std::string> DownAccounts;   // accounts known to be unreachable at the start
};

struct TkrFlushSummary {
  int Delivered = 0;                   // messages that reached every recipient
  int Deferred = 0;                    // messages that wait for another attempt
  int Failed = 0;                      // messages given up on (moved to the failed folder)
  int Bounced = 0;                     // delivery reports queued for their senders
  int Busy = 0;                        // messages another process was working on
  int NotDue = 0;                      // messages whose back-off time has not come
  std::set<std::string> DownAccounts;  // accounts whose server could not be reached
  std::string LastError;               // of the last failed attempt
};

// Runs through the queue once. Each message is locked while it is worked on; a delivered one is
// removed, a temporary failure counts an attempt and sets the next time, a permanent one (or the
// end of its lifetime) moves it to the failed folder after a report to its sender has been queued;
// those reports are sent in the same run. ANote is told one line per message (may be empty).
TkrFlushSummary KrFlushQueue(TkrMailQueue& AQueue, const TkrFlushOptions& AOptions,
                             const TkrDeliverFunction& ADeliver,
                             const std::function<void(const std::string&)>& ANote);

// The queue as text for --list-queue: one block per message (id, age, size, sender, recipients,
// attempts, the last error), the failed messages after them.
std::string KrDescribeQueue(const TkrMailQueue& AQueue, std::int64_t ANow);
