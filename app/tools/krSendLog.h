// SPDX-License-Identifier: MIT
// One line per message in krsend's log file and in the system log: time, account, sender,
// recipients, server, result, size and Message-ID.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TkrSendLogRecord {
  std::string Account;
  std::string From;
  std::vector<std::string> Recipients;
  std::string Server;  // host:port
  std::string Result;  // "sent", "queued: reason", "failed: reason", ...
  std::int64_t Size = -1;
  std::string MessageId;
  bool Failure = false;  // logged as an error in the system log
};

// The line without the time: key=value pairs; control characters become \xNN so that nothing from
// a message or a server can start a line of its own.
std::string KrSendLogLine(const TkrSendLogRecord& ARecord);

// Appends the line with the local time to AFile (made with mode 0600 when new) when AFile is not
// empty, and sends it to syslog (facility mail) when ASyslog is set. A log that cannot be written
// is reported on standard error once; the send itself is not failed for it.
void KrWriteSendLog(const TkrSendLogRecord& ARecord, const std::string& AFile, bool ASyslog);
