// SPDX-License-Identifier: MIT
// Throughput of the command channel's text transfer (SendMultipleLines: batching, dot-stuffing,
// the connection's write cycle) against a plain send() loop of the same bytes in batches of the same
// size, both to a loopback reader. Prints the ratio of the two.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "client/krTcpCommandClient.h"

using namespace krinet;

namespace {

// The library client and the plain loop both take this size, so neither side gains from handing
// the kernel larger pieces.
constexpr int kBatchSize = 8192;
constexpr std::size_t kLineLength = 76;
constexpr std::size_t kTargetBytes = 80u << 20;

double GBestLibrary = 0;
double GBestPlain = 0;

// The list is built on the first call and kept: 83886080 / 78 gives 1075462 lines, where 78 is the
// 76 characters plus CR LF.
const TkrStringList& Lines() {
  static TkrStringList L = [] {
    TkrStringList R;
    const std::size_t Count = kTargetBytes / (kLineLength + 2);
    R.Reserve(static_cast<int>(Count));
    std::string Line(kLineLength, 'x');
    for (std::size_t I = 0; I < Count; ++I) {
      for (std::size_t J = 0; J < kLineLength; ++J) Line[J] = static_cast<char>('A' + (I + J) % 26);
      if (I % 100 == 0) Line[0] = '.';  // some lines need stuffing
      R.Add(Line);
    }
    return R;
  }();
  return L;
}

// The bytes SendMultipleLines puts on the wire for Lines() and the end line ".".
const std::string& WireBytes() {
  static std::string W = [] {
    std::string R;
    const TkrStringList& L = Lines();
    R.reserve(kTargetBytes + 4096);
    for (int I = 0; I < L.Count(); ++I) {
      // A line that starts with a dot gets a second one, so ".BC" travels as "..BC" and a lone "."
      // can mark the end of the text.
      if (!L[I].empty() && L[I][0] == '.') R += '.';
      R += L[I];
      R += "\r\n";
    }
    R += ".\r\n";
    return R;
  }();
  return W;
}

// Accepts one connection and drains it until the peer closes.
class TReader {
 public:
  // Binding to port 0 lets the kernel pick a free port, which getsockname reads back. The socket
  // listens before the constructor returns, so a client can connect at once, even if the thread
  // has not reached accept yet.
  TReader() {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(FListen, reinterpret_cast<sockaddr*>(&A), sizeof A);
    socklen_t L = sizeof A;
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&A), &L);
    FPort = ntohs(A.sin_port);
    ::listen(FListen, 1);
    FThread = std::thread([this] {
      const int Fd = ::accept(FListen, nullptr, nullptr);
      // This buffer is shared by all readers. Each run joins its reader before returning, so two
      // of them do not drain at the same time.
      static char Buf[1 << 16];
      for (;;) {
        const ssize_t N = ::recv(Fd, Buf, sizeof Buf, 0);
        if (N <= 0) break;
        Received += static_cast<std::size_t>(N);
      }
      ::close(Fd);
    });
  }
  ~TReader() {
    // Join() may already have collected the thread, and joining it a second time would throw.
    if (FThread.joinable()) FThread.join();
    ::close(FListen);
  }
  void Join() { FThread.join(); }
  int Port() const { return FPort; }
  // The reader thread updates this without a lock, so read it after Join().
  std::size_t Received = 0;

 private:
  int FListen;
  int FPort;
  std::thread FThread;
};

class TBenchClient : public TkrTcpCommandClient {
 public:
  using TkrTcpCommandClient::TkrTcpCommandClient;
};

