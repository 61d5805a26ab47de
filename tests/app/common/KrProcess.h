// SPDX-License-Identifier: MIT
// Test helpers for the tools: running a program with input and environment, a krmailsink started on
// free loopback ports for one test, and reading what it stored.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/KrExec.h"
#include "common/KrTempDir.h"

namespace krtest {

struct TProcessResult {
  int ExitCode = -1;  // -1: killed or did not end in time
  std::string Out;
  std::string Err;
};

// Runs AArgs[0] with AArgs, AInput on standard input and AEnv added to the environment; no
// controlling terminal is inherited through the standard streams. Kills it after ATimeoutMs.
// Under the sanitizers a finding ends a program with status 86, which no test expects (their own
// failure status 1 would hide it otherwise).
inline void MarkSanitizerExits() {
  for (const char* Name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const char* Old = std::getenv(Name);
    const std::string Value = std::string(Old ? Old : "") + (Old && *Old ? ":" : "") + "exitcode=86";
    ::setenv(Name, Value.c_str(), 1);
  }
}

inline TProcessResult Run(const std::vector<std::string>& AArgs, const std::string& AInput = std::string(),
                          const std::map<std::string, std::string>& AEnv = {}, int ATimeoutMs = 30000) {
  int In[2], Out[2], Err[2];
  if (::pipe2(In, O_CLOEXEC) != 0 || ::pipe2(Out, O_CLOEXEC) != 0 || ::pipe2(Err, O_CLOEXEC) != 0) return {};
  const pid_t Pid = ::fork();
  if (Pid == 0) {
    ::setsid();  // no controlling terminal: prompts cannot reach the developer's terminal
    ::dup2(In[0], 0);
    ::dup2(Out[1], 1);
    ::dup2(Err[1], 2);
    for (const auto& [K, V] : AEnv) ::setenv(K.c_str(), V.c_str(), 1);
    MarkSanitizerExits();
    ExecOrExit(AArgs);
  }
  ::close(In[0]);
  ::close(Out[1]);
  ::close(Err[1]);
  TProcessResult R;
  std::size_t Written = 0;
  if (AInput.empty()) {
    ::close(In[1]);
    In[1] = -1;
  }
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
  bool OutOpen = true, ErrOpen = true;
  ::signal(SIGPIPE, SIG_IGN);
  while (OutOpen || ErrOpen) {
    std::vector<pollfd> Fds;
    if (OutOpen) Fds.push_back({Out[0], POLLIN, 0});
    if (ErrOpen) Fds.push_back({Err[0], POLLIN, 0});
    if (In[1] >= 0) Fds.push_back({In[1], POLLOUT, 0});
    const auto Left =
        std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
    if (Left.count() <= 0) break;
    if (::poll(Fds.data(), Fds.size(), static_cast<int>(Left.count())) <= 0) continue;
    for (const pollfd& P : Fds) {
      if (!P.revents) continue;
      if (P.fd == In[1]) {
        const ssize_t N = ::write(In[1], AInput.data() + Written, AInput.size() - Written);
        if (N > 0) Written += static_cast<std::size_t>(N);
        if (N < 0 || Written == AInput.size()) {
          ::close(In[1]);
          In[1] = -1;
        }
        continue;
      }
      char Buffer[4096];
      const ssize_t N = ::read(P.fd, Buffer, sizeof Buffer);
      std::string& Target = P.fd == Out[0] ? R.Out : R.Err;
      if (N > 0) {
        Target.append(Buffer, static_cast<std::size_t>(N));
      } else {
        (P.fd == Out[0] ? OutOpen : ErrOpen) = false;
      }
    }
  }
  if (In[1] >= 0) ::close(In[1]);
  ::close(Out[0]);
  ::close(Err[0]);
  int Status = 0;
  if (OutOpen || ErrOpen) ::kill(Pid, SIGKILL);
  ::waitpid(Pid, &Status, 0);
  R.ExitCode = WIFEXITED(Status) && !(OutOpen || ErrOpen) ? WEXITSTATUS(Status) : -1;
  return R;
}

// A program running in the background for one test, its output going to a log file; stopped with
// the object.
class TBackground {
 public:
  TBackground(const std::vector<std::string>& AArgs, const std::filesystem::path& ALog) : FLog(ALog) {
    FPid = ::fork();
    if (FPid == 0) {
      const int Fd = ::open(ALog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(Fd, 1);
      ::dup2(Fd, 2);
      ExecOrExit(AArgs);
    }
  }
  ~TBackground() {
    if (FPid > 0) {
      ::kill(FPid, SIGTERM);
      int Status;
      ::waitpid(FPid, &Status, 0);
    }
    EXPECT_EQ(Log().find("Sanitizer"), std::string::npos) << Log();
  }
  TBackground(const TBackground&) = delete;
  TBackground& operator=(const TBackground&) = delete;
  std::string Log() const { return ReadFile(FLog); }

 private:
  std::filesystem::path FLog;
  pid_t FPid = -1;
};

// Waits until AFile holds two integers (the ready file of krmailsink and of the test servers); a
// third one, krmailsink's web port, goes to AThird when asked for.
inline bool ReadPorts(const std::filesystem::path& AFile, int& APort, int& ASecond, int ATimeoutMs = 6000,
                      int* AThird = nullptr) {
  for (int Waited = 0; Waited < ATimeoutMs; Waited += 20) {
    std::ifstream F(AFile);
    APort = 0;
    ASecond = 0;
    F >> APort >> ASecond;
    if (AThird && !(F >> *AThird)) *AThird = 0;
    if (APort > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// krmailsink on free loopback ports, with its own mail and certificate folders.
class TMailSink {
 public:
  explicit TMailSink(const std::vector<std::string>& AExtraArgs = {}) {
    const std::filesystem::path Ready = FDir.Path() / "ready";
    std::vector<std::string> Args{KR_MAILSINK_PATH,
                                  "--port",
                                  "0",
                                  "--tls-port",
                                  "0",
                                  "--dir",
                                  MailDir().string(),
                                  "--cert-dir",
                                  (FDir.Path() / "cert").string(),
                                  "--ready-file",
                                  Ready.string(),
                                  "--timeout",
                                  "20"};
    Args.insert(Args.end(), AExtraArgs.begin(), AExtraArgs.end());
    FProcess = std::make_unique<TBackground>(Args, FDir.Path() / "sink.log");
    // The first start makes the certificate, which takes a moment.
    ReadPorts(Ready, FPort, FTlsPort, 20000, &FWebPort);
  }

  bool Started() const { return FPort > 0; }
  int Port() const { return FPort; }
  int TlsPort() const { return FTlsPort; }
  // The web page's port when started with --web; 0 otherwise.
  int WebPort() const { return FWebPort; }
  std::filesystem::path MailDir() const { return FDir.Path() / "mail"; }
  std::string Log() const { return FProcess->Log(); }

  // The stored .eml files, oldest name first.
  std::vector<std::filesystem::path> Messages() const {
    std::vector<std::filesystem::path> R;
    std::error_code E;
    for (const auto& Entry : std::filesystem::directory_iterator(MailDir(), E)) {
      if (Entry.path().extension() == ".eml") R.push_back(Entry.path());
    }
    std::sort(R.begin(), R.end());
    return R;
  }

 private:
  TTempDir FDir;
  std::unique_ptr<TBackground> FProcess;
  int FPort = 0;
  int FTlsPort = 0;
  int FWebPort = 0;
};

// Runs Debian's Python (which has the email package) on AScript with AArgs; its standard output.
inline TProcessResult Python(const std::string& AScript, const std::vector<std::string>& AArgs = {}) {
  std::vector<std::string> Args{"/usr/bin/python3", "-c", AScript};
  Args.insert(Args.end(), AArgs.begin(), AArgs.end());
  return Run(Args);
}

// The headers and the text parts of a stored message as Python's email package reads them, one
// "name: value" line per header (decoded), then "--" and each text part's decoded content, then
// the file names of attachments as "attachment: name".
inline std::string ParseWithPython(const std::filesystem::path& AFile) {
  static const char* const Script = R"PY(
import sys, email
from email import policy
msg = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=policy.default)
for k in ('From', 'To', 'Cc', 'Bcc', 'Subject', 'Message-ID', 'X-Mailer'):
    if msg[k] is not None:
        print('%s: %s' % (k, msg[k]))
print('defects: %d' % sum(len(p.defects) for p in msg.walk()))
for part in msg.walk():
    if part.is_multipart():
        continue
    if part.get_filename():
        print('attachment: %s %d' % (part.get_filename(), len(part.get_content())))
    elif part.get_content_maintype() == 'text':
        print('-- ' + part.get_content_type())
        sys.stdout.write(part.get_content())
)PY";
  return Python(Script, {AFile.string()}).Out;
}

}  // namespace krtest
