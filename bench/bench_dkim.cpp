// SPDX-License-Identifier: MIT
// DKIM signing and verifying speed beside dkimpy, in alternating rounds doing the same work:
//   (a) 1,000 small messages signed, then verified (rsa-sha256, 2048-bit key, relaxed/relaxed);
//   (b) one message with a 16 MiB attachment, signed and verified;
//   (c) body hashing alone: the canonical body of (b) hashed here, against openssl dgst -sha256 on
//       the same canonical body (a file, so openssl's start-up is part of its time).
// Prints, per workload, the median and the spread (min-max) of the ratio peer time / our time.
// Needs /usr/bin/python3 with python3-dkim. Usage: bench_dkim [rounds]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "crypto/krCryptHash.h"
#include "dkim/krDkim.h"
#include "krBenchTable.h"
#include "mime/krEncoder.h"
#include "mime/krMailMessage.h"

using namespace krinet;

namespace {

void WriteFile(const std::string& AName, const std::string& AData) {
  std::ofstream(AName, std::ios::binary) << AData;
}

std::string Wire(const TkrStringList& ALines) {
  std::string S;
  for (int I = 0; I < ALines.Count(); ++I) S += ALines[I] + "\r\n";
  return S;
}

// dkimpy doing the same work; prints the seconds its loop took (interpreter start-up excluded).
const char* const kPythonPeer = R"PY(
import sys, time, dkim
mode, msgfile, keyfile, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
msg = open(msgfile, "rb").read()
key = open(keyfile, "rb").read()
record = open(keyfile + ".txt", "rb").read()
dnsfunc = lambda name, timeout=5: record
if mode == "sign":
    start = time.perf_counter()
    for _ in range(count):
        dkim.sign(msg, b"sel", b"example.com", key, canonicalize=(b"relaxed", b"relaxed"),
                  include_headers=[b"from", b"to", b"subject", b"date", b"mime-version", b"content-type"])
    print(time.perf_counter() - start)
else:
    signed = open(msgfile + ".signed", "rb").read()
    start = time.perf_counter()
    for _ in range(count):
        assert dkim.verify(signed, dnsfunc=dnsfunc)
    print(time.perf_counter() - start)
)PY";

struct TResult {
  std::string Name;
  std::vector<double> Ratios;
};

