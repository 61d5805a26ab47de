// SPDX-License-Identifier: MIT
// DKIM signing and verifying speed beside dkimpy and OpenDKIM, in alternating rounds doing the same
// work, every side starting from the bytes of the message:
//   (a) 1,000 small messages signed, then verified (rsa-sha256, 2048-bit key, relaxed/relaxed);
//   (b) one message with a 16 MiB attachment, signed and verified;
//   (c) the 16 MiB message signed by a whole process each: ours (read the file, hash the body line by
//       line as a streamed send does, sign the header), dkimpy's and OpenDKIM's test mode, start-up
//       included;
//   (d) SHA-256 of the canonical body of (b), ours against OpenSSL's EVP_Digest, both in this process;
//   (e) a DKIM-signed message composed as Send streams it (the body hashed on a pass of its own, then
//       the lines written), beside MessageSource with Sign (the message whole): time and peak memory
//       of a process per size.
// Prints, per workload, the median and the spread (min-max) of the ratio peer time / our time.
// Needs /usr/bin/python3 with python3-dkim, and opendkim. Usage: bench_dkim [rounds [MiB...]]
//   targets: (c) at least 10x dkimpy; (e) at most 16 MiB peak at 256 MiB.
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The lines of message bytes (line ends CR LF or LF).
TkrStringList LinesOf(const std::string& AData) {
  TkrStringList L;
  std::size_t P = 0;
  while (P < AData.size()) {
    std::size_t E = AData.find('\n', P);
    if (E == std::string::npos) E = AData.size();
    L.Add(AData.substr(P, E - P - (E > P && AData[E - 1] == '\r' ? 1 : 0)));
    P = E + 1;
  }
  return L;
}

std::string ReadFile(const std::string& AName) {
  std::ifstream F(AName, std::ios::binary | std::ios::ate);
  std::string Data(static_cast<std::size_t>(std::max<std::streamoff>(0, F.tellg())), '\0');
  F.seekg(0);
  F.read(Data.data(), static_cast<std::streamsize>(Data.size()));
  return Data;
}

void SetUpSigner(TkrDkim& D, const std::string& AKeyFile) {
  D.SetDomain("example.com");
  D.SetSelector("sel");
  D.SetCanonicalization("relaxed/relaxed");
  D.Key().LoadFromFile(AKeyFile);
}

// "--sign FILE KEY": a whole process that reads a message, signs it and writes it to /dev/null: the
// header as lines, the body handed to the signer line by line from the bytes (the streamed signing
// a send uses), so the body is never split into a list.
int SignProcess(const std::string& AFile, const std::string& AKey) {
  TkrDkim D;
  SetUpSigner(D, AKey);
  const std::string Data = ReadFile(AFile);
  TkrStringList Header;
  std::size_t P = 0;
  while (P < Data.size()) {
    std::size_t E = Data.find('\n', P);
    if (E == std::string::npos) E = Data.size();
    const std::size_t N = E - P - (E > P && Data[E - 1] == '\r' ? 1 : 0);
    Header.Add(Data.substr(P, N));
    P = E + 1;
    if (N == 0) break;
  }
  const std::size_t Body = P;
  D.BeginBody();
  while (P < Data.size()) {
    const char* L = Data.data() + P;
    const auto* Lf = static_cast<const char*>(std::memchr(L, '\n', Data.size() - P));
    const std::size_t E = Lf ? static_cast<std::size_t>(Lf - Data.data()) : Data.size();
    D.AddBodyLine(L, E - P - (E > P && Data[E - 1] == '\r' ? 1 : 0));
    P = E + 1;
  }
  D.SignHeader(Header);
  if (FILE* F = std::fopen("/dev/null", "wb")) {
    for (int I = 0; I < Header.Count(); ++I) std::fprintf(F, "%s\r\n", Header[I].c_str());
    std::fwrite(Data.data() + Body, 1, Data.size() - Body, F);
    std::fclose(F);
  }
  return 0;
}

// Counts the bytes of the lines as they would go on the wire.
class TCounter : public TkrMessageLineSink {
 public:
  explicit TCounter(bool AMeasure = false) : FMeasure(AMeasure) {}
  using TkrMessageLineSink::AddLine;
  void AddLine(const char*, std::size_t ASize) override { Bytes += static_cast<std::int64_t>(ASize) + 2; }
  bool WantsBase64Data() const override { return !FMeasure; }
  void AddBase64Lines(std::int64_t ADataBytes, int) override { Bytes += ADataBytes * 4 / 3; }
  std::int64_t Bytes = 0;

 private:
  bool FMeasure;
};