// One transfer of WireBytes() through SendMultipleLines; seconds until the reader has everything.
double RunLibrary(bool& AOk) {
  TReader Reader;
  TBenchClient Client;
  Client.SetServer("127.0.0.1");
  Client.SetPort(Reader.Port());
  Client.SetBatchSize(kBatchSize);
  Client.Open();
  // The clock starts after Open, which leaves connection setup out of the figure.
  const auto Start = std::chrono::steady_clock::now();
  Client.SendMultipleLines(Lines(), ".");
  Client.Connection().Close(false);
  // The reader finishes once the peer has closed. Waiting for it before stopping the clock counts
  // the bytes that were still in socket buffers when the last write returned.
  Reader.Join();
  const std::chrono::duration<double> Took = std::chrono::steady_clock::now() - Start;
  AOk = Reader.Received == WireBytes().size();
  return Took.count();
}

// The same bytes with a blocking send() loop in batches of the same size.
double RunPlain() {
  const std::string& W = WireBytes();
  TReader Reader;
  const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  A.sin_port = htons(static_cast<std::uint16_t>(Reader.Port()));
  ::connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A);
  const auto Start = std::chrono::steady_clock::now();
  std::size_t Done = 0;
  while (Done < W.size()) {
    const std::size_t Len = std::min<std::size_t>(kBatchSize, W.size() - Done);
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the process. A short send is normal: Done advances by what was taken, and the next pass
    // continues from there.
    const ssize_t N = ::send(Fd, W.data() + Done, Len, MSG_NOSIGNAL);
    if (N <= 0) break;
    Done += static_cast<std::size_t>(N);
  }
  ::shutdown(Fd, SHUT_RDWR);
  ::close(Fd);
  Reader.Join();
  const std::chrono::duration<double> Took = std::chrono::steady_clock::now() - Start;
  return Took.count();
}

// The measured time replaces the framework's own. The best rate is kept in millions of bytes per
// second, so 80000000 bytes in 0.1 s count as 800.
void Report(benchmark::State& AState, double ASeconds, double& ABest) {
  AState.SetIterationTime(ASeconds);
  ABest = std::max(ABest, static_cast<double>(WireBytes().size()) / ASeconds / 1e6);
}

void BM_SendMultipleLines(benchmark::State& AState) {
  for (auto _ : AState) {
    bool Ok = false;
    const double Seconds = RunLibrary(Ok);
    if (!Ok) AState.SkipWithError("reader got a different byte count");
    Report(AState, Seconds, GBestLibrary);
  }
  AState.SetBytesProcessed(static_cast<std::int64_t>(AState.iterations() * WireBytes().size()));
}

void BM_PlainSendLoop(benchmark::State& AState) {
  for (auto _ : AState) Report(AState, RunPlain(), GBestPlain);
  AState.SetBytesProcessed(static_cast<std::int64_t>(AState.iterations() * WireBytes().size()));
}

}  // namespace

BENCHMARK(BM_PlainSendLoop)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SendMultipleLines)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

int main(int argc, char** argv) {
  // Both statics are built here, so their construction does not fall into the first timed run.
  Lines();
  WireBytes();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A benchmark filter on the command line can leave one side without a run, and its best rate
  // then stays 0.
  if (GBestPlain > 0 && GBestLibrary > 0)
    std::printf("best: SendMultipleLines %.0f MB/s, plain send() loop %.0f MB/s, ratio %.2f\n", GBestLibrary,
                GBestPlain, GBestLibrary / GBestPlain);
  // Back-to-back pairs cancel out the load of a shared machine better than two separate runs.
  std::vector<double> Ratios;
  for (int I = 0; I < 9; ++I) {
    bool Ok = false;
    const double Library = RunLibrary(Ok);
    const double Plain = RunPlain();
    // Time of the plain loop over time of the library equals library rate over plain rate: 0.10 s
    // against 0.125 s gives 0.80. Pairs with a wrong byte count are dropped.
    if (Ok) Ratios.push_back(Plain / Library);
  }
  if (!Ratios.empty()) {
    std::sort(Ratios.begin(), Ratios.end());
    std::printf("ratio SendMultipleLines / plain send() loop, median of %zu pairs: %.2f (target 0.70)\n",
                Ratios.size(), Ratios[Ratios.size() / 2]);
  }
  return 0;
}
