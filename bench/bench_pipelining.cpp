// SPDX-License-Identifier: MIT
// Pipelining under latency: COUNT messages with RCPTS recipients each, over one connection, to
// smtp-sink behind a proxy that holds every piece the server sends for DELAY ms (a stand-in for a
// distant server). TkrSmtp pipelined, TkrSmtp one command at a time, and Python's smtplib run in
// turn, round after round; the median and the spread of the ratios are printed.
// Needs smtp-sink of the test servers (scripts/testenv/up). Usage: bench_pipelining [rounds] [count]
// [rcpts] [delay ms]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "krBenchTable.h"
#include "smtp/krSmtp.h"

using namespace krinet;

namespace {

// Splits each line at its first equals sign, so "A=b=c" gives A the value "b=c". Lines without one
// are skipped, a repeated key keeps its last value, and a file that cannot be opened gives an
// empty map.
std::map<std::string, std::string> ReadEnv() {
  std::map<std::string, std::string> Env;
  const char* P = std::getenv("KR_TESTENV");
  std::ifstream In(P && *P ? P : "/tmp/krinet-testenv/env");
  for (std::string Line; std::getline(In, Line);) {
    auto Eq = Line.find('=');
    if (Eq != std::string::npos) Env[Line.substr(0, Eq)] = Line.substr(Eq + 1);
  }
  return Env;
}

// Returns a connected loopback socket that the caller must close, or -1 when the connection is
// refused.
int Connect(int APort) {
  const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  A.sin_port = htons(static_cast<std::uint16_t>(APort));
  if (::connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
    ::close(Fd);
    return -1;
  }
  // Without Nagle's algorithm small pieces leave at once, so the configured delay is not mixed
  // with waits for acknowledgements.
  int One = 1;
  ::setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
  return Fd;
}

// Forwards loopback connections to ATarget; what the server sends waits ADelayMs before it goes on.
class TDelayProxy {
 public:
  // Binds to port 0, so the kernel picks a free port, which getsockname then reads back for
  // Port(). The socket already listens when the thread starts, so a client may connect as soon as
  // the constructor returns.
  TDelayProxy(int ATarget, int ADelayMs) : FTarget(ATarget), FDelayMs(ADelayMs) {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int One = 1;
    ::setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(FListen, reinterpret_cast<sockaddr*>(&A), sizeof A);
    ::listen(FListen, 16);
    socklen_t L = sizeof A;
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&A), &L);
    FPort = ntohs(A.sin_port);
    FThread = std::thread([this] { Run(); });
  }
  // Joins before closing, because the thread still polls the listening socket. The join also waits
  // for every session, so clients must have disconnected by then.
  ~TDelayProxy() {
    FStop = true;
    FThread.join();
    ::close(FListen);
  }
  int Port() const { return FPort; }

 private:
  void Run() {
    std::vector<std::thread> Sessions;
    while (!FStop) {
      pollfd P{FListen, POLLIN, 0};
      // The 50 ms limit lets the loop notice FStop when no client comes.
      if (::poll(&P, 1, 50) <= 0) continue;
      const int Client = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (Client < 0) continue;
      int One = 1;
      ::setsockopt(Client, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
      const int Server = Connect(FTarget);
      if (Server < 0) {
        ::close(Client);
        continue;
      }
      // The descriptors are captured by value because they are locals of one loop pass. Each
      // direction has its own pump, and both sockets are closed only after the two pumps have
      // ended.
      Sessions.emplace_back([=, this] {
        std::thread Up([=] { Pump(Client, Server, 0); });
        Pump(Server, Client, FDelayMs);
        Up.join();
        ::close(Client);
        ::close(Server);
      });
    }
    for (auto& S : Sessions) S.join();
  }
  static void Pump(int AFrom, int ATo, int ADelayMs) {
    char Buf[65536];
    for (;;) {
      const ssize_t N = ::recv(AFrom, Buf, sizeof Buf, 0);
      if (N <= 0) break;
      // Sleeps once per recv, not per reply. Replies that arrive during the sleep are picked up
      // together by the next recv, so pipelined commands share delays, while 50 recipients sent
      // one at a time wait at least 50 x 2 ms = 100 ms.
      if (ADelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ADelayMs));
      for (ssize_t Done = 0; Done < N;) {
        // send may take only part of the piece, hence the loop; MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the process.
        const ssize_t W = ::send(ATo, Buf + Done, static_cast<std::size_t>(N - Done), MSG_NOSIGNAL);
        if (W <= 0) return;
        Done += W;
      }
    }
    ::shutdown(ATo, SHUT_WR);
  }

  int FTarget;
  int FDelayMs;
  int FListen = -1;
  int FPort = 0;
  // Atomic because the destructor sets it while the proxy thread reads it.
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