void Report(const TResult& R) {
  std::vector<double> V = R.Ratios;
  std::sort(V.begin(), V.end());
  std::printf("%-44s peer/ours median %7.2fx  spread %.2f-%.2f  (%zu rounds)\n", R.Name.c_str(),
              V[V.size() / 2], V.front(), V.back(), V.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int Rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  char Templ[] = "/tmp/krbench-dkim-XXXXXX";
  const std::string Dir = mkdtemp(Templ);
  const std::string Py = Dir + "/peer.py";
  WriteFile(Py, kPythonPeer);

  TkrCryptApiRsaKey Key;
  Key.Init();
  Key.GenerateKey();
  const std::string B64 = TkrEncoder::EncodeBytes(Key.GetRsaPrivateKey(), cmBase64);
  std::string Pem = "-----BEGIN RSA PRIVATE KEY-----\n";
  for (std::size_t P = 0; P < B64.size(); P += 64) Pem += B64.substr(P, 64) + "\n";
  Pem += "-----END RSA PRIVATE KEY-----\n";
  WriteFile(Dir + "/key.pem", Pem);
  WriteFile(Dir + "/key.pem.txt",
            "v=DKIM1; k=rsa; p=" + TkrEncoder::EncodeBytes(Key.GetPublicKeyInfo(), cmBase64));

  auto Compose = [&](const std::string& AAttachment) {
    TkrMailMessage M;
    M.From().SetFullAddress("Joe <joe@example.com>");
    M.ToList().Add("suzie@example.net");
    M.SetSubject("Benchmark message");
    TkrStringList Files;
    if (!AAttachment.empty()) Files.Add(AAttachment);
    M.BuildMessage("Hello,\r\n\r\nthis is a short letter with   some spaces  \r\nand a second line.\r\n", "",
                   nullptr, AAttachment.empty() ? nullptr : &Files);
    return TkrStringList(M.MessageSource());
  };
  const TkrStringList Small = Compose("");
  {
    std::mt19937 Gen(1);
    std::string Data(16 << 20, '\0');
    for (auto& C : Data) C = static_cast<char>(Gen() & 0xFF);
    WriteFile(Dir + "/attachment.bin", Data);
  }
  const TkrStringList Large = Compose(Dir + "/attachment.bin");
  WriteFile(Dir + "/small.eml", Wire(Small));
  WriteFile(Dir + "/large.eml", Wire(Large));

  auto Signer = [&](TkrDkim& D) {
    D.SetDomain("example.com");
    D.SetSelector("sel");
    D.SetCanonicalization("relaxed/relaxed");
    D.Key().SetRsaPrivateKey(Key.GetRsaPrivateKey());
  };
  const TkrByteArray PublicKey = Key.GetPublicKeyInfo();
  auto Verifier = [&](TkrDkim& D) {
    D.OnGetPublicKey = [&](TkrObject*, TkrDkimSignature*, TkrByteArray& K) { K = PublicKey; };
  };
  // Signed copies for the verifying runs.
  for (const auto& [Name, Lines] :
       {std::pair{std::string("small"), &Small}, std::pair{std::string("large"), &Large}}) {
    TkrDkim D;
    Signer(D);
    TkrStringList L = *Lines;
    D.Sign(L);
    WriteFile(Dir + "/" + Name + ".eml.signed", Wire(L));
  }

  // The canonical body of the large message, for openssl.
  TkrStringList LargeCopy = Large;
  TkrDkimSimpleCanonicalizer Simple;
  WriteFile(Dir + "/body.canon", Simple.CanonicalizeBody(LargeCopy));

  auto PeerSeconds = [&](const std::string& AMode, const std::string& AMessage, int ACount) {
    return std::atof(CommandOutput("/usr/bin/python3 " + Py + " " + AMode + " " + Dir + "/" + AMessage + " " +
                                   Dir + "/key.pem " + std::to_string(ACount))
                         .c_str());
  };

  TResult SignSmall{"sign 1,000 small messages", {}}, VerifySmall{"verify 1,000 small messages", {}};
  TResult SignLarge{"sign one 16 MiB attachment message", {}},
      VerifyLarge{"verify one 16 MiB attachment message", {}};
  TResult Hash{"body hash (canonicalize+sha256) vs openssl dgst", {}};
  for (int Round = 0; Round < Rounds; ++Round) {
    const double Ours1 = Seconds([&] {
      TkrDkim D;
      Signer(D);
      for (int I = 0; I < 1000; ++I) {
        TkrStringList L = Small;
        D.Sign(L);
      }
    });
    SignSmall.Ratios.push_back(PeerSeconds("sign", "small.eml", 1000) / Ours1);

    TkrStringList SignedSmall;
    {
      TkrDkim D;
      Signer(D);
      SignedSmall = Small;
      D.Sign(SignedSmall);
    }
    const double Ours2 = Seconds([&] {
      TkrDkim D;
      Verifier(D);
      for (int I = 0; I < 1000; ++I) D.Verify(SignedSmall);
    });
    VerifySmall.Ratios.push_back(PeerSeconds("verify", "small.eml", 1000) / Ours2);

    TkrStringList SignedLarge = Large;
    const double Ours3 = Seconds([&] {
      TkrDkim D;
      Signer(D);
      D.Sign(SignedLarge);
    });
    SignLarge.Ratios.push_back(PeerSeconds("sign", "large.eml", 1) / Ours3);
    const double Ours4 = Seconds([&] {
      TkrDkim D;
      Verifier(D);
      D.Verify(SignedLarge);
    });
    VerifyLarge.Ratios.push_back(PeerSeconds("verify", "large.eml", 1) / Ours4);

    const double Ours5 = Seconds([&] {
      TkrSha256 H;
      H.Init();
      TkrByteArray Chunk;
      Simple.CanonicalizeBodyTo(LargeCopy, [&](const char* AData, std::size_t ACount) {
        Chunk.assign(AData, AData + ACount);
        H.Update(Chunk, 0, static_cast<int>(Chunk.size()));
      });
      TkrByteArray D;
      H.Done(D);
    });
    const double Openssl = Seconds([&] { CommandOutput("openssl dgst -sha256 " + Dir + "/body.canon"); });
    Hash.Ratios.push_back(Openssl / Ours5);
    std::fprintf(stderr, "round %d: ours %.3fs %.3fs %.3fs %.3fs hash %.3fs (openssl %.3fs)\n", Round + 1,
                 Ours1, Ours2, Ours3, Ours4, Ours5, Openssl);
  }
  for (const TResult* R : {&SignSmall, &VerifySmall, &SignLarge, &VerifyLarge, &Hash}) Report(*R);
  std::filesystem::remove_all(Dir);
  return 0;
}
