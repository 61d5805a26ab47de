// SPDX-License-Identifier: MIT
// A name server for the tests that answers whatever its script says: forged or malformed replies,
// truncated ones, replies from another port, or none at all. It listens on UDP and TCP on the same
// loopback port and runs in its own thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dns/krDnsMessage.h"
#include "platform/krStreams.h"

using namespace krinet;

namespace krdnstest {

struct TReply {
  TkrByteArray Data;
  bool FromOtherPort = false;  // sent from a second socket, as an off-path forger would
  bool Raw = false;            // over TCP: sent as it is, without the length in front
  int DelayMs = 0;             // a pause before it is sent
  int DripMs = 0;              // over TCP: sent one byte at a time with this pause between bytes
};

// AQuery is the datagram (or TCP message) received; ATcp tells which transport carried it.
using THandler = std::function<std::vector<TReply>(const TkrByteArray& AQuery, bool ATcp)>;

class TScriptedDnsServer {
 public:
  // APort 0 takes a free port for both transports.
  explicit TScriptedDnsServer(THandler AHandler, const std::string& AIP = "127.0.0.1", int APort = 0)
      : FHandler(std::move(AHandler)) {
    for (int Try = 0; Try < 20 && !Bind(AIP, APort); ++Try) {
      if (APort) throw std::runtime_error("cannot bind " + AIP + ":" + std::to_string(APort));
    }
    if (FUdp < 0) throw std::runtime_error("no free port for the scripted name server");
    FOther = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in A = Address(AIP, 0);
    ::bind(FOther, reinterpret_cast<sockaddr*>(&A), sizeof A);
    FThread = std::thread([this] { Run(); });
  }
  ~TScriptedDnsServer() {
    FStop = true;
    FThread.join();
    for (int Fd : {FUdp, FTcp, FOther})
      if (Fd >= 0) ::close(Fd);
  }
  TScriptedDnsServer(const TScriptedDnsServer&) = delete;
  TScriptedDnsServer& operator=(const TScriptedDnsServer&) = delete;

  int Port() const { return FPort; }
  int UdpQueries() const { return FUdpQueries; }
  int TcpQueries() const { return FTcpQueries; }

 private:
  static sockaddr_in Address(const std::string& AIP, int APort) {
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(static_cast<std::uint16_t>(APort));
    ::inet_pton(AF_INET, AIP.c_str(), &A.sin_addr);
    return A;
  }

  bool Bind(const std::string& AIP, int APort) {
    int U = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in A = Address(AIP, APort);
    if (::bind(U, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
      ::close(U);
      return false;
    }
    socklen_t Len = sizeof A;
    ::getsockname(U, reinterpret_cast<sockaddr*>(&A), &Len);
    int T = ::socket(AF_INET, SOCK_STREAM, 0);
    const int On = 1;
    ::setsockopt(T, SOL_SOCKET, SO_REUSEADDR, &On, sizeof On);
    if (::bind(T, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 || ::listen(T, 8) != 0) {
      ::close(U);
      ::close(T);
      return false;
    }
    FUdp = U;
    FTcp = T;
    FPort = ntohs(A.sin_port);
    return true;
  }

  void Run() {
    while (!FStop) {
      pollfd P[2] = {{FUdp, POLLIN, 0}, {FTcp, POLLIN, 0}};
      if (::poll(P, 2, 20) <= 0) continue;
      if (P[0].revents & POLLIN) ServeUdp();
      if (P[1].revents & POLLIN) ServeTcp();
    }
  }

  void ServeUdp() {
    std::uint8_t Buffer[65536];
    sockaddr_in From{};
    socklen_t Len = sizeof From;
    const ssize_t N = ::recvfrom(FUdp, Buffer, sizeof Buffer, 0, reinterpret_cast<sockaddr*>(&From), &Len);
    if (N <= 0) return;
    ++FUdpQueries;
    for (const TReply& R : FHandler(TkrByteArray(Buffer, Buffer + N), false)) {
      if (R.DelayMs) std::this_thread::sleep_for(std::chrono::milliseconds(R.DelayMs));
      ::sendto(R.FromOtherPort ? FOther : FUdp, R.Data.data(), R.Data.size(), 0,
               reinterpret_cast<sockaddr*>(&From), Len);
    }
  }

  // One query per connection, read with a short limit so that a stuck client cannot hold the thread.
  void ServeTcp() {
    const int C = ::accept(FTcp, nullptr, nullptr);
    if (C < 0) return;
    ++FTcpQueries;
    TkrByteArray Got;
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < Deadline &&
           (Got.size() < 2 || Got.size() < 2u + ((Got[0] << 8) | Got[1]))) {
      pollfd P{C, POLLIN, 0};
      if (::poll(&P, 1, 20) <= 0) continue;
      std::uint8_t Buffer[4096];
      const ssize_t N = ::recv(C, Buffer, sizeof Buffer, 0);
      if (N <= 0) break;
      Got.insert(Got.end(), Buffer, Buffer + N);
    }
    if (Got.size() >= 2) {
      for (const TReply& R : FHandler(TkrByteArray(Got.begin() + 2, Got.end()), true)) {
        TkrByteArray Framed;
        if (!R.Raw)
          Framed = {static_cast<std::uint8_t>(R.Data.size() >> 8), static_cast<std::uint8_t>(R.Data.size())};
        Framed.insert(Framed.end(), R.Data.begin(), R.Data.end());
        if (R.DelayMs) std::this_thread::sleep_for(std::chrono::milliseconds(R.DelayMs));
        if (!R.DripMs) {
          ::send(C, Framed.data(), Framed.size(), MSG_NOSIGNAL);
          continue;
        }
        for (std::uint8_t B : Framed) {
          if (::send(C, &B, 1, MSG_NOSIGNAL) != 1) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(R.DripMs));
        }
      }
    }
    ::close(C);
  }