// Settings and recipients are prepared outside the clock; the time covers connecting, all the
// messages and closing.
double Ours(int APort, bool APipelining, int ACount, int ARcpts) {
  TkrSmtp Smtp;
  Smtp.SetServer("127.0.0.1");
  Smtp.SetPort(APort);
  Smtp.SetHostName("client.krinet.test");
  Smtp.SetUsePipelining(APipelining);
  Smtp.SetDisableGuiProcessing(true);
  Smtp.SetMailFrom("sender@example.com");
  for (int I = 0; I < ARcpts; ++I) Smtp.MailToList().Add("user" + std::to_string(I) + "@example.com");
  return Seconds([&] {
    Smtp.Open();
    for (int I = 0; I < ACount; ++I) {
      Smtp.MailData().SetText("Subject: pipelining\r\n\r\nA short message body.");
      Smtp.Send();
    }
    Smtp.Close();
  });
}

// Takes the time the script prints, not one measured here: the number after the last space, so
// "smtplib 1.25" gives 1.25. Output that does not start with "smtplib " goes to stderr and gives
// -1.
double Python(int APort, int ACount, int ARcpts) {
  const std::string Script =
      (std::filesystem::path(__FILE__).parent_path() / "bench_pipelining_python.py").string();
  const std::string Cmd = "/usr/bin/python3 " + Script + " 127.0.0.1 " + std::to_string(APort) + " " +
                          std::to_string(ACount) + " " + std::to_string(ARcpts);
  const std::string Out = CommandOutput(Cmd);
  const std::size_t Sp = Out.rfind(' ');
  if (Out.compare(0, 8, "smtplib ") != 0 || Sp == std::string::npos) {
    std::fprintf(stderr, "smtplib: %s\n", Out.c_str());
    return -1;
  }
  return std::strtod(Out.c_str() + Sp + 1, nullptr);
}

// Sorts its own copy of the ratios. An even count takes the mean of the middle two, so 4, 5, 7 and
// 9 give 6; an empty list prints nothing.
void Report(const char* AName, std::vector<double> ARatios) {
  if (ARatios.empty()) return;
  std::sort(ARatios.begin(), ARatios.end());
  const double Median = ARatios.size() % 2
                            ? ARatios[ARatios.size() / 2]
                            : (ARatios[ARatios.size() / 2 - 1] + ARatios[ARatios.size() / 2]) / 2;
  std::printf("%-44s median %6.2fx  (min %.2fx, max %.2fx, %zu rounds)\n", AName, Median, ARatios.front(),
              ARatios.back(), ARatios.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int Rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int Count = argc > 2 ? std::atoi(argv[2]) : 100;
  const int Rcpts = argc > 3 ? std::atoi(argv[3]) : 50;
  const int Delay = argc > 4 ? std::atoi(argv[4]) : 2;
  const auto Env = ReadEnv();
  // A missing or non-numeric port becomes 0 and ends the run below.
  const int Sink = Env.count("KR_SMTP_SINK_PORT") ? std::atoi(Env.at("KR_SMTP_SINK_PORT").c_str()) : 0;
  if (Sink <= 0) {
    std::fprintf(stderr, "bench_pipelining: no smtp-sink (run scripts/testenv/up)\n");
    return 1;
  }
  TDelayProxy Proxy(Sink, Delay);
  std::printf("%d messages x %d recipients, %d ms added to every piece the server sends\n", Count, Rcpts,
              Delay);
  std::vector<double> VsUnpipelined, VsSmtplib;
  for (int R = 0; R < Rounds; ++R) {
    // All three clients go through the same proxy, so each meets the same delay.
    const double Piped = Ours(Proxy.Port(), true, Count, Rcpts);
    const double Plain = Ours(Proxy.Port(), false, Count, Rcpts);
    const double Py = Python(Proxy.Port(), Count, Rcpts);
    std::printf("round %d: pipelined %.3f s, one at a time %.3f s, smtplib %.3f s\n", R + 1, Piped, Plain,
                Py);
    std::fflush(stdout);
    // Dividing times of the same round keeps slow drift of the machine out of the ratio; 1.5 s
    // against 0.3 s gives 5x in favour of pipelining.
    VsUnpipelined.push_back(Plain / Piped);
    // A failed Python run returned -1 and is left out, so this row may report fewer rounds.
    if (Py > 0) VsSmtplib.push_back(Py / Piped);
  }
  Report("pipelined vs one command at a time (>= 5x)", VsUnpipelined);
  Report("pipelined vs Python smtplib", VsSmtplib);
  return 0;
}
