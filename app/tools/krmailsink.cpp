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
#include "mime/krMailMessage.h"
#include "platform/krSysUtils.h"
#include "security/krCertificate.h"

using namespace krinet;

namespace {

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
    "      --count N            stop after N messages were stored\n"
    "      --ready-file FILE    write \"PORT TLS-PORT\" into FILE once listening\n"
    "      --dkim-dns HOST[:PORT]  check the DKIM signatures of each message, with the keys looked up\n"
    "                           at this name server (e.g. 127.0.0.1:53)\n"
    "      --dkim-key FILE      check them with this public (or private) key instead, PEM\n"
    "  -h, --help               this text\n"
    "\n"
    "The demo login exists for trying things out on this machine; the server refuses to listen on\n"
    "anything but a loopback address.\n";

std::atomic<bool> GStop{false};
std::atomic<const TkrSinkServer*> GServer{nullptr};

// Messages are stored under a temporary name and renamed when complete, so leaving in the middle of
// a session loses nothing that was accepted.
void OnSignal(int) {
  const TkrSinkServer* Server = GServer;
  if (Server && Server->ActiveSessions() > 0) ::_exit(0);
  GStop = true;
}

struct TOptions {
  std::string Listen = "127.0.0.1";
  int Port = 2525;
  int TlsPort = 2465;
  std::string Dir = "krmailsink-mail";
  std::string CertDir;
  std::string CertFile;
  std::string KeyFile;
  std::string ReadyFile;
  std::string DkimDns;
  std::string DkimKeyFile;
  TkrSinkSettings Settings;
  int TimeOutSec = 60;
  int SessionLimitSec = 600;
  int MaxSessions = 256;
  long Count = 0;
};

[[noreturn]] void Usage(const std::string& AError) {
  std::fprintf(stderr, "krmailsink: %s\nTry 'krmailsink --help'.\n", AError.c_str());
  std::exit(2);
}

bool IsLoopback(const std::string& AAddress) {
  in_addr V4;
  in6_addr V6;
  if (::inet_pton(AF_INET, AAddress.c_str(), &V4) == 1) return (ntohl(V4.s_addr) >> 24) == 127;
  if (::inet_pton(AF_INET6, AAddress.c_str(), &V6) == 1) return IN6_IS_ADDR_LOOPBACK(&V6);
  return false;
}

std::string HomeStateDir() {
  if (const char* State = std::getenv("XDG_STATE_HOME"); State && *State)
    return std::string(State) + "/krmailsink";
  if (const char* Home = std::getenv("HOME"); Home && *Home)
    return std::string(Home) + "/.local/state/krmailsink";
  return "krmailsink-state";
}

int ParsePort(const std::string& AText, const char* AName, bool AAllowOff) {
  int Port = 0;
  if (!TryStrToInt(AText, Port) || Port < (AAllowOff ? -1 : 0) || Port > 65535) {
    Usage(std::string("invalid ") + AName + ": " + AText);
  }
  return Port;
}

TOptions ParseOptions(int argc, char** argv) {
  enum {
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
    oDkimDns,
    oDkimKey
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
                                {"dkim-dns", required_argument, nullptr, oDkimDns},
                                {"dkim-key", required_argument, nullptr, oDkimKey},
                                {"help", no_argument, nullptr, 'h'},
                                {nullptr, 0, nullptr, 0}};
  TOptions O;
  if (const char* P = std::getenv("KRMAILSINK_PASSWORD")) O.Settings.Password = P;
  opterr = 0;
  int C;
  while ((C = getopt_long(argc, argv, ":l:p:d:u:h", Long, nullptr)) != -1) {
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
        if (!TryStrToInt(Arg, O.TimeOutSec) || O.TimeOutSec < 1 || O.TimeOutSec > 3600)
          Usage("invalid time-out: " + Arg);
        break;
      case oSessionLimit:
        if (!TryStrToInt(Arg, O.SessionLimitSec) || O.SessionLimitSec < 1 || O.SessionLimitSec > 86400)
          Usage("invalid session limit: " + Arg);
        break;
      case oMaxSessions:
        if (!TryStrToInt(Arg, O.MaxSessions) || O.MaxSessions < 1 || O.MaxSessions > 10000)
          Usage("invalid number of sessions: " + Arg);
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
      case 'h':
        std::fputs(KUsage, stdout);
        std::exit(0);
      case ':':
        Usage(std::string("option ") + argv[optind - 1] + " needs a value");
      default:
        Usage(std::string("unknown option ") + argv[optind - 1]);
    }
  }
  if (optind < argc) Usage(std::string("unexpected argument ") + argv[optind]);
  if (!IsLoopback(O.Listen)) Usage("only a loopback address is allowed for --listen, not " + O.Listen);
  if (O.CertFile.empty() != O.KeyFile.empty()) Usage("--cert and --key go together");
  if (O.Settings.RequireAuth && (O.Settings.UserName.empty() || O.Settings.Password.empty())) {
    Usage("the login needs a user name and a password (or use --no-auth)");
  }
  return O;
}