  THandler FHandler;
  int FUdp = -1;
  int FTcp = -1;
  int FOther = -1;
  int FPort = 0;
  std::atomic<bool> FStop{false};
  std::atomic<int> FUdpQueries{0};
  std::atomic<int> FTcpQueries{0};
  std::thread FThread;
};

// Servers on 127.0.0.1, 127.0.0.2, ... all on one port, since the port is one setting for every
// server a query asks (root name servers, the server a referral leads to).
inline std::vector<std::unique_ptr<TScriptedDnsServer>> ServersOnOnePort(
    const std::vector<THandler>& AHandlers) {
  for (int Try = 0; Try < 20; ++Try) {
    std::vector<std::unique_ptr<TScriptedDnsServer>> Servers;
    try {
      Servers.push_back(std::make_unique<TScriptedDnsServer>(AHandlers[0]));
      for (std::size_t I = 1; I < AHandlers.size(); ++I)
        Servers.push_back(std::make_unique<TScriptedDnsServer>(
            AHandlers[I], "127.0.0." + std::to_string(I + 1), Servers[0]->Port()));
      return Servers;
    } catch (const std::runtime_error&) {
    }
  }
  throw std::runtime_error("no port is free on every loopback address");
}

// A reply to AQuery (its ID and question) with the records AFill adds.
inline TkrByteArray MakeReply(const TkrByteArray& AQuery,
                              const std::function<void(TkrDnsMessage&)>& AFill = {}) {
  TkrDnsMessage Q;
  Q.Parse(AQuery);
  TkrDnsMessage R;
  R.Header().SetID(Q.Header().ID());
  R.Header().SetIsQuery(false);
  R.Header().SetIsRecursionDesired(Q.Header().IsRecursionDesired());
  R.Queries().Assign(Q.Queries());
  if (AFill) AFill(R);
  TkrMemoryStream S;
  R.Build(S, 65535);
  return S.Bytes();
}

inline std::string QuestionName(const TkrByteArray& AQuery) {
  TkrDnsMessage Q;
  Q.Parse(AQuery);
  return Q.Queries().Count() ? Q.Queries()[0].Name() : std::string();
}

inline void AddTxt(TkrDnsMessage& AMessage, const std::string& AText) {
  auto* T = AMessage.Answers().Add<TkrDnsTXTRecord>();
  T->SetName(AMessage.Queries()[0].Name());
  T->SetText(AText);
}

}  // namespace krdnstest
