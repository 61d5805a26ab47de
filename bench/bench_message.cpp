// SPDX-License-Identifier: MIT
// Composing a message of a short text and one random attachment (1, 16, 64 and 256 MiB), beside GMime,
// POCO and Python's email package doing the same. Every side composes in its own process, reads the
// attachment from the same file, and writes the whole message with CR LF line ends into a sink that
// counts the bytes: each clock stops when the last byte is serialised. The sides take turns round
// after round (the first one moves on by one each round); each row gives the median of the rounds,
// the peer's time over ours per round as median (min-max), and the peak RSS of the side's process.
//
// "krinet" is the streamed composition Send uses (header, measuring pass, lines to the wire in 64 KiB
// batches, dot-stuffed); "kr-MsgSrc" is MessageSource, the whole message as lines in memory. Ratios
// are taken against the streamed one. A size "pN" is a message of N small text parts instead.
//
// Usage: bench_message [ROUNDS [SIZE_MIB|pN...]]. Targets: at least 1.2x GMime (1 MiB and small parts)
// and 20x Python, peak RSS at most 32 MiB.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "krBenchTable.h"
#include "mime/krMailMessage.h"

using namespace krinet;

namespace {

// ---------------------------------------------------------------------------------------------
// Our side, run as "bench_message --compose FILE REPS".

// The message's lines with CR LF into a 64 KiB buffer that is counted and reused when full, as a
// send batches them.
std::int64_t Serialise(const TkrStringList& ALines) {
  constexpr std::size_t kBatch = 64 << 10;
  static std::vector<char> Buffer(kBatch);
  std::size_t Used = 0;
  std::int64_t Total = 0;
  const auto Put = [&](const char* AData, std::size_t ASize) {
    while (ASize > 0) {
      if (Used == kBatch) {
        Total += static_cast<std::int64_t>(Used);
        Used = 0;
      }
      const std::size_t N = std::min(ASize, kBatch - Used);
      std::memcpy(Buffer.data() + Used, AData, N);
      Used += N;
      AData += N;
      ASize -= N;
    }
  };
  for (int I = 0; I < ALines.Count(); ++I) {
    const std::string& L = ALines[I];
    Put(L.data(), L.size());
    Put("\r\n", 2);
  }
  return Total + static_cast<std::int64_t>(Used);
}

// Measures what MAIL announces, as Send's measuring pass does: base64 lines are counted, not encoded.
class TMeasure : public TkrMessageLineSink {
 public:
  using TkrMessageLineSink::AddLine;
  void AddLine(const char* AData, std::size_t ASize) override {
    Size += static_cast<std::int64_t>(ASize) + 2 + (ASize > 0 && AData[0] == '.' ? 1 : 0);
    for (std::size_t I = 0; I < ASize && !EightBit; ++I)
      EightBit = static_cast<unsigned char>(AData[I]) >= 0x80;
  }
  bool WantsBase64Data() const override { return false; }
  void AddBase64Lines(std::int64_t ADataBytes, int ALineChars) override {
    const std::int64_t LineBytes = ALineChars / 4 * 3;
    Size += ADataBytes / LineBytes * (ALineChars + 2);
    if (ADataBytes % LineBytes > 0) Size += (ADataBytes % LineBytes + 2) / 3 * 4 + 2;
  }
  std::int64_t Size = 0;
  bool EightBit = false;
};

// The lines as the data of a send: dot-stuffed, with CR LF, into a 64 KiB batch counted when full.
class TWire : public TkrMessageLineSink {
 public:
  using TkrMessageLineSink::AddLine;
  void AddLine(const char* AData, std::size_t ASize) override {
    if (ASize > 0 && AData[0] == '.') Put(".", 1);
    Put(AData, ASize);
    Put("\r\n", 2);
  }
  std::int64_t Total() const { return FTotal + static_cast<std::int64_t>(FUsed); }