std::string Stamp() {
  const std::time_t T = std::time(nullptr);
  std::tm Tm;
  ::localtime_r(&T, &Tm);
  char Text[32];
  std::strftime(Text, sizeof Text, "%Y%m%d-%H%M%S", &Tm);
  return Text;
}

// Text from the network is shown with its control bytes escaped, so a message cannot move the
// cursor, retitle the terminal or paint lines of its own.
std::string Printable(const std::string& AText) {
  std::string R;
  for (const char C : AText) {
    const auto U = static_cast<unsigned char>(C);
    if (U < 0x20 || U == 0x7F)
      R += Format("\\x%02X", U);
    else
      R += C;
  }
  return R;
}

// How the DKIM signatures of stored messages are checked: nothing, keys from a name server, or one
// key for every signature. Set once before the first session starts.
struct TDkimCheck {
  bool Enabled = false;
  std::string Server;
  int Port = 53;
  TkrByteArray KeyInfo;
};
TDkimCheck GDkimCheck;

void SetUpDkimCheck(const TOptions& AOptions) {
  if (!AOptions.DkimKeyFile.empty()) {
    TkrDkim Key;
    Key.LoadKeyFromFile(AOptions.DkimKeyFile);
    GDkimCheck.KeyInfo = Key.PublicKeyBytes();
    GDkimCheck.Enabled = true;
  }
  if (!AOptions.DkimDns.empty()) {
    std::string Host = AOptions.DkimDns;
    const std::size_t Colon = Host.rfind(':');
    if (Colon != std::string::npos && Host.find(':') == Colon) {
      if (!TryStrToInt(Host.substr(Colon + 1), GDkimCheck.Port) || GDkimCheck.Port < 1 ||
          GDkimCheck.Port > 65535)
        Usage("invalid --dkim-dns port: " + AOptions.DkimDns);
      Host.erase(Colon);
    }
    GDkimCheck.Server = Host;
    GDkimCheck.Enabled = true;
  }
}

// "dkim=pass (d=example.com s=sel)" for each signature, as an Authentication-Results field words it.
std::string DescribeSignatures(const std::string& APath) {
  if (!GDkimCheck.Enabled) return std::string();
  TkrFileStream File(APath, fmOpenRead);
  TkrDkim Dkim;
  Dkim.SetVerifyMode(dvmVerifyAll);
  if (!GDkimCheck.KeyInfo.empty()) {
    Dkim.OnGetPublicKey = [](TkrObject*, TkrDkimSignature*, TkrByteArray& AKey) {
      AKey = GDkimCheck.KeyInfo;
    };
  } else {
    Dkim.DnsQuery().SetServer(GDkimCheck.Server);
    Dkim.DnsQuery().SetPort(GDkimCheck.Port);
  }
  Dkim.VerifyStream(File);
  if (Dkim.Signatures().Count() == 0) return ", dkim=none";
  std::string Text;
  for (int I = 0; I < Dkim.Signatures().Count(); ++I) {
    TkrDkimSignature* S = Dkim.Signatures().Items(I);
    const TkrDkimSignatureVerifyStatus& Status = S->VerifyStatus();
    Text += Status.Status() == vsVerified ? ", dkim=pass" : ", dkim=fail";
    Text += " (d=" + Printable(S->Domain()) + " s=" + Printable(S->Selector());
    if (Status.Status() != vsVerified) Text += ": " + Printable(Status.StatusText());
    Text += ")";
  }
  return Text;
}

