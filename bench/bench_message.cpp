// MessageSource of a message with one 64 MiB random attachment and a short text, against Python's
// email package composing the same message in the same run. Prints both times, the speed-up and the
// peak memory of this process relative to the attachment size (targets: at least 5x faster, at most 3x).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "mime/krMailMessage.h"

namespace {

constexpr std::size_t kAttachmentSize = 64u << 20;

long PeakKb() {
  rusage U{};
  getrusage(RUSAGE_SELF, &U);
  return U.ru_maxrss;
}

void WriteRandomFile(const std::string& APath) {
  std::ofstream F(APath, std::ios::binary);
  std::mt19937_64 Gen(42);
  std::vector<std::uint64_t> Block(1 << 16);
  for (std::size_t Done = 0; Done < kAttachmentSize; Done += Block.size() * 8) {
    for (auto& W : Block) W = Gen();
    F.write(reinterpret_cast<const char*>(Block.data()), static_cast<std::streamsize>(Block.size() * 8));
  }
}

double ComposeOnce(const std::string& APath, std::int64_t& ABytes) {
  const auto Start = std::chrono::steady_clock::now();
  TkrMailMessage M;
  TkrStringList Files;
  Files.Add(APath);
  M.BuildMessage("A short text.", "", nullptr, &Files);
  M.From().SetFullAddress("Sender <sender@example.com>");
  M.ToList().Add("rcpt@example.com");
  M.SetSubject("benchmark");
  const TkrStringList& L = M.MessageSource();
  ABytes = 0;
  for (int I = 0; I < L.Count(); ++I) ABytes += static_cast<std::int64_t>(L[I].size()) + 2;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int Rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  char Templ[] = "/tmp/krbenchXXXXXX";
  const char* Dir = mkdtemp(Templ);
  if (!Dir) return 1;
  const std::string Path = std::string(Dir) + "/random.bin";
  WriteRandomFile(Path);

  double Best = 1e9;
  std::int64_t Bytes = 0;
  for (int I = 0; I < Rounds; ++I) Best = std::min(Best, ComposeOnce(Path, Bytes));
  const long OurPeak = PeakKb();

  const std::string Script =
      (std::filesystem::path(__FILE__).parent_path() / "bench_message_python.py").string();
  const std::string Cmd = "/usr/bin/python3 " + Script + " " + Path + " " + std::to_string(Rounds);
  double PySeconds = 0;
  long long PyBytes = 0, PyPeak = 0;
  if (FILE* P = popen(Cmd.c_str(), "r")) {
    if (std::fscanf(P, "python_seconds=%lf python_bytes=%lld python_peak_kb=%lld", &PySeconds, &PyBytes,
                    &PyPeak) != 3)
      PySeconds = 0;
    pclose(P);
  }
  std::filesystem::remove_all(Dir);

  const double AttachmentKb = kAttachmentSize / 1024.0;
  std::printf("krinet MessageSource: %.3f s for %lld bytes, peak memory %ld KiB (%.2fx the attachment)\n",
              Best, static_cast<long long>(Bytes), OurPeak, OurPeak / AttachmentKb);
  if (PySeconds > 0) {
    std::printf("python email:         %.3f s for %lld bytes, peak memory %lld KiB (%.2fx the attachment)\n",
                PySeconds, PyBytes, PyPeak, PyPeak / AttachmentKb);
    std::printf("speed-up: %.1fx (target >= 5x); memory: %.2fx (target <= 3x)\n", PySeconds / Best,
                OurPeak / AttachmentKb);
  } else {
    std::printf("python email: not run\n");
  }
  return 0;
}
