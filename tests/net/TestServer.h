// SPDX-License-Identifier: MIT
// A one-connection TCP server for transport tests: it listens on a loopback address with a free port,
// accepts one client in a thread and runs a script on the accepted socket.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace krtest {

inline void SleepMs(int AMs) {
  std::this_thread::sleep_for(std::chrono::milliseconds(AMs));
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed
// connection into an error return instead of a SIGPIPE that would end the test process. An error
// ends the call quietly, so the caller does not learn how much went out.
inline void SendAll(int AFd, const std::string& AData) {
  std::size_t Done = 0;
  while (Done < AData.size()) {
    const ssize_t N = ::send(AFd, AData.data() + Done, AData.size() - Done, MSG_NOSIGNAL);
    if (N <= 0) return;
    Done += static_cast<std::size_t>(N);
  }
}

// Reads until ATerminator has been seen, the peer closes or ATimeOutMs passes without data.
inline std::string RecvUntil(int AFd, const std::string& ATerminator, int ATimeOutMs = 5000) {
  std::string Data;
  char Buf[65536];
  for (;;) {
    // Searches everything gathered so far, so a terminator split between two reads is still found.
    // Bytes that arrived behind it in the same read are returned as well and are gone for a later
    // call.
    if (!ATerminator.empty() && Data.find(ATerminator) != std::string::npos) return Data;
    pollfd P{AFd, POLLIN, 0};
    // The time-out starts again for each chunk: it limits the silence, not the whole call.
    if (::poll(&P, 1, ATimeOutMs) <= 0) return Data;
    const ssize_t N = ::recv(AFd, Buf, sizeof Buf, 0);
    if (N <= 0) return Data;
    Data.append(Buf, static_cast<std::size_t>(N));
  }
}

// An empty terminator switches off the search in RecvUntil, which leaves a close, an error or the
// time-out to end the reading.
inline std::string RecvAll(int AFd, int ATimeOutMs = 5000) {
  return RecvUntil(AFd, std::string(), ATimeOutMs);
}

// A port on which nothing listens (bound once, then released).
inline int ClosedPort() {
  const int Fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A);
  // The bind above asked for port 0, so the system chose a free one and getsockname has to tell
  // which.
  socklen_t L = sizeof A;
  ::getsockname(Fd, reinterpret_cast<sockaddr*>(&A), &L);
  ::close(Fd);
  return ntohs(A.sin_port);
}

class TTestServer {
 public:
  using TScript = std::function<void(int AFd)>;

  // AFamily AF_INET listens on 127.0.0.1, AF_INET6 on ::1.
  explicit TTestServer(TScript AScript, int AFamily = AF_INET) : FScript(std::move(AScript)) {
    FListen = ::socket(AFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FListen < 0) throw std::runtime_error("socket");
    int On = 1;
    ::setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &On, sizeof On);
    if (AFamily == AF_INET6) {
      sockaddr_in6 A{};
      A.sin6_family = AF_INET6;
      A.sin6_addr = in6addr_loopback;
      if (::bind(FListen, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) throw std::runtime_error("bind");
      socklen_t L = sizeof A;
      ::getsockname(FListen, reinterpret_cast<sockaddr*>(&A), &L);
      FPort = ntohs(A.sin6_port);
    } else {
      sockaddr_in A{};
      A.sin_family = AF_INET;
      A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(FListen, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) throw std::runtime_error("bind");
      socklen_t L = sizeof A;
      ::getsockname(FListen, reinterpret_cast<sockaddr*>(&A), &L);
      FPort = ntohs(A.sin_port);
    }
    ::listen(FListen, 8);
    // Started last, because Run uses FListen without a lock and must find it bound and listening.
    FThread = std::thread([this] { Run(); });
  }

  ~TTestServer() {
    // The flag ends only the wait for a client; a script that has begun is waited for until it
    // returns. The listener is closed after the join because Run still polls it.
    FStop = true;
    if (FThread.joinable()) FThread.join();
    ::close(FListen);
  }

  TTestServer(const TTestServer&) = delete;
  TTestServer& operator=(const TTestServer&) = delete;

  int Port() const { return FPort; }
  int Accepted() const { return FAccepted; }
  // Waits for the script to finish.
  void Join() {
    // Does not set FStop, so with no client it keeps waiting. After it the thread is no longer
    // joinable, which the destructor checks.
    if (FThread.joinable()) FThread.join();
  }

 private:
  void Run() {
    for (;;) {
      pollfd P{FListen, POLLIN, 0};
      // Waits in slices of 50 ms so that FStop is noticed soon. A client already in the queue is
      // served even when FStop is set, since Rc is tested first.
      const int Rc = ::poll(&P, 1, 50);
      if (Rc > 0) break;
      if (FStop) return;
    }
    const int Fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (Fd < 0) return;
    ++FAccepted;
    // An exception that left the thread function would terminate the process. Swallowing it also
    // lets the close below run.
    try {
      FScript(Fd);
    } catch (...) {
    }
    ::close(Fd);
  }

  TScript FScript;
  int FListen = -1;
  int FPort = 0;
  // Atomic because the test's thread and the server thread both use these two while the script may
  // be running.
  std::atomic<bool> FStop{false};
  std::atomic<int> FAccepted{0};
  std::thread FThread;
};

}  // namespace krtest