// What the stored message says of itself: its subject and the names of its attachments, read back
// with the library's message reader.
std::string DescribeMessage(const std::string& APath) {
  try {
    TkrMailMessage Message;
    Message.LoadFromFile(APath);
    std::string Text = ", subject \"" + Printable(Message.Subject()) + "\"";
    std::string Names;
    for (const TkrAttachmentBody* A : Message.Attachments()) {
      const std::string& Name = A->FileName().empty() ? A->DisplayFileName() : A->FileName();
      Names += (Names.empty() ? "" : ", ") + Printable(Name.empty() ? std::string("(unnamed)") : Name);
    }
    if (!Names.empty()) Text += ", attachments: " + Names;
    return Text + DescribeSignatures(APath);
  } catch (const std::exception& E) {
    return ", unreadable: " + Printable(E.what());
  }
}

// Writes a message to a temporary file as it arrives and gives it its name once complete, so a
// reader of the folder never sees half a message and leaving in the middle loses nothing accepted.
class TFileWriter : public TkrSinkMessageWriter {
 public:
  TFileWriter(const std::string& ADir, const TkrSinkEnvelope& AEnvelope, std::atomic<long>& AStored)
      : FEnvelope(AEnvelope), FStored(AStored) {
    static std::atomic<long> Counter{0};
    const std::string Name = Stamp() + "-" + IntToStr(::getpid()) + "-" + IntToStr(++Counter) + ".eml";
    FPath = ADir + "/" + Name;
    FTemp = ADir + "/." + Name + ".part";
    FFile = std::make_unique<TkrFileStream>(FTemp, fmCreate);
    FPending.reserve(KFlushSize);
  }
  ~TFileWriter() override { TFileWriter::Discard(); }

  void Append(const char* AData, std::size_t ASize) override {
    FPending.append(AData, ASize);
    FSize += ASize;
    if (FPending.size() >= KFlushSize) Flush();
  }

  void Commit() override {
    Flush();
    FFile.reset();
    if (::rename(FTemp.c_str(), FPath.c_str()) != 0) {
      const int Error = errno;
      ::unlink(FTemp.c_str());
      FTemp.clear();
      throw EkrException(std::string("cannot store the message: ") + std::strerror(Error));
    }
    FTemp.clear();
    ++FStored;
    std::string To;
    for (const std::string& R : FEnvelope.Recipients) To += (To.empty() ? "" : ", ") + R;
    const std::string User = FEnvelope.User.empty() ? std::string() : ", user " + FEnvelope.User;
    std::printf("%s: from <%s> to %s, %zu bytes%s%s%s\n", FPath.c_str(),
                Printable(FEnvelope.MailFrom).c_str(), Printable(To).c_str(), FSize,
                FEnvelope.Tls ? ", TLS" : "", Printable(User).c_str(), DescribeMessage(FPath).c_str());
    std::fflush(stdout);
  }

  void Discard() noexcept override {
    FFile.reset();
    if (!FTemp.empty()) ::unlink(FTemp.c_str());
    FTemp.clear();
  }

 private:
  static constexpr std::size_t KFlushSize = 1 << 20;

  void Flush() {
    if (FPending.empty()) return;
    FFile->WriteBuffer(FPending.data(), static_cast<std::int64_t>(FPending.size()));
    FPending.clear();
  }

  TkrSinkEnvelope FEnvelope;
  std::atomic<long>& FStored;
  std::string FPath;
  std::string FTemp;
  std::unique_ptr<TkrFileStream> FFile;
  std::string FPending;
  std::size_t FSize = 0;
};

