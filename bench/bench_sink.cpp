// SPDX-License-Identifier: MIT
// krmailsink under load, next to Postfix's smtp-sink (port 2525 of the test servers) on loopback:
//   (a) N clients at once (default 200), each one small message: how many were served, and the wall
//       time until the last one finished;
//   (b) one large message (default 64 MiB): the time from its first byte to the reply to the final
//       dot, against the time the same bytes take to go to a reader that only discards them;
//   (c) krmailsink's peak memory (VmHWM) after start, after a 40 MB command line and after all rounds;
//   (d) the peak memory of a fresh krmailsink that takes 20 messages of 24 MiB at the same time
//       (target: under 200 MB).
// krmailsink stores every message as a file; smtp-sink keeps nothing. The rounds alternate the
// servers. Usage: bench_sink [rounds] [MiB] [clients] [path of krmailsink]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using TClock = std::chrono::steady_clock;

double SecondsSince(TClock::time_point AStart) {
  return std::chrono::duration<double>(TClock::now() - AStart).count();
}

int ConnectTo(int APort) {
  const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  A.sin_port = htons(static_cast<std::uint16_t>(APort));
  if (::connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
    ::close(Fd);
    return -1;
  }
  return Fd;
}

bool SendAll(int AFd, const char* AData, std::size_t ASize) {
  while (ASize > 0) {
    const ssize_t N = ::send(AFd, AData, ASize, MSG_NOSIGNAL);
    if (N <= 0) return false;
    AData += N;
    ASize -= static_cast<std::size_t>(N);
  }
  return true;
}

// One SMTP client connection in lock step: a command, then its whole reply.
class TClient {
 public:
  explicit TClient(int APort) : FFd(ConnectTo(APort)) {}
  ~TClient() {
    if (FFd >= 0) ::close(FFd);
  }
  bool Ok() const { return FFd >= 0; }
  // The reply code, 0 when the connection broke or the reply did not come within 60 s.
  int Reply() {
    for (;;) {
      // A reply ends at its first line with a space (or nothing) after the code.
      std::size_t Start = 0;
      for (std::size_t Eol; (Eol = FIn.find("\r\n", Start)) != std::string::npos; Start = Eol + 2) {
        if (Eol - Start >= 3 && (Eol - Start == 3 || FIn[Start + 3] == ' ')) {
          const int Code = std::atoi(FIn.substr(Start, 3).c_str());
          FIn.erase(0, Eol + 2);
          return Code;
        }
      }
      pollfd P{FFd, POLLIN, 0};
      if (::poll(&P, 1, 60000) <= 0) return 0;
      char Buf[4096];
      const ssize_t N = ::recv(FFd, Buf, sizeof Buf, 0);
      if (N <= 0) return 0;
      FIn.append(Buf, static_cast<std::size_t>(N));
    }
  }
  int Command(const std::string& ALine) {
    const std::string Text = ALine + "\r\n";
    return SendAll(FFd, Text.data(), Text.size()) ? Reply() : 0;
  }
  // Greeting to 354; False when a step was refused.
  bool StartData() {
    return Reply() == 220 && Command("EHLO bench.example") == 250 &&
           Command("MAIL FROM:<a@example.com>") == 250 && Command("RCPT TO:<b@example.com>") == 250 &&
           Command("DATA") == 354;
  }
  bool SendData(const std::string& AData) { return SendAll(FFd, AData.data(), AData.size()); }

 private:
  int FFd;
  std::string FIn;
};

// A message body of ASize bytes in 76-character lines, ending with the final dot.
std::string MakeMessage(std::size_t ASize) {
  std::string M = "Subject: bench\r\n\r\n";
  M.reserve(ASize + 100);
  std::string Line(76, 'x');
  for (std::size_t I = 0; M.size() < ASize; ++I) {
    for (std::size_t J = 0; J < Line.size(); ++J) Line[J] = static_cast<char>('a' + (I + J) % 26);
    M += Line;
    M += "\r\n";
  }
  M += ".\r\n";
  return M;
}

