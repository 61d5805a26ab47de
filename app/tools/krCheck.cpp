// SPDX-License-Identifier: MIT
#include "krCheck.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "krDkimOptions.h"
#include "policy/krPolicyResolver.h"

extern char** environ;

using namespace krinet;

namespace {

constexpr int KExitOk = 0;
constexpr int KExitFailed = 1;
constexpr int KExitUsage = 2;

const char* const KUsage =
    "Usage: krsend --check [DOMAIN | --from ADDRESS] [options]\n"
    "Checks the DNS records receivers judge mail from the domain by, through the library's own resolver:\n"
    "MX, the configured server, SPF for the address mail leaves from, the DKIM key, DMARC, MTA-STS and\n"
    "TLS reporting. Prints pass / warn / fail with the fix for each; exits 1 when a row fails.\n"
    "      --json                one JSON object per row (check, result, detail, fix)\n"
    "      --dns-server HOST[:PORT]  ask this name server (default: those of /etc/resolv.conf)\n"
    "      --source-ip IP        evaluate SPF for this address (default: the --server's addresses)\n"
    "      --send-test ADDRESS   then send a signed test message to ADDRESS through the server\n"
    "  --server, --from and the --dkim-* options are those of sending.\n";

struct TCheckOptions {
  std::string Domain, From, Server, DnsServer, SourceIP, SendTest;
  int DnsPort = 53;
  bool Json = false;
  // The command line without the options of the check, for the test message.
  std::vector<std::string> SendArgs;
};

std::string Lower(std::string A) {
  for (char& C : A) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  return A;
}

TCheckOptions ParseCheckOptions(const std::vector<std::string>& AArgs) {
  TCheckOptions O;
  auto Value = [&](std::size_t& I, const std::string& AName, const std::string& AArg) {
    if (AArg.size() > AName.size()) return AArg.substr(AName.size() + 1);
    if (I + 1 >= AArgs.size()) throw std::invalid_argument("option " + AName + " needs a value");
    return AArgs[++I];
  };
  auto Is = [](const std::string& AArg, const char* AName) {
    const std::size_t N = std::strlen(AName);
    return AArg.compare(0, N, AName) == 0 && (AArg.size() == N || AArg[N] == '=');
  };
  for (std::size_t I = 1; I < AArgs.size(); ++I) {
    const std::string& A = AArgs[I];
    if (A == "--check") {
      if (I + 1 < AArgs.size() && !AArgs[I + 1].empty() && AArgs[I + 1][0] != '-') O.Domain = AArgs[++I];
    } else if (A == "--json") {
      O.Json = true;
    } else if (Is(A, "--dns-server")) {
      O.DnsServer = Value(I, "--dns-server", A);
    } else if (Is(A, "--source-ip")) {
      O.SourceIP = Value(I, "--source-ip", A);
    } else if (Is(A, "--send-test")) {
      O.SendTest = Value(I, "--send-test", A);
    } else if (Is(A, "--from") || A == "-f") {
      O.From = Value(I, A == "-f" ? "-f" : "--from", A);
    } else if (Is(A, "--server") || A == "-s") {
      O.Server = Value(I, A == "-s" ? "-s" : "--server", A);
    }
  }
  if (O.Domain.empty() && !O.From.empty()) {
    const std::size_t At = O.From.rfind('@');
    if (At == std::string::npos || At + 1 == O.From.size())
      throw std::invalid_argument("--from " + O.From + " is not an address with a domain");
    std::string Domain = O.From.substr(At + 1);
    if (!Domain.empty() && Domain.back() == '>') Domain.pop_back();
    O.Domain = Domain;
  }
  if (O.Domain.empty()) throw std::invalid_argument("--check needs a DOMAIN or --from ADDRESS");
  O.Domain = Lower(O.Domain);
  for (char C : O.Domain)
    if (!(std::isalnum(static_cast<unsigned char>(C)) || C == '.' || C == '-' || C == '_'))
      throw std::invalid_argument("\"" + O.Domain + "\" is not a domain name");
  if (!O.DnsServer.empty()) {
    const std::size_t Colon = O.DnsServer.rfind(':');
    // HOST:PORT; a bare IPv6 address has more than one colon and no port.
    if (Colon != std::string::npos && O.DnsServer.find(':') == Colon) {
      const std::string Port = O.DnsServer.substr(Colon + 1);
      char* End = nullptr;
      const long P = std::strtol(Port.c_str(), &End, 10);
      if (Port.empty() || *End || P < 1 || P > 65535)
        throw std::invalid_argument("invalid --dns-server port: " + Port);
      O.DnsPort = static_cast<int>(P);
      O.DnsServer.erase(Colon);
    }
  }
  return O;
}

// Words of AText in lines of at most AWidth columns.
std::vector<std::string> Wrap(const std::string& AText, std::size_t AWidth) {
  std::vector<std::string> Lines;
  std::string Line;
  std::size_t P = 0;
  while (P < AText.size()) {
    std::size_t E = AText.find(' ', P);
    if (E == std::string::npos) E = AText.size();
    std::string Word = AText.substr(P, E - P);
    P = E + 1;
    while (Word.size() > AWidth) {
      if (!Line.empty()) Lines.push_back(Line), Line.clear();
      Lines.push_back(Word.substr(0, AWidth));
      Word.erase(0, AWidth);
    }
    if (!Line.empty() && Line.size() + 1 + Word.size() > AWidth) Lines.push_back(Line), Line.clear();
    Line += (Line.empty() ? "" : " ") + Word;
  }
  if (!Line.empty() || Lines.empty()) Lines.push_back(Line);
  return Lines;
}

std::string JsonString(const std::string& AText) {
  std::string R = "\"";
  for (unsigned char C : AText) {
    if (C == '"' || C == '\\') {
      R += '\\';
      R += static_cast<char>(C);
    } else if (C < 0x20) {
      char Buffer[8];
      std::snprintf(Buffer, sizeof Buffer, "\\u%04x", C);
      R += Buffer;
    } else {
      R += static_cast<char>(C);
    }
  }
  return R + "\"";
}

// Runs krsend again without the check options to send the test message; its output becomes the
// row's detail.
TkrPreflightRow SendTest(const TCheckOptions& AOptions) {
  TkrPreflightRow Row;
  Row.Check = "send-test";
  std::vector<std::string> Args = AOptions.SendArgs;
  Args.insert(Args.begin(), "krsend");
  if (AOptions.From.empty()) {
    Args.push_back("--from");
    Args.push_back("postmaster@" + AOptions.Domain);
  }
  for (const char* A : {"--to", AOptions.SendTest.c_str(), "--subject", "krsend --check test message"})
    Args.emplace_back(A);
  // The text goes in on standard input, as krsend reads it.
  const std::string Text =
      "This message tests sending from " + AOptions.Domain +
      ": the receiver's Authentication-Results field shows its SPF, DKIM and DMARC results.\n";
  std::vector<char*> Argv;
  for (std::string& A : Args) Argv.push_back(A.data());
  Argv.push_back(nullptr);
  int Pipe[2], Input[2];
  if (::pipe(Pipe) != 0) throw std::runtime_error("pipe failed");
  if (::pipe(Input) != 0) {
    ::close(Pipe[0]);
    ::close(Pipe[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_adddup2(&Actions, Input[0], 0);
  posix_spawn_file_actions_adddup2(&Actions, Pipe[1], 1);
  posix_spawn_file_actions_adddup2(&Actions, Pipe[1], 2);
  posix_spawn_file_actions_addclose(&Actions, Pipe[0]);
  posix_spawn_file_actions_addclose(&Actions, Input[1]);
  pid_t Pid = 0;
  const int Spawned = posix_spawn(&Pid, "/proc/self/exe", &Actions, nullptr, Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  ::close(Pipe[1]);
  ::close(Input[0]);
  // The text is far below a pipe's buffer, so this write cannot wait for the child.
  if (Spawned == 0) {
    const ssize_t Written = ::write(Input[1], Text.data(), Text.size());
    (void)Written;  // a child that ended early reports its own error below
  }
  ::close(Input[1]);
  std::string Output;
  char Buffer[4096];
  for (ssize_t N; (N = ::read(Pipe[0], Buffer, sizeof Buffer)) > 0;)
    Output.append(Buffer, static_cast<std::size_t>(N));
  ::close(Pipe[0]);
  int Status = -1;
  if (Spawned == 0) ::waitpid(Pid, &Status, 0);
  while (!Output.empty() && (Output.back() == '\n' || Output.back() == '\r')) Output.pop_back();
  for (char& C : Output)
    if (C == '\n' || C == '\r') C = ' ';
  const bool Sent = Spawned == 0 && WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
  Row.Result = Sent ? prPass : prFail;
  Row.Detail =
      (Sent ? "sent to " : "not sent to ") + AOptions.SendTest + (Output.empty() ? "" : ": " + Output);
  if (!Sent) Row.Fix = "correct the server settings (--server, --port, --tls, --user) and send again";
  return Row;
}

}  // namespace

bool KrCheckRequested(int argc, char** argv) {
  for (int I = 1; I < argc; ++I) {
    if (std::strcmp(argv[I], "--") == 0) return false;
    if (std::strcmp(argv[I], "--check") == 0) return true;
  }
  return false;
}

std::string KrCheckTable(const std::vector<TkrPreflightRow>& ARows, int AWidth) {
  constexpr std::size_t KIndent = 18;
  const std::size_t Width =
      AWidth > static_cast<int>(KIndent) + 20 ? static_cast<std::size_t>(AWidth) - KIndent : 40;
  std::string Out = "CHECK     RESULT  DETAIL / FIX\n";
  for (const TkrPreflightRow& R : ARows) {
    std::string Head = R.Check;
    Head.resize(std::max<std::size_t>(Head.size() + 1, 10), ' ');
    std::string Result = PreflightResultName(R.Result);
    Result.resize(8, ' ');
    const std::vector<std::string> Detail = Wrap(R.Detail, Width);
    for (std::size_t I = 0; I < Detail.size(); ++I)
      Out += (I == 0 ? Head + Result : std::string(KIndent, ' ')) + Detail[I] + "\n";
    if (!R.Fix.empty()) {
      const std::vector<std::string> Fix = Wrap("fix: " + R.Fix, Width);
      for (const std::string& L : Fix) Out += std::string(KIndent, ' ') + L + "\n";
    }
  }
  int Counts[3] = {0, 0, 0};
  for (const TkrPreflightRow& R : ARows) ++Counts[R.Result];
  Out += std::to_string(Counts[prPass]) + " pass, " + std::to_string(Counts[prWarn]) + " warn, " +
         std::to_string(Counts[prFail]) + " fail\n";
  return Out;
}

std::string KrCheckJson(const std::vector<TkrPreflightRow>& ARows) {
  std::string Out = "[\n";
  for (std::size_t I = 0; I < ARows.size(); ++I) {
    const TkrPreflightRow& R = ARows[I];
    Out += "  {\"check\": " + JsonString(R.Check) +
           ", \"result\": " + JsonString(PreflightResultName(R.Result)) +
           ", \"detail\": " + JsonString(R.Detail) + ", \"fix\": " + JsonString(R.Fix) + "}" +
           (I + 1 < ARows.size() ? "," : "") + "\n";
  }
  return Out + "]\n";
}

int KrCheckMain(int argc, char** argv) {
  std::vector<std::string> Args(argv, argv + argc);
  for (const std::string& A : Args)
    if (A == "--help" || A == "-h") {
      std::fputs(KUsage, stdout);
      return KExitOk;
    }
  TCheckOptions O;
  TkrDkim Signer;
  bool Signing = false;
  try {
    // The --dkim-* options as sending reads them, from a copy: the test message gets them all again.
    std::vector<std::string> Copy = Args;
    std::vector<char*> Argv;
    for (std::string& A : Copy) Argv.push_back(A.data());
    Argv.push_back(nullptr);
    int Count = argc;
    KrDkimOptions().Take(Count, Argv.data());
    O = ParseCheckOptions(std::vector<std::string>(Argv.begin(), Argv.begin() + Count));
    O.SendArgs = std::vector<std::string>(Args.begin() + 1, Args.end());
    // The test message is sent with every option but those of the check.
    std::vector<std::string> Send;
    for (std::size_t I = 0; I < O.SendArgs.size(); ++I) {
      const std::string& A = O.SendArgs[I];
      if (A == "--check") {
        if (I + 1 < O.SendArgs.size() && !O.SendArgs[I + 1].empty() && O.SendArgs[I + 1][0] != '-') ++I;
        continue;
      }
      if (A == "--json") continue;
      bool Skipped = false;
      for (const char* Name : {"--dns-server", "--source-ip", "--send-test"}) {
        if (A == Name) {
          ++I;
          Skipped = true;
        } else if (A.rfind(std::string(Name) + "=", 0) == 0) {
          Skipped = true;
        }
      }
      if (!Skipped) Send.push_back(A);
    }
    O.SendArgs = Send;
    if (KrDkimOptions().Enabled()) {
      KrDkimOptions().Configure(Signer);
      Signing = true;
    }
  } catch (const std::invalid_argument& E) {
    std::fprintf(stderr, "krsend: %s\nTry 'krsend --check --help'.\n", E.what());
    return KExitUsage;
  } catch (const EkrException& E) {
    std::fprintf(stderr, "krsend: the DKIM key cannot be loaded: %s\n", E.what());
    return KExitUsage;
  }

  TkrDnsPolicyResolver Resolver;
  if (!O.DnsServer.empty()) {
    Resolver.Query().SetServer(O.DnsServer);
    Resolver.Query().SetPort(O.DnsPort);
  }
  TkrPreflight Preflight(Resolver);
  Preflight.SetDomain(O.Domain);
  Preflight.SetSender(O.From);
  Preflight.SetServer(O.Server);
  Preflight.SetSourceAddress(O.SourceIP);
  Preflight.SetSigner(Signing ? &Signer : nullptr);
  std::vector<TkrPreflightRow> Rows = Preflight.Run();
  if (!O.SendTest.empty()) Rows.push_back(SendTest(O));

  const std::string Out = O.Json ? KrCheckJson(Rows) : KrCheckTable(Rows);
  std::fwrite(Out.data(), 1, Out.size(), stdout);
  for (const TkrPreflightRow& R : Rows)
    if (R.Result == prFail) return KExitFailed;
  return KExitOk;
}