void MakeDir(const std::string& ADir) {
  std::string Path;
  std::size_t Pos = 0;
  while (Pos != std::string::npos) {
    Pos = ADir.find('/', Pos + 1);
    Path = ADir.substr(0, Pos);
    if (!Path.empty() && ::mkdir(Path.c_str(), 0755) != 0 && errno != EEXIST) {
      throw EkrException("Cannot create the folder \"" + Path + "\": " + std::strerror(errno));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  TOptions O = ParseOptions(argc, argv);
  try {
    SetUpDkimCheck(O);
  } catch (const std::exception& E) {
    Usage(std::string("cannot read the DKIM key: ") + E.what());
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Each session holds a few descriptors (its socket, an abort event, its thread's timers): take
  // every descriptor the system grants rather than the small default.
  rlimit Files{};
  if (::getrlimit(RLIMIT_NOFILE, &Files) == 0 && Files.rlim_cur < Files.rlim_max) {
    Files.rlim_cur = Files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &Files);
  }
  struct sigaction Action {};
  Action.sa_handler = OnSignal;
  ::sigaction(SIGINT, &Action, nullptr);
  ::sigaction(SIGTERM, &Action, nullptr);

  std::unique_ptr<TkrCertificate> Certificate;
  std::atomic<long> Stored{0};
  TkrSinkServerSettings ServerSettings;
  ServerSettings.IdleTimeOutMs = O.TimeOutSec * 1000;
  ServerSettings.HandshakeLimitMs = O.TimeOutSec * 1000;
  ServerSettings.SessionLimitMs = O.SessionLimitSec * 1000;
  ServerSettings.MaxSessions = O.MaxSessions;
  std::unique_ptr<TkrSinkServer> Server;
  int Port = 0;
  int TlsPort = -1;
  try {
    MakeDir(O.Dir);
    if (O.CertFile.empty()) {
      const std::string Dir = O.CertDir.empty() ? HomeStateDir() : O.CertDir;
      O.CertFile = Dir + "/cert.pem";
      O.KeyFile = Dir + "/key.pem";
      if (EnsureSelfSignedCertificate(O.CertFile, O.KeyFile, "localhost")) {
        std::printf("krmailsink: made a self-signed certificate for localhost: %s\n", O.CertFile.c_str());
      }
    }
    Certificate = TkrCertificate::LoadFromPemFile(O.CertFile, O.KeyFile);
    Server = std::make_unique<TkrSinkServer>(
        O.Settings, ServerSettings, Certificate.get(),
        [&](const TkrSinkEnvelope& AEnvelope) {
          return std::make_unique<TFileWriter>(O.Dir, AEnvelope, Stored);
        },
        [](const std::string& AText) { std::fprintf(stderr, "krmailsink: %s\n", AText.c_str()); });
    GServer = Server.get();
    Port = Server->AddListener(O.Listen, O.Port, false);
    if (O.TlsPort >= 0) TlsPort = Server->AddListener(O.Listen, O.TlsPort, true);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "krmailsink: %s\n", E.what());
    return 1;
  }

  const std::string Host = O.Listen.find(':') != std::string::npos ? "[" + O.Listen + "]" : O.Listen;
  std::printf("krmailsink: listening on %s:%d (SMTP, STARTTLS)", Host.c_str(), Port);
  if (TlsPort >= 0) std::printf(" and %s:%d (implicit TLS)", Host.c_str(), TlsPort);
  if (O.Settings.RequireAuth) std::printf("; login %s", O.Settings.UserName.c_str());
  std::printf("; messages go to %s\n", O.Dir.c_str());
  std::fflush(stdout);
  if (!O.ReadyFile.empty()) {
    const std::string Temp = O.ReadyFile + ".part";
    if (FILE* F = std::fopen(Temp.c_str(), "w")) {
      std::fprintf(F, "%d %d\n", Port, TlsPort);
      std::fclose(F);
      std::rename(Temp.c_str(), O.ReadyFile.c_str());
    }
  }

  Server->Run([&] { return GStop || (O.Count > 0 && Stored >= O.Count); });
  // Sessions that are still running end as their clients finish (or at their limits).
  Server->WaitForSessions();
  GServer = nullptr;
  return 0;
}
