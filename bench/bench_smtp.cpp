// SPDX-License-Identifier: MIT
// SMTP sending of TkrSmtp next to Python's smtplib + email and curl, on loopback, round after round
// with the order of the tools turned each round:
//   (a) COUNT small messages over one connection to smtp-sink;
//   (b) compose + send of one message with a MiB attachment to smtp-sink;
//   (c) the same over STARTTLS to the local Postfix (port 25; it takes at most 50 MiB a message, so
//       this run uses 32 MiB);
//   (d) peak RSS of compose + send of 64 and 256 MiB to smtp-sink.
// Every side runs as a process of its own, timed from its start to its exit, and its peak RSS is
// the kernel's count for that process: process start is in every figure. Our side and Python compose
// the message and send it; curl sends a file composed beforehand (by us, outside the clock), so its
// figure has no composing in it. curl -K with COUNT transfers keeps its connection between them.
// POCO (bench_smtp_poco, built where POCO is installed) composes and sends like us.
// Needs the test servers (scripts/testenv/up). Usage: bench_smtp [rounds] [count] [attachment MiB]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "krBenchTable.h"
#include "mime/krMailMessage.h"
#include "security/krTlsStream.h"
#include "smtp/krSmtp.h"

using namespace krinet;

namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> ReadEnv() {
  std::map<std::string, std::string> Env;
  const char* P = std::getenv("KR_TESTENV");
  std::ifstream In(P && *P ? P : "/tmp/krinet-testenv/env");
  for (std::string Line; std::getline(In, Line);) {
    auto Eq = Line.find('=');
    if (Eq != std::string::npos) Env[Line.substr(0, Eq)] = Line.substr(Eq + 1);
  }
  return Env;
}

struct TRun {
  double Seconds = -1;  // -1: the process failed
  double PeakMiB = 0;
};

// Runs AArgs as a process of its own (output to /dev/null unless it fails) and measures it.
TRun RunProcess(const std::vector<std::string>& AArgs) {
  const auto Start = std::chrono::steady_clock::now();
  const pid_t Pid = fork();
  if (Pid == 0) {
    std::vector<char*> Argv;
    for (const auto& A : AArgs) Argv.push_back(const_cast<char*>(A.c_str()));
    Argv.push_back(nullptr);
    if (FILE* Null = std::fopen("/dev/null", "w")) dup2(fileno(Null), 1);
    execvp(Argv[0], Argv.data());
    _exit(127);
  }
  int Status = 0;
  rusage Usage{};
  wait4(Pid, &Status, 0, &Usage);
  TRun R;
  if (WIFEXITED(Status) && WEXITSTATUS(Status) == 0)
    R.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  else
    std::fprintf(stderr, "failed: %s ...\n", AArgs[0].c_str());
  R.PeakMiB = static_cast<double>(Usage.ru_maxrss) / 1024.0;
  return R;
}

// --- our side, run as a child of this program -------------------------------------------------

void OpenClient(TkrSmtp& ASmtp, const std::string& AHost, int APort, bool ATls) {
  ASmtp.SetServer(AHost);
  ASmtp.SetPort(APort);
  ASmtp.SetUseTLS(ATls ? ctExplicit : ctNone);
  ASmtp.SetTLSFlags(KR_DEFAULT_TLS_FLAGS);  // up to TLS 1.3, as the peers
  ASmtp.SetTimeOut(600000);
  ASmtp.SetHostName("client.krinet.test");
  ASmtp.SetDisableGuiProcessing(true);
  ASmtp.Open();
}

void AttachmentMessage(TkrMailMessage& M, const std::string& AFile, const std::string& ATo) {
  TkrStringList Files{AFile};
  M.BuildMessage("See the attachment.", "", nullptr, &Files);
  M.From().SetFullAddress("Bench Sender <sender@krinet.test>");
  M.ToList().Add(ATo);
  M.SetSubject("Large attachment");
}

