// SPDX-License-Identifier: MIT
#include "krSendQueue.h"

#include <algorithm>
#include <ctime>
#include <deque>

namespace {

// Works through the waiting messages of a mail queue and renders the queue as text. KrFlushQueue
// takes a list of ids, then locks, reads and tries one message at a time through the caller's
// delivery function; the result decides whether the message is removed, rescheduled or moved to
// the failed ones. Reports to senders join the end of the same list, so the running loop reaches
// them too. State must be saved while the message's lock is still held.
std::int64_t SystemNow() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

std::string Age(std::int64_t ASeconds) {
  // A time in the future, for instance after the clock was set back, shows as 0s.
  if (ASeconds < 0) ASeconds = 0;
  // Units change at two of the next one and the division rounds down: 119 gives "119s", 120 gives
  // "2m", 7199 gives "119m" and 7200 gives "2h".
  if (ASeconds < 120) return std::to_string(ASeconds) + "s";
  if (ASeconds < 7200) return std::to_string(ASeconds / 60) + "m";
  if (ASeconds < 172800) return std::to_string(ASeconds / 3600) + "h";
  return std::to_string(ASeconds / 86400) + "d";
}

std::string Join(const std::vector<std::string>& AItems) {
  std::string R;
  for (const std::string& S : AItems) R += (R.empty() ? "" : ", ") + S;
  return R;
}

}  // namespace

TkrFlushSummary KrFlushQueue(TkrMailQueue& AQueue, const TkrFlushOptions& AOptions,
                             const TkrDeliverFunction& ADeliver,
                             const std::function<void(const std::string&)>& ANote) {
  const auto Now = [&] { return AOptions.Clock ? AOptions.Clock() : SystemNow(); };
  const auto Note = [&](const std::string& AText) {
    if (ANote) ANote(AText);
  };
  TkrFlushSummary S;
  // A reference into the summary, so accounts found down during the run reach the caller together
  // with those given at the start.
  std::set<std::string>& Down = S.DownAccounts;
  Down = AOptions.DownAccounts;
  AQueue.Tidy(Now());
  std::deque<std::string> Ids;
  for (const TkrQueueEntry& E : AQueue.List()) Ids.push_back(E.Id);

  // Queues a report for the sender and gives the message up; a report itself is never reported on.
  const auto GiveUp = [&](const TkrQueueLock& ALock, const TkrQueueEntry& AEntry, const std::string& AMessage,
                          const std::vector<TkrBounceRecipient>& ARefused, const std::string& AReason) {
    // The report below is queued without a sender, and this test on the sender is what ends the
    // chain when a report fails itself.
    if (!AEntry.Envelope.From.empty() && !ARefused.empty()) {
      TkrQueueEnvelope Report;
      Report.Recipients = {AEntry.Envelope.From};
      Report.Account = AEntry.Envelope.Account;
      const std::string Text = KrComposeBounce(AEntry, AMessage, ARefused, AOptions.ReportingHost, Now());
      // Queued before the message is moved: if this throws, the message has not yet left the
      // queue.
      Ids.push_back(AQueue.Enqueue(Report, Text, Now()));
      ++S.Bounced;
    }
    AQueue.MoveToFailed(ALock, AReason);
    ++S.Failed;
    Note(AEntry.Id + ": failed: " + AReason);
  };

  while (!Ids.empty()) {
    const std::string Id = Ids.front();
    Ids.pop_front();
    const std::unique_ptr<TkrQueueLock> Lock = AQueue.TryLock(Id);
    if (!Lock) {
      ++S.Busy;
      continue;
    }
    // Read again under the lock, because another process may have changed the entry since the list
    // was taken.
    TkrQueueEntry E = AQueue.Read(*Lock);
    const std::int64_t Start = Now();
    // IgnoreBackOff lifts the waiting time but not the skip for a down account. Such a skip counts
    // no attempt.
    if (Down.count(E.Envelope.Account) || (!AOptions.IgnoreBackOff && E.NextAttempt > Start)) {
      ++S.NotDue;
      continue;
    }
    const std::string Message = AQueue.ReadMessage(*Lock);
    const std::vector<std::string> Pending = E.Pending();
    const TkrDeliveryResult R = ADeliver(E, Pending, Message);
    const std::int64_t End = Now();
    if (R.Kind == TkrDeliveryResult::dkPermanent) {
      std::vector<TkrBounceRecipient> All;
      for (const std::string& P : Pending) All.push_back({P, "5.0.0", R.Error});
      // Refusals listed by recipient replace the general 5.0.0 entries.
      if (!R.Refused.empty()) All = R.Refused;
      GiveUp(*Lock, E, Message, All, R.Error);
      continue;
    }
    if (R.Kind == TkrDeliveryResult::dkDelivered) {
      // Those that took it and those refused for good are done; the deferred ones wait.
      for (const std::string& P : Pending)
        if (std::find(R.Deferred.begin(), R.Deferred.end(), P) == R.Deferred.end()) E.Delivered.push_back(P);
      if (!R.Refused.empty() && !E.Envelope.From.empty()) {
        TkrQueueEnvelope Report;
        Report.Recipients = {E.Envelope.From};
        Report.Account = E.Envelope.Account;
        Ids.push_back(
            AQueue.Enqueue(Report, KrComposeBounce(E, Message, R.Refused, AOptions.ReportingHost, End), End));
        ++S.Bounced;
      }
      // With a, b and c pending, b refused and c deferred, a and b are now done and c keeps the
      // message in the queue. Without c it would be removed here.
      if (R.Deferred.empty()) {
        AQueue.Remove(*Lock);
        ++S.Delivered;
        Note(Id + ": delivered");
        continue;
      }
    }
    if (R.ServerDown) Down.insert(E.Envelope.Account);
    if (!R.Error.empty()) S.LastError = R.Error;
    ++E.Attempts;
    E.LastError = R.Kind == TkrDeliveryResult::dkTemporary ? R.Error : "deferred: " + Join(R.Deferred);
    // Tested after the attempt, so a message past its lifetime still gets a try when it is due.
    if (End - E.Created >= AOptions.Lifetime) {
      std::vector<TkrBounceRecipient> Late;
      for (const std::string& P : E.Pending())
        Late.push_back({P, "4.4.7", "delivery time expired; last error: " + E.LastError});
      // Saved before giving up, so that the entry keeps its last error, attempt count and finished
      // recipients.
      AQueue.SaveState(*Lock, E);
      GiveUp(*Lock, E, Message, Late, "delivery time expired; last error: " + E.LastError);
      continue;
    }
    // Attempts is already raised, so the first failure asks for BackOff(1); the wait starts at the
    // end of the attempt.
    E.NextAttempt = End + TkrMailQueue::BackOff(E.Attempts);
    // Without this the recipients marked as done would be forgotten and tried again in the next
    // run.
    AQueue.SaveState(*Lock, E);
    ++S.Deferred;
    Note(Id + ": deferred: " + E.LastError);
  }
  return S;
}

