// SPDX-License-Identifier: MIT
// krsend: sends one message through an SMTP server from the command line.
#include <fcntl.h>
#include <getopt.h>
#include <termios.h>
#include <unistd.h>
#include <csignal>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "crypto/krCryptAPI.h"
#include "krDkimOptions.h"
#include "krPreparedMessage.h"
#include "krProxyUrl.h"
#include "krSendmail.h"
#include "mime/krEmailAddress.h"
#include "mime/krEncoder.h"
#include "mime/krMailMessage.h"
#include "platform/krCommon.h"
#include "platform/krSysUtils.h"
#include "security/krSspi.h"
#include "smtp/krSmtp.h"
#include "text/krTranslator.h"

using namespace krinet;

namespace {

constexpr int KExitOk = 0;
constexpr int KExitFailed = 1;
constexpr int KExitUsage = 2;

const char* const KUsage =
    "Usage: krsend --server HOST --from ADDRESS --to ADDRESS [options] [< letter.txt]\n"
    "\n"
    "Sends one message through an SMTP server. The text of the letter is read from --text FILE or,\n"
    "without it, from standard input.\n"
    "\n"
    "Server:\n"
    "  -s, --server HOST         SMTP server name or address\n"
    "  -p, --port PORT           server port (default 25; 465 with --tls implicit)\n"
    "      --tls MODE            auto      STARTTLS on ports 25 and 587, TLS from the start on any\n"
    "                                      other port (the default)\n"
    "                            none      no TLS (a login then needs --allow-plaintext-login)\n"
    "                            implicit  TLS from the start\n"
    "                            explicit  STARTTLS after the greeting\n"
    "      --tls-min VERSION     lowest TLS version to accept: 1.2 (the default) or 1.3\n"
    "      --allow-plaintext-login\n"
    "                            allow --user with --tls none: the password then crosses the\n"
    "                            network readable by anyone on the way\n"
    "      --unverified ACTION   what to do with a server certificate that did not verify:\n"
    "                            ask (the default: a question on the terminal; refuse without one),\n"
    "                            refuse, accept\n"
    "      --timeout SECONDS     limit of every wait for the server, and of each whole reply\n"
    "                            however slowly it arrives (default 60)\n"
    "      --proxy URL           connect through a SOCKS proxy: socks4://, socks4a:// or socks5://\n"
    "                            followed by [user@]host[:port] (port 1080 by default); the proxy\n"
    "                            password comes from KRSEND_PROXY_PASSWORD\n"
    "\n"
    "Login (only when --user is given; a server that offers no login is then an error):\n"
    "  -u, --user NAME           user name\n"
    "      --password-file FILE  read the password from the first line of FILE\n"
    "      --password-env VAR    read the password from the environment variable VAR\n"
    "                            Without either, KRSEND_PASSWORD is used when set; otherwise the\n"
    "                            password is asked on the terminal without echo. A password is never\n"
    "                            taken from the command line.\n"
    "      --sasl                prefer CRAM-MD5 or NTLM when the server offers them (default: LOGIN)\n"
    "\n"
    "Message:\n"
    "  -f, --from ADDRESS        sender, e.g. \"Ann Example <ann@example.com>\"\n"
    "  -t, --to ADDRESS          recipient; repeat it or separate addresses with commas\n"
    "      --cc ADDRESS          copy recipient (repeatable)\n"
    "      --bcc ADDRESS         blind copy recipient (repeatable; not shown in the message)\n"
    "      --subject TEXT        subject\n"
    "      --text FILE           plain text of the letter (\"-\": standard input, the default)\n"
    "      --html FILE           an HTML version of the letter\n"
    "  -a, --attach FILE         attach a file (repeatable)\n"
    "      --charset NAME        charset of the text and the header (default utf-8)\n"
    "      --skip-refused        deliver to the accepted recipients when some are refused; the\n"
    "                            refused ones are listed and the exit status is still 1\n"
    "      --message FILE        send a prepared message (an .eml file; \"-\": standard input) as it\n"
    "                            is, without its Bcc fields; recipients from its To, Cc and Bcc\n"
    "                            unless --to, --cc or --bcc are given; sender from its From unless\n"
    "                            --from is given\n"
    "\n"
    "Output:\n"
    "  -v, --verbose             print the SMTP exchange as it happens (credentials masked;\n"
    "                            control characters from the server shown as \\xNN)\n"
    "  -q, --quiet               print nothing on success\n"
    "  -h, --help                this text\n"
    "\n"
    "A progress line is shown on a terminal while a large message is transferred.\n"
    "\n"
    "As sendmail: invoked as \"sendmail\" (a link to krsend) or as \"krsend --sendmail\", krsend takes\n"
    "sendmail's options (-t recipients from the header, -f sender, -i / -oi, recipients as arguments)\n"
    "and reads the message on standard input. The server and the login come from\n"
    "~/.config/krsend/config or /etc/krsend.conf (or -C FILE), \"key = value\" lines: server, port,\n"
    "tls, user, password-file, password (only in a file that other users cannot read), from,\n"
    "timeout, unverified, sasl.\n"
    "\n"
    "Exit status: 0 when the server accepted the message; 1 when sending failed (the error text and\n"
    "its code are printed on standard error); 2 for a usage error.\n";

enum TUnverifiedAction { uaAsk, uaRefuse, uaAccept };

struct TOptions {
  std::string Server;
  int Port = 0;
  TkrClientTlsMode Tls = ctAutomatic;
  bool Tls13Only = false;
  bool AllowPlaintextLogin = false;
  TUnverifiedAction Unverified = uaAsk;
  int TimeOutSec = 60;
  std::string Proxy;
  std::string User;
  std::string PasswordFile;
  std::string PasswordEnv;
  bool Sasl = false;
  std::string From;
  std::vector<std::string> To, Cc, Bcc;
  std::string Subject;
  std::string TextFile = "-";
  std::string HtmlFile;
  std::vector<std::string> Attachments;
  std::string CharSet = "utf-8";
  bool SkipRefused = false;
  bool Verbose = false;
  bool Quiet = false;
  // A prepared message (--message) and what the sendmail mode adds to it.
  std::string MessageFile;
  std::string DefaultFrom;
  bool AddHeaderRecipients = false;
  bool DotEnds = false;
};

class EUsage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string Join(const std::vector<std::string>& AItems, const char* ADelimiter) {
  std::string R;
  for (const std::string& S : AItems) {
    if (!R.empty()) R += ADelimiter;
    R += S;
  }
  return R;
}

// Text from the network as it may be shown on a terminal: control characters (C0, DEL and the C1
// range, also when UTF-8 encodes it) and bytes that are not UTF-8 become \xNN, so a hostile server
// can neither move the cursor, set the window title nor paint a line of its own.
std::string Printable(const std::string& AText) {
  std::string R;
  R.reserve(AText.size());
  const auto Escape = [&R](unsigned char C) {
    static const char Hex[] = "0123456789abcdef";
    R += "\\x";
    R += Hex[C >> 4];
    R += Hex[C & 15];
  };
  const std::size_t N = AText.size();
  for (std::size_t I = 0; I < N;) {
    const unsigned char C = static_cast<unsigned char>(AText[I]);
    if (C < 0x80) {
      if (C < 0x20 || C == 0x7F)
        Escape(C);
      else
        R += static_cast<char>(C);
      ++I;
      continue;
    }
    // The length of a well-formed UTF-8 sequence starting here; 0 when it is not one.
    std::size_t Len = C >= 0xC2 && C <= 0xDF   ? 2
                      : C >= 0xE0 && C <= 0xEF ? 3
                      : C >= 0xF0 && C <= 0xF4 ? 4
                                               : 0;
    if (Len > 0 && I + Len <= N) {
      for (std::size_t K = 1; K < Len; ++K)
        if ((static_cast<unsigned char>(AText[I + K]) & 0xC0) != 0x80) Len = 0;
    } else {
      Len = 0;
    }
    const unsigned char Next = Len > 0 ? static_cast<unsigned char>(AText[I + 1]) : 0;
    if (Len == 3 && ((C == 0xE0 && Next < 0xA0) || (C == 0xED && Next > 0x9F))) Len = 0;
    if (Len == 4 && ((C == 0xF0 && Next < 0x90) || (C == 0xF4 && Next > 0x8F))) Len = 0;
    if (Len == 0 || (Len == 2 && C == 0xC2 && Next < 0xA0)) {
      // Not UTF-8, or a C1 control (U+0080 to U+009F).
      for (std::size_t K = 0; K < (Len == 0 ? 1 : Len); ++K) Escape(static_cast<unsigned char>(AText[I + K]));
      I += Len == 0 ? 1 : Len;
      continue;
    }
    R.append(AText, I, Len);
    I += Len;
  }
  return R;
}

// Each line of a (possibly multi-line) text from the network, made printable.
std::vector<std::string> PrintableLines(const std::string& AText) {
  std::vector<std::string> Lines;
  std::size_t Start = 0;
  for (;;) {
    const std::size_t End = AText.find("\r\n", Start);
    Lines.push_back(Printable(AText.substr(Start, End == std::string::npos ? End : End - Start)));
    if (End == std::string::npos) return Lines;
    Start = End + 2;
  }
}

bool HasLineBreak(const std::string& AText) {
  return AText.find_first_of("\r\n") != std::string::npos;
}

// Reads to the end of the file rather than trusting its size, so that pipes, /dev/stdin and process
// substitutions deliver their whole content too.
std::string ReadWholeFile(const std::string& AFile) {
  const bool IsStdin = AFile == "-";
  const int Fd = IsStdin ? STDIN_FILENO : ::open(AFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) throw EkrException(Format("Cannot open file \"%s\". %s", AFile.c_str(), std::strerror(errno)));
  struct TCloser {
    int Fd;
    bool Own;
    ~TCloser() {
      if (Own) ::close(Fd);
    }
  } Closer{Fd, !IsStdin};
  std::string Data;
  char Buffer[65536];
  ssize_t N;
  while ((N = ::read(Fd, Buffer, sizeof Buffer)) != 0) {
    if (N < 0) {
      if (errno == EINTR) continue;
      if (IsStdin) throw EkrException(std::string("Cannot read standard input: ") + std::strerror(errno));
      throw EkrException(Format("Cannot read file \"%s\". %s", AFile.c_str(), std::strerror(errno)));
    }
    Data.append(Buffer, static_cast<std::size_t>(N));
  }
  return Data;
}

// The terminal of the user, also when standard input carries the letter; -1 without one.
int OpenTerminal() {
  return ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
}

bool ReadTerminalLine(int AFd, std::string& ALine) {
  ALine.clear();
  char C;
  for (;;) {
    const ssize_t N = ::read(AFd, &C, 1);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return !ALine.empty();
    if (C == '\n') return true;
    if (C != '\r') ALine += C;
  }
}

void WriteTerminal(int AFd, const std::string& AText) {
  const char* P = AText.data();
  std::size_t Left = AText.size();
  while (Left > 0) {
    const ssize_t N = ::write(AFd, P, Left);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return;
    P += N;
    Left -= static_cast<std::size_t>(N);
  }
}

std::string AskPassword(const TOptions& AOptions) {
  const int Tty = OpenTerminal();
  if (Tty < 0) {
    throw EUsage(
        "a password is needed for --user, but there is no terminal to ask on: use --password-file, "
        "--password-env or KRSEND_PASSWORD");
  }
  termios Saved;
  const bool IsTty = ::tcgetattr(Tty, &Saved) == 0;
  if (IsTty) {
    termios NoEcho = Saved;
    NoEcho.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    NoEcho.c_lflag |= ECHONL;
    ::tcsetattr(Tty, TCSAFLUSH, &NoEcho);
  }
  WriteTerminal(Tty, "Password for " + AOptions.User + " at " + AOptions.Server + ": ");
  std::string Password;
  const bool Got = ReadTerminalLine(Tty, Password);
  if (IsTty) ::tcsetattr(Tty, TCSAFLUSH, &Saved);
  ::close(Tty);
  if (!Got) throw EUsage("no password was entered");
  return Password;
}

std::string GetPassword(const TOptions& AOptions) {
  if (!AOptions.PasswordFile.empty()) {
    std::string Data = ReadWholeFile(AOptions.PasswordFile);
    const std::size_t End = Data.find_first_of("\r\n");
    if (End != std::string::npos) Data.resize(End);
    return Data;
  }
  const std::string Var = AOptions.PasswordEnv.empty() ? "KRSEND_PASSWORD" : AOptions.PasswordEnv;
  if (const char* Value = std::getenv(Var.c_str())) return Value;
  if (!AOptions.PasswordEnv.empty()) throw EUsage("the environment variable " + Var + " is not set");
  return AskPassword(AOptions);
}

bool AskYesNo(const std::string& AQuestion) {
  const int Tty = OpenTerminal();
  if (Tty < 0) return false;
  WriteTerminal(Tty, AQuestion + " [y/N] ");
  std::string Answer;
  ReadTerminalLine(Tty, Answer);
  ::close(Tty);
  Answer = Trim(Answer);
  return SameText(Answer, "y") || SameText(Answer, "yes");
}

// The SMTP exchange on standard error, with the login exchange masked.
class TTranscript {
 public:
  void Command(const std::string& AText, const TkrStringList& AResponse) {
    // Still holds the previous reply when that one was refused.
    Refused(AResponse);
    std::string Line = AText;
    while (!Line.empty() && (Line.back() == '\n' || Line.back() == '\r')) Line.pop_back();
    if (FInAuth) {
      Line = "****";
    } else if (StartsText("AUTH ", Line)) {
      // "AUTH MECH initial-response": the mechanism stays readable, everything after it does not.
      const std::size_t Space = Line.find(' ', 5);
      if (Space != std::string::npos) Line = Line.substr(0, Space) + " ****";
      FInAuth = true;
    }
    std::fprintf(stderr, "C: %s\n", Printable(Line).c_str());
    FAwaiting = true;
  }
  void Response(const TkrStringList& AList, int ACode) {
    Print(AList);
    FAwaiting = false;
    if (ACode != 334) FInAuth = false;
  }
  // A refused reply raises instead of being reported: it is shown before the next command or when
  // the send has failed.
  void Refused(const TkrStringList& AResponse) {
    if (!FAwaiting) return;
    // Pipelined commands go out before any reply: a reply already shown is not shown again.
    if (AResponse.ToVector() != FShown) Print(AResponse);
    FAwaiting = false;
    FInAuth = false;
  }

