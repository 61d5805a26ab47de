// SPDX-License-Identifier: MIT
// Reading messages: one with a 64 MiB base64 attachment and one of 2,000 parts, read by this library
// (LoadFromFile, every attachment decoded into memory), by Python's email package (policy.default)
// and by GMime, each in its own process, alternately, round after round. Prints per message the
// median and spread (min-max) of the time ratios Python/krinet and GMime/krinet, and each reader's
// peak memory; krinet also reads with every attachment decoded into a file (a caller's stream). The
// readers take turns, the first one moving on each round. Targets: at least 10x Python and 1.2x
// GMime, peak RSS with attachments in a file not above GMime's. Then the peak memory of reading two
// hostile inputs.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "mime/krEncoder.h"
#include "mime/krMailMessage.h"

using namespace krinet;

namespace {

// What one reader run reports. Seconds stays negative when there is no usable measurement, and
// main takes a ratio only from times above zero.
struct TResult {
  double Seconds = -1;
  long long Bytes = 0;
  long PeakKb = 0;
};

// AToFile: every attachment is decoded into a file (the caller's stream), not into memory.
TResult ReadOwn(const std::string& APath, bool AToFile) {
  // The clock covers building the message object, loading, decoding, walking the bodies and
  // deleting the output file. It stops before M is destroyed, so freeing the message is not timed.
  const auto Start = std::chrono::steady_clock::now();
  TkrMailMessage M;
  long long Total = 0;
  // One name serves all attachments of the message, so a single remove after the walk is enough.
  // It lies beside the input, inside the directory main deletes at the end.
  const std::string Out = APath + ".part";
  M.OnSaveAttachment = [&](TkrObject*, TkrMessageBody*, std::string&, std::unique_ptr<TkrStream>& D,
                           bool& H) {
    if (AToFile)
      D = std::make_unique<TkrFileStream>(Out, fmCreate);
    else
      D = std::make_unique<TkrMemoryStream>();
    H = true;
  };
  // Attachments are counted here by the size of their finished stream and text bodies in the walk
  // below. The sum shows how much each reader really decoded.
  M.OnAttachmentSaved = [&](TkrObject*, TkrMessageBody*, const std::string&, TkrStream& D) {
    Total += D.Size();
  };
  M.LoadFromFile(APath);
  // A std::function rather than auto, because the lambda has to call itself for multiparts nested
  // in multiparts.
  std::function<void(const TkrMessageBodies&)> Walk = [&](const TkrMessageBodies& L) {
    for (int I = 0; I < L.Count(); ++I) {
      // Joining the lines into one string is deliberate work inside the timed span: the text has
      // to be produced, not just parsed.
      if (auto* T = dynamic_cast<const TkrTextBody*>(L.Items(I))) Total += T->Strings().Text().size();
      if (auto* Mp = dynamic_cast<const TkrMultipartBody*>(L.Items(I))) Walk(Mp->Bodies());
    }
  };
  Walk(M.Bodies());
  if (AToFile) std::remove(Out.c_str());
  TResult R;
  R.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  R.Bytes = Total;
  // ru_maxrss is the high-water mark of the whole process and never falls again. Two reads in one
  // process would therefore report the larger peak for both, which is why main starts a new
  // process for each read.
  rusage U{};
  getrusage(RUSAGE_SELF, &U);
  R.PeakKb = U.ru_maxrss;
  return R;
}

// Runs a reader through the shell and waits for it. The reader must begin its output with the line
// that the --read branch of main prints, fields in the same order.
TResult RunReader(const std::string& ACommand) {
  TResult R;
  if (FILE* P = popen(ACommand.c_str(), "r")) {
    // A reader that prints nothing gives EOF here. One that breaks off after the first field has
    // already filled Seconds, so it is set back to -1 to keep a half-read result out of the
    // ratios.
    if (std::fscanf(P, "seconds=%lf bytes=%lld peak_kb=%ld", &R.Seconds, &R.Bytes, &R.PeakKb) != 3)
      R.Seconds = -1;
    pclose(P);
  }
  return R;
}

std::string Base64Lines(const TkrByteArray& AData) {
  TkrEncoder E;
  E.SetEncodeMethod(cmBase64);
  TkrMemoryStream In, Out;
  In.WriteBytes(AData);
  // Writing leaves the position at the end of the data, and Encode reads from the current
  // position, so without the rewind there would be nothing to encode.
  In.SetPosition(0);
  E.Encode(In, Out);
  return std::string(reinterpret_cast<const char*>(Out.Memory()), static_cast<std::size_t>(Out.Size()));
}

// Keeps the low byte of each 64-bit draw. The generator's sequence is fixed by the C++ standard,
// so a given size and seed produce the same bytes on every run.
TkrByteArray Random(std::size_t ASize, unsigned ASeed) {
  std::mt19937_64 Gen(ASeed);
  TkrByteArray R(ASize);
  for (auto& B : R) B = static_cast<std::uint8_t>(Gen());
  return R;
}

// Shared by both benchmark messages. The boundary named here must match the delimiter lines the
// two writers spell out, and the empty line at the end closes the header.
const char* kHeader =
    "From: Sender <sender@example.com>\r\nTo: rcpt@example.org\r\nSubject: benchmark\r\n"
    "Date: Tue, 1 Jul 2025 10:52:37 +0200\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"bench-boundary\"\r\n\r\n";

// The 64 MiB grow by a third in base64, plus CR LF after every 76 characters, to a file of about
// 87.6 MiB. The "x the file" figures are relative to that size, not to the decoded one.
void WriteBigAttachment(const std::string& APath) {
  std::ofstream F(APath, std::ios::binary);
  F << kHeader << "--bench-boundary\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nA short text.\r\n"
    << "--bench-boundary\r\nContent-Type: application/octet-stream; name=big.bin\r\n"
    << "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=big.bin\r\n\r\n"
    << Base64Lines(Random(64u << 20, 1)) << "\r\n--bench-boundary--\r\n";
}

void WriteManyParts(const std::string& APath) {
  std::ofstream F(APath, std::ios::binary);
  F << kHeader;
  for (int I = 0; I < 2000; ++I) {
    if (I % 2 == 0)
      F << "--bench-boundary\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: "
           "quoted-printable\r\n\r\nPart "
        << I << " caf=C3=A9 with a line of text that is long enough to look like mail.\r\n";
    else
      F << "--bench-boundary\r\nContent-Type: application/octet-stream; name=\"f" << I
        << ".bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
        << Base64Lines(Random(2000, static_cast<unsigned>(I)));
  }
  F << "--bench-boundary--\r\n";
}

// Hostile input: 8 MB of lone CRs, and 4 MB of delimiter lines that share the boundary as a prefix.
void WriteLoneCrs(const std::string& APath) {
  // No LF follows the header, so a reader that took each CR for a line end would build more than
  // eight million empty lines.
  std::ofstream F(APath, std::ios::binary);
  F << "Subject: cr\r\n\r\n" << std::string(8u << 20, '\r');
}

void WritePrefixBoundaries(const std::string& APath) {
  std::ofstream F(APath, std::ios::binary);
  // Each pass adds a false delimiter and a real one. The first false one is "--aaaaa50", as the
  // header is 50 bytes long: it starts with "--aaaa" but goes on, so a reader has to check the
  // rest of the line.
  std::string S = "Content-Type: multipart/mixed; boundary=\"aaaa\"\r\n\r\n";
  while (S.size() < (4u << 20)) S += "--aaaaa" + std::to_string(S.size()) + "\r\n--aaaa\r\n";
  F << S;
}

// Takes a copy, so sorting leaves the caller's order alone. With an even count it returns the
// upper of the two middle values, the third smallest of four.
double Median(std::vector<double> A) {
  std::sort(A.begin(), A.end());
  return A.empty() ? 0 : A[A.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // The benchmark starts its own executable again with these options, so this branch is the krinet
  // reader and must print nothing but the result line.
  if (argc > 2 && (std::strcmp(argv[1], "--read") == 0 || std::strcmp(argv[1], "--read-to-file") == 0)) {
    const TResult R = ReadOwn(argv[2], std::strcmp(argv[1], "--read-to-file") == 0);
    std::printf("seconds=%f bytes=%lld peak_kb=%ld\n", R.Seconds, R.Bytes, R.PeakKb);
    return 0;
  }
  const int Rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // mkdtemp replaces the X's in place, so this has to be a writable array, and Dir points into it.
  char Templ[] = "/tmp/krreadbenchXXXXXX";
  const char* Dir = mkdtemp(Templ);
  if (!Dir) return 1;
  const std::string Big = std::string(Dir) + "/big-attachment.eml";
  const std::string Many = std::string(Dir) + "/2000-parts.eml";
  WriteBigAttachment(Big);
  WriteManyParts(Many);
  const std::string Self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string Python =
      "/usr/bin/python3 " +
      (std::filesystem::path(__FILE__).parent_path() / "bench_message_read.py").string();
#ifdef KR_GMIME_READER
  const std::string GMime = KR_GMIME_READER;
#else
  // An empty command switches GMime off: its turn is skipped, Gm.Seconds stays -1 and no GMime
  // ratio is collected.
  const std::string GMime;
#endif
  for (const std::string& File : {Big, Many}) {
    std::vector<double> VsPython, VsGMime, FileVsGMime;
    // Overwritten every round, so the times and peaks printed below are those of the last round,
    // while the ratios span all rounds.
    TResult Own, OwnFile, Py, Gm;
    for (int R = 0; R < Rounds; ++R) {
      // The readers take turns: the one that goes first moves on by one each round.
      for (int K = 0; K < 4; ++K) {
        // Round 0 runs cases 0, 1, 2, 3 and round 1 runs 1, 2, 3, 0, so no reader always meets the
        // file cache in the same state.
        switch ((K + R) % 4) {
          case 0:
            Own = RunReader(Self + " --read " + File);
            break;
          case 1:
            OwnFile = RunReader(Self + " --read-to-file " + File);
            break;
          case 2:
            Py = RunReader(Python + " " + File);
            break;
          default:
            if (!GMime.empty()) Gm = RunReader(GMime + " " + File);
        }
      }
      // Ratios pair times of the same round. A round with a failed reader is left out, so the
      // printed round count can be lower than Rounds.
      if (Own.Seconds > 0 && Py.Seconds > 0) VsPython.push_back(Py.Seconds / Own.Seconds);
      if (Own.Seconds > 0 && Gm.Seconds > 0) VsGMime.push_back(Gm.Seconds / Own.Seconds);
      if (OwnFile.Seconds > 0 && Gm.Seconds > 0) FileVsGMime.push_back(Gm.Seconds / OwnFile.Seconds);
    }
    const auto Size = std::filesystem::file_size(File);
    std::printf("%s (%.1f MiB):\n", std::filesystem::path(File).filename().c_str(), Size / 1048576.0);
    // The peak is in KiB and the file size in bytes, hence the 1024: a peak of 102400 KiB on the
    // 87.6 MiB file prints as 1.14x.
    std::printf("  krinet %.3f s, peak %ld KiB (%.2fx the file); %lld bytes decoded\n", Own.Seconds,
                Own.PeakKb, Own.PeakKb * 1024.0 / static_cast<double>(Size), Own.Bytes);
    std::printf("  Python %.3f s, peak %ld KiB; GMime %.3f s, peak %ld KiB\n", Py.Seconds, Py.PeakKb,
                Gm.Seconds, Gm.PeakKb);
    if (!VsPython.empty())
      std::printf("  Python/krinet time: median %.2fx (%.2f-%.2f) over %zu rounds (target >= 10)\n",
                  Median(VsPython), *std::min_element(VsPython.begin(), VsPython.end()),
                  *std::max_element(VsPython.begin(), VsPython.end()), VsPython.size());
    std::printf("  krinet, attachments into a file: %.3f s, peak %ld KiB\n", OwnFile.Seconds, OwnFile.PeakKb);
    if (!VsGMime.empty())
      std::printf("  GMime/krinet time: median %.2fx (%.2f-%.2f) over %zu rounds (target >= 1.2)\n",
                  Median(VsGMime), *std::min_element(VsGMime.begin(), VsGMime.end()),
                  *std::max_element(VsGMime.begin(), VsGMime.end()), VsGMime.size());
    if (!FileVsGMime.empty())
      std::printf(
          "  GMime/krinet-into-a-file time: median %.2fx (%.2f-%.2f); peak RSS %ld vs GMime's %ld KiB "
          "(target: not above)\n",
          Median(FileVsGMime), *std::min_element(FileVsGMime.begin(), FileVsGMime.end()),
          *std::max_element(FileVsGMime.begin(), FileVsGMime.end()), OwnFile.PeakKb, Gm.PeakKb);
  }
  const std::string Crs = std::string(Dir) + "/lone-crs.eml";
  const std::string Prefixes = std::string(Dir) + "/prefix-boundaries.eml";
  WriteLoneCrs(Crs);
  WritePrefixBoundaries(Prefixes);
  // Each hostile input is read once and by krinet alone, since the peak relative to the file size
  // is the point here, not a comparison of speed.
  for (const std::string& File : {Crs, Prefixes}) {
    const TResult Own = RunReader(Self + " --read " + File);
    const auto Size = std::filesystem::file_size(File);
    std::printf("%s (%.1f MiB): krinet %.3f s, peak %ld KiB (%.2fx the file)\n",
                std::filesystem::path(File).filename().c_str(), Size / 1048576.0, Own.Seconds, Own.PeakKb,
                Own.PeakKb * 1024.0 / static_cast<double>(Size));
  }
  std::filesystem::remove_all(Dir);
  return 0;
}
