// SPDX-License-Identifier: MIT
#include "krSendLog.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Turns a record into one key=value line and sends it to syslog, to a file, or to both.
// KrWriteSendLog formats the line once through KrSendLogLine, so both targets carry the same text.
// The text values pass through the escaping here, where a line feed becomes the four characters
// \x0a.
std::string Clean(const std::string& AText) {
  std::string R;
  for (const char Ch : AText) {
    const unsigned char C = static_cast<unsigned char>(Ch);
    if (C < 0x20 || C == 0x7F) {
      char Buffer[8];
      std::snprintf(Buffer, sizeof Buffer, "\\x%02x", C);
      R += Buffer;
    } else {
      R += Ch;
    }
  }
  return R;
}

}  // namespace

std::string KrSendLogLine(const TkrSendLogRecord& R) {
  std::string Recipients;
  for (const std::string& A : R.Recipients) Recipients += (Recipients.empty() ? "" : ",") + A;
  std::string Line = "account=" + Clean(R.Account.empty() ? "default" : R.Account);
  Line += " from=<" + Clean(R.From) + ">";
  Line += " recipients=" + Clean(Recipients);
  Line += " server=" + Clean(R.Server);
  // A negative size counts as not given and is left out, while an empty message is still logged as
  // size=0.
  if (R.Size >= 0) Line += " size=" + std::to_string(R.Size);
  if (!R.MessageId.empty()) Line += " message-id=" + Clean(R.MessageId);
  // The result may hold spaces, as in "failed: reason"; being last, it runs to the end of the
  // line.
  Line += " result=" + Clean(R.Result);
  return Line;
}

void KrWriteSendLog(const TkrSendLogRecord& ARecord, const std::string& AFile, bool ASyslog) {
  const std::string Line = KrSendLogLine(ARecord);
  if (ASyslog) {
    ::openlog("krsend", LOG_PID, LOG_MAIL);
    ::syslog(ARecord.Failure ? LOG_ERR : LOG_INFO, "%s", Line.c_str());
    ::closelog();
  }
  if (AFile.empty()) return;
  const std::time_t T = std::time(nullptr);
  std::tm Local{};
  ::localtime_r(&T, &Local);
  char Stamp[40];
  std::strftime(Stamp, sizeof Stamp, "%Y-%m-%dT%H:%M:%S%z", &Local);
  const std::string Text = std::string(Stamp) + " " + Line + "\n";
  // O_NOFOLLOW makes the open fail when the last component of the path is a symbolic link.
  const int Fd = ::open(AFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // One write of the whole line: O_APPEND keeps lines of processes writing at once apart.
  if (Fd < 0 || ::write(Fd, Text.data(), Text.size()) != static_cast<ssize_t>(Text.size()))
    std::fprintf(stderr, "krsend: cannot write the log \"%s\": %s\n", AFile.c_str(), std::strerror(errno));
  if (Fd >= 0) ::close(Fd);
}