// "--compose-signed FILE KEY streamed|whole": composes a signed message with FILE attached, streamed
// as Send does (header with the signature, a measuring pass, the lines) or whole (MessageSource).
// Prints the bytes.
int ComposeSignedProcess(const std::string& AFile, const std::string& AKey, bool AStreamed) {
  TkrDkim D;
  SetUpSigner(D, AKey);
  TkrMailMessage M;
  M.From().SetFullAddress("Joe <joe@example.com>");
  M.ToList().Add("suzie@example.net");
  M.SetSubject("Benchmark message");
  TkrStringList Files;
  Files.Add(AFile);
  M.BuildMessage("A short text.", "", nullptr, &Files);
  M.SetDkim(&D);
  std::int64_t Bytes = 0;
  if (AStreamed) {
    TkrStringList Header;
    M.ComposeStreamHeader(Header);
    TCounter Measure(true), Wire;
    M.ComposeStreamBodies(Measure);
    M.ComposeStreamBodies(Wire);
    for (int I = 0; I < Header.Count(); ++I) Bytes += static_cast<std::int64_t>(Header[I].size()) + 2;
    Bytes += Wire.Bytes;
  } else {
    const TkrStringList& L = M.MessageSource();
    for (int I = 0; I < L.Count(); ++I) Bytes += static_cast<std::int64_t>(L[I].size()) + 2;
  }
  // The peak of this program's own memory: a child's maxrss from wait4 would count the parent's
  // pages it shared until exec.
  long Peak = 0;
  std::ifstream Status("/proc/self/status");
  for (std::string Line; std::getline(Status, Line);)
    if (Line.rfind("VmHWM:", 0) == 0) Peak = std::atol(Line.c_str() + 6);
  std::printf("%lld %ld\n", static_cast<long long>(Bytes), Peak);
  return 0;
}

