// SPDX-License-Identifier: MIT
// Reading time over input shapes that once took quadratic time: each shape is read at n, 2n and 4n
// in one run, and the ratios t(2n)/t(n) and t(4n)/t(2n) are printed (about 2 when reading is
// linear, about 4 when it is quadratic). Rounds alternate the sizes; the median of each is used.
//
//   bench_parse_scaling [n-scale] [rounds]    n-scale multiplies every shape's base size (default 1)
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "krBenchTable.h"
#include "mime/krMailMessage.h"

using namespace krinet;

namespace {

const std::string kHead =
    "From: a@example.com\r\nDate: Sat, 2 Jan 2027 06:00:00 +0000\r\nMIME-Version: 1.0\r\n";

struct TShape {
  const char* Name;
  long Base;  // n for this shape
  std::function<std::string(long)> Make;
};

std::string Folded(const char* AField, const std::string& AItem, long N) {
  std::string R = kHead + AField + ": x";
  R.reserve(R.size() + static_cast<std::size_t>(N) * (AItem.size() + 3));
  for (long I = 0; I < N; ++I) R += "\r\n " + AItem;
  return R + "\r\n\r\nbody\r\n";
}

std::vector<TShape> Shapes() {
  return {
      {"folded To, one address a line", 50000, [](long N) { return Folded("To", "<u@example.com>", N); }},
      {"folded References", 50000, [](long N) { return Folded("References", "<id@example.com>", N); }},
      {"folded Subject", 50000, [](long N) { return Folded("Subject", "word", N); }},
      {"folded unknown field", 50000, [](long N) { return Folded("X-Long", "word", N); }},
      {"RFC 2231 filename sections", 20000,
       [](long N) {
         std::string R = kHead +
                         "Content-Type: application/octet-stream\r\n"
                         "Content-Disposition: attachment";
         for (long I = 0; I < N; ++I)
           R += ";\r\n filename*" + std::to_string(I) + "*=" + (I ? "" : "utf-8''") + "a%C3%A9";
         return R + "\r\nContent-Transfer-Encoding: base64\r\n\r\nYWJj\r\n";
       }},
      {"header fields", 50000,
       [](long N) {
         std::string R = kHead;
         for (long I = 0; I < N; ++I) R += "X-F" + std::to_string(I) + ": value\r\n";
         return R + "\r\nbody\r\n";
       }},
      {"one long header line", 1 << 19,
       [](long N) {
         return kHead + "X-Long: " + std::string(static_cast<std::size_t>(N), 'a') + "\r\n\r\nb\r\n";
       }},
      {"encoded words in Subject", 20000,
       [](long N) {
         std::string R = kHead + "Subject:";
         for (long I = 0; I < N; ++I) R += " =?utf-8?q?w=C3=A9?=";
         return R + "\r\n\r\nbody\r\n";
       }},
      {"addresses on one To line", 20000,
       [](long N) {
         std::string R = kHead + "Cc: ";
         for (long I = 0; I < N; ++I) R += (I ? ", " : "") + std::string("Name <u@example.com>");
         return R + "\r\n\r\nbody\r\n";
       }},
      {"body without line break", 1 << 21,
       [](long N) { return kHead + "\r\n" + std::string(static_cast<std::size_t>(N), 'a'); }},
      {"small parts (below the part cap)", 2000,
       [](long N) {
         std::string R = kHead + "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n";
         for (long I = 0; I < N; ++I) R += "--B\r\nContent-Type: text/plain\r\n\r\npart\r\n";
         return R + "--B--\r\n";
       }},
      {"nested parts (depth capped)", 2000,
       [](long N) {
         std::string R = kHead + "Content-Type: multipart/mixed; boundary=\"B0\"\r\n\r\n";
         for (long I = 1; I <= N; ++I)
           R += "--B" + std::to_string(I - 1) + "\r\nContent-Type: multipart/mixed; boundary=\"B" +
                std::to_string(I) + "\"\r\n\r\n";
         return R + "--B" + std::to_string(N) + "--\r\n";
       }},
  };
}

// The header limits are lifted, so that the reader's own scaling shows (with the default limits a
// long field or header is cut at a bounded size, and the larger sizes cost no more).
double ReadSeconds(const std::string& AData) {
  return Seconds([&] {
    TkrMailMessage M;
    M.SetMaxHeaderFieldSize(1 << 30);
    M.SetMaxHeaderSize(1 << 30);
    M.SetMaxHeaderFields(1 << 30);
    M.LoadFromString(AData);
  });
}

}  // namespace

int main(int argc, char** argv) {
  const double Scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  const int Rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  std::printf("%-32s %10s %10s %10s %10s %14s %14s\n", "shape", "n", "t(n) ms", "t(2n) ms", "t(4n) ms",
              "t(2n)/t(n)", "t(4n)/t(2n)");
  for (const TShape& S : Shapes()) {
    const long N = std::max(1L, static_cast<long>(S.Base * Scale));
    const std::string In[3] = {S.Make(N), S.Make(2 * N), S.Make(4 * N)};
    std::vector<double> T[3], R1, R2;
    for (int R = 0; R < Rounds; ++R) {
      // Alternate the order, so that a warm cache favours no size.
      double Round[3];
      for (int K = 0; K < 3; ++K) {
        const int I = R % 2 ? 2 - K : K;
        Round[I] = ReadSeconds(In[I]);
      }
      for (int K = 0; K < 3; ++K) T[K].push_back(Round[K] * 1000);
      R1.push_back(Round[1] / Round[0]);
      R2.push_back(Round[2] / Round[1]);
    }
    std::printf("%-32s %10ld %10.2f %10.2f %10.2f %14s %14s\n", S.Name, N, SpreadOf(T[0]).Median,
                SpreadOf(T[1]).Median, SpreadOf(T[2]).Median, FormatSpread(SpreadOf(R1)).c_str(),
                FormatSpread(SpreadOf(R2)).c_str());
    std::fflush(stdout);
  }
  rusage U{};
  getrusage(RUSAGE_SELF, &U);
  std::printf("peak RSS of the run: %.1f MiB\n", U.ru_maxrss / 1024.0);
  return 0;
}
