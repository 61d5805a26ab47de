// SPDX-License-Identifier: MIT
#include "krSendmail.h"

#include "krSendAccounts.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/krClasses.h"
#include "platform/krSysUtils.h"

using namespace krinet;

namespace {

// Options that take a value, attached ("-fann@x") or as the next argument, and are read or ignored.
bool TakesValue(char AOption) {
  // The argument must not be NUL, for which strchr would find the end of the string; the caller
  // passes the second character of an argument that has at least two.
  return std::strchr("fFrCBNRVXhOL", AOption) != nullptr;
}

}  // namespace

// Reads options up to the first argument that is not one, then takes the rest as recipients. When
// an option is repeated, the last value counts.
TkrSendmailRequest ParseSendmailArgs(const std::vector<std::string>& AArgs) {
  TkrSendmailRequest R;
  std::size_t I = 0;
  for (; I < AArgs.size(); ++I) {
    const std::string& A = AArgs[I];
    if (A == "--") {
      ++I;
      break;
    }
    // A lone "-" or a plain word ends the options, so in "ann@x -t" the "-t" is taken as a
    // recipient.
    if (A.size() < 2 || A[0] != '-') break;
    // Handled before the single-letter options, where the second "-" would be rejected as an
    // unknown flag.
    if (A == "--account" || A.rfind("--account=", 0) == 0) {
      if (A == "--account") {
        if (++I >= AArgs.size()) throw EkrException("--account needs a value");
        R.Account = AArgs[I];
      } else {
        // "--account=" has 10 characters, so "--account=work" gives "work".
        R.Account = A.substr(10);
      }
      continue;
    }
    const char Option = A[1];
    if (Option == 'o') {
      // -oi keeps lines of a single dot; the other -o settings (-oem, -odb, -oQ...) do not apply.
      if (A == "-oi") R.DotEnds = false;
      continue;
    }
    if (Option == 'b') {
      if (A != "-bm")
        throw EkrException("sendmail mode " + A + " is not supported: krsend only sends mail (-bm)");
      continue;
    }
    if (TakesValue(Option)) {
      std::string Value = A.substr(2);
      // "-fann@x" carries its value; for "-f" the next argument is consumed. This also happens for
      // options whose value is ignored, as it would otherwise end the options and become a
      // recipient.
      if (Value.empty()) {
        if (++I >= AArgs.size()) throw EkrException("sendmail option " + A + " needs a value");
        Value = AArgs[I];
      }
      if (Option == 'f' || Option == 'r')
        R.From = Value;
      else if (Option == 'C')
        R.ConfigFile = Value;
      continue;  // -F (full name), -B (body type), -N, -R, -V, -X...: the prepared message decides
    }
    // Flags may be bundled: "-ti" sets RecipientsFromHeader and clears DotEnds. A letter that
    // takes a value is rejected when it follows a flag in the bundle.
    for (std::size_t J = 1; J < A.size(); ++J) {
      switch (A[J]) {
        case 't':
          R.RecipientsFromHeader = true;
          break;
        case 'i':
          R.DotEnds = false;
          break;
        case 'v':
          R.Verbose = true;
          break;
        case 'm':
        case 'n':
        case 'U':
        case 'G':
        case 'e':
          break;  // no aliases, no local delivery, nothing queued: nothing to do
        default:
          throw EkrException(std::string("sendmail option -") + A[J] + " is not supported");
      }
    }
  }
  for (; I < AArgs.size(); ++I) R.Recipients.push_back(AArgs[I]);
  // With -t the recipients come from the message, which has not been read at this point, so an
  // empty list is accepted.
  if (!R.RecipientsFromHeader && R.Recipients.empty())
    throw EkrException("no recipients: give them as arguments or use -t");
  return R;
}

std::string FindSendmailConfig(const std::string& AExplicit) {
  // An explicit name is returned unchecked; a file that does not exist is not replaced by one of
  // the usual places.
  if (!AExplicit.empty()) return AExplicit;
  std::vector<std::string> Candidates;
  // A non-empty XDG_CONFIG_HOME rules out the place under HOME, even when it holds no
  // configuration. An empty variable counts as unset.
  if (const char* Xdg = std::getenv("XDG_CONFIG_HOME"); Xdg && *Xdg)
    Candidates.push_back(std::string(Xdg) + "/krsend/config");
  else if (const char* Home = std::getenv("HOME"); Home && *Home)
    Candidates.push_back(std::string(Home) + "/.config/krsend/config");
  Candidates.push_back("/etc/krsend.conf");
  for (const std::string& C : Candidates) {
    struct stat St {};
    // This tests that the path exists, not that it can be read. An unreadable first candidate is
    // still chosen, and the later ones are not tried.
    if (::stat(C.c_str(), &St) == 0) return C;
  }
  throw EkrException(
      "no krsend configuration: write the server settings into ~/.config/krsend/config or "
      "/etc/krsend.conf (see 'man krsend')");
}