// (a): the clients start together; returns the number served (250 after the dot) and the wall time.
std::pair<int, double> RunParallel(int APort, int AClients) {
  std::atomic<int> Served{0};
  std::atomic<bool> Go{false};
  std::vector<std::thread> Threads;
  for (int I = 0; I < AClients; ++I) {
    Threads.emplace_back([&] {
      while (!Go) std::this_thread::yield();
      TClient C(APort);
      if (C.Ok() && C.StartData() && C.SendData("Subject: parallel\r\n\r\nhello\r\n.\r\n") &&
          C.Reply() == 250) {
        ++Served;
        C.Command("QUIT");
      }
    });
  }
  const auto Start = TClock::now();
  Go = true;
  for (std::thread& T : Threads) T.join();
  return {Served.load(), SecondsSince(Start)};
}

// (b): seconds from the first byte of AMessage to the reply to its final dot; -1 when refused.
double RunLarge(int APort, const std::string& AMessage) {
  TClient C(APort);
  if (!C.Ok() || !C.StartData()) return -1;
  const auto Start = TClock::now();
  if (!C.SendData(AMessage) || C.Reply() != 250) return -1;
  const double Seconds = SecondsSince(Start);
  C.Command("QUIT");
  return Seconds;
}

// The reference of (b): the same bytes to a reader that discards them, until it has read them all.
double RunDiscard(const std::string& AMessage) {
  const int Listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t L = sizeof A;
  ::bind(Listener, reinterpret_cast<sockaddr*>(&A), sizeof A);
  ::listen(Listener, 1);
  ::getsockname(Listener, reinterpret_cast<sockaddr*>(&A), &L);
  std::thread Reader([&] {
    const int Fd = ::accept(Listener, nullptr, nullptr);
    std::vector<char> Buf(256 * 1024);
    while (::recv(Fd, Buf.data(), Buf.size(), 0) > 0) {
    }
    ::close(Fd);
  });
  const int Fd = ConnectTo(ntohs(A.sin_port));
  const auto Start = TClock::now();
  SendAll(Fd, AMessage.data(), AMessage.size());
  ::shutdown(Fd, SHUT_WR);
  Reader.join();
  const double Seconds = SecondsSince(Start);
  ::close(Fd);
  ::close(Listener);
  return Seconds;
}

