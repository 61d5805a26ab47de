// SPDX-License-Identifier: MIT
#include "krSendAccounts.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "mime/krEmailAddress.h"
#include "platform/krClasses.h"
#include "platform/krSysUtils.h"

using namespace krinet;

namespace {

std::string Trimmed(const std::string& AText) {
  const std::size_t B = AText.find_first_not_of(" \t\r");
  if (B == std::string::npos) return std::string();
  const std::size_t E = AText.find_last_not_of(" \t\r");
  return AText.substr(B, E - B + 1);
}

bool IsYes(const std::string& AValue) {
  return AValue == "yes" || AValue == "true" || AValue == "1" || AValue == "on";
}

// Stores Key = Value in AConfig; false for a key that is not a setting.
bool Set(TkrSendmailConfig& C, const std::string& Key, const std::string& Value, bool AInSection) {
  struct TField {
    const char* Key;
    std::string TkrSendmailConfig::*Field;
    bool Global;  // only outside any section
  };
  static const TField Fields[] = {
      {"server", &TkrSendmailConfig::Server, false},
      {"port", &TkrSendmailConfig::Port, false},
      {"tls", &TkrSendmailConfig::Tls, false},
      {"user", &TkrSendmailConfig::User, false},
      {"password", &TkrSendmailConfig::Password, false},
      {"password-file", &TkrSendmailConfig::PasswordFile, false},
      {"password-command", &TkrSendmailConfig::PasswordCommand, false},
      {"from", &TkrSendmailConfig::From, false},
      {"timeout", &TkrSendmailConfig::TimeOut, false},
      {"unverified", &TkrSendmailConfig::Unverified, false},
      {"tls-cert", &TkrSendmailConfig::TlsCert, false},
      {"tls-key", &TkrSendmailConfig::TlsKey, false},
      {"tls-fingerprint", &TkrSendmailConfig::TlsFingerprint, false},
      {"ca-file", &TkrSendmailConfig::CaFile, false},
      {"ehlo", &TkrSendmailConfig::Ehlo, false},
      {"source-ip", &TkrSendmailConfig::SourceIp, false},
      {"dsn-notify", &TkrSendmailConfig::DsnNotify, false},
      {"dsn-return", &TkrSendmailConfig::DsnReturn, false},
      {"proxy", &TkrSendmailConfig::Proxy, false},
      {"add-missing-headers", &TkrSendmailConfig::AddMissingHeaders, false},
      {"queue", &TkrSendmailConfig::Queue, true},
      {"queue-dir", &TkrSendmailConfig::QueueDir, true},
      {"queue-lifetime", &TkrSendmailConfig::QueueLifetime, true},
      {"log-file", &TkrSendmailConfig::LogFile, true},
  };
  if (Key == "sasl") {
    C.Sasl = IsYes(Value);
    return true;
  }
  if (Key == "syslog") {
    if (AInSection) throw EkrException("syslog is a setting of the whole file, not of an account");
    C.Syslog = IsYes(Value);
    return true;
  }
  for (const TField& F : Fields) {
    if (Key != F.Key) continue;
    if (F.Global && AInSection)
      throw EkrException(Key + " is a setting of the whole file, not of an account");
    C.*F.Field = Value;
    return true;
  }
  return false;
}

}  // namespace