// Runs a shell command as a child; gives its wall time and peak RSS (KiB).
double ProcessSeconds(const std::string& ACommand, long* APeakKb = nullptr) {
  const auto Start = std::chrono::steady_clock::now();
  const pid_t Pid = fork();
  if (Pid == 0) {
    execl("/bin/sh", "sh", "-c", (ACommand + " >/dev/null 2>&1").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int Status = 0;
  rusage U{};
  wait4(Pid, &Status, 0, &U);
  if (APeakKb) *APeakKb = U.ru_maxrss;
  const double T = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  return WIFEXITED(Status) && WEXITSTATUS(Status) == 0 ? T : -1;
}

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
  if (argc == 4 && std::strcmp(argv[1], "--sign") == 0) return SignProcess(argv[2], argv[3]);
  if (argc == 5 && std::strcmp(argv[1], "--compose-signed") == 0)
    return ComposeSignedProcess(argv[2], argv[3], std::strcmp(argv[4], "streamed") == 0);
  const int Rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<int> ComposeMib;
  for (int I = 2; I < argc; ++I) ComposeMib.push_back(std::max(1, std::atoi(argv[I])));
  if (ComposeMib.empty()) ComposeMib = {16, 256};
  const std::string Self = std::filesystem::read_symlink("/proc/self/exe").string();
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

  const std::string SmallBytes = Wire(Small), LargeBytes = Wire(Large);
  const std::string SmallSigned = ReadFile(Dir + "/small.eml.signed"),
                    LargeSigned = ReadFile(Dir + "/large.eml.signed");
  const std::string Canonical = ReadFile(Dir + "/body.canon");
  WriteFile(Dir + "/opendkim.conf", "Mode s\nDomain example.com\nSelector sel\nKeyFile " + Dir +
                                        "/key.pem\nRequireSafeKeys no\nSignatureAlgorithm rsa-sha256\n"
                                        "Canonicalization relaxed/relaxed\nSyslog no\n");
  const bool HaveOpenDkim = std::filesystem::exists("/usr/sbin/opendkim");

  TResult SignSmall{"sign 1,000 small messages", {}}, VerifySmall{"verify 1,000 small messages", {}};
  TResult SignLarge{"sign one 16 MiB attachment message", {}},
      VerifyLarge{"verify one 16 MiB attachment message", {}};
  TResult ProcessPy{"whole process signs 16 MiB: dkimpy", {}},
      ProcessOdk{"whole process signs 16 MiB: OpenDKIM", {}};
  TResult Hash{"sha256 of the 16 MiB canonical body: EVP_Digest", {}};
  const std::string PyProcess =
      "/usr/bin/python3 " + Py + " sign " + Dir + "/large.eml " + Dir + "/key.pem 1";
  const std::string OdkProcess = "/usr/sbin/opendkim -x " + Dir + "/opendkim.conf -t " + Dir + "/large.eml";
  const std::string OurProcess = Self + " --sign " + Dir + "/large.eml " + Dir + "/key.pem";
  for (int Round = 0; Round < Rounds; ++Round) {
    // Every side starts from the bytes: ours splits them into lines inside the clock.
    const double Ours1 = Seconds([&] {
      TkrDkim D;
      Signer(D);
      for (int I = 0; I < 1000; ++I) {
        TkrStringList L = LinesOf(SmallBytes);
        D.Sign(L);
      }
    });
    SignSmall.Ratios.push_back(PeerSeconds("sign", "small.eml", 1000) / Ours1);
    const double Ours2 = Seconds([&] {
      TkrDkim D;
      Verifier(D);
      for (int I = 0; I < 1000; ++I) {
        TkrStringList L = LinesOf(SmallSigned);
        D.Verify(L);
      }
    });
    VerifySmall.Ratios.push_back(PeerSeconds("verify", "small.eml", 1000) / Ours2);
    const double Ours3 = Seconds([&] {
      TkrDkim D;
      Signer(D);
      TkrStringList L = LinesOf(LargeBytes);
      D.Sign(L);
    });
    SignLarge.Ratios.push_back(PeerSeconds("sign", "large.eml", 1) / Ours3);
    const double Ours4 = Seconds([&] {
      TkrDkim D;
      Verifier(D);
      TkrStringList L = LinesOf(LargeSigned);
      D.Verify(L);
    });
    VerifyLarge.Ratios.push_back(PeerSeconds("verify", "large.eml", 1) / Ours4);

    // Whole processes, the first one moving on each round.
    double Own = 0, PyT = 0, OdkT = 0;
    for (int K = 0; K < 3; ++K) switch ((K + Round) % 3) {
        case 0:
          Own = ProcessSeconds(OurProcess);
          break;
        case 1:
          PyT = ProcessSeconds(PyProcess);
          break;
        default:
          OdkT = HaveOpenDkim ? ProcessSeconds(OdkProcess) : -1;
      }
    if (Own > 0 && PyT > 0) ProcessPy.Ratios.push_back(PyT / Own);
    if (Own > 0 && OdkT > 0) ProcessOdk.Ratios.push_back(OdkT / Own);

    const double Ours5 = Seconds([&] {
      TkrSha256 H;
      H.Init();
      const TkrByteArray Bytes(Canonical.begin(), Canonical.end());
      H.Update(Bytes, 0, static_cast<int>(Bytes.size()));
      TkrByteArray D;
      H.Done(D);
    });
    const double Evp = Seconds([&] {
      unsigned char Md[EVP_MAX_MD_SIZE];
      unsigned int N = 0;
      EVP_Digest(Canonical.data(), Canonical.size(), Md, &N, EVP_sha256(), nullptr);
    });
    Hash.Ratios.push_back(Evp / Ours5);
    std::fprintf(stderr,
                 "round %d: ours %.3fs %.3fs %.3fs %.3fs process %.3fs (dkimpy %.3fs, opendkim %.3fs)\n",
                 Round + 1, Ours1, Ours2, Ours3, Ours4, Own, PyT, OdkT);
  }
  for (const TResult* R :
       {&SignSmall, &VerifySmall, &SignLarge, &VerifyLarge, &ProcessPy, &ProcessOdk, &Hash})
    if (!R->Ratios.empty()) Report(*R);
  std::printf("(the EVP row copies the body into a byte array first, as a TkrHash caller does)\n\n");

  // (e) The signed message composed streamed and whole, one process each, alternately.
  std::printf("%-28s %10s %12s   %10s %12s\n", "DKIM-signed compose", "streamed", "peak RSS", "whole",
              "peak RSS");
  for (const int Mib : ComposeMib) {
    const std::string File = Dir + "/compose.bin";
    {
      std::ofstream F(File, std::ios::binary);
      std::mt19937_64 Gen(Mib);
      std::vector<std::uint64_t> Block(1 << 16);
      for (long Done = 0; Done < (static_cast<long>(Mib) << 20);
           Done += static_cast<long>(Block.size() * 8)) {
        for (auto& W : Block) W = Gen();
        F.write(reinterpret_cast<const char*>(Block.data()), static_cast<std::streamsize>(Block.size() * 8));
      }
    }
    std::vector<double> St, Wh;
    long StPeak = 0, WhPeak = 0;
    const int ComposeRounds = Mib > 64 ? 1 : Rounds;
    for (int Round = 0; Round < ComposeRounds; ++Round) {
      long P1 = 0, P2 = 0;
      const std::string Base = Self + " --compose-signed " + File + " " + Dir + "/key.pem ";
      const auto Run = [&](const std::string& AMode, long& APeak) {
        long long Bytes = 0;
        std::string Out;
        double T = Seconds([&] { Out = CommandOutput(Base + AMode); });
        if (std::sscanf(Out.c_str(), "%lld %ld", &Bytes, &APeak) != 2) T = -1;
        return T;
      };
      if (Round % 2 == 0) {
        St.push_back(Run("streamed", P1));
        Wh.push_back(Run("whole", P2));
      } else {
        Wh.push_back(Run("whole", P2));
        St.push_back(Run("streamed", P1));
      }
      StPeak = std::max(StPeak, P1);
      WhPeak = std::max(WhPeak, P2);
    }
    char Name[64];
    std::snprintf(Name, sizeof Name, "%d MiB attachment", Mib);
    std::printf("%-28s %8.3f s %8.1f MiB   %8.3f s %8.1f MiB\n", Name, SpreadOf(St).Median, StPeak / 1024.0,
                SpreadOf(Wh).Median, WhPeak / 1024.0);
    std::fflush(stdout);
  }
  std::filesystem::remove_all(Dir);
  return 0;
}