// krmailsink on a free port for the run, storing into its own folder.
class TMailSink {
 public:
  TMailSink(const std::string& APath, const fs::path& ADir) : FDir(ADir) {
    const fs::path Ready = ADir / "ready";
    std::vector<std::string> Args{APath,
                                  "--no-auth",
                                  "--port",
                                  "0",
                                  "--tls-port",
                                  "-1",
                                  "--dir",
                                  (ADir / "mail").string(),
                                  "--cert-dir",
                                  (ADir / "cert").string(),
                                  "--ready-file",
                                  Ready.string(),
                                  "--max-size",
                                  "1000000000",
                                  "--max-sessions",
                                  "1000",
                                  "--max-per-client",
                                  "1000"};
    FPid = ::fork();
    if (FPid == 0) {
      std::freopen("/dev/null", "w", stdout);
      std::vector<char*> Argv;
      for (std::string& S : Args) Argv.push_back(S.data());
      Argv.push_back(nullptr);
      ::execv(Argv[0], Argv.data());
      ::_exit(127);
    }
    for (int I = 0; I < 600 && FPort == 0; ++I) {
      std::ifstream F(Ready);
      F >> FPort;
      if (FPort == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~TMailSink() {
    if (FPid > 0) {
      ::kill(FPid, SIGTERM);
      ::waitpid(FPid, nullptr, 0);
    }
  }
  int Port() const { return FPort; }
  // The peak resident memory of the process so far, in KiB.
  long PeakKiB() const {
    std::ifstream F("/proc/" + std::to_string(FPid) + "/status");
    for (std::string Line; std::getline(F, Line);) {
      if (Line.rfind("VmHWM:", 0) == 0) return std::atol(Line.c_str() + 6);
    }
    return -1;
  }
  // Drops the stored messages between rounds.
  void Clean() {
    std::error_code E;
    for (const auto& Entry : fs::directory_iterator(FDir / "mail", E)) fs::remove(Entry.path(), E);
  }

 private:
  fs::path FDir;
  pid_t FPid = -1;
  int FPort = 0;
};

int SmtpSinkPort() {
  const char* P = std::getenv("KR_TESTENV");
  std::ifstream In(P && *P ? P : "/tmp/krinet-testenv/env");
  for (std::string Line; std::getline(In, Line);) {
    if (Line.rfind("KR_SMTP_SINK_PORT=", 0) == 0) return std::atoi(Line.c_str() + 18);
  }
  return 0;
}

struct TFigures {
  std::vector<double> Values;
  void Add(double AValue) { Values.push_back(AValue); }
  std::string Text(const char* AFormat = "%.3f") const {
    if (Values.empty()) return "n/a";
    std::vector<double> V = Values;
    std::sort(V.begin(), V.end());
    char Buf[128];
    std::string F = std::string(AFormat) + " (" + AFormat + "-" + AFormat + ")";
    std::snprintf(Buf, sizeof Buf, F.c_str(), V[V.size() / 2], V.front(), V.back());
    return Buf;
  }
};

std::string DefaultSinkPath() {
  std::error_code E;
  const fs::path Self = fs::read_symlink("/proc/self/exe", E);
  return (Self.parent_path().parent_path() / "app" / "tools" / "krmailsink").string();
}

}  // namespace

int main(int argc, char** argv) {
  const int Rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::size_t MiB = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 64;
  const int Clients = argc > 3 ? std::atoi(argv[3]) : 200;
  const std::string SinkPath = argc > 4 ? argv[4] : DefaultSinkPath();
  ::signal(SIGPIPE, SIG_IGN);
  int Result = 0;
  {
    char Fresh[] = "/tmp/bench-sink-XXXXXX";
    if (!::mkdtemp(Fresh)) return 1;
    TMailSink Sink(SinkPath, Fresh);
    if (Sink.Port() == 0) {
      std::fprintf(stderr, "bench_sink: %s did not start\n", SinkPath.c_str());
      return 1;
    }
    const std::string Large = MakeMessage(24u << 20);
    std::atomic<int> Served{0};
    std::vector<std::thread> Threads;
    const auto Start = TClock::now();
    for (int I = 0; I < 20; ++I) {
      Threads.emplace_back([&] {
        TClient C(Sink.Port());
        if (C.Ok() && C.StartData() && C.SendData(Large) && C.Reply() == 250) ++Served;
      });
    }
    for (std::thread& T : Threads) T.join();
    const double Wall = SecondsSince(Start);
    const long Peak = Sink.PeakKiB();
    std::printf(
        "(d) 20 messages of 24 MiB at once: %d stored in %.2f s, krmailsink peak memory %ld KiB "
        "(%.1f MB; target under 200 MB: %s)\n",
        Served.load(), Wall, Peak, Peak * 1024.0 / 1e6, Peak * 1024.0 / 1e6 < 200 ? "met" : "missed");
    std::fflush(stdout);
    if (Served < 20) Result = 1;
    std::error_code E;
    fs::remove_all(Fresh, E);
  }

  char Pattern[] = "/tmp/bench-sink-XXXXXX";
  if (!::mkdtemp(Pattern)) return 1;
  const fs::path Dir = Pattern;
  {
    TMailSink Sink(SinkPath, Dir);
    if (Sink.Port() == 0) {
      std::fprintf(stderr, "bench_sink: %s did not start\n", SinkPath.c_str());
      return 1;
    }
    const int Peer = SmtpSinkPort();
    const bool HasPeer = Peer > 0 && TClient(Peer).Ok();
    if (!HasPeer) std::printf("smtp-sink is not running (scripts/testenv/up): krmailsink figures only\n");

    // (c), first part: one over-long command line; the session refuses it and goes on.
    const long StartKiB = Sink.PeakKiB();
    int LongLineReply = 0, AfterReply = 0;
    {
      TClient C(Sink.Port());
      if (C.Ok() && C.Reply() == 220) {
        const std::string Line = "AUTH LOGIN " + std::string(40'000'000, 'A');
        LongLineReply = C.Command(Line);
        AfterReply = C.Command("NOOP");
      }
    }
    const long LongLineKiB = Sink.PeakKiB();

    const std::string Message = MakeMessage(MiB << 20);
    TFigures OurWall, PeerWall, WallRatio, OurLarge, PeerLarge, Discard, LargeRatio, PeerLargeRatio;
    int LeastServed = Clients, PeerLeastServed = Clients;
    for (int R = 0; R < Rounds; ++R) {
      const auto [Served, Wall] = RunParallel(Sink.Port(), Clients);
      LeastServed = std::min(LeastServed, Served);
      OurWall.Add(Wall);
      if (HasPeer) {
        const auto [PeerServed, PeerWallTime] = RunParallel(Peer, Clients);
        PeerLeastServed = std::min(PeerLeastServed, PeerServed);
        PeerWall.Add(PeerWallTime);
        WallRatio.Add(Wall / PeerWallTime);
      }
      const double Ours = RunLarge(Sink.Port(), Message);
      const double Reference = RunDiscard(Message);
      Discard.Add(Reference);
      if (Ours < 0) {
        std::fprintf(stderr, "bench_sink: krmailsink refused the large message\n");
        Result = 1;
      } else {
        OurLarge.Add(Ours);
        LargeRatio.Add(Ours / Reference);
      }
      if (HasPeer) {
        const double Theirs = RunLarge(Peer, Message);
        if (Theirs > 0) {
          PeerLarge.Add(Theirs);
          if (Ours > 0) PeerLargeRatio.Add(Ours / Theirs);
        }
      }
      Sink.Clean();
    }
    std::printf("%d rounds, median (min-max)\n", Rounds);
    std::printf("(a) %d clients at once, one small message each\n", Clients);
    std::printf("    krmailsink: %d of %d served in every round (fewest), wall %s s\n", LeastServed, Clients,
                OurWall.Text().c_str());
    if (HasPeer) {
      std::printf("    smtp-sink:  %d of %d served (fewest), wall %s s\n", PeerLeastServed, Clients,
                  PeerWall.Text().c_str());
      std::printf("    wall ratio krmailsink / smtp-sink: %s\n", WallRatio.Text("%.2f").c_str());
    }
    std::printf("(b) one %zu MiB message, first byte to the reply to the final dot\n", MiB);
    std::printf("    krmailsink (stored to a file): %s s\n", OurLarge.Text().c_str());
    std::printf("    sending alone (a reader that discards): %s s\n", Discard.Text().c_str());
    std::printf("    ratio krmailsink / sending alone: %s\n", LargeRatio.Text("%.2f").c_str());
    if (HasPeer) {
      std::printf("    smtp-sink (keeps nothing): %s s\n", PeerLarge.Text().c_str());
      std::printf("    ratio krmailsink / smtp-sink: %s\n", PeerLargeRatio.Text("%.2f").c_str());
    }
    std::printf(
        "(c) krmailsink peak memory: %ld KiB after start, %ld KiB after a 40 MB command line (replies %d, "
        "then %d to NOOP), %ld KiB after all rounds\n",
        StartKiB, LongLineKiB, LongLineReply, AfterReply, Sink.PeakKiB());
    if (LeastServed < Clients) Result = 1;
  }
  std::error_code E;
  fs::remove_all(Dir, E);
  return Result;
}
