// SPDX-License-Identifier: MIT
// The far end of one loopback TCP connection, scripted by the test on its own thread: no server
// thread and no sleeps. The test opens its client against Port() and then plays the peer between the
// client's calls (a loopback connect completes in the listen queue, before anyone accepts). Where the
// peer must act while the client waits inside one call, TDuringWaits runs a step from those waits.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "net/TestServer.h"
#include "platform/krMessages.h"

using namespace krinet;

namespace krtest {

// Waits until AFd has something to read (data, a close or a reset); false after ATimeOutMs.
inline bool WaitReadable(int AFd, int ATimeOutMs = 5000) {
  pollfd P{AFd, POLLIN, 0};
  return ::poll(&P, 1, ATimeOutMs) == 1;
}

class TLoopbackPeer {
 public:
  // AFamily AF_INET listens on 127.0.0.1, AF_INET6 on ::1 (raises where there is no IPv6 loopback).
  // ARcvBuf > 0 gives the accepted side a receive buffer of about that size.
  explicit TLoopbackPeer(int AFamily = AF_INET, int ARcvBuf = 0) {
    FListen = ::socket(AFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FListen < 0) throw std::runtime_error("socket");
    if (ARcvBuf > 0) ::setsockopt(FListen, SOL_SOCKET, SO_RCVBUF, &ARcvBuf, sizeof ARcvBuf);
    sockaddr_storage S{};
    socklen_t L;
    if (AFamily == AF_INET6) {
      auto& A = reinterpret_cast<sockaddr_in6&>(S);
      A.sin6_family = AF_INET6;
      A.sin6_addr = in6addr_loopback;
      L = sizeof A;
    } else {
      auto& A = reinterpret_cast<sockaddr_in&>(S);
      A.sin_family = AF_INET;
      A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      L = sizeof A;
    }
    if (::bind(FListen, reinterpret_cast<sockaddr*>(&S), L) != 0 || ::listen(FListen, 8) != 0) {
      ::close(FListen);
      throw std::runtime_error("bind");
    }
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&S), &L);
    FPort = ntohs(AFamily == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(S).sin6_port
                                      : reinterpret_cast<sockaddr_in&>(S).sin_port);
  }
  ~TLoopbackPeer() {
    if (FFd >= 0) ::close(FFd);
    ::close(FListen);
  }
  TLoopbackPeer(const TLoopbackPeer&) = delete;
  TLoopbackPeer& operator=(const TLoopbackPeer&) = delete;

  int Port() const { return FPort; }

  // The accepted socket; the first call takes the client's connection from the listen queue.
  int Fd() {
    if (FClosed) throw std::runtime_error("the connection was closed");
    if (FFd < 0) {
      if (!WaitReadable(FListen)) throw std::runtime_error("no client connected");
      FFd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (FFd < 0) throw std::runtime_error("accept");
      int One = 1;  // each Send leaves at once, as the script cut it
      ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
    }
    return FFd;
  }
  void Send(const std::string& AData) { SendAll(Fd(), AData); }
  // Reads until ATerminator has arrived (or the client closes, or 5 s pass without data).
  std::string Receive(const std::string& ATerminator) { return RecvUntil(Fd(), ATerminator); }
  // Reads until the client closes.
  std::string ReceiveAll() { return RecvAll(Fd()); }
  // What has arrived so far, without waiting.
  std::string Available() {
    std::string Data;
    char Buf[65536];
    ssize_t N;
    while ((N = ::recv(Fd(), Buf, sizeof Buf, MSG_DONTWAIT)) > 0)
      Data.append(Buf, static_cast<std::size_t>(N));
    return Data;
  }
  // Closes the connection normally (FIN) or with a reset (RST).
  void Close() { CloseWith(false); }
  void Reset() { CloseWith(true); }

 private:
  void CloseWith(bool AReset) {
    const int Fd = this->Fd();
    if (AReset) {
      linger L{1, 0};
      ::setsockopt(Fd, SOL_SOCKET, SO_LINGER, &L, sizeof L);
    }
    ::close(Fd);
    FFd = -1;
    FClosed = true;  // a later Fd() must not take another connection
  }

  int FListen = -1;
  int FFd = -1;
  int FPort = 0;
  bool FClosed = false;
};

// Runs AStep from this thread's message dispatch until it returns True. Each run posts the next one,
// so the step runs once in every wait of a client that dispatches messages (the default), and never
// while the client does not wait.
class TDuringWaits {
 public:
  explicit TDuringWaits(std::function<bool()> AStep) : FStep(std::move(AStep)) {
    FWindow = CreateMessageWindow([this](TkrMessage& M) {
      if (M.Msg != WM_USER || FDone) return;
      ++FRuns;
      FDone = FStep();
      if (!FDone) PostMessage(FWindow, WM_USER, 0, 0);
    });
    PostMessage(FWindow, WM_USER, 0, 0);
  }
  ~TDuringWaits() {
    RemovePostedMessages(FWindow);
    DestroyMessageWindow(FWindow);
  }
  TDuringWaits(const TDuringWaits&) = delete;
  TDuringWaits& operator=(const TDuringWaits&) = delete;

  int Runs() const { return FRuns; }
  bool Done() const { return FDone; }

 private:
  std::function<bool()> FStep;
  TkrWindowHandle FWindow;
  int FRuns = 0;
  bool FDone = false;
};

}  // namespace krtest
