// SPDX-License-Identifier: MIT
// krmailsink: a local SMTP capture server for trying the sample and krsend on a machine without a
// mail server. It listens on loopback only, offers STARTTLS and implicit TLS with a self-signed
// certificate, asks for a login, and stores every message it receives as an .eml file.
#include <arpa/inet.h>
#include <getopt.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "crypto/krCryptSignature.h"
#include "dkim/krDkim.h"
#include "krSelfSigned.h"
#include "krSinkServer.h"
#include "krSinkSession.h"
#include "krSinkStore.h"
#include "krSinkWeb.h"
#include "platform/krSysUtils.h"
#include "security/krCertificate.h"

using namespace krinet;

namespace {

// Turns a command line into a running mail sink and prints what it catches. ParseOptions fills a
// TOptions or ends the program, then main builds the DKIM check, the store, the failure rules, the
// web page, the certificate and the server, in an order that lets borrowed objects outlive their
// users. Messages come back from the store through PrintStored. The signal handler shares only
// GStop and GServer with main, whose run ends on a signal or after the requested number of
// messages. The exit status is 2 for a bad command line, 1 for a failed start and 0 otherwise.
const char* const KUsage =
    "Usage: krmailsink [options]\n"
    "\n"
    "A local SMTP server that keeps every message it receives as an .eml file and prints one line per\n"
    "message. It listens on a loopback address only.\n"
    "\n"
    "  -l, --listen ADDRESS     loopback address to listen on (default 127.0.0.1; also ::1 or localhost)\n"
    "  -p, --port PORT          port for plain SMTP with STARTTLS (default 2525; 0 picks a free port)\n"
    "      --tls-port PORT      port for implicit TLS (default 2465; 0 picks a free port, -1 turns it off)\n"
    "  -d, --dir FOLDER         where the .eml files go (default ./krmailsink-mail)\n"
    "      --cert-dir FOLDER    where the self-signed certificate is made on first start and kept\n"
    "                           (default ~/.local/state/krmailsink)\n"
    "      --cert FILE          use this PEM certificate instead (with --key)\n"
    "      --key FILE           the PEM private key of --cert\n"
    "  -u, --user NAME          login name the server accepts (default demo)\n"
    "      --password TEXT      password the server accepts (default demo, or KRMAILSINK_PASSWORD)\n"
    "      --no-auth            accept mail without a login (no AUTH offered)\n"
    "      --reject ADDRESS     refuse this recipient with 550 (repeatable)\n"
    "      --max-size BYTES     largest message accepted (default 26214400)\n"
    "      --timeout SECONDS    idle limit of a session, and the limit of a TLS handshake (default 60)\n"
    "      --session-limit SECONDS  longest a session may last (default 600)\n"
    "      --max-sessions N     sessions served at the same time; more are refused with 421\n"
    "                           (default 256)\n"
    "      --max-per-client N   sessions one client address may hold at the same time (default 32)\n"
    "      --max-memory MIB     memory for buffers of all sessions together; sessions beyond it are\n"
    "                           refused with 421 (default 128)\n"
    "      --count N            stop after N messages were stored\n"
    "      --ready-file FILE    write \"PORT TLS-PORT\" into FILE once listening (and\n"
    "                           WEB-PORT with --web)\n"
    "      --dkim-dns HOST[:PORT]  check the DKIM signatures of each message, with the keys looked up\n"
    "                           at this name server (e.g. 127.0.0.1:53)\n"
    "      --dkim-key FILE      check them with this public (or private) key instead, PEM\n"
    "      --web [ADDRESS:]PORT  serve a web page and a JSON API of the captured messages on this\n"
    "                           loopback address (default 127.0.0.1), e.g. --web 127.0.0.1:8025\n"
    "      --fail STEP[:PATTERN]=CODE[:RATE]  answer a step with an error code, e.g.\n"
    "                           rcpt:*@bounce.test=550 or mail=451:0.3 (30 % of the time)\n"
    "      --delay STEP[:PATTERN]=TIME  wait before answering, e.g. data=2s or rcpt=250ms\n"
    "      --drop-after STEP[:PATTERN]  close the connection at that step (data: in the middle of\n"
    "                           the message); steps: connect, ehlo, auth, mail, rcpt, data, message\n"
    "  -h, --help               this text\n"
    "\n"
    "The demo login exists for trying things out on this machine; the server refuses to listen on\n"
    "anything but a loopback address.\n";

// Set by the signal handler and read by the stop condition that main hands to Run. It is atomic
// because a signal can arrive at any moment and on any thread.
std::atomic<bool> GStop{false};
// Lets the handler ask for the number of active sessions. It is null until main has built the
// server and again after the sessions have ended, so the handler has to test it.
std::atomic<const TkrSinkServer*> GServer{nullptr};

// Messages are stored under a temporary name and renamed when complete, so leaving in the middle of
// a session loses nothing that was accepted.
void OnSignal(int) {
  // One load into a local: the null test and the call below then use the same pointer, even if
  // main clears GServer in between.
  const TkrSinkServer* Server = GServer;
  // With a session open the process leaves at once instead of waiting for the client. _exit may be
  // called from a signal handler, while exit may not, as it runs destructors and flushes streams.
  if (Server && Server->ActiveSessions() > 0) ::_exit(0);
  // With no session open, or no server yet, the normal way out through main is taken.
  GStop = true;
}

// The parsed command line, with the defaults as initial values. The help text repeats these
// numbers by hand, so a default changed here has to be changed there too.
struct TOptions {
  std::string Listen = "127.0.0.1";
  int Port = 2525;
  // -1 means no listener for implicit TLS; 0 lets the system pick a port.
  int TlsPort = 2465;
  std::string Dir = "krmailsink-mail";
  std::string CertDir;
  // CertFile and KeyFile are either both given or both empty. When empty, main fills them with the
  // paths of the self-signed pair.
  std::string CertFile;
  std::string KeyFile;
  std::string ReadyFile;
  std::string DkimDns;
  std::string DkimKeyFile;
  std::string WebAddress;  // empty: no web page
  // Stays -1 without --web. A value of 0 asks for a free port, so WebAddress, not this field,
  // tells whether a page is wanted.
  int WebPort = -1;
  std::vector<TkrSinkRule> Rules;
  TkrSinkSettings Settings;
  int TimeOutSec = 60;
  int SessionLimitSec = 600;
  int MaxSessions = 256;
  int MaxPerClient = 32;
  int MaxMemoryMiB = 128;
  // 0 means no limit; --count itself accepts only 1 and up.
  long Count = 0;
};

// Ends the program with status 2 and never returns, which is why callers go on after it without a
// return or an else.
[[noreturn]] void Usage(const std::string& AError) {
  std::fprintf(stderr, "krmailsink: %s\nTry 'krmailsink --help'.\n", AError.c_str());
  std::exit(2);
}

bool IsLoopback(const std::string& AAddress) {
  in_addr V4;
  in6_addr V6;
  if (::inet_pton(AF_INET, AAddress.c_str(), &V4) == 1) return (ntohl(V4.s_addr) >> 24) == 127;
  // IPv6 has a single loopback address, ::1.
  if (::inet_pton(AF_INET6, AAddress.c_str(), &V6) == 1) return IN6_IS_ADDR_LOOPBACK(&V6);
  return false;
}

// Follows the XDG convention: XDG_STATE_HOME first, then ~/.local/state. A variable that is set
// but empty counts as unset, otherwise the folder would end up at the root of the file system.
std::string HomeStateDir() {
  if (const char* State = std::getenv("XDG_STATE_HOME"); State && *State)
    return std::string(State) + "/krmailsink";
  if (const char* Home = std::getenv("HOME"); Home && *Home)
    return std::string(Home) + "/.local/state/krmailsink";
  // Without either variable the folder is relative to the current directory.
  return "krmailsink-state";
}

// Returns a port from 0 to 65535, or also -1 when AAllowOff is set; anything else ends the program
// through Usage. AName only serves the error message.
int ParsePort(const std::string& AText, const char* AName, bool AAllowOff) {
  int Port = 0;
  if (!TryStrToInt(AText, Port) || Port < (AAllowOff ? -1 : 0) || Port > 65535) {
    Usage(std::string("invalid ") + AName + ": " + AText);
  }
  return Port;
}

// Reads the options in the order given, so a later one replaces an earlier one, except --reject
// and the rule options, which add up. Checks that involve more than one option wait until the loop
// is over, because their order on the command line is free.
TOptions ParseOptions(int argc, char** argv) {
  enum {
    // Options without a short form start at 1000, out of the range of the characters that
    // getopt_long returns for the short ones.
    oTlsPort = 1000,
    oCertDir,
    oCert,
    oKey,
    oPassword,
    oNoAuth,
    oReject,
    oMaxSize,
    oTimeout,
    oCount,
    oReady,
    oSessionLimit,
    oMaxSessions,
    oMaxPerClient,
    oMaxMemory,
    oDkimDns,
    oDkimKey,
    oWeb,
    oFail,
    oDelay,
    oDropAfter
  };
  static const option Long[] = {{"listen", required_argument, nullptr, 'l'},
                                {"port", required_argument, nullptr, 'p'},
                                {"tls-port", required_argument, nullptr, oTlsPort},
                                {"dir", required_argument, nullptr, 'd'},
                                {"cert-dir", required_argument, nullptr, oCertDir},
                                {"cert", required_argument, nullptr, oCert},
                                {"key", required_argument, nullptr, oKey},
                                {"user", required_argument, nullptr, 'u'},
                                {"password", required_argument, nullptr, oPassword},
                                {"no-auth", no_argument, nullptr, oNoAuth},
                                {"reject", required_argument, nullptr, oReject},
                                {"max-size", required_argument, nullptr, oMaxSize},
                                {"timeout", required_argument, nullptr, oTimeout},
                                {"count", required_argument, nullptr, oCount},
                                {"ready-file", required_argument, nullptr, oReady},
                                {"session-limit", required_argument, nullptr, oSessionLimit},
                                {"max-sessions", required_argument, nullptr, oMaxSessions},
                                {"max-per-client", required_argument, nullptr, oMaxPerClient},
                                {"max-memory", required_argument, nullptr, oMaxMemory},
                                {"dkim-dns", required_argument, nullptr, oDkimDns},
                                {"dkim-key", required_argument, nullptr, oDkimKey},
                                {"web", required_argument, nullptr, oWeb},
                                {"fail", required_argument, nullptr, oFail},
                                {"delay", required_argument, nullptr, oDelay},
                                {"drop-after", required_argument, nullptr, oDropAfter},
                                {"help", no_argument, nullptr, 'h'},
                                {nullptr, 0, nullptr, 0}};
  TOptions O;
  // Read before the options, so --password overrides the environment. A variable that is set but
  // empty also replaces the default, and the login check at the end then refuses to start unless
  // --password or --no-auth is given.
  if (const char* P = std::getenv("KRMAILSINK_PASSWORD")) O.Settings.Password = P;
  // Keeps getopt_long from printing messages of its own; Usage reports the errors instead.
  opterr = 0;
  int C;
  // The leading colon in the short option string makes a missing value come back as ':' rather
  // than '?', so the two errors get different messages.
  while ((C = getopt_long(argc, argv, ":l:p:d:u:h", Long, nullptr)) != -1) {
    // optarg is null for options that take no value, and a std::string must not be built from a
    // null pointer.
    const std::string Arg = optarg ? optarg : "";
    switch (C) {
      case 'l':
        O.Listen = Arg == "localhost" ? "127.0.0.1" : Arg;
        break;
      case 'p':
        O.Port = ParsePort(Arg, "port", false);
        break;
      case oTlsPort:
        O.TlsPort = ParsePort(Arg, "TLS port", true);
        break;
      case 'd':
        O.Dir = Arg;
        break;
      case oCertDir:
        O.CertDir = Arg;
        break;
      case oCert:
        O.CertFile = Arg;
        break;
      case oKey:
        O.KeyFile = Arg;
        break;
      case 'u':
        O.Settings.UserName = Arg;
        break;
      case oPassword:
        O.Settings.Password = Arg;
        break;
      case oNoAuth:
        O.Settings.RequireAuth = false;
        break;
      case oReject:
        O.Settings.RejectRecipients.push_back(Arg);
        break;
      case oMaxSize: {
        std::int64_t Size = 0;
        if (!TryStrToInt64(Arg, Size) || Size < 1) Usage("invalid size: " + Arg);
        O.Settings.MaxMessageSize = Size;
        break;
      }
      case oTimeout:
        // The upper bound also keeps the later conversion to milliseconds within an int: 3600
        // seconds become 3600000.
        if (!TryStrToInt(Arg, O.TimeOutSec) || O.TimeOutSec < 1 || O.TimeOutSec > 3600)
          Usage("invalid time-out: " + Arg);
        break;
      case oSessionLimit:
        // At most one day: 86400 seconds become 86400000 milliseconds, which still fits in an int.
        if (!TryStrToInt(Arg, O.SessionLimitSec) || O.SessionLimitSec < 1 || O.SessionLimitSec > 86400)
          Usage("invalid session limit: " + Arg);
        break;
      case oMaxSessions:
        if (!TryStrToInt(Arg, O.MaxSessions) || O.MaxSessions < 1 || O.MaxSessions > 10000)
          Usage("invalid number of sessions: " + Arg);
        break;
      case oMaxPerClient:
        if (!TryStrToInt(Arg, O.MaxPerClient) || O.MaxPerClient < 1 || O.MaxPerClient > 10000)
          Usage("invalid number of sessions per client: " + Arg);
        break;
      case oMaxMemory:
        if (!TryStrToInt(Arg, O.MaxMemoryMiB) || O.MaxMemoryMiB < 1 || O.MaxMemoryMiB > 65536)
          Usage("invalid memory limit: " + Arg);
        break;
      case oCount: {
        int N = 0;
        if (!TryStrToInt(Arg, N) || N < 1) Usage("invalid count: " + Arg);
        O.Count = N;
        break;
      }
      case oReady:
        O.ReadyFile = Arg;
        break;
      case oDkimDns:
        O.DkimDns = Arg;
        break;
      case oDkimKey:
        O.DkimKeyFile = Arg;
        break;
      case oWeb: {
        // "PORT", "ADDRESS:PORT" or "[V6]:PORT".
        const std::size_t Colon = Arg.rfind(':');
        // The last colon separates the port, since an IPv6 address has colons of its own:
        // "[::1]:8025" gives "[::1]" and 8025. A text without a colon is the port alone.
        std::string Address = Colon == std::string::npos ? "127.0.0.1" : Arg.substr(0, Colon);
        // Brackets belong to the notation, not to the address, and inet_pton would not accept
        // them.
        if (Address.size() > 2 && Address.front() == '[' && Address.back() == ']')
          Address = Address.substr(1, Address.size() - 2);
        O.WebAddress = Address == "localhost" ? "127.0.0.1" : Address;
        O.WebPort = ParsePort(Colon == std::string::npos ? Arg : Arg.substr(Colon + 1), "web port", false);
        if (!IsLoopback(O.WebAddress)) Usage("only a loopback address is allowed for --web, not " + Address);
        break;
      }
      case oFail:
      case oDelay:
      case oDropAfter:
        try {
          // One parser serves all three options and gets the option's name as its first argument.
          // The rules keep the order of the command line.
          O.Rules.push_back(TkrSinkRules::Parse(C == oFail    ? "fail"
                                                : C == oDelay ? "delay"
                                                              : "drop-after",
                                                Arg));
        } catch (const std::invalid_argument& E) {
          // A malformed rule is treated like any other bad option: its message is printed and the
          // program ends with status 2.
          Usage(E.what());
        }
        break;
      case 'h':
        std::fputs(KUsage, stdout);
        std::exit(0);
      case ':':
        Usage(std::string("option ") + argv[optind - 1] + " needs a value");
      default:
        Usage(std::string("unknown option ") + argv[optind - 1]);
    }
  }
  // Whatever is left after the options is an error, as the program takes no plain arguments.
  if (optind < argc) Usage(std::string("unexpected argument ") + argv[optind]);
  // Checked once here rather than at the option, so the final value is the one that counts.
  if (!IsLoopback(O.Listen)) Usage("only a loopback address is allowed for --listen, not " + O.Listen);
  // The two tests differ exactly when one of the files was given without the other.
  if (O.CertFile.empty() != O.KeyFile.empty()) Usage("--cert and --key go together");
  // An empty name or password is accepted only when no login is asked for.
  if (O.Settings.RequireAuth && (O.Settings.UserName.empty() || O.Settings.Password.empty())) {
    Usage("the login needs a user name and a password (or use --no-auth)");
  }
  return O;
}

// Text from the network is shown with its control bytes escaped, so a message cannot move the
// cursor, retitle the terminal or paint lines of its own.
std::string Printable(const std::string& AText) {
  std::string R;
  for (const char C : AText) {
    // Plain char may be signed. Without the cast, bytes from 0x80 up would be negative, compare
    // below 0x20 and be escaped as control characters.
    const auto U = static_cast<unsigned char>(C);
    // Covers the ASCII control characters and DEL: an escape byte becomes the four characters
    // \x1B. Bytes from 0x80 up pass unchanged, so UTF-8 names and subjects stay readable.
    if (U < 0x20 || U == 0x7F)
      R += Format("\\x%02X", U);
    else
      R += C;
  }
  return R;
}

// Builds the settings for checking signatures; without --dkim-dns and --dkim-key they are returned
// as they start out. A bad port ends the program here, while an exception from loading the key
// goes to main, which reports it.
TkrSinkDkimCheck MakeDkimCheck(const TOptions& AOptions) {
  TkrSinkDkimCheck Check;
  if (!AOptions.DkimKeyFile.empty()) {
    // RSA or ed25519, as krsend signs with.
    TkrDkim Key;
    Key.LoadKeyFromFile(AOptions.DkimKeyFile);
    Check.KeyInfo = Key.PublicKeyBytes();
    Check.Enabled = true;
  }
  if (!AOptions.DkimDns.empty()) {
    std::string Host = AOptions.DkimDns;
    const std::size_t Colon = Host.rfind(':');
    if (Colon != std::string::npos && Host.find(':') == Colon) {
      if (!TryStrToInt(Host.substr(Colon + 1), Check.Port) || Check.Port < 1 || Check.Port > 65535)
        Usage("invalid --dkim-dns port: " + AOptions.DkimDns);
      // The port has to be read before this, as erase cuts the text from the colon on.
      Host.erase(Colon);
    }
    Check.Server = Host;
    Check.Enabled = true;
  }
  return Check;
}

// One line per stored message: envelope, size, subject, attachments and the DKIM results.
void PrintStored(const TkrSinkStoredMessage& M) {
  std::string To;
  for (const std::string& R : M.Envelope.Recipients) To += (To.empty() ? "" : ", ") + R;
  std::string Text = M.Path + ": from <" + Printable(M.Envelope.MailFrom) + "> to " + Printable(To) + ", " +
                     IntToStr(M.Size) + " bytes";
  if (M.Envelope.Tls) Text += ", TLS";
  if (!M.Envelope.User.empty()) Text += ", user " + Printable(M.Envelope.User);
  // When the message could not be read back, the error takes the place of the subject and the
  // attachments; the envelope part of the line is still printed.
  if (!M.ReadError.empty()) {
    Text += ", unreadable: " + Printable(M.ReadError);
  } else {
    Text += ", subject \"" + Printable(M.Subject) + "\"";
    std::string Names;
    for (const std::string& A : M.Attachments) Names += (Names.empty() ? "" : ", ") + Printable(A);
    if (!Names.empty()) Text += ", attachments: " + Names;
  }
  for (const TkrSinkDkimResult& R : M.Dkim) {
    Text += ", dkim=" + R.Result;
    // "none" stands alone as "dkim=none", without the domain and selector that the other results
    // show.
    if (R.Result == "none") continue;
    Text += " (d=" + Printable(R.Domain) + " s=" + Printable(R.Selector);
    if (!R.Reason.empty()) Text += ": " + Printable(R.Reason);
    Text += ")";
  }
  // The line is built in full and printed with one call, so that lines printed from several
  // threads do not mix. The flush lets a program reading through a pipe see each message at once.
  std::printf("%s\n", Text.c_str());
  std::fflush(stdout);
}

// Creates a folder together with its missing parents. Raises EkrException, with the part that
// failed, when one cannot be made.
void MakeDir(const std::string& ADir) {
  std::string Path;
  std::size_t Pos = 0;
  while (Pos != std::string::npos) {
    // Each round takes the path up to the next slash: "/a/b" gives "/a", then "/a/b". Searching
    // from Pos + 1 skips a leading slash, and the last round, where no slash is found, takes the
    // whole text and ends the loop.
    Pos = ADir.find('/', Pos + 1);
    Path = ADir.substr(0, Pos);
    // EEXIST is the normal case for parents and for later starts, so it is no error. The mode is
    // still reduced by the process's umask.
    if (!Path.empty() && ::mkdir(Path.c_str(), 0755) != 0 && errno != EEXIST) {
      throw EkrException("Cannot create the folder \"" + Path + "\": " + std::strerror(errno));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  TOptions O = ParseOptions(argc, argv);
  TkrSinkDkimCheck Dkim;
  try {
    // Done before anything listens, so an unreadable key is reported at once as a command line
    // error.
    Dkim = MakeDkimCheck(O);
  } catch (const std::exception& E) {
    Usage(std::string("cannot read the DKIM key: ") + E.what());
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Each session holds a few descriptors (its socket, an abort event, its thread's timers): take
  // every descriptor the system grants rather than the small default.
  rlimit Files{};
  // Raising the soft limit up to the hard one needs no privileges. If it fails, the program goes
  // on with the limit it has.
  if (::getrlimit(RLIMIT_NOFILE, &Files) == 0 && Files.rlim_cur < Files.rlim_max) {
    Files.rlim_cur = Files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &Files);
  }
  struct sigaction Action {};
  // No SA_RESTART is set, so a blocking system call that the signal interrupts can return with
  // EINTR instead of starting over.
  Action.sa_handler = OnSignal;
  ::sigaction(SIGINT, &Action, nullptr);
  ::sigaction(SIGTERM, &Action, nullptr);

  // Declared before Server on purpose: locals are destroyed in reverse order, and the server is
  // given only a raw pointer to the certificate. The same goes for the budget, the store and the
  // rules.
  std::unique_ptr<TkrCertificate> Certificate;
  // Converts MiB to bytes: 128 becomes 134217728. The cast comes before the shift because the
  // largest value allowed, 65536 MiB, is 2^36 bytes and would overflow an int.
  TkrSinkMemoryBudget Budget(static_cast<std::size_t>(O.MaxMemoryMiB) << 20);
  TkrSinkStore Store(O.Dir, Dkim, O.Settings.HostName, &Budget);
  // Set before the server exists, so the first message already gets its line.
  Store.OnStored = PrintStored;
  TkrSinkRules Rules;
  Rules.Set(O.Rules);
  // A pointer to the local Rules, set before O.Settings goes to the server. Web gets the same
  // object, so the page's API and the mail sessions work on one set of rules.
  O.Settings.Rules = &Rules;
  TkrSinkWeb Web(Store, Rules);
  int WebPort = -1;
  TkrSinkServerSettings ServerSettings;
  ServerSettings.Budget = &Budget;
  // --timeout sets both the idle limit and the handshake limit.
  ServerSettings.IdleTimeOutMs = O.TimeOutSec * 1000;
  ServerSettings.HandshakeLimitMs = O.TimeOutSec * 1000;
  ServerSettings.SessionLimitMs = O.SessionLimitSec * 1000;
  ServerSettings.MaxSessions = O.MaxSessions;
  ServerSettings.MaxSessionsPerClient = O.MaxPerClient;
  std::unique_ptr<TkrSinkServer> Server;
  int Port = 0;
  int TlsPort = -1;
  try {
    // The folder has to exist before the server can accept mail. Failures in this block are
    // printed and end the program with status 1.
    MakeDir(O.Dir);
    if (O.CertFile.empty()) {
      const std::string Dir = O.CertDir.empty() ? HomeStateDir() : O.CertDir;
      O.CertFile = Dir + "/cert.pem";
      O.KeyFile = Dir + "/key.pem";
      // Returns true only when a new pair was made, so the notice does not appear on starts that
      // find the files in place.
      if (EnsureSelfSignedCertificate(O.CertFile, O.KeyFile, "localhost")) {
        std::printf("krmailsink: made a self-signed certificate for localhost: %s\n", O.CertFile.c_str());
      }
    }
    Certificate = TkrCertificate::LoadFromPemFile(O.CertFile, O.KeyFile);
    Server = std::make_unique<TkrSinkServer>(
        O.Settings, ServerSettings, Certificate.get(), Store.Writers(),
        [](const std::string& AText) { std::fprintf(stderr, "krmailsink: %s\n", AText.c_str()); });
    // Published before the listeners are added, so a signal that comes once mail can arrive
    // already finds the server.
    GServer = Server.get();
    // Returns the port really in use, which matters when 0 was asked for. The messages and the
    // ready file below show this value, not the option.
    Port = Server->AddListener(O.Listen, O.Port, false);
    if (O.TlsPort >= 0) TlsPort = Server->AddListener(O.Listen, O.TlsPort, true);
    if (!O.WebAddress.empty()) WebPort = Web.Start(O.WebAddress, O.WebPort);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "krmailsink: %s\n", E.what());
    return 1;
  }

  // An IPv6 address needs brackets in front of a port: ::1 is shown as [::1]:2525.
  const std::string Host = O.Listen.find(':') != std::string::npos ? "[" + O.Listen + "]" : O.Listen;
  std::printf("krmailsink: listening on %s:%d (SMTP, STARTTLS)", Host.c_str(), Port);
  if (TlsPort >= 0) std::printf(" and %s:%d (implicit TLS)", Host.c_str(), TlsPort);
  if (O.Settings.RequireAuth) std::printf("; login %s", O.Settings.UserName.c_str());
  std::printf("; messages go to %s\n", O.Dir.c_str());
  if (WebPort > 0) {
    const std::string WebHost =
        O.WebAddress.find(':') != std::string::npos ? "[" + O.WebAddress + "]" : O.WebAddress;
    std::printf("krmailsink: web page on http://%s:%d/\n", WebHost.c_str(), WebPort);
  }
  for (const TkrSinkRule& R : O.Rules) std::printf("krmailsink: rule %s\n", R.Text.c_str());
  // Flushed by hand, since output to a pipe or file is buffered and a waiting script would not see
  // these lines yet.
  std::fflush(stdout);
  if (!O.ReadyFile.empty()) {
    // Written under a temporary name and then renamed. The rename is atomic within one file
    // system, so a script waiting for the file never reads half a line.
    const std::string Temp = O.ReadyFile + ".part";
    if (FILE* F = std::fopen(Temp.c_str(), "w")) {
      // The web port only when there is one: readers of the two-number form stay as they are.
      if (WebPort > 0)
        std::fprintf(F, "%d %d %d\n", Port, TlsPort, WebPort);
      else
        std::fprintf(F, "%d %d\n", Port, TlsPort);
      // Closing writes the buffered text out, so it has to come before the rename.
      std::fclose(F);
      std::rename(Temp.c_str(), O.ReadyFile.c_str());
    }
  }

  // Run gets the condition for stopping: a signal, or the message count when one was given. With
  // Count at 0 only a signal ends it.
  Server->Run([&] { return GStop || (O.Count > 0 && Store.StoredCount() >= O.Count); });
  // Sessions that are still running end as their clients finish (or at their limits).
  Server->WaitForSessions();
  // Stopped after the sessions, so the page can still show messages that arrive while the last
  // ones finish.
  Web.Stop();
  // Cleared before Server is destroyed on return: a late signal then only sets GStop and does not
  // touch a dead object.
  GServer = nullptr;
  return 0;
}