int Child(int argc, char** argv) {
  const std::string Mode = argv[2];
  if (Mode == "compose" && argc == 6) {  // compose FILE TO OUT: the file curl sends
    TkrMailMessage M;
    AttachmentMessage(M, argv[3], argv[4]);
    M.SetMessageID("<bench.1@client.krinet.test>");
    std::ofstream(argv[5], std::ios::binary) << M.MessageSource().Text();
    return 0;
  }
  if (Mode == "probe" && argc == 6) {  // probe HOST PORT TO: the TLS protocol our client negotiates
    TkrSmtp Smtp;
    OpenClient(Smtp, argv[3], std::atoi(argv[4]), true);
    auto* Tls = dynamic_cast<TkrTlsNetworkStream*>(&Smtp.Connection().NetworkStream());
    const std::uint32_t P = Tls && Tls->Context() ? Tls->Context()->ConnectionInfo().dwProtocol : 0;
    std::printf("%s\n", P == SP_PROT_TLS1_3_CLIENT   ? "TLSv1.3"
                        : P == SP_PROT_TLS1_2_CLIENT ? "TLSv1.2"
                                                     : "other");
    Smtp.Close();
    return 0;
  }
  if (argc < 7) return 2;
  const std::string Host = argv[3];
  const int Port = std::atoi(argv[4]);
  const bool Tls = std::string(argv[6]) == "tls";
  TkrSmtp Smtp;
  OpenClient(Smtp, Host, Port, Tls);
  if (Mode == "small") {
    const int Count = std::atoi(argv[5]);
    for (int I = 0; I < Count; ++I) {
      TkrMailMessage M;
      M.BuildMessage("A short message body.\r\nSecond line.", "");
      M.From().SetFullAddress("Bench Sender <sender@krinet.test>");
      M.ToList().Add(argc > 7 ? argv[7] : "to@krinet.test");
      M.SetSubject("Small message " + std::to_string(I));
      Smtp.Send(&M);
    }
  } else {
    TkrMailMessage M;
    AttachmentMessage(M, argv[5], argc > 7 ? argv[7] : "to@krinet.test");
    Smtp.Send(&M);
  }
  Smtp.Close();
  return 0;
}

// --- the runs --------------------------------------------------------------------------------

struct TTool {
  std::string Name;
  std::vector<std::string> Args;
};

struct TRow {
  std::string Work;
  std::vector<TTool> Tools;  // ours first
  std::vector<std::vector<TRun>> Runs;
};

void MakeData(const fs::path& APath, int AMiB) {
  std::ofstream D(APath, std::ios::binary);
  std::mt19937_64 Rng(42);
  std::string Block(1 << 20, '\0');
  for (int I = 0; I < AMiB; ++I) {
    for (std::size_t J = 0; J < Block.size(); J += 8) {
      auto V = Rng();
      std::memcpy(&Block[J], &V, 8);
    }
    D << Block;
  }
}

// The first line a command prints (its standard error too), trimmed.
std::string FirstLine(const std::string& ACommand) {
  const std::string Out = CommandOutput(ACommand);
  return Out.substr(0, Out.find('\n'));
}