TkrSendmailConfig LoadSendmailConfig(const std::string& AFileName) {
  return ChooseAccount(LoadSendAccounts(AFileName), std::string(), std::string());
}

// Translates settings into options in a fixed order. ARequest.Account and ARequest.ConfigFile are
// not looked at, so the caller must have chosen AConfig by them beforehand.
std::vector<std::string> KrsendArgsForSendmail(const TkrSendmailRequest& ARequest,
                                               const TkrSendmailConfig& AConfig,
                                               const std::string& APasswordVariable) {
  std::vector<std::string> A{"--server", AConfig.Server, "--message", "-"};
  // An empty setting adds no option, which leaves the choice to krsend's default.
  if (!AConfig.Port.empty()) A.insert(A.end(), {"--port", AConfig.Port});
  if (!AConfig.Tls.empty()) A.insert(A.end(), {"--tls", AConfig.Tls});
  if (!AConfig.TimeOut.empty()) A.insert(A.end(), {"--timeout", AConfig.TimeOut});
  // Nobody is at a terminal to answer a certificate question.
  A.insert(A.end(), {"--unverified", AConfig.Unverified.empty() ? "refuse" : AConfig.Unverified});
  // Without a user the password settings and Sasl are dropped as well.
  if (!AConfig.User.empty()) {
    A.insert(A.end(), {"--user", AConfig.User});
    // One password source is passed on: the file goes before the password, and the password before
    // the command. For the password only the variable's name appears here; the caller has to set
    // that variable.
    if (!AConfig.PasswordFile.empty())
      A.insert(A.end(), {"--password-file", AConfig.PasswordFile});
    else if (!AConfig.Password.empty())
      A.insert(A.end(), {"--password-env", APasswordVariable});
    else if (!AConfig.PasswordCommand.empty())
      A.insert(A.end(), {"--password-command", AConfig.PasswordCommand});
    if (AConfig.Sasl) A.push_back("--sasl");
  }
  // The table holds pointers to the strings in AConfig, which must outlive the loop below.
  const std::pair<const char*, const std::string*> Passed[] = {{"--tls-cert", &AConfig.TlsCert},
                                                               {"--tls-key", &AConfig.TlsKey},
                                                               {"--tls-fingerprint", &AConfig.TlsFingerprint},
                                                               {"--ca-file", &AConfig.CaFile},
                                                               {"--ehlo", &AConfig.Ehlo},
                                                               {"--source-ip", &AConfig.SourceIp},
                                                               {"--dsn-notify", &AConfig.DsnNotify},
                                                               {"--dsn-return", &AConfig.DsnReturn},
                                                               {"--proxy", &AConfig.Proxy},
                                                               {"--queue-dir", &AConfig.QueueDir},
                                                               {"--queue-lifetime", &AConfig.QueueLifetime},
                                                               {"--log-file", &AConfig.LogFile},
                                                               {"--account", &AConfig.Name}};
  for (const auto& [Option, Value] : Passed)
    if (!Value->empty()) A.insert(A.end(), {Option, *Value});
  if (AConfig.Syslog) A.push_back("--syslog");
  // Callers of sendmail hand over what they wrote; missing fields are added unless switched off.
  A.push_back(AConfig.AddMissingHeaders == "off" || AConfig.AddMissingHeaders == "no"
                  ? "--no-add-missing-headers"
                  : "--add-missing-headers");
  A.insert(A.end(), {"--queue", AConfig.Queue.empty() ? "auto" : AConfig.Queue});
  // A sender from the command line goes in as --from; the configured one is used only without it
  // and as a mere default.
  if (!ARequest.From.empty())
    A.insert(A.end(), {"--from", ARequest.From});
  else if (!AConfig.From.empty())
    A.insert(A.end(), {"--default-from", AConfig.From});
  for (const std::string& R : ARequest.Recipients) A.insert(A.end(), {"--to", R});
  // Recipients given next to -t are added to those of the header. With -t alone neither --to nor
  // this option is passed.
  if (ARequest.RecipientsFromHeader && !ARequest.Recipients.empty()) A.push_back("--add-header-recipients");
  if (ARequest.DotEnds) A.push_back("--dot-ends");
  A.push_back(ARequest.Verbose ? "--verbose" : "--quiet");
  return A;
}

bool IsSendmailInvocation(int argc, char** argv) {
  // Only the first argument is compared, so "--sendmail" further back has no effect. It stays in
  // argv.
  if (argc > 1 && std::strcmp(argv[1], "--sendmail") == 0) return true;
  // A program can be started with an empty argument list, so argv[0] may be missing.
  if (argc < 1 || !argv[0]) return false;
  // The last path component has to match exactly: "/usr/sbin/sendmail" does, "sendmail2" does not.
  const char* Slash = std::strrchr(argv[0], '/');
  const std::string Name = Slash ? Slash + 1 : argv[0];
  return Name == "sendmail";
}
