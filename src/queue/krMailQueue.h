// SPDX-License-Identifier: MIT
// A spool folder of messages waiting for delivery: each message is one file with its envelope,
// written atomically, beside a small state file with its attempts; one lock per message, so two
// processes working on the folder never send one message twice. Failed messages move to a
// subfolder, and a delivery report for the sender can be composed from one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/krClasses.h"

namespace krinet {

/// The envelope a queued message is delivered with.
struct TkrQueueEnvelope {
  /// Envelope sender (MAIL FROM); empty for the null sender of a delivery report.
  std::string From;
  /// Envelope recipients (RCPT TO), bare addresses.
  std::vector<std::string> Recipients;
  /// Name of the account (server settings) to deliver through; empty for the default one.
  std::string Account;
};

/// One message of the queue as its files describe it.
struct TkrQueueEntry {
  /// File name stem, unique in the folder; names sort by the time of queuing.
  std::string Id;
  /// Envelope stored with the message.
  TkrQueueEnvelope Envelope;
  /// When it was queued, in seconds since 1970 (UTC).
  std::int64_t Created = 0;
  /// Size of the message in bytes (without the envelope).
  std::int64_t Size = 0;
  /// Delivery attempts made so far.
  int Attempts = 0;
  /// Earliest time of the next attempt, in seconds since 1970; 0: at once.
  std::int64_t NextAttempt = 0;
  /// The reason of the last failed attempt, one line; empty before any.
  std::string LastError;
  /// Recipients that already took the message (they are not sent it again).
  std::vector<std::string> Delivered;
  /// The envelope recipients not in Delivered, in their order.
  std::vector<std::string> Pending() const;
};

/// The lock of one queued message, held until destroyed (an advisory lock on its file, which the
/// system also releases when the process dies). Obtained from TkrMailQueue::TryLock.
class TkrQueueLock {
 public:
  /// Takes over AFd, the open message file of AId.
  TkrQueueLock(std::string AId, int AFd) : FId(std::move(AId)), FFd(AFd) {}
  /// Closes the file, which releases the lock.
  ~TkrQueueLock();
  TkrQueueLock(const TkrQueueLock&) = delete;
  TkrQueueLock& operator=(const TkrQueueLock&) = delete;
  /// The message this lock holds.
  const std::string& Id() const { return FId; }
  /// The open, locked message file.
  int Fd() const { return FFd; }

 private:
  std::string FId;
  int FFd;
};

/// Raised for a folder or file of the queue that cannot be made, read or written, and for a
/// message file that is not in the queue's format; the text names the file and the reason.
class EkrQueueError : public EkrException {
 public:
  using EkrException::EkrException;
};

/// A queue folder: `ADirectory/<id>.msg` and `<id>.state`, `tmp/` for files being written and
/// `failed/` for messages given up on.
class TkrMailQueue {
 public:
  /// A queue in ADirectory; the folders are made on the first write.
  explicit TkrMailQueue(std::string ADirectory);

  /// The folder of the queue.
  const std::string& Directory() const { return FDirectory; }
  /// The folder of failed messages (`Directory()/failed`).
  std::string FailedDirectory() const { return FDirectory + "/failed"; }
  /// The system queue /var/spool/krsend for root; otherwise $XDG_STATE_HOME/krsend/queue
  /// (~/.local/state/krsend/queue). Raises EkrQueueError when neither the variable nor HOME is set.
  static std::string DefaultDirectory();

  /// Writes AMessage (the data as sent, lines ending in CR LF) with AEnvelope as a new queued
  /// message and returns its id. The file is written under tmp/, synced, renamed into the queue and
  /// the folder synced, so after a crash it is either wholly queued or not at all. ANow is the time
  /// in seconds since 1970. Raises EkrQueueError, and std::invalid_argument for an envelope value
  /// with a line break or without recipients.
  std::string Enqueue(const TkrQueueEnvelope& AEnvelope, const std::string& AMessage, std::int64_t ANow);

  /// The queued messages, oldest first (the failed ones are not listed). Unreadable files are
  /// skipped.
  std::vector<TkrQueueEntry> List() const;
  /// The messages of the failed folder, oldest first.
  std::vector<TkrQueueEntry> ListFailed() const;

  /// Locks the message AId without waiting; null when another process holds it or it is gone.
  std::unique_ptr<TkrQueueLock> TryLock(const std::string& AId) const;
  /// The entry of a locked message, read anew. Raises EkrQueueError.
  TkrQueueEntry Read(const TkrQueueLock& ALock) const;
  /// The message data of a locked message. Raises EkrQueueError.
  std::string ReadMessage(const TkrQueueLock& ALock) const;
  /// Stores the attempt state of AEntry (Attempts, NextAttempt, LastError, Delivered) for the
  /// locked message, atomically. Raises EkrQueueError.
  void SaveState(const TkrQueueLock& ALock, const TkrQueueEntry& AEntry);
  /// Removes a delivered message. Raises EkrQueueError.
  void Remove(const TkrQueueLock& ALock);
  /// Moves a message given up on to the failed folder with AReason in its state. Raises EkrQueueError.
  void MoveToFailed(const TkrQueueLock& ALock, const std::string& AReason);
  /// Removes leftovers of writes that were interrupted (files in tmp/ older than an hour, state
  /// files without their message).
  void Tidy(std::int64_t ANow);

  /// Seconds to wait after the failed attempt number AAttempts: none after the first (the next
  /// run tries again), then 1, 2, 4... minutes up to 1 hour.
  static std::int64_t BackOff(int AAttempts);

 private:
  std::vector<TkrQueueEntry> ListIn(const std::string& ADirectory) const;
  std::string FDirectory;
};

/// One recipient of a delivery report.
struct TkrBounceRecipient {
  /// The recipient's address.
  std::string Address;
  /// Status code such as "5.1.1" (the server's enhanced code, or one derived from its reply).
  std::string Status;
  /// The server's reply or the reason for giving up, one line.
  std::string Diagnostic;
};

/// Composes a delivery failure report in the multipart/report shape (a text part, a
/// message/delivery-status part and the original header as text/rfc822-headers) for AEntry's
/// sender. AReportingHost names the host that gives up; AMessage is the original message; ANow
/// the time in seconds since 1970. Returns the lines of the report with CR LF ends.
std::string KrComposeBounce(const TkrQueueEntry& AEntry, const std::string& AMessage,
                            const std::vector<TkrBounceRecipient>& ARecipients,
                            const std::string& AReportingHost, std::int64_t ANow);

}  // namespace krinet