void PrintRow(const TRow& ARow, const char* AUnit, const std::function<double(const TRun&)>& AFigure,
              bool AHigherIsBetter) {
  std::string Line = ARow.Work;
  Line.resize(46, ' ');
  for (std::size_t T = 0; T < ARow.Tools.size(); ++T) {
    std::vector<double> Figures, Ratios;
    for (std::size_t R = 0; R < ARow.Runs.size(); ++R) {
      const TRun& Ours = ARow.Runs[R][0];
      const TRun& Peer = ARow.Runs[R][T];
      if (Peer.Seconds < 0 || Ours.Seconds < 0) continue;
      Figures.push_back(AFigure(Peer));
      const double A = AFigure(Ours), B = AFigure(Peer);
      Ratios.push_back(AHigherIsBetter ? A / B : B / A);
    }
    char Cell[96];
    if (Figures.empty())
      std::snprintf(Cell, sizeof Cell, "  %s: failed", ARow.Tools[T].Name.c_str());
    else if (T == 0)
      std::snprintf(Cell, sizeof Cell, "  %s %.1f %s", ARow.Tools[T].Name.c_str(), SpreadOf(Figures).Median,
                    AUnit);
    else
      std::snprintf(Cell, sizeof Cell, "  %s %.1f, ours %s", ARow.Tools[T].Name.c_str(),
                    SpreadOf(Figures).Median, FormatSpread(SpreadOf(Ratios)).c_str());
    Line += Cell;
  }
  std::printf("%s\n", Line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "child") {
    try {
      return Child(argc, argv);
    } catch (const std::exception& E) {
      std::fprintf(stderr, "child: %s\n", E.what());
      return 1;
    }
  }
  const int Rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int Count = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int MiB = argc > 3 ? std::atoi(argv[3]) : 64;
  const int TlsMiB = std::min(MiB, 32);
  auto Env = ReadEnv();
  if (Env["KR_SMTP_SINK_PORT"].empty()) {
    std::fprintf(stderr, "no test environment: run scripts/testenv/up first\n");
    return 1;
  }
  setenv("SSL_CERT_FILE", Env["KR_TEST_CA"].c_str(), 1);
  const std::string Self = fs::canonical("/proc/self/exe").string();
  const std::string Host = Env["KR_SMTP_HOST"];
  const std::string Sink = Env["KR_SMTP_SINK_PORT"];
  const std::string Plain = Env["KR_SMTP_PORT_PLAIN"];
  const std::string Ca = Env["KR_TEST_CA"];
  const std::string Python = (fs::path(__FILE__).parent_path() / "bench_smtp_python.py").string();
  fs::path Work = fs::temp_directory_path() / ("kr-bench-smtp-" + std::to_string(getpid()));
  fs::create_directories(Work);
  const std::string Url = "smtp://" + Host + ":";

  // (a) small messages: curl's config holds COUNT transfers of one prepared file.
  const fs::path SmallEml = Work / "small.eml";
  std::ofstream(SmallEml, std::ios::binary)
      << "From: Bench Sender <sender@krinet.test>\r\nTo: to@krinet.test\r\n"
         "Subject: Small message\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\n"
         "A short message body.\r\nSecond line.\r\n";
  const fs::path CurlSmall = Work / "curl-small.cfg";
  {
    std::ofstream C(CurlSmall);
    C << "mail-from = \"sender@krinet.test\"\nmail-rcpt = \"to@krinet.test\"\n";
    for (int I = 0; I < Count; ++I)
      C << "upload-file = \"" << SmallEml.string() << "\"\nurl = \"" << Url << Sink << "\"\n";
  }
  const std::string N = std::to_string(Count);
  TRow Small{"(a) " + N + " small messages, one connection",
             {{"krinet", {Self, "child", "small", Host, Sink, N, "plain"}},
              {"python",
               {"/usr/bin/python3", Python, "small", Host, Sink, N, "sender@krinet.test", "to@krinet.test"}},
              {"curl", {"curl", "-s", "-S", "-K", CurlSmall.string()}}},
             {}};

  // (b), (c) one large attachment; the file curl sends is composed once, outside the clock.
  const auto LargeRow = [&](int AMiB, bool ATls, const std::string& APort, const std::string& ATo) {
    const fs::path Data = Work / ("data-" + std::to_string(AMiB) + ".bin");
    const fs::path Eml = Work / ("large-" + std::to_string(AMiB) + ".eml");
    if (!fs::exists(Data)) MakeData(Data, AMiB);
    if (!fs::exists(Eml)) RunProcess({Self, "child", "compose", Data.string(), ATo, Eml.string()});
    std::vector<std::string> PyArgs = {"/usr/bin/python3",   Python, "large", Host, APort, Data.string(),
                                       "sender@krinet.test", ATo};
    std::vector<std::string> CurlArgs = {"curl",        "-s", "-S", "--mail-from", "sender@krinet.test",
                                         "--mail-rcpt", ATo};
    if (ATls) {
      PyArgs.insert(PyArgs.end(), {"starttls", Ca});
      CurlArgs.insert(CurlArgs.end(), {"--ssl-reqd", "--cacert", Ca});
    }
    CurlArgs.insert(CurlArgs.end(), {"-T", Eml.string(), Url + APort});
    return TRow{
        "(" + std::string(ATls ? "c" : "b") + ") compose+send " + std::to_string(AMiB) + " MiB, " +
            (ATls ? "STARTTLS (Postfix)" : "plain (smtp-sink)"),
        {{"krinet", {Self, "child", "large", Host, APort, Data.string(), ATls ? "tls" : "plain", ATo}},
         {"python", PyArgs},
         {"curl", CurlArgs}},
        {}};
  };
  std::vector<TRow> Rows;
  Rows.push_back(Small);
  // POCO, where its peer was built: the same messages, composed and sent by POCO.
  const std::string Poco = (fs::path(Self).parent_path() / "bench_smtp_poco").string();
  const bool HavePoco = fs::exists(Poco);
  if (HavePoco)
    Rows[0].Tools.push_back({"poco", {Poco, "small", Host, Sink, N, "sender@krinet.test", "to@krinet.test"}});
  // libcurl, where its peer was built: the same small messages over one reused easy handle.
  const std::string LibCurl = (fs::path(Self).parent_path() / "bench_smtp_libcurl").string();
  if (fs::exists(LibCurl))
    Rows[0].Tools.push_back(
        {"libcurl", {LibCurl, "small", Host, Sink, N, "sender@krinet.test", "to@krinet.test"}});
  Rows.push_back(LargeRow(MiB, false, Sink, "to@krinet.test"));
  Rows.push_back(LargeRow(TlsMiB, true, Plain, "user3@krinet.test"));
  if (HavePoco) {
    for (std::size_t I = 1; I < Rows.size(); ++I) {
      // Python's arguments after its interpreter and script.
      const std::vector<std::string>& Py = Rows[I].Tools[1].Args;
      std::vector<std::string> Args = {Poco};
      Args.insert(Args.end(), Py.begin() + 2, Py.end());
      Rows[I].Tools.push_back({"poco", Args});
    }
  }
  // The TLS protocol each side negotiates with Postfix, asked once outside the clock.
  std::map<std::string, std::string> TlsSeen;
  TlsSeen["krinet"] = FirstLine(Self + " child probe " + Host + " " + Plain + " x");
  TlsSeen["python"] = FirstLine(
      "/usr/bin/python3 -c \"import smtplib,ssl,sys; s=smtplib.SMTP(sys.argv[1],int(sys.argv[2])); "
      "s.starttls(context=ssl.create_default_context(cafile=sys.argv[3])); print(s.sock.version()); "
      "s.quit()\" " +
      Host + " " + Plain + " " + Ca);
  TlsSeen["curl"] =
      FirstLine("curl -v -s --ssl-reqd --cacert " + Ca + " " + Url + Plain +
                " -X NOOP 2>&1 | grep -o 'SSL connection using TLSv[0-9.]*' | grep -o 'TLSv.*'");

  for (int Round = 0; Round < Rounds; ++Round)
    for (TRow& Row : Rows) {
      std::vector<TRun> Runs(Row.Tools.size());
      // The order of the tools turns each round.
      for (std::size_t K = 0; K < Row.Tools.size(); ++K) {
        const std::size_t T = (K + static_cast<std::size_t>(Round)) % Row.Tools.size();
        Runs[T] = RunProcess(Row.Tools[T].Args);
      }
      Row.Runs.push_back(Runs);
    }

  // (d) peak memory of compose + send, ours alone, at two sizes.
  std::vector<std::pair<int, TRun>> Memory;
  for (int Size : {64, 256}) {
    const fs::path Data = Work / ("data-" + std::to_string(Size) + ".bin");
    if (!fs::exists(Data)) MakeData(Data, Size);
    Memory.push_back({Size, RunProcess({Self, "child", "large", Host, Sink, Data.string(), "plain"})});
    fs::remove(Data);
  }

  std::printf(
      "%d rounds, tools alternating; figures are medians; 'ours' is the ratio of our figure to the peer's\n"
      "(median (min-max) of the per-round ratios; above 1 is better for us)\n\n",
      Rounds);
  std::printf("%-46s  time\n", "work");
  PrintRow(
      Rows[0], "msg/s", [&](const TRun& R) { return Count / R.Seconds; }, true);
  for (std::size_t I = 1; I < Rows.size(); ++I) {
    const double Mb = (I == 1 ? MiB : TlsMiB) * 1.048576;
    PrintRow(
        Rows[I], "MB/s", [&](const TRun& R) { return Mb / R.Seconds; }, true);
  }
  std::printf("\n%-46s  peak RSS (MiB; ratio: peer's peak / ours)\n", "work");
  for (std::size_t I = 1; I < Rows.size(); ++I)
    PrintRow(
        Rows[I], "MiB", [](const TRun& R) { return R.PeakMiB; }, false);
  for (const auto& [Size, Run] : Memory)
    std::printf("(d) compose+send %3d MiB, plain (smtp-sink)        krinet %.1f MiB peak, %.2f s\n", Size,
                Run.PeakMiB, Run.Seconds);
  std::printf("\nTLS protocol negotiated with Postfix:");
  for (const auto& [Tool, Protocol] : TlsSeen) std::printf(" %s %s;", Tool.c_str(), Protocol.c_str());
  std::printf(
      "\nEvery figure includes its process start. krinet, python and poco compose and send; curl sends\n"
      "a file composed beforehand (not timed), reading it from the page cache; libcurl sends fixed small\n"
      "texts over one reused handle (it does not compose).\n");

  // Postfix delivered the STARTTLS runs into a Maildir: drop them.
  std::error_code Ec;
  for (const char* Sub : {"new", "cur"})
    for (auto& F :
         fs::directory_iterator(fs::path(Env["KR_MAILDIR_ROOT"]) / "krinet.test" / "user3" / Sub, Ec))
      fs::remove(F.path(), Ec);
  fs::remove_all(Work, Ec);
  return 0;
}
