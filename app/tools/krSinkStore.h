// SPDX-License-Identifier: MIT
// Where krmailsink keeps what it received: each message as an .eml file (written as it arrives, named
// when complete), its DKIM signatures checked and the result written into it as an
// Authentication-Results field, and an index of the messages of this run for the web page.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "krSinkSession.h"
#include "platform/krClasses.h"

// How DKIM signatures are checked: not at all, with keys from a name server, or with one key.
struct TkrSinkDkimCheck {
  bool Enabled = false;
  std::string Server;  // name server for the keys
  int Port = 53;
  krinet::TkrByteArray KeyInfo;  // the one key (SubjectPublicKeyInfo), when set
};

// The outcome for one signature, in the words of an Authentication-Results field.
struct TkrSinkDkimResult {
  std::string Result;  // "pass", "fail" or "none" (no signature)
  std::string Domain;
  std::string Selector;
  std::string Reason;  // why it failed
};

struct TkrSinkStoredMessage {
  std::int64_t Id = 0;
  std::string Path;
  TkrSinkEnvelope Envelope;
  std::int64_t Size = 0;
  std::time_t Received = 0;
  // From the header, decoded; control bytes kept (every reader escapes them).
  std::string From, To, Subject, Date;
  std::vector<std::string> Attachments;  // names ("(unnamed)" for a part without one)
  bool DkimChecked = false;
  std::vector<TkrSinkDkimResult> Dkim;
  std::string ReadError;  // set when the stored file could not be read back
};

class TkrSinkStore {
 public:
  // ABudget (may be null, not owned) limits the write buffers of all messages together.
  TkrSinkStore(std::string ADir, TkrSinkDkimCheck ADkim, std::string AAuthServId,
               TkrSinkMemoryBudget* ABudget);

  // The writers of the sessions.
  TkrSinkSession::TWriterFactory Writers();

  // Called (from the session's thread) once a message is stored and indexed.
  std::function<void(const TkrSinkStoredMessage& AMessage)> OnStored;

  // The messages of this run, newest first.
  std::vector<TkrSinkStoredMessage> List() const;
  bool Find(std::int64_t AId, TkrSinkStoredMessage& AMessage) const;
  // Removes the message and its file; False when there is none with that id.
  bool Remove(std::int64_t AId);
  void Clear();
  long StoredCount() const { return FStoredCount; }
  // The first message with an id above AAfter, waiting up to ATimeoutMs; False when none came.
  bool WaitForNext(std::int64_t AAfter, int ATimeoutMs, TkrSinkStoredMessage& AMessage) const;
  // A number that changes with every change of the index; WaitForChange returns once it differs from
  // AVersion or after ATimeoutMs.
  std::uint64_t Version() const;
  std::uint64_t WaitForChange(std::uint64_t AVersion, int ATimeoutMs) const;
  std::int64_t LastId() const;

  // The Authentication-Results field for AResults (with its CR LF), as written into a message.
  static std::string AuthenticationResults(const std::string& AAuthServId,
                                           const std::vector<TkrSinkDkimResult>& AResults);

 private:
  friend class TkrSinkFileWriter;
  // Checks the signatures of the complete file APath.
  std::vector<TkrSinkDkimResult> CheckDkim(const std::string& APath);
  void Stored(TkrSinkStoredMessage AMessage);

  std::string FDir;
  TkrSinkDkimCheck FDkim;
  std::string FAuthServId;
  TkrSinkMemoryBudget* FBudget;
  // One check at a time: the verifier holds a message in memory.
  std::mutex FDkimLock;
  mutable std::mutex FLock;
  mutable std::condition_variable FChanged;
  std::vector<TkrSinkStoredMessage> FMessages;  // oldest first
  std::int64_t FNextId = 1;
  std::uint64_t FVersion = 0;
  std::atomic<long> FStoredCount{0};
};
