// Transfer encoder speed beside OpenSSL's base64 block functions, on the same 64 MiB of random bytes,
// and quoted-printable encoding of ordinary text. Prints the speed ratios at the end.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "mime/krEncoder.h"

namespace {

constexpr std::size_t kSize = 64u << 20;

const TkrByteArray& RandomBytes() {
  static const TkrByteArray Data = [] {
    TkrByteArray D(kSize);
    std::mt19937_64 Rng(42);
    for (std::size_t I = 0; I + 8 <= D.size(); I += 8) {
      const std::uint64_t V = Rng();
      for (int K = 0; K < 8; ++K)
        D[I + static_cast<std::size_t>(K)] = static_cast<std::uint8_t>(V >> (8 * K));
    }
    return D;
  }();
  return Data;
}

// Lines of words with the odd accented letter, as a letter body is.
const TkrByteArray& TypicalText() {
  static const TkrByteArray Data = [] {
    static const char* const kWords[] = {"the",          "message", "was",  "sent",    "to",      "all",
                                         "recipients",   "of",      "the",  "list",    "caf\xE9", "and",
                                         "r\xE9sum\xE9", "are",     "in",   "Latin-1", "today",   "=",
                                         "price:",       "42",      "(see", "below)."};
    std::mt19937 Rng(7);
    TkrByteArray D;
    D.reserve(kSize + 100);
    std::size_t Col = 0;
    while (D.size() < kSize) {
      const std::string W = kWords[Rng() % std::size(kWords)];
      D.insert(D.end(), W.begin(), W.end());
      Col += W.size();
      if (Col > 66) {
        D.push_back('\r');
        D.push_back('\n');
        Col = 0;
      } else {
        D.push_back(' ');
        ++Col;
      }
    }
    D.resize(kSize);
    return D;
  }();
  return Data;
}

TkrMemoryStream& SourceOf(const TkrByteArray& AData) {
  static std::map<const TkrByteArray*, TkrMemoryStream> Streams;
  TkrMemoryStream& S = Streams[&AData];
  if (S.Size() == 0) S.WriteBytes(AData);
  S.SetPosition(0);
  return S;
}

void OpenSslEncode(benchmark::State& State) {
  const TkrByteArray& In = RandomBytes();
  std::vector<unsigned char> Out(kSize / 3 * 4 + 8);
  for (auto _ : State)
    benchmark::DoNotOptimize(EVP_EncodeBlock(Out.data(), In.data(), static_cast<int>(In.size())));
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * kSize));
}

void KrBase64EncodeLines(benchmark::State& State) {
  TkrEncoder E;
  E.SetEncodeMethod(cmBase64);
  TkrMemoryStream Out;
  for (auto _ : State) {
    Out.SetPosition(0);
    E.Encode(SourceOf(RandomBytes()), Out);
  }
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * kSize));
}

void OpenSslDecode(benchmark::State& State) {
  static std::vector<unsigned char> Text;
  if (Text.empty()) {
    Text.resize(kSize / 3 * 4 + 8);
    Text.resize(static_cast<std::size_t>(
        EVP_EncodeBlock(Text.data(), RandomBytes().data(), static_cast<int>(kSize))));
  }
  std::vector<unsigned char> Out(Text.size() / 4 * 3 + 8);
  for (auto _ : State)
    benchmark::DoNotOptimize(EVP_DecodeBlock(Out.data(), Text.data(), static_cast<int>(Text.size())));
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * kSize));
}

void KrBase64DecodeLines(benchmark::State& State) {
  static TkrMemoryStream Text;
  if (Text.Size() == 0) {
    TkrEncoder E;
    E.SetEncodeMethod(cmBase64);
    E.Encode(SourceOf(RandomBytes()), Text);
  }
  TkrEncoder E;
  E.SetEncodeMethod(cmBase64);
  E.SetBatchSize(1 << 16);
  TkrMemoryStream Out;
  for (auto _ : State) {
    Text.SetPosition(0);
    Out.SetPosition(0);
    E.Decode(Text, Out);
  }
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * kSize));
}

void KrQuotedPrintableEncodeText(benchmark::State& State) {
  TkrEncoder E;
  E.SetEncodeMethod(cmQuotedPrintable);
  TkrMemoryStream Out;
  for (auto _ : State) {
    Out.SetPosition(0);
    E.Encode(SourceOf(TypicalText()), Out);
  }
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * kSize));
}

// Keeps the speed of every run so the ratios can be printed after the table.
class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& ARuns) override {
    ConsoleReporter::ReportRuns(ARuns);
    for (const Run& R : ARuns) {
      const auto It = R.counters.find("bytes_per_second");
      if (It != R.counters.end()) Speed[R.benchmark_name()] = It->second.value;
    }
  }
  std::map<std::string, double> Speed;
};

}  // namespace

int main(int argc, char** argv) {
  RandomBytes();
  TypicalText();
  benchmark::RegisterBenchmark("OpenSSL_EVP_EncodeBlock", OpenSslEncode)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("TkrEncoder_Base64_Encode_Lines76", KrBase64EncodeLines)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("OpenSSL_EVP_DecodeBlock", OpenSslDecode)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("TkrEncoder_Base64_Decode_Lines76", KrBase64DecodeLines)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("TkrEncoder_QuotedPrintable_Encode_Text", KrQuotedPrintableEncodeText)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  TRatioReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  auto Ratio = [&](const char* A, const char* B) {
    if (Reporter.Speed.count(A) && Reporter.Speed.count(B) && Reporter.Speed[B] > 0)
      std::printf("%-40s %.2f of OpenSSL (target >= 0.80)\n", A, Reporter.Speed[A] / Reporter.Speed[B]);
  };
  std::printf("\n");
  Ratio("TkrEncoder_Base64_Encode_Lines76", "OpenSSL_EVP_EncodeBlock");
  Ratio("TkrEncoder_Base64_Decode_Lines76", "OpenSSL_EVP_DecodeBlock");
  if (Reporter.Speed.count("TkrEncoder_QuotedPrintable_Encode_Text"))
    std::printf("%-40s %.0f MB/s (target >= 400)\n", "TkrEncoder_QuotedPrintable_Encode_Text",
                Reporter.Speed["TkrEncoder_QuotedPrintable_Encode_Text"] / 1e6);
  benchmark::Shutdown();
  return 0;
}
