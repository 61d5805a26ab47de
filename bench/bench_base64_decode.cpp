// SPDX-License-Identifier: MIT
// Base64 decoding of 64 MiB of data, in 76-character lines with CR LF and as one unbroken run, by each
// of the library's decoding paths (scalar, SSE4.1, AVX2; the best one is what a process uses) beside
// Node's Buffer.write(s, 'base64') on the same text. Node decodes in its own process and times only
// the decoding; the two sides take turns round after round (the first one changes every round). Each
// row gives our median time and Node's time over ours per round as median (min-max): above 1 we are
// faster.
//
// Usage: bench_base64_decode [ROUNDS]. Target: the best path at least 1.0x Node on the line form.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "krBenchTable.h"
#include "mime/krEncoder.h"

using namespace krinet;

namespace {

constexpr std::size_t kSize = 64u << 20;

// Node reads the file as a string outside the clock and prints the seconds of each of ROUNDS decodes.
const char* kNode =
    "const fs=require('fs');const s=fs.readFileSync(process.argv[2],'latin1');"
    "const b=Buffer.allocUnsafe(s.length);const r=[];"
    "for(let i=0;i<+process.argv[3];i++){const t=process.hrtime.bigint();const n=b.write(s,'base64');"
    "r.push(Number(process.hrtime.bigint()-t)/1e9);if(n<1)process.exit(1);}"
    "console.log(r.join(' '));";

std::vector<double> NodeSeconds(const std::string& APath, int AReps) {
  const std::string Script = "/tmp/krbench_b64_" + std::to_string(getpid()) + ".js";
  std::ofstream(Script) << kNode;
  const std::string Out = CommandOutput("node " + Script + " " + APath + " " + std::to_string(AReps));
  std::remove(Script.c_str());
  std::vector<double> R;
  char* P = const_cast<char*>(Out.c_str());
  for (char* E; (E = nullptr, true);) {
    const double V = std::strtod(P, &E);
    if (E == P) break;
    R.push_back(V);
    P = E;
  }
  return R;
}

double LastOf(const std::vector<double>& AValues) {
  return AValues.empty() ? 0 : AValues.back();
}

}  // namespace

int main(int argc, char** argv) {
  const int Rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  TkrByteArray Data(kSize);
  std::mt19937_64 Rng(42);
  for (auto& B : Data) B = static_cast<std::uint8_t>(Rng());
  const std::string Forms[2] = {TkrEncoder::EncodeBytesToLines(Data, cmBase64),
                                TkrEncoder::EncodeBytes(Data, cmBase64)};
  const char* FormNames[2] = {"76-char lines", "unbroken"};
  const char* PathNames[3] = {"scalar", "SSE4.1", "AVX2"};
  const TkrBase64Path Best = SetBase64CodecPath(bpAvx2);
  const bool HaveNode = !CommandOutput("node --version").empty() && CommandOutput("node --version")[0] == 'v';
  std::printf("best path on this machine: %s; %d rounds\n\n", PathNames[Best], Rounds);
  std::printf("%-15s %-8s %10s %10s  %-26s\n", "input", "path", "time", "MB/s", "Node/ours median (min-max)");
  char Templ[] = "/tmp/krb64XXXXXX";
  const int Fd = mkstemp(Templ);
  if (Fd < 0) return 1;
  close(Fd);
  for (int F = 0; F < 2; ++F) {
    std::ofstream(Templ, std::ios::binary) << Forms[F];
    TkrMemoryStream In;
    In.WriteString(Forms[F]);
    TkrMemoryStream Out;
    Out.SetSize(static_cast<std::int64_t>(kSize) + 64);
    TkrEncoder E;
    E.SetEncodeMethod(cmBase64);
    E.SetBatchSize(1 << 16);
    for (int P = 0; P <= Best; ++P) {
      SetBase64CodecPath(static_cast<TkrBase64Path>(P));
      std::vector<double> Ours, Ratios;
      for (int R = 0; R < Rounds; ++R) {
        const auto Mine = [&] {
          return Seconds([&] {
            In.SetPosition(0);
            Out.SetPosition(0);
            E.Decode(In, Out);
          });
        };
        double T = 0, N = 0;
        if (R % 2 == 0) {
          T = Mine();
          if (HaveNode) N = LastOf(NodeSeconds(Templ, 3));
        } else {
          if (HaveNode) N = LastOf(NodeSeconds(Templ, 3));
          T = Mine();
        }
        if (Out.Position() != static_cast<std::int64_t>(kSize)) {
          std::printf("decoding gave %lld bytes\n", static_cast<long long>(Out.Position()));
          return 1;
        }
        Ours.push_back(T);
        if (HaveNode && N > 0) Ratios.push_back(N / T);
      }
      const double Median = SpreadOf(Ours).Median;
      std::printf("%-15s %-8s %8.1f ms %10.0f  %-26s\n", P == 0 ? FormNames[F] : "", PathNames[P],
                  Median * 1000, static_cast<double>(Forms[F].size()) / Median / 1e6,
                  HaveNode ? FormatSpread(SpreadOf(Ratios)).c_str() : "node not found");
      std::fflush(stdout);
    }
  }
  std::remove(Templ);
  std::printf("\nNode's figure is the last of three decodes in its process (its warmed-up speed)\n");
  return 0;
}