std::string KrDescribeQueue(const TkrMailQueue& AQueue, std::int64_t ANow) {
  std::string R;
  const auto Describe = [&](const TkrQueueEntry& E, bool AFailed) {
    R += E.Id + "  " + Age(ANow - E.Created) + " old  " + std::to_string(E.Size) + " bytes" +
         (AFailed ? "  FAILED" : "") + "\n";
    R += "  from: <" + E.Envelope.From + ">" +
         (E.Envelope.Account.empty() ? "" : "  account: " + E.Envelope.Account) + "\n";
    R += "  to: " + Join(E.Pending()) + "\n";
    if (!E.Delivered.empty()) R += "  delivered: " + Join(E.Delivered) + "\n";
    R += "  attempts: " + std::to_string(E.Attempts);
    if (!AFailed && E.NextAttempt > ANow) R += "  next in " + Age(E.NextAttempt - ANow);
    R += "\n";
    if (!E.LastError.empty())
      R += "  " + std::string(AFailed ? "reason: " : "last error: ") + E.LastError + "\n";
  };
  const std::vector<TkrQueueEntry> Queued = AQueue.List();
  const std::vector<TkrQueueEntry> Failed = AQueue.ListFailed();
  for (const TkrQueueEntry& E : Queued) Describe(E, false);
  for (const TkrQueueEntry& E : Failed) Describe(E, true);
  R += std::to_string(Queued.size()) + " queued, " + std::to_string(Failed.size()) + " failed in " +
       AQueue.Directory() + "\n";
  return R;
}
