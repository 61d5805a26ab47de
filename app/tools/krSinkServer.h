// SPDX-License-Identifier: MIT
// The serving side of krmailsink: listening sockets, one thread per session with a limit on sessions,
// and the line channel of a session over its connection. A session has an overall deadline and its
// TLS handshake one of its own, besides the idle time-out, so a slow or stalled client ends on time
// and never holds up the others.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "krSinkSession.h"
#include "net/krSocket.h"

using namespace krinet;

namespace krinet {
class TkrCertificate;
}

// A session's lines over an accepted connection; STARTTLS swaps a server TLS stream in. Lines are cut
// at a cursor in one buffer that holds at most the unfinished line and one read: an over-long line is
// dropped as it arrives.
class TkrSinkConnectionChannel : public TkrSinkChannel {
 public:
  // Bytes taken from the connection by one read.
  static constexpr std::size_t KReadChunk = 256 * 1024;
  // The most a session's line buffer holds: a read, an unfinished line and the string's growth.
  static constexpr std::size_t KSessionMemory = 512 * 1024;

  // AHandshakeLimitMs bounds a TLS handshake as a whole (0: only the idle time-out).
  TkrSinkConnectionChannel(TkrTcpConnection& AConnection, TkrCertificate* ACertificate,
                           int AHandshakeLimitMs);

  bool ReadLine(std::string& ALine, std::size_t AMaxLength, bool& ATooLong) override;
  void Write(const std::string& AText) override;
  // Raises when the handshake fails or does not finish within its limit.
  void StartTls() override;
  bool IsTls() const override { return FTls; }
  bool CanStartTls() const override { return FCertificate != nullptr; }
  std::string TlsVersion() const override { return FTlsVersion; }
  std::string PeerAddress() const override;

  // Memory held for incoming lines.
  std::size_t BufferCapacity() const { return FBuffer.capacity(); }

 private:
  // One read of at most KReadChunk bytes; False when the peer has gone or the session was stopped.
  bool Fill();

  TkrTcpConnection& FConnection;
  TkrCertificate* FCertificate;
  int FHandshakeLimitMs;
  std::string FBuffer;
  std::size_t FPos = 0;   // first byte not yet handed out
  std::size_t FScan = 0;  // where the search for the next line end goes on
  bool FTls = false;
  std::string FTlsVersion;
};

struct TkrSinkServerSettings {
  int IdleTimeOutMs = 60000;
  // Overall limits of a session and of a TLS handshake (0: none).
  int SessionLimitMs = 600000;
  int HandshakeLimitMs = 60000;
  int MaxSessions = 256;
  // Sessions one client address may hold at the same time, so one host cannot take every slot.
  int MaxSessionsPerClient = 32;
  // Shared with the message writers; each session takes KSessionMemory of it or is refused (null: no
  // limit). Not owned.
  TkrSinkMemoryBudget* Budget = nullptr;
};

class TkrSinkServer {
 public:
  using TLogEvent = std::function<void(const std::string& AText)>;

  // AWriters is called from the session threads, and so are the writers it makes; ACertificate (may
  // be null: no TLS) must outlive the server.
  TkrSinkServer(const TkrSinkSettings& ASettings, const TkrSinkServerSettings& AServerSettings,
                TkrCertificate* ACertificate, TkrSinkSession::TWriterFactory AWriters, TLogEvent ALog);
  // Waits for the running sessions.
  ~TkrSinkServer();
  TkrSinkServer(const TkrSinkServer&) = delete;
  TkrSinkServer& operator=(const TkrSinkServer&) = delete;

  // Listens on AAddress and APort (0: a free port); returns the port.
  int AddListener(const std::string& AAddress, int APort, bool AImplicitTls);
  // Accepts and hands each client to a session thread until AStop returns True (asked at least every
  // 200 ms). Sessions still running go on.
  void Run(const std::function<bool()>& AStop);
  void WaitForSessions();
  int ActiveSessions() const { return FActive; }

 private:
  struct TListener {
    std::unique_ptr<TkrTcpServerConnection> Connection;
    bool ImplicitTls = false;
  };
  void AcceptOne(TListener& AListener);
  void Serve(TkrTcpConnection& AClient, bool AImplicitTls);
  void SessionEnded(const std::string& AAddress);

  const TkrSinkSettings& FSettings;
  TkrSinkServerSettings FServerSettings;
  TkrCertificate* FCertificate;
  TkrSinkSession::TWriterFactory FWriters;
  TLogEvent FLog;
  std::vector<TListener> FListeners;
  std::atomic<int> FActive{0};
  std::mutex FLock;
  // Running sessions by client address (under FLock).
  std::map<std::string, int> FPerClient;
  std::condition_variable FSessionEnded;
};