 private:
  void Print(const TkrStringList& AList) {
    for (int I = 0; I < AList.Count(); ++I) std::fprintf(stderr, "S: %s\n", Printable(AList[I]).c_str());
    FShown = AList.ToVector();
  }

  std::vector<std::string> FShown;

  bool FInAuth = false;
  bool FAwaiting = false;
};

TOptions ParseOptions(int argc, char** argv) {
  enum {
    oTls = 1000,
    oTlsMin,
    oAllowPlaintextLogin,
    oUnverified,
    oTimeout,
    oPasswordFile,
    oPasswordEnv,
    oSasl,
    oCc,
    oBcc,
    oSubject,
    oText,
    oHtml,
    oCharset,
    oSkipRefused,
    oPassword,
    oProxy,
    oMessage,
    oDefaultFrom,
    oAddHeaderRecipients,
    oDotEnds
  };
  static const option Long[] = {{"server", required_argument, nullptr, 's'},
                                {"port", required_argument, nullptr, 'p'},
                                {"tls", required_argument, nullptr, oTls},
                                {"tls-min", required_argument, nullptr, oTlsMin},
                                {"allow-plaintext-login", no_argument, nullptr, oAllowPlaintextLogin},
                                {"unverified", required_argument, nullptr, oUnverified},
                                {"timeout", required_argument, nullptr, oTimeout},
                                {"proxy", required_argument, nullptr, oProxy},
                                {"user", required_argument, nullptr, 'u'},
                                {"password", optional_argument, nullptr, oPassword},
                                {"password-file", required_argument, nullptr, oPasswordFile},
                                {"password-env", required_argument, nullptr, oPasswordEnv},
                                {"sasl", no_argument, nullptr, oSasl},
                                {"from", required_argument, nullptr, 'f'},
                                {"to", required_argument, nullptr, 't'},
                                {"cc", required_argument, nullptr, oCc},
                                {"bcc", required_argument, nullptr, oBcc},
                                {"subject", required_argument, nullptr, oSubject},
                                {"text", required_argument, nullptr, oText},
                                {"html", required_argument, nullptr, oHtml},
                                {"attach", required_argument, nullptr, 'a'},
                                {"charset", required_argument, nullptr, oCharset},
                                {"skip-refused", no_argument, nullptr, oSkipRefused},
                                {"message", required_argument, nullptr, oMessage},
                                // Set by the sendmail mode.
                                {"default-from", required_argument, nullptr, oDefaultFrom},
                                {"add-header-recipients", no_argument, nullptr, oAddHeaderRecipients},
                                {"dot-ends", no_argument, nullptr, oDotEnds},
                                {"verbose", no_argument, nullptr, 'v'},
                                {"quiet", no_argument, nullptr, 'q'},
                                {"help", no_argument, nullptr, 'h'},
                                {nullptr, 0, nullptr, 0}};
  TOptions O;
  bool PortGiven = false;
  opterr = 0;
  int C;
  while ((C = getopt_long(argc, argv, ":s:p:u:f:t:a:vqh", Long, nullptr)) != -1) {
    const std::string Arg = optarg ? optarg : "";
    switch (C) {
      case 's':
        O.Server = Arg;
        break;
      case 'p':
        if (!TryStrToInt(Arg, O.Port) || O.Port <= 0 || O.Port > 65535) throw EUsage("invalid port: " + Arg);
        PortGiven = true;
        break;
      case oTls:
        if (Arg == "auto")
          O.Tls = ctAutomatic;
        else if (Arg == "none")
          O.Tls = ctNone;
        else if (Arg == "implicit")
          O.Tls = ctImplicit;
        else if (Arg == "explicit")
          O.Tls = ctExplicit;
        else
          throw EUsage("--tls takes auto, none, implicit or explicit, not " + Arg);
        break;
      case oTlsMin:
        // TLS 1.0 and 1.1 are below what the TLS library still speaks.
        if (Arg == "1.2")
          O.Tls13Only = false;
        else if (Arg == "1.3")
          O.Tls13Only = true;
        else
          throw EUsage("--tls-min takes 1.2 or 1.3, not " + Arg);
        break;
      case oAllowPlaintextLogin:
        O.AllowPlaintextLogin = true;
        break;
      case oUnverified:
        if (Arg == "ask")
          O.Unverified = uaAsk;
        else if (Arg == "refuse")
          O.Unverified = uaRefuse;
        else if (Arg == "accept")
          O.Unverified = uaAccept;
        else
          throw EUsage("--unverified takes ask, refuse or accept, not " + Arg);
        break;
      case oTimeout:
        if (!TryStrToInt(Arg, O.TimeOutSec) || O.TimeOutSec <= 0 || O.TimeOutSec > 86400) {
          throw EUsage("invalid time-out: " + Arg);
        }
        break;
      case oProxy:
        try {
          TkrFirewallSettings Checked;
          KrApplyProxyOption(Arg, "KRSEND_PROXY_PASSWORD", Checked);
        } catch (const EkrException& E) {
          throw EUsage(E.what());
        }
        O.Proxy = Arg;
        break;
      case 'u':
        O.User = Arg;
        break;
      case oPassword:
        throw EUsage(
            "a password is not taken from the command line (it would show in the process list): use "
            "the prompt, --password-file or KRSEND_PASSWORD");
      case oPasswordFile:
        O.PasswordFile = Arg;
        break;
      case oPasswordEnv:
        O.PasswordEnv = Arg;
        break;
      case oSasl:
        O.Sasl = true;
        break;
      case 'f':
        O.From = Arg;
        break;
      case 't':
        O.To.push_back(Arg);
        break;
      case oCc:
        O.Cc.push_back(Arg);
        break;
      case oBcc:
        O.Bcc.push_back(Arg);
        break;
      case oSubject:
        O.Subject = Arg;
        break;
      case oText:
        O.TextFile = Arg;
        break;
      case oHtml:
        O.HtmlFile = Arg;
        break;
      case 'a':
        O.Attachments.push_back(Arg);
        break;
      case oCharset:
        // A name nothing converts would label UTF-8 bytes as something else.
        if (!TkrTranslator::IsKnownCharSet(Arg)) throw EUsage("--charset: unknown charset " + Arg);
        O.CharSet = Arg;
        break;
      case oSkipRefused:
        O.SkipRefused = true;
        break;
      case 'v':
        O.Verbose = true;
        break;
      case 'q':
        O.Quiet = true;
        break;
      case oMessage:
        O.MessageFile = Arg;
        break;
      case oDefaultFrom:
        O.DefaultFrom = Arg;
        break;
      case oAddHeaderRecipients:
        O.AddHeaderRecipients = true;
        break;
      case oDotEnds:
        O.DotEnds = true;
        break;
      case 'h':
        std::fputs(KUsage, stdout);
        std::exit(KExitOk);
      case ':':
        throw EUsage(std::string("option ") + argv[optind - 1] + " needs a value");
      default:
        throw EUsage(std::string("unknown option ") + argv[optind - 1]);
    }
  }
  if (optind < argc) throw EUsage(std::string("unexpected argument ") + argv[optind]);
  if (O.Server.empty()) throw EUsage("--server is required");
  if (!O.MessageFile.empty()) {
    // A prepared message brings its own sender, recipients, subject and parts.
    if (O.TextFile != "-" || !O.HtmlFile.empty() || !O.Attachments.empty() || !O.Subject.empty())
      throw EUsage("--message sends a prepared message: --text, --html, --attach and --subject do not apply");
    if (KrDkimOptions().Enabled()) throw EUsage("--dkim-* signs messages krsend composes, not --message");
    O.TextFile.clear();
  } else {
    if (O.From.empty()) throw EUsage("--from is required");
    if (O.To.empty() && O.Cc.empty() && O.Bcc.empty())
      throw EUsage("at least one --to, --cc or --bcc is required");
  }
  if (!O.PasswordFile.empty() && !O.PasswordEnv.empty()) {
    throw EUsage("give either --password-file or --password-env, not both");
  }
  if (O.PasswordFile == "-" && (O.TextFile == "-" || O.MessageFile == "-")) {
    throw EUsage("standard input cannot carry both the password and the letter");
  }
  if (!PortGiven) O.Port = O.Tls == ctImplicit ? 465 : 25;
  // At a terminal the question comes before anything is sent (No is the default).
  if (O.Tls == ctNone && !O.User.empty() && !O.AllowPlaintextLogin && ::isatty(STDIN_FILENO) &&
      AskYesNo("--tls none sends the password of " + O.User +
               " unencrypted, readable on the way. Send it anyway?"))
    O.AllowPlaintextLogin = true;
  if (O.Tls == ctNone && !O.User.empty() && !O.AllowPlaintextLogin) {
    throw EUsage(
        "--user with --tls none would send the password in the clear: use TLS, or give "
        "--allow-plaintext-login");
  }
  // Header values and command arguments are single lines: a line break would start a new header
  // field or a new SMTP command.
  std::vector<std::pair<const char*, std::string>> Single{
      {"--server", O.Server},    {"--user", O.User},          {"--from", O.From},
      {"--subject", O.Subject},  {"--charset", O.CharSet},    {"--to", Join(O.To, ",")},
      {"--cc", Join(O.Cc, ",")}, {"--bcc", Join(O.Bcc, ",")}, {"--default-from", O.DefaultFrom}};
  for (const auto& [Name, Value] : Single) {
    if (HasLineBreak(Value)) throw EUsage(std::string(Name) + " must not contain a line break");
  }
  return O;
}

void PrintError(const std::exception& E) {
  int Code = 0;
  bool HasCode = true;
  if (auto* S = dynamic_cast<const EkrSocketError*>(&E))
    Code = S->ErrorCode();
  else if (auto* P = dynamic_cast<const EkrSSPIError*>(&E))
    Code = P->ErrorCode();
  else if (auto* Y = dynamic_cast<const EkrCryptError*>(&E))
    Code = Y->ErrorCode();
  else if (auto* N = dynamic_cast<const EkrEncoderError*>(&E))
    Code = N->ErrorCode();
  else
    HasCode = false;
  // Error texts carry server replies: each line is shown escaped, with the prefix of its own.
  const std::vector<std::string> Lines = PrintableLines(E.what());
  for (std::size_t I = 0; I < Lines.size(); ++I) {
    if (I + 1 < Lines.size() || !HasCode)
      std::fprintf(stderr, "krsend: %s\n", Lines[I].c_str());
    else
      std::fprintf(stderr, "krsend: %s (code %d)\n", Lines[I].c_str(), Code);
  }
}

void PrintRefused(TkrSmtp& ASmtp) {
  for (int I = 0; I < ASmtp.FailedRecipients().Count(); ++I) {
    const TkrFailedRecipient& F = ASmtp.FailedRecipients()[I];
    std::string Text;
    for (const std::string& L : PrintableLines(F.ErrorText())) Text += (Text.empty() ? "" : " / ") + L;
    std::fprintf(stderr, "krsend: refused: %s: %s (code %d)\n", Printable(F.Email()).c_str(), Text.c_str(),
                 F.ErrorCode());
  }
}

// Adds the addresses of AText (a comma-separated list) to AList, each once.
void AddAddresses(const std::string& AText, TkrStringList& AList) {
  TkrEmailAddressList Addresses;
  Addresses.SetEmailAddresses(AText);
  for (int I = 0; I < Addresses.Count(); ++I) {
    const std::string& Email = Addresses.Items(I)->Email();
    if (!Email.empty() && AList.IndexOf(Email) < 0) AList.Add(Email);
  }
}

// Opens the connection, runs ASend on it and closes it again, also when ASend fails; a failure is
// explained (refused recipients, the last reply in the transcript) and raised again.
int Deliver(const TOptions& O, TkrSmtp& ASmtp, TTranscript& ATranscript, const bool& AProgressShown,
            const std::function<void()>& ASend) {
  try {
    ASmtp.Open();
  } catch (...) {
    if (O.Verbose) ATranscript.Refused(ASmtp.Response());
    throw;
  }
  try {
    ASend();
  } catch (const EkrSmtpError& E) {
    if (E.ErrorCode() == KR_SMTP_RECIPIENTS_FAILED) PrintRefused(ASmtp);
    ASmtp.Close();
    if (O.Verbose) ATranscript.Refused(ASmtp.Response());
    throw;
  } catch (...) {
    ASmtp.Close();
    if (O.Verbose) ATranscript.Refused(ASmtp.Response());
    throw;
  }
  ASmtp.Close();
  if (AProgressShown) std::fflush(stderr);
  if (!O.Quiet) std::printf("The message was sent successfully.\n");
  return KExitOk;
}

// Sends a prepared message as it is (without its Bcc fields). The envelope comes from the options
// when they give one, otherwise from the message's own header.
int SendPrepared(const TOptions& O, TkrSmtp& ASmtp, TTranscript& ATranscript, const bool& AProgressShown) {
  if (O.MessageFile == "-" && ::isatty(STDIN_FILENO)) {
    std::fputs("Type the message, header first, and end it with Ctrl-D on a line of its own:\n", stderr);
  }
  TkrPreparedMessage Prepared = ReadPreparedMessage(ReadWholeFile(O.MessageFile), O.DotEnds);
  TkrStringList Recipients;
  for (const std::vector<std::string>* List : {&O.To, &O.Cc, &O.Bcc})
    for (const std::string& R : *List) AddAddresses(R, Recipients);
  if (Recipients.Count() == 0 || O.AddHeaderRecipients)
    for (const std::string& R : Prepared.Recipients)
      if (Recipients.IndexOf(R) < 0) Recipients.Add(R);
  if (Recipients.Count() == 0) throw EkrException("The message names no recipients: give --to");
  std::string From = !O.From.empty() ? TkrEmailAddressItem::ExtractEmail(O.From) : Prepared.From;
  if (From.empty()) From = TkrEmailAddressItem::ExtractEmail(O.DefaultFrom);
  if (From.empty()) throw EkrException("The message has no From field: give --from");

  return Deliver(O, ASmtp, ATranscript, AProgressShown,
                 [&] { ASmtp.SendMessage(From, Prepared.Lines, Recipients); });
}

// Ctrl+C and SIGTERM reset the connection: a message whose final dot has not gone out is never
// delivered. The handler only makes system calls (Cancel writes the abort descriptor and resets).
TkrSmtp* GSignalSmtp = nullptr;
volatile std::sig_atomic_t GInterrupted = 0;
bool GDataEndSent = false;

void CancelOnSignal(int) {
  GInterrupted = 1;
  if (GSignalSmtp) GSignalSmtp->Connection().Cancel();
}

int Run(const TOptions& O) {
  TkrSmtp Smtp;
  GSignalSmtp = &Smtp;
  struct sigaction Action {};
  Action.sa_handler = CancelOnSignal;
  sigemptyset(&Action.sa_mask);
  ::sigaction(SIGINT, &Action, nullptr);
  ::sigaction(SIGTERM, &Action, nullptr);
  TkrScopeGuard NoSignalTarget([&Smtp] {
    GDataEndSent = Smtp.DataEndSent();
    GSignalSmtp = nullptr;
  });
  TkrMailMessage Message;
  TTranscript Transcript;

  Smtp.SetServer(O.Server);
  Smtp.SetPort(O.Port);
  Smtp.SetUseTLS(O.Tls);
  Smtp.SetTimeOut(O.TimeOutSec * 1000);
  Smtp.SetReplyTimeOut(O.TimeOutSec * 1000);
  Smtp.SetTLSFlags(KrTlsFlagsFrom(O.Tls13Only ? tfUseTLS13 : tfUseTLS12));
  Smtp.SetSkipFailedRecipients(O.SkipRefused);
  if (!O.Proxy.empty()) KrApplyProxyOption(O.Proxy, "KRSEND_PROXY_PASSWORD", Smtp.FirewallSettings());
  if (!O.User.empty()) {
    Smtp.SetUserName(O.User);
    Smtp.SetPassword(GetPassword(O));
    Smtp.SetUseSasl(O.Sasl);
    Smtp.SetLoginRequired(true);
    if (O.Tls == ctNone)
      std::fputs("krsend: warning: the password is sent without TLS, readable on the way\n", stderr);
  }
  // The command-line tool has no window to keep alive.
  Smtp.SetDisableGuiProcessing(true);

  if (O.Verbose) {
    Smtp.OnSendCommand = [&Transcript, &Smtp](TkrObject*, const std::string& AText) {
      Transcript.Command(AText, Smtp.Response());
    };
    Smtp.OnReceiveResponse = [&Transcript, &Smtp](TkrObject*, TkrStringList& AList) {
      Transcript.Response(AList, Smtp.LastResponseCode());
    };
  }
  const bool ShowProgress = !O.Quiet && ::isatty(STDERR_FILENO);
  bool ProgressShown = false;
  Smtp.OnProgress = [&](TkrObject*, std::int64_t ADone, std::int64_t ATotal) {
    if (!ShowProgress || ATotal < 64 * 1024) return;
    std::fprintf(stderr, "\rsending: %lld of %lld bytes (%d%%)", static_cast<long long>(ADone),
                 static_cast<long long>(ATotal), static_cast<int>(ADone * 100 / ATotal));
    ProgressShown = true;
    if (ADone >= ATotal) std::fputc('\n', stderr);
  };
  Smtp.OnVerifyServer = [&O](TkrObject*, TkrCertificate*, const std::string& AStatusText, int AStatusCode,
                             bool& AVerified) {
    if (AVerified) return;
    switch (O.Unverified) {
      case uaAccept:
        std::fprintf(stderr, "krsend: accepting a server certificate that did not verify: %s (code %d)\n",
                     Printable(AStatusText).c_str(), AStatusCode);
        AVerified = true;
        break;
      case uaRefuse:
        break;
      case uaAsk:
        AVerified = AskYesNo("The server certificate did not verify: " + Printable(AStatusText) +
                             "\r\n Do you wish to proceed ?");
        break;
    }
  };

  if (!O.MessageFile.empty()) return SendPrepared(O, Smtp, Transcript, ProgressShown);
  if (O.TextFile == "-" && ::isatty(STDIN_FILENO)) {
    std::fputs("Type the letter and end it with Ctrl-D on a line of its own:\n", stderr);
  }
  const std::string Text = ReadWholeFile(O.TextFile);
  const std::string Html = O.HtmlFile.empty() ? std::string() : ReadWholeFile(O.HtmlFile);
  TkrStringList Attachments;
  for (const std::string& A : O.Attachments) {
    if (::access(A.c_str(), R_OK) != 0)
      throw EkrException("Cannot read the attachment \"" + A + "\": " + std::strerror(errno));
    Attachments.Add(A);
  }

  // Built once the connection is open, so that a failure while building still closes it.
  return Deliver(O, Smtp, Transcript, ProgressShown, [&] {
    Message.SetCharSet(O.CharSet);
    Message.BuildMessage(Text, Html, nullptr, &Attachments);
    Message.From().SetFullAddress(O.From);
    Message.ToList().SetEmailAddresses(Join(O.To, ", "));
    Message.CCList().SetEmailAddresses(Join(O.Cc, ", "));
    Message.BCCList().SetEmailAddresses(Join(O.Bcc, ", "));
    Message.SetSubject(O.Subject);
    KrDkimOptions().Apply(Message);
    Smtp.Send(&Message);
  });
}

// sendmail's command line and the config file, turned into krsend's own options.
std::vector<std::string> SendmailArguments(int argc, char** argv) {
  std::vector<std::string> Args(argv + 1, argv + argc);
  if (!Args.empty() && Args[0] == "--sendmail") Args.erase(Args.begin());
  const TkrSendmailRequest Request = ParseSendmailArgs(Args);
  const TkrSendmailConfig Config = LoadSendmailConfig(FindSendmailConfig(Request.ConfigFile));
  static const char* const KPasswordVariable = "KRSEND_CONFIG_PASSWORD";
  if (!Config.Password.empty()) ::setenv(KPasswordVariable, Config.Password.c_str(), 1);
  std::vector<std::string> Result{"krsend"};
  for (std::string& A : KrsendArgsForSendmail(Request, Config, KPasswordVariable))
    Result.push_back(std::move(A));
  return Result;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions Options;
  std::vector<std::string> SendmailArgs;
  std::vector<char*> SendmailArgv;
  if (IsSendmailInvocation(argc, argv)) {
    try {
      SendmailArgs = SendmailArguments(argc, argv);
    } catch (const EkrException& E) {
      std::fprintf(stderr, "krsend: %s\n", E.what());
      return KExitUsage;
    }
    for (std::string& A : SendmailArgs) SendmailArgv.push_back(A.data());
    SendmailArgv.push_back(nullptr);
    argc = static_cast<int>(SendmailArgs.size());
    argv = SendmailArgv.data();
  }
  try {
    KrDkimOptions().Take(argc, argv);
    Options = ParseOptions(argc, argv);
  } catch (const std::invalid_argument& E) {
    std::fprintf(stderr, "krsend: %s\nTry 'krsend --help'.\n", E.what());
    return KExitUsage;
  } catch (const EUsage& E) {
    std::fprintf(stderr, "krsend: %s\nTry 'krsend --help'.\n", E.what());
    return KExitUsage;
  }
  try {
    return Run(Options);
  } catch (const EUsage& E) {
    std::fprintf(stderr, "krsend: %s\n", E.what());
    return KExitUsage;
  } catch (const std::exception& E) {
    if (GInterrupted) {
      std::fputs(GDataEndSent ? "\nkrsend: interrupted after the whole message went out: the server may have "
                                "accepted it\n"
                              : "\nkrsend: interrupted: the message was not sent\n",
                 stderr);
      return 128 + SIGINT;
    }
    PrintError(E);
    return KExitFailed;
  }
}
