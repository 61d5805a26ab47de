// SPDX-License-Identifier: MIT
// Transfer encoder speed beside OpenSSL's base64 functions on the same 64 MiB of random bytes, and
// quoted-printable encoding of ordinary text. The two sides take turns round after round (the first
// one changes every round) on the same input, and every output buffer is allocated at its full size
// before the first clock starts. Each row gives the median time of the rounds and OpenSSL's time over
// ours per round as median (min-max): above 1 we are faster.
//
// Usage: bench_encoder [ROUNDS]. Targets: base64 at least 0.8 of OpenSSL's speed (a ratio of at least
// 0.8), quoted-printable at least 400 MB/s.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "krBenchTable.h"
#include "mime/krEncoder.h"

using namespace krinet;

namespace {

constexpr std::size_t kSize = 64u << 20;

TkrByteArray RandomBytes() {
  TkrByteArray D(kSize);
  std::mt19937_64 Rng(42);
  for (std::size_t I = 0; I + 8 <= D.size(); I += 8) {
    const std::uint64_t V = Rng();
    for (int K = 0; K < 8; ++K) D[I + static_cast<std::size_t>(K)] = static_cast<std::uint8_t>(V >> (8 * K));
  }
  return D;
}

// Lines of words with the odd accented letter, as a letter body is.
TkrByteArray TypicalText() {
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
}

TkrMemoryStream StreamOf(const TkrByteArray& AData) {
  TkrMemoryStream S;
  S.WriteBytes(AData);
  return S;
}

// Output of AEncoder for AIn, to learn how large the destination must be.
TkrMemoryStream Encoded(TkrEncoder& AEncoder, TkrMemoryStream& AIn) {
  TkrMemoryStream Out;
  AIn.SetPosition(0);
  AEncoder.Encode(AIn, Out);
  return Out;
}

struct TRow {
  std::string Work;
  std::function<void()> Ours;
  std::string PeerName;  // empty: no peer, the row gives our speed
  std::function<void()> Peer;
};

}  // namespace

int main(int argc, char** argv) {
  const int Rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const TkrByteArray Random = RandomBytes();
  TkrMemoryStream RandomIn = StreamOf(Random);
  TkrMemoryStream TextIn = StreamOf(TypicalText());

  TkrEncoder Base64;
  Base64.SetEncodeMethod(cmBase64);
  TkrMemoryStream Base64Text = Encoded(Base64, RandomIn);  // 76 characters and CR LF a line
  TkrMemoryStream Base64Out;
  Base64Out.SetSize(Base64Text.Size());

  TkrEncoder Base64Decoder;
  Base64Decoder.SetEncodeMethod(cmBase64);
  Base64Decoder.SetBatchSize(1 << 16);
  TkrMemoryStream DecodedOut;
  DecodedOut.SetSize(static_cast<std::int64_t>(kSize));

  TkrEncoder Qp;
  Qp.SetEncodeMethod(cmQuotedPrintable);
  TkrMemoryStream QpOut = Encoded(Qp, TextIn);

  // OpenSSL's outputs, sized as generously before the clocks start.
  std::vector<unsigned char> BlockOut(kSize / 3 * 4 + 8);
  std::vector<unsigned char> LinesOut(kSize / 48 * 65 + 128);
  std::vector<unsigned char> BlockText(kSize / 3 * 4 + 8);
  BlockText.resize(
      static_cast<std::size_t>(EVP_EncodeBlock(BlockText.data(), Random.data(), static_cast<int>(kSize))));
  std::vector<unsigned char> RawOut(kSize + 64);
  EVP_ENCODE_CTX* Ctx = EVP_ENCODE_CTX_new();

  // Where the two sides do not do exactly the same work, the peer's name says how it differs.
  const std::vector<TRow> Rows = {
      {"base64 encode 64 MiB",
       [&] {
         RandomIn.SetPosition(0);
         Base64Out.SetPosition(0);
         Base64.Encode(RandomIn, Base64Out);
       },
       "EVP_EncodeUpdate (64 + LF lines)",
       [&] {
         int N = 0, M = 0;
         EVP_EncodeInit(Ctx);
         EVP_EncodeUpdate(Ctx, LinesOut.data(), &N, Random.data(), static_cast<int>(kSize));
         EVP_EncodeFinal(Ctx, LinesOut.data() + N, &M);
       }},
      {"",
       [&] {
         RandomIn.SetPosition(0);
         Base64Out.SetPosition(0);
         Base64.Encode(RandomIn, Base64Out);
       },
       "EVP_EncodeBlock (no line breaks)",
       [&] { EVP_EncodeBlock(BlockOut.data(), Random.data(), static_cast<int>(kSize)); }},
      {"base64 decode 64 MiB",
       [&] {
         Base64Text.SetPosition(0);
         DecodedOut.SetPosition(0);
         Base64Decoder.Decode(Base64Text, DecodedOut);
       },
       "EVP_DecodeUpdate (same text)",
       [&] {
         int N = 0, M = 0;
         EVP_DecodeInit(Ctx);
         EVP_DecodeUpdate(Ctx, RawOut.data(), &N, Base64Text.Memory(), static_cast<int>(Base64Text.Size()));
         EVP_DecodeFinal(Ctx, RawOut.data() + N, &M);
       }},
      {"",
       [&] {
         Base64Text.SetPosition(0);
         DecodedOut.SetPosition(0);
         Base64Decoder.Decode(Base64Text, DecodedOut);
       },
       "EVP_DecodeBlock (no line breaks)",
       [&] { EVP_DecodeBlock(RawOut.data(), BlockText.data(), static_cast<int>(BlockText.size())); }},
      {"QP encode 64 MiB text",
       [&] {
         TextIn.SetPosition(0);
         QpOut.SetPosition(0);
         Qp.Encode(TextIn, QpOut);
       },
       "", nullptr},
  };

  std::printf("%d rounds; time: median of the rounds; ratio: the peer's time over ours, per round\n\n",
              Rounds);
  std::printf("%-22s %10s  %-34s %10s  %-22s %s\n", "work", "krinet", "peer", "peer",
              "ratio median (min-max)", "target");
  for (const TRow& Row : Rows) {
    std::vector<double> Ours, Peer, Ratios;
    for (int R = 0; R < Rounds; ++R) {
      double O = 0, P = 0;
      if (!Row.Peer) {
        O = Seconds(Row.Ours);
      } else if (R % 2 == 0) {
        O = Seconds(Row.Ours);
        P = Seconds(Row.Peer);
      } else {
        P = Seconds(Row.Peer);
        O = Seconds(Row.Ours);
      }
      Ours.push_back(O);
      if (Row.Peer) {
        Peer.push_back(P);
        Ratios.push_back(P / O);
      }
    }
    const double OurTime = SpreadOf(Ours).Median;
    if (Row.Peer)
      std::printf("%-22s %7.1f ms  %-34s %7.1f ms  %-22s >= 0.8\n", Row.Work.c_str(), OurTime * 1e3,
                  Row.PeerName.c_str(), SpreadOf(Peer).Median * 1e3, FormatSpread(SpreadOf(Ratios)).c_str());
    else
      std::printf("%-22s %7.1f ms  %-34s %10s  %-22s >= 400 MB/s\n", Row.Work.c_str(), OurTime * 1e3,
                  "(none)", "", (std::to_string(static_cast<int>(kSize / OurTime / 1e6)) + " MB/s").c_str());
    std::fflush(stdout);
  }
  EVP_ENCODE_CTX_free(Ctx);
  return 0;
}
