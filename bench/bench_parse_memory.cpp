// SPDX-License-Identifier: MIT
// Peak memory of reading hostile message shapes from a file: each shape is written to a temporary
// file and read by a child process (LoadFromFile; attachments go to a file through
// OnSaveAttachment), whose peak RSS is printed beside the file size and what the reader flagged.
//
//   bench_parse_memory [MiB]    the size of the large shapes (default 64)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "krBenchTable.h"
#include "mime/krMailMessage.h"

using namespace krinet;

namespace {

// Ends after a complete field, without the blank line that closes a header, so each shape can add
// its own fields and must write that blank line itself.
const std::string kHead = "From: a@example.com\r\nTo: b@example.com\r\nSubject: s\r\nMIME-Version: 1.0\r\n";

struct TShape {
  const char* Name;
  std::function<void(std::ofstream&, long)> Write;
};

// Writes blocks of 64 KiB and cuts the last one to what is left: 100,000 characters go out as
// 65,536 and then 34,464. A count of zero or less writes nothing.
void Repeat(std::ofstream& AOut, char AChar, long ACount) {
  const std::string Block(1 << 16, AChar);
  for (long Left = ACount; Left > 0; Left -= static_cast<long>(Block.size()))
    AOut.write(Block.data(), std::min<long>(Left, static_cast<long>(Block.size())));
}

long Mib(long AMib) {
  return AMib << 20;
}

// Forks for each read, since the peak RSS of a process never falls and a large shape would hide
// the smaller ones after it. Returns the peak in MiB, or -1 when no pipe can be made.
double ReadInChild(const std::string& APath, const std::string& AOutPath, std::uint32_t& ADefects,
                   double& ASeconds) {
  int Pipe[2];
  if (pipe(Pipe) != 0) return -1;
  const pid_t Pid = fork();
  if (Pid == 0) {
    close(Pipe[0]);
    TkrMailMessage M;
    M.OnSaveAttachment = [&](TkrObject*, TkrMessageBody*, std::string&, std::unique_ptr<TkrStream>& AData,
                             bool& AHandled) {
      AData = std::make_unique<TkrFileStream>(AOutPath, fmCreate);
      AHandled = true;
    };
    const double T = Seconds([&] { M.LoadFromFile(APath); });
    // Both values cross the pipe as raw bytes, so the parent must read them in this order and with
    // the same types.
    const std::uint32_t D = M.Defects();
    (void)!write(Pipe[1], &D, sizeof D);
    (void)!write(Pipe[1], &T, sizeof T);
    // Skips destructors and the flushing of stdio: the fork copied any output the parent had not
    // flushed yet, such as the table heading, and a normal exit would print it twice.
    _exit(0);
  }
  // With the parent's write end closed, its reads return if the child dies early, and the caller's
  // zeros stay in place.
  close(Pipe[1]);
  (void)!read(Pipe[0], &ADefects, sizeof ADefects);
  (void)!read(Pipe[0], &ASeconds, sizeof ASeconds);
  close(Pipe[0]);
  int Status = 0;
  rusage U{};
  // Gives the usage of this child alone; Linux counts ru_maxrss in KiB, so 204,800 becomes 200.0
  // MiB.
  wait4(Pid, &Status, 0, &U);
  return U.ru_maxrss / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  const long Size = argc > 1 ? std::atol(argv[1]) : 64;
  const TShape Shapes[] = {
      {"base64 attachment, 76-char lines",
       [](std::ofstream& O, long S) {
         O << kHead << "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n";
         const std::string Line = std::string(76, 'Q') + "\r\n";
         // The 78 includes CR LF: 64 MiB gives 860,370 lines, 4 bytes short of the full size.
         for (long I = 0; I < Mib(S) / 78; ++I) O << Line;
       }},
      {"attachment without a line break",
       [](std::ofstream& O, long S) {
         O << kHead << "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n";
         Repeat(O, 'Q', Mib(S));
       }},
      {"8bit attachment without a line break",
       [](std::ofstream& O, long S) {
         O << kHead << "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
         Repeat(O, 'x', Mib(S));
       }},
      {"text body without a line break",
       [](std::ofstream& O, long S) {
         O << kHead << "Content-Type: text/plain\r\n\r\n";
         Repeat(O, 'x', Mib(S));
       }},
      {"10 MB header line",
       [](std::ofstream& O, long) {
         O << kHead << "X-Long: ";
         Repeat(O, 'a', 10'000'000);
         O << "\r\n\r\nbody\r\n";
       }},
      {"a million header fields",
       [](std::ofstream& O, long) {
         O << kHead;
         for (int I = 0; I < 1'000'000; ++I) O << "X-F" << I << ": v\r\n";
         O << "\r\nbody\r\n";
       }},
  };
  char Dir[] = "/tmp/krparsememXXXXXX";
  if (!mkdtemp(Dir)) return 1;
  const std::string In = std::string(Dir) + "/in.eml", Out = std::string(Dir) + "/out.bin";
  std::printf("%-38s %10s %12s %10s %8s\n", "shape", "file MiB", "peak RSS MiB", "seconds", "defects");
  for (const TShape& S : Shapes) {
    {
      // The inner scope closes the stream, so the bytes are flushed before the size is taken and
      // the child reads the file.
      std::ofstream O(In, std::ios::binary);
      S.Write(O, Size);
    }
    std::ifstream F(In, std::ios::binary | std::ios::ate);
    const double FileMib = static_cast<double>(F.tellg()) / (1 << 20);
    std::uint32_t Defects = 0;
    double Secs = 0;
    const double Peak = ReadInChild(In, Out, Defects, Secs);
    std::printf("%-38s %10.1f %12.1f %10.2f %8u\n", S.Name, FileMib, Peak, Secs, Defects);
    std::fflush(stdout);
  }
  // rmdir takes only an empty directory, so the files go first.
  std::remove(In.c_str());
  std::remove(Out.c_str());
  rmdir(Dir);
  return 0;
}