 private:
  void Put(const char* AData, std::size_t ASize) {
    while (ASize > 0) {
      if (FUsed == sizeof FBuffer) {
        FTotal += static_cast<std::int64_t>(FUsed);
        FUsed = 0;
      }
      const std::size_t N = std::min(ASize, sizeof FBuffer - FUsed);
      std::memcpy(FBuffer + FUsed, AData, N);
      FUsed += N;
      AData += N;
      ASize -= N;
    }
  }
  char FBuffer[64 << 10];
  std::size_t FUsed = 0;
  std::int64_t FTotal = 0;
};

// The message of a row: a short text and the attachment, or (APath "parts:N") N small text parts.
void Build(TkrMailMessage& M, const std::string& APath) {
  if (APath.rfind("parts:", 0) == 0) {
    const int N = std::atoi(APath.c_str() + 6);
    for (int I = 0; I < N; ++I)
      M.Bodies().AddText("Part " + std::to_string(I) + " of a message of small parts.");
  } else {
    TkrStringList Files;
    Files.Add(APath);
    M.BuildMessage("A short text.", "", nullptr, &Files);
  }
  M.From().SetFullAddress("Sender <sender@example.com>");
  M.ToList().Add("rcpt@example.com");
  M.SetSubject("benchmark");
}

// MessageSource: the whole message as lines in memory, then serialised.
std::int64_t ComposeWhole(const std::string& APath) {
  TkrMailMessage M;
  Build(M, APath);
  return Serialise(M.MessageSource());
}

// The streamed path Send takes: the header, a measuring pass, then the lines to the wire in batches.
std::int64_t ComposeStreamed(const std::string& APath) {
  TkrMailMessage M;
  Build(M, APath);
  TkrStringList Header;
  M.ComposeStreamHeader(Header);
  TMeasure Measure;
  for (int I = 0; I < Header.Count(); ++I) Measure.AddLine(Header[I]);
  M.ComposeStreamBodies(Measure);
  TWire Wire;
  for (int I = 0; I < Header.Count(); ++I) Wire.AddLine(Header[I]);
  M.ComposeStreamBodies(Wire);
  return Wire.Total();
}

int RunOurSide(const std::string& APath, int AReps, bool AStreamed) {
  std::vector<double> Times;
  std::int64_t Bytes = 0;
  for (int I = 0; I < AReps; ++I) {
    const auto Start = std::chrono::steady_clock::now();
    Bytes = AStreamed ? ComposeStreamed(APath) : ComposeWhole(APath);
    Times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count());
  }
  std::printf("seconds=%.6f bytes=%lld\n", SpreadOf(Times).Median, static_cast<long long>(Bytes));
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The driver.

struct TSide {
  std::string Name;
  std::vector<std::string> Command;  // FILE and REPS are appended
};

struct TSideRun {
  bool Ok = false;
  double Seconds = 0;
  long long Bytes = 0;
  long PeakKb = 0;
};

// Runs one side in a child process; its peak RSS comes from the kernel's accounting of that child.
TSideRun RunSide(const TSide& ASide, const std::string& APath, int AReps) {
  TSideRun R;
  int Pipe[2];
  if (pipe(Pipe) != 0) return R;
  std::vector<std::string> Args = ASide.Command;
  Args.push_back(APath);
  Args.push_back(std::to_string(AReps));
  const pid_t Pid = fork();
  if (Pid < 0) return R;
  if (Pid == 0) {
    dup2(Pipe[1], STDOUT_FILENO);
    close(Pipe[0]);
    close(Pipe[1]);
    std::vector<char*> Argv;
    for (std::string& A : Args) Argv.push_back(A.data());
    Argv.push_back(nullptr);
    execv(Argv[0], Argv.data());
    _exit(127);
  }
  close(Pipe[1]);
  std::string Out;
  char Buf[256];
  for (ssize_t N; (N = read(Pipe[0], Buf, sizeof Buf)) > 0;) Out.append(Buf, static_cast<std::size_t>(N));
  close(Pipe[0]);
  int Status = 0;
  rusage Usage{};
  if (wait4(Pid, &Status, 0, &Usage) != Pid || !WIFEXITED(Status) || WEXITSTATUS(Status) != 0) return R;
  R.Ok = std::sscanf(Out.c_str(), "seconds=%lf bytes=%lld", &R.Seconds, &R.Bytes) == 2;
  R.PeakKb = Usage.ru_maxrss;
  return R;
}

void WriteRandomFile(const std::string& APath, std::size_t ASize) {
  std::ofstream F(APath, std::ios::binary);
  std::mt19937_64 Gen(42);
  std::vector<std::uint64_t> Block(1 << 16);
  for (std::size_t Done = 0; Done < ASize; Done += Block.size() * 8) {
    for (auto& W : Block) W = Gen();
    F.write(reinterpret_cast<const char*>(Block.data()),
            static_cast<std::streamsize>(std::min(Block.size() * 8, ASize - Done)));
  }
}

std::vector<TSide> Sides() {
  const std::filesystem::path Self = std::filesystem::read_symlink("/proc/self/exe");
  const std::filesystem::path Dir = Self.parent_path();
  // The first side is the one the ratios are taken against: the streamed composition Send uses.
  std::vector<TSide> S = {{"krinet", {Self.string(), "--compose-streamed"}},
                          {"kr-MsgSrc", {Self.string(), "--compose"}}};
  for (const char* Peer : {"gmime", "poco"}) {
    const std::filesystem::path P = Dir / (std::string("bench_compose_") + Peer);
    if (std::filesystem::exists(P))
      S.push_back({Peer == std::string("gmime") ? "GMime" : "POCO", {P.string()}});
    else
      std::fprintf(stderr, "%s not built (its development package is missing): left out\n", P.c_str());
  }
  const std::string Script =
      (std::filesystem::path(__FILE__).parent_path() / "bench_message_python.py").string();
  if (std::filesystem::exists("/usr/bin/python3") && std::filesystem::exists(Script))
    S.push_back({"Python", {"/usr/bin/python3", Script}});
  return S;
}

double Target(const std::string& ASide) {
  if (ASide == "GMime") return 1.2;
  if (ASide == "Python") return 20;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--compose") == 0)
    return RunOurSide(argv[2], std::max(1, std::atoi(argv[3])), false);
  if (argc == 4 && std::strcmp(argv[1], "--compose-streamed") == 0)
    return RunOurSide(argv[2], std::max(1, std::atoi(argv[3])), true);

  const int Rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<std::string> Rows;
  for (int I = 2; I < argc; ++I) Rows.push_back(argv[I]);
  if (Rows.empty()) Rows = {"1", "16", "64", "256", "p1000", "p10000"};

  char Templ[] = "/tmp/krbenchXXXXXX";
  const char* Dir = mkdtemp(Templ);
  if (!Dir) return 1;
  const std::string Path = std::string(Dir) + "/random.bin";
  const std::vector<TSide> S = Sides();

  std::printf("%d rounds; time: median per composition; ratio: the peer's time over ours, per round\n\n",
              Rounds);
  std::printf("%-18s %-7s %10s %12s  %-24s %-7s %10s\n", "work", "side", "time", "bytes",
              "ratio median (min-max)", "target", "peak RSS");
  bool Failed = false;
  for (const std::string& Row : Rows) {
    const bool Parts = Row[0] == 'p';
    const int Mib = Parts ? 1 : std::max(1, std::atoi(Row.c_str()));
    const std::string Input = Parts ? "parts:" + Row.substr(1) : Path;
    if (!Parts) WriteRandomFile(Path, static_cast<std::size_t>(Mib) << 20);
    // Small messages are composed several times in a process: a round gives the median of those, not
    // one figure of a few milliseconds.
    const int Reps = std::max(1, 16 / Mib);
    std::vector<std::vector<TSideRun>> Runs(S.size());
    // Only GMime's side composes the small-parts message too.
    const auto Runs_ = [&](const TSide& ASide) {
      return !Parts || (ASide.Name != "POCO" && ASide.Name != "Python");
    };
    for (int R = 0; R < Rounds; ++R)
      for (std::size_t K = 0; K < S.size(); ++K) {
        const std::size_t Index = (K + static_cast<std::size_t>(R)) % S.size();
        Runs[Index].push_back(Runs_(S[Index]) ? RunSide(S[Index], Input, Reps) : TSideRun{});
      }
    const std::string Work = Parts ? "compose " + Row.substr(1) + " parts" : "compose " + Row + " MiB";
    for (std::size_t Index = 0; Index < S.size(); ++Index) {
      std::vector<double> Times, Ratios;
      long Peak = 0;
      long long Bytes = 0;
      bool Ok = true;
      for (int R = 0; R < Rounds; ++R) {
        const TSideRun& Run = Runs[Index][static_cast<std::size_t>(R)];
        const TSideRun& Ours = Runs[0][static_cast<std::size_t>(R)];
        Ok = Ok && Run.Ok && Ours.Ok;
        if (!Run.Ok || !Ours.Ok) continue;
        Times.push_back(Run.Seconds);
        Ratios.push_back(Run.Seconds / Ours.Seconds);
        Peak = std::max(Peak, Run.PeakKb);
        Bytes = Run.Bytes;
      }
      if (!Runs_(S[Index])) continue;
      if (!Ok) {
        std::printf("%-18s %-7s failed\n", Index == 0 ? Work.c_str() : "", S[Index].Name.c_str());
        Failed = true;
        continue;
      }
      char Goal[16] = "";
      if (Target(S[Index].Name) > 0) std::snprintf(Goal, sizeof Goal, ">= %g", Target(S[Index].Name));
      std::printf("%-18s %-7s %8.3f s %12lld  %-24s %-7s %6.1f MiB\n", Index == 0 ? Work.c_str() : "",
                  S[Index].Name.c_str(), SpreadOf(Times).Median, Bytes,
                  Index == 0 ? "" : FormatSpread(SpreadOf(Ratios)).c_str(), Goal, Peak / 1024.0);
    }
    std::fflush(stdout);
  }
  std::printf("\ntarget for every side's peak RSS: at most 32 MiB\n");
  std::printf(
      "bytes differ by the header fields each side writes; POCO's base64 lines have 72 characters, the "
      "others' 76\n");
  std::filesystem::remove_all(Dir);
  return Failed ? 1 : 0;
}
