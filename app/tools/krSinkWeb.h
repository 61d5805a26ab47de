// SPDX-License-Identifier: MIT
// krmailsink's web page and JSON API on a loopback address: the captured messages (list, one message,
// raw source, attachments, delete), a wait for the next message, live updates by server-sent events,
// and the failure rules. Captured HTML is shown only in a sandboxed frame that runs no script and
// loads nothing; requests whose Host is not the listening address are refused.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "krSinkRules.h"
#include "krSinkStore.h"

namespace httplib {
class Server;
}

class TkrSinkWeb {
 public:
  // AStore and ARules (not owned) must outlive the server.
  TkrSinkWeb(TkrSinkStore& AStore, TkrSinkRules& ARules);
  ~TkrSinkWeb();
  TkrSinkWeb(const TkrSinkWeb&) = delete;
  TkrSinkWeb& operator=(const TkrSinkWeb&) = delete;

  // Listens on AAddress (a loopback address) and APort (0: a free one) and serves on a thread of its
  // own; returns the port. Raises EkrException when the port cannot be had.
  int Start(const std::string& AAddress, int APort);
  void Stop();

  // The JSON text of AText: quotes, backslashes and control characters escaped, bytes that are not
  // UTF-8 replaced by U+FFFD.
  static std::string Json(const std::string& AText);

 private:
  void Routes();

  TkrSinkStore& FStore;
  TkrSinkRules& FRules;
  std::unique_ptr<httplib::Server> FServer;
  std::thread FThread;
  std::atomic<bool> FStopping{false};
  // The Host values a request may carry ("127.0.0.1:8025", "localhost:8025").
  std::string FHost;
  std::string FLocalHost;
};

// The page's files, built into the program.
extern const char* const KSinkWebHtml;
extern const char* const KSinkWebScript;
extern const char* const KSinkWebStyle;