TkrSendAccounts LoadSendAccounts(const std::string& AFileName) {
  std::ifstream In(AFileName);
  if (!In) throw EkrException("Cannot read the configuration \"" + AFileName + "\": " + std::strerror(errno));
  TkrSendAccounts R;
  R.FileName = AFileName;
  // Each section's lines are applied over a copy of the defaults once the whole file is read, so
  // defaults written after a section still reach it.
  std::vector<std::vector<std::pair<std::string, std::string>>> SectionLines;
  std::vector<std::string> Names;
  bool HasSecret = false, HasCommand = false;
  std::string Line;
  int Number = 0;
  while (std::getline(In, Line)) {
    ++Number;
    if (const std::size_t Hash = Line.find('#'); Hash != std::string::npos) Line.erase(Hash);
    Line = Trimmed(Line);
    if (Line.empty()) continue;
    if (Line.front() == '[') {
      const std::string Inner =
          Trimmed(Line.substr(1, Line.size() > 1 && Line.back() == ']' ? Line.size() - 2 : 0));
      if (Line.back() != ']' || Inner.compare(0, 8, "account ") != 0 || Trimmed(Inner.substr(8)).empty())
        throw EkrException(Format("%s:%d: expected \"[account NAME]\"", AFileName.c_str(), Number));
      const std::string Name = Trimmed(Inner.substr(8));
      for (const std::string& N : Names)
        if (N == Name)
          throw EkrException(
              Format("%s:%d: account \"%s\" given twice", AFileName.c_str(), Number, Name.c_str()));
      Names.push_back(Name);
      SectionLines.emplace_back();
      continue;
    }
    const std::size_t Eq = Line.find('=');
    if (Eq == std::string::npos)
      throw EkrException(Format("%s:%d: expected \"key = value\"", AFileName.c_str(), Number));
    const std::string Key = LowerCase(Trimmed(Line.substr(0, Eq)));
    const std::string Value = Trimmed(Line.substr(Eq + 1));
    HasSecret = HasSecret || (Key == "password" && !Value.empty());
    HasCommand = HasCommand || (Key == "password-command" && !Value.empty());
    try {
      TkrSendmailConfig Check;
      if (!Set(Check, Key, Value, !Names.empty()))
        throw EkrException(Format("unknown setting \"%s\"", Key.c_str()));
    } catch (const EkrException& E) {
      throw EkrException(Format("%s:%d: %s", AFileName.c_str(), Number, E.what()));
    }
    if (Names.empty())
      Set(R.Defaults, Key, Value, false);
    else
      SectionLines.back().emplace_back(Key, Value);
  }
  for (std::size_t I = 0; I < Names.size(); ++I) {
    TkrSendmailConfig A = R.Defaults;
    A.Name = Names[I];
    for (const auto& [Key, Value] : SectionLines[I]) Set(A, Key, Value, true);
    R.Accounts.push_back(std::move(A));
  }
  struct stat St {};
  if (HasSecret && (::stat(AFileName.c_str(), &St) != 0 || (St.st_mode & (S_IRGRP | S_IROTH)) != 0))
    throw EkrException(AFileName +
                       " holds a password but other users can read it: chmod 600 it, or use "
                       "password-file");
  // A command from a file that someone else can change would run whatever they put there.
  if (HasCommand && (::stat(AFileName.c_str(), &St) != 0 || (St.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
                     (St.st_uid != ::geteuid() && St.st_uid != 0)))
    throw EkrException(AFileName +
                       " holds a password-command but is not owned by you or can be changed by other users: "
                       "chmod go-w it");
  return R;
}

TkrSendmailConfig ChooseAccount(const TkrSendAccounts& AAccounts, const std::string& AName,
                                const std::string& AFrom) {
  const TkrSendmailConfig* Chosen = nullptr;
  if (!AName.empty()) {
    for (const TkrSendmailConfig& A : AAccounts.Accounts)
      if (A.Name == AName) Chosen = &A;
    if (!Chosen) throw EkrException(AAccounts.FileName + ": no account \"" + AName + "\"");
  }
  const std::string Address = TkrEmailAddressItem::ExtractEmail(AFrom);
  if (!Chosen && !Address.empty()) {
    const std::size_t At = Address.rfind('@');
    const std::string Domain = At == std::string::npos ? std::string() : Address.substr(At);
    for (const TkrSendmailConfig& A : AAccounts.Accounts) {
      const std::string Own = TkrEmailAddressItem::ExtractEmail(A.From);
      if (Chosen == nullptr && !Own.empty() &&
          (CompareText(Own, Address) == 0 || (!Domain.empty() && CompareText(Own, "*" + Domain) == 0)))
        Chosen = &A;
    }
  }
  if (!Chosen)
    for (const TkrSendmailConfig& A : AAccounts.Accounts)
      if (A.Name == "default") Chosen = &A;
  if (!Chosen) Chosen = &AAccounts.Defaults;
  if (Chosen->Server.empty()) {
    if (Chosen->Name.empty()) throw EkrException(AAccounts.FileName + ": no server given");
    throw EkrException(AAccounts.FileName + ": account \"" + Chosen->Name + "\" gives no server");
  }
  TkrSendmailConfig R = *Chosen;
  // A from of the form *@domain only chooses the account; it is no address to send from.
  if (R.From.rfind("*@", 0) == 0) R.From.clear();
  return R;
}

std::string RunPasswordCommand(const std::string& ACommand) {
  int Pipe[2];
  if (::pipe2(Pipe, O_CLOEXEC) != 0)
    throw EkrException(std::string("Cannot run password-command: ") + std::strerror(errno));
  const pid_t Pid = ::fork();
  if (Pid < 0) {
    ::close(Pipe[0]);
    ::close(Pipe[1]);
    throw EkrException(std::string("Cannot run password-command: ") + std::strerror(errno));
  }
  if (Pid == 0) {
    ::dup2(Pipe[1], STDOUT_FILENO);
    const int Null = ::open("/dev/null", O_RDONLY);
    if (Null >= 0) ::dup2(Null, STDIN_FILENO);  // standard input carries the message
    ::unsetenv("KRSEND_CONFIG_PASSWORD");       // another account's secret is none of its business
    ::execl("/bin/sh", "sh", "-c", ACommand.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(Pipe[1]);
  std::string Output;
  char Buffer[4096];
  for (;;) {
    const ssize_t N = ::read(Pipe[0], Buffer, sizeof Buffer);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) break;
    if (Output.size() < 65536) Output.append(Buffer, static_cast<std::size_t>(N));
  }
  ::close(Pipe[0]);
  int Status = 0;
  while (::waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0)
    throw EkrException("password-command failed (exit status " +
                       std::to_string(WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status)) +
                       ")");
  const std::size_t End = Output.find_first_of("\r\n");
  if (End != std::string::npos) Output.resize(End);
  if (Output.empty()) throw EkrException("password-command printed no password");
  return Output;
}

std::string ProxyFromEnvironment(const std::string& AHost) {
  const auto Env = [](const char* AUpper, const char* ALower) {
    const char* V = std::getenv(AUpper);
    if (!V || !*V) V = std::getenv(ALower);
    return std::string(V ? V : "");
  };
  const std::string Proxy = Env("ALL_PROXY", "all_proxy");
  if (Proxy.empty()) return std::string();
  const std::string NoProxy = Env("NO_PROXY", "no_proxy");
  std::string Host = LowerCase(AHost);
  if (Host.size() > 2 && Host.front() == '[' && Host.back() == ']') Host = Host.substr(1, Host.size() - 2);
  std::size_t Pos = 0;
  while (Pos <= NoProxy.size()) {
    std::size_t Comma = NoProxy.find(',', Pos);
    if (Comma == std::string::npos) Comma = NoProxy.size();
    std::string Entry = LowerCase(Trimmed(NoProxy.substr(Pos, Comma - Pos)));
    Pos = Comma + 1;
    if (Entry.empty()) continue;
    if (Entry == "*") return std::string();
    if (Entry.front() == '.') Entry.erase(0, 1);
    if (Host == Entry) return std::string();
    // A domain matches its subdomains, label by label.
    if (Host.size() > Entry.size() && Host.compare(Host.size() - Entry.size(), Entry.size(), Entry) == 0 &&
        Host[Host.size() - Entry.size() - 1] == '.')
      return std::string();
  }
  return Proxy;
}

long long ParseLifetime(const std::string& AText) {
  const std::string T = Trimmed(AText);
  long long Unit = 1;
  std::string Digits = T;
  if (!T.empty()) {
    switch (T.back()) {
      case 's':
        Unit = 1;
        Digits.pop_back();
        break;
      case 'm':
        Unit = 60;
        Digits.pop_back();
        break;
      case 'h':
        Unit = 3600;
        Digits.pop_back();
        break;
      case 'd':
        Unit = 86400;
        Digits.pop_back();
        break;
      default:
        break;
    }
  }
  int Value = 0;
  if (Digits.empty() || !TryStrToInt(Digits, Value) || Value < 0 || Value > 3650 * 86400 / Unit)
    throw EkrException("invalid queue lifetime \"" + AText +
                       "\": give seconds, or a number with s, m, h or d");
  return static_cast<long long>(Value) * Unit;
}
