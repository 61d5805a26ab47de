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
#include "krCheck.h"
#include "krDkimOptions.h"
#include "krPreparedMessage.h"
#include "krProxyUrl.h"
#include "krSendAccounts.h"
#include "krSendErrors.h"
#include "krSendLog.h"
#include "krSendQueue.h"
#include "krSendTls.h"
#include "krSendmail.h"
#include "mime/krEmailAddress.h"
#include "mime/krEncoder.h"
#include "mime/krMailMessage.h"
#include "platform/krCommon.h"
#include "platform/krSysUtils.h"
#include "queue/krMailQueue.h"
#include "security/krCertificate.h"
#include "security/krSspi.h"
#include "smtp/krSmtp.h"
#include "text/krTranslator.h"

using namespace krinet;

namespace {

// Turns a command line into one SMTP delivery, or one pass over a stored queue, and reports the
// outcome as the exit status. A sendmail-style call is first rewritten into krsend's own
// arguments, so both styles meet in ParseOptions and yield the same TOptions. Run then either
// composes a letter and sends it through Deliver, or gives a prepared message to SendPrepared.
// Deliver raises failures again, while DeliverText, used with the queue, classifies them into a
// result. TSession holds the client together with the state its callbacks write. GConfigFile and
// GPreloaded carry state from the sendmail rewriting to SendPrepared, so that rewriting has to
// come first.
const char* const KUsage =
    "Usage: krsend --server HOST --from ADDRESS --to ADDRESS [options] [< letter.txt]\n"
    "\n"
    "Sends one message through an SMTP server. The text of the letter is read from --text FILE or,\n"
    "without it, from standard input.\n"
    "\n"
    "Server:\n"
    "  -s, --server HOST         SMTP server name or address\n"
    "  -p, --port PORT           server port (default 25; 465 with --tls implicit)\n"
    "      --tls MODE            auto      STARTTLS on ports 25 and 587, TLS from the start on 465;\n"
    "                                      on any other port STARTTLS when the server greets in\n"
    "                                      plain text, else TLS from the start; never plain (default)\n"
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
    "      --proxy URL           connect through a SOCKS proxy (socks4://, socks4a:// or socks5://)\n"
    "                            or an HTTP proxy's CONNECT tunnel (http://), followed by\n"
    "                            [user@]host[:port] (port 1080 by default, 8080 for http); the proxy\n"
    "                            password comes from KRSEND_PROXY_PASSWORD. Without --proxy,\n"
    "                            ALL_PROXY is used unless NO_PROXY names the server (as curl does)\n"
    "      --ca-file FILE        trust the CA certificates in FILE for the server certificate\n"
    "      --tls-fingerprint sha256:HEX\n"
    "                            accept only the server certificate with this SHA-256 fingerprint\n"
    "      --tls-cert FILE       present the client certificate of FILE (PEM) when asked for one\n"
    "      --tls-key FILE        its private key (PEM; default: read from the --tls-cert file)\n"
    "      --ehlo NAME           the name to greet the server with (default: this host's name)\n"
    "      --source-ip ADDRESS   connect from this local address\n"
    "\n"
    "Login (only when --user is given; a server that offers no login is then an error):\n"
    "  -u, --user NAME           user name\n"
    "      --password-file FILE  read the password from the first line of FILE\n"
    "      --password-env VAR    read the password from the environment variable VAR\n"
    "      --password-command CMD\n"
    "                            run CMD (with /bin/sh) and take the first line it prints,\n"
    "                            e.g. \"pass show mail\" or \"secret-tool lookup host mail\"\n"
    "                            Without either, KRSEND_PASSWORD is used when set; otherwise the\n"
    "                            password is asked on the terminal without echo. A password is never\n"
    "                            taken from the command line.\n"
    "      --oauth-token-command CMD  log in with an OAuth token (XOAUTH2, OAUTHBEARER): the first\n"
    "                            line CMD prints; CMD runs again when the server says it expired\n"
    "      --sasl                prefer SCRAM-SHA-256, SCRAM-SHA-1, NTLM or CRAM-MD5 (strongest first)\n"
    "                            when the server offers them (default: LOGIN)\n"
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
    "                            refused ones are listed and the exit status is not 0\n"
    "      --message FILE        send a prepared message (an .eml file; \"-\": standard input) as it\n"
    "                            is, without its Bcc fields; recipients from its To, Cc and Bcc\n"
    "                            unless --to, --cc or --bcc are given; sender from its From unless\n"
    "                            --from is given\n"
    "      --dsn-notify WHEN     ask for delivery status notifications: NEVER, or SUCCESS, FAILURE\n"
    "                            and DELAY separated by commas (when the server offers DSN)\n"
    "      --dsn-return WHAT     what a notification returns: FULL or HDRS\n"
    "      --dsn-envid ID        the envelope id notifications name\n"
    "      --add-missing-headers, --no-add-missing-headers\n"
    "                            with --message: add From, Date and Message-ID when the message lacks\n"
    "                            them (fields present are never changed; the sendmail mode adds them\n"
    "                            unless the config says add-missing-headers = off)\n"
    "\n"
    "Output:\n"
    "  -v, --verbose             print the SMTP exchange as it happens (credentials masked;\n"
    "                            control characters from the server shown as \\xNN)\n"
    "  -q, --quiet               print nothing on success\n"
    "  -h, --help                this text\n"
    "      --log-file FILE       append one line per message (time, account, sender, recipients,\n"
    "                            server, size, Message-ID, result)\n"
    "      --syslog              log that line to the system log too (facility mail)\n"
    "      --version             the version of krsend\n"
    "\n"
    "A progress line is shown on a terminal while a large message is transferred.\n"
    "\n"
    "As sendmail: invoked as \"sendmail\" (a link to krsend) or as \"krsend --sendmail\", krsend takes\n"
    "sendmail's options (-t recipients from the header, -f sender, -i / -oi, recipients as arguments,\n"
    "--account NAME) and reads the message on standard input. Nothing is printed on success. The\n"
    "server and the login come from ~/.config/krsend/config or /etc/krsend.conf (or -C FILE),\n"
    "\"key = value\" lines: server, port, tls, user, password-file, password-command, password (only\n"
    "in a file that other users cannot read), from, timeout, unverified, sasl, tls-cert, tls-key,\n"
    "tls-fingerprint, ca-file, ehlo, source-ip, dsn-notify, dsn-return, proxy, add-missing-headers;\n"
    "for the whole file: queue, queue-dir, queue-lifetime, log-file, syslog. \"[account NAME]\"\n"
    "sections hold further accounts (over the settings before the first section); the account is\n"
    "the one --account names, else the one whose from is the sender's address (or *@its domain),\n"
    "else \"default\", else the settings outside the sections.\n"
    "\n"
    "The sending preflight:\n"
    "  krsend --check [DOMAIN | --from ADDRESS] [--server HOST] [--dkim-* ...] [--json]\n"
    "         [--dns-server HOST[:PORT]] [--source-ip ADDRESS] [--send-test ADDRESS]\n"
    "                            checks MX, the server, SPF, the DKIM key record, DMARC, MTA-STS and\n"
    "                            TLS-RPT for the domain and prints pass, warn or fail with the fix for\n"
    "                            each (krsend --check --help for more)\n"
    "\n"
    "The queue: in sendmail mode a message the server cannot take now (no connection, a 4xx reply, a\n"
    "time-out, a name lookup failure) is written to the queue folder and krsend exits 0 saying so on\n"
    "standard error (queue = never: exit 75 instead). Every sendmail call sends what is queued first.\n"
    "  krsend --flush [-C FILE] [--retry-now] [-v]\n"
    "                            delivers the queue (waiting 1, 2, 4... up to 60 minutes between\n"
    "                            attempts unless --retry-now); a message refused for good or older\n"
    "                            than queue-lifetime (default 5d) goes to the failed folder and a\n"
    "                            report goes to its sender\n"
    "  krsend --list-queue [-C FILE]\n"
    "                            lists the queue and the failed messages\n"
    "The queue folder is queue-dir, else /var/spool/krsend for root and\n"
    "$XDG_STATE_HOME/krsend/queue (~/.local/state/krsend/queue) for other users.\n"
    "\n"
    "Exit status (sysexits.h): 0 the server took the message, or it was queued; 64 usage error;\n"
    "65 unusable message or address; 66 a file cannot be read; 67 a recipient is unknown to the\n"
    "server; 68 the server's name is unknown; 69 the server refused the message; 70 internal error;\n"
    "73 the queue cannot be written; 75 temporary failure (try again later); 76 protocol or TLS\n"
    "error, or a certificate that did not verify; 77 the login was refused; 78 configuration error.\n"
    "With -v the library's own error text and code are shown too.\n";

// Consulted by the OnVerifyServer callback only when the library's check, a pinned fingerprint and
// the CA file have not settled the matter. uaAsk becomes a refusal when no terminal can be opened,
// because AskYesNo then answers No.
enum TUnverifiedAction { uaAsk, uaRefuse, uaAccept };

// The parsed command line. ParseOptions checks the combinations before it returns, so later code
// relies on a non-empty Server and, without MessageFile, on a From and at least one recipient. A
// new option that can conflict with another needs its check there too.
struct TOptions {
  std::string Server;
  // Zero only until ParseOptions ends: a given port is checked to lie in 1 to 65535, otherwise 465
  // or 25 is filled in from the TLS mode.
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
  std::string OAuthTokenCommand;
  std::string From;
  std::vector<std::string> To, Cc, Bcc;
  std::string Subject;
  // The default doubles as the sign that --text was not used: ParseOptions compares with "-" to
  // reject --text beside --message, so changing the default means changing that test.
  std::string TextFile = "-";
  std::string HtmlFile;
  std::vector<std::string> Attachments;
  std::string CharSet = "utf-8";
  bool SkipRefused = false;
  bool Verbose = false;
  bool Quiet = false;
  // A prepared message (--message) and what the sendmail mode adds to it.
  std::string MessageFile;
  // The last resort for the envelope sender, after --from and the message's own From field. For an
  // added From header it comes second, before the local address.
  std::string DefaultFrom;
  // When set, the recipients in the header join those from the options; otherwise the header is
  // consulted only if the options name nobody.
  bool AddHeaderRecipients = false;
  bool DotEnds = false;
  // Capabilities of their own units: TLS checks, the queue, the log, the account.
  std::string PasswordCommand;
  std::string CaFile, TlsFingerprint, TlsCert, TlsKey;
  std::string Ehlo, SourceIp;
  std::string DsnNotify, DsnReturn, DsnEnvelopeId;
  bool AddMissingHeaders = false;
  std::string Queue;  // empty: no queue; auto or never (the sendmail mode)
  std::string QueueDir;
  // In seconds: 5 * 86400 is 432000. RunQueueCommand repeats this default for --flush, so the two
  // have to change together.
  long long QueueLifetime = 5 * 86400;
  std::string LogFile;
  bool Syslog = false;
  // Stored with a queued message, so that a later flush finds the same server and login again, and
  // compared with the accounts a flush found to be down.
  std::string Account;
};

// Set by the sendmail mode: its configuration file, and the message when it had to be read early
// to choose the account by its sender.
std::string GConfigFile;
// A flag of its own, since an empty GPreloaded could also mean that standard input was empty.
// Standard input can be read only once, so SendPrepared has to use the stored text when this is
// set.
bool GHasPreloaded = false;
std::string GPreloaded;

// Run catches this ahead of its std::exception clause to end with KExitNoInput. It is also an
// EkrException, so a handler for that type placed earlier would take it.
class ENoInput : public EkrException {
 public:
  using EkrException::EkrException;
};

// Not an EkrException, so handlers for that type let it pass. Run raises it again and main turns
// it into KExitUsage with a short message instead of an explanation of a failed delivery.
class EUsage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The delimiter goes in only when R already holds text, so empty items at the start leave no
// trace: {"", "a"} gives "a", while {"a", ""} gives "a,". No items give an empty string.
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
  // Writes both hex digits, so ESC (0x1B) becomes \x1b and BEL becomes \x07. Taking an unsigned
  // char keeps C >> 4 between 0 and 15 for bytes from 0x80 up; a negative char would index outside
  // Hex.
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
      // Tab, CR and LF fall under this test as well. Text whose lines should stay separate
      // therefore has to be split first, as PrintableLines does.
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
    // The length is compared with the end before the loop reads ahead. A sequence cut short, such
    // as E2 82 at the end, gets Len 0 and is escaped byte by byte. Setting Len to 0 inside the
    // loop also ends it, because K < Len no longer holds.
    if (Len > 0 && I + Len <= N) {
      for (std::size_t K = 1; K < Len; ++K)
        if ((static_cast<unsigned char>(AText[I + K]) & 0xC0) != 0x80) Len = 0;
    } else {
      Len = 0;
    }
    // A nonzero Len means the whole sequence lies inside the text, so the byte at I + 1 exists; in
    // the other case it is not read.
    const unsigned char Next = Len > 0 ? static_cast<unsigned char>(AText[I + 1]) : 0;
    // The second byte excludes what the lead byte alone lets through: overlong forms after E0, and
    // the UTF-16 surrogates U+D800 to U+DFFF, which would be ED A0 to ED BF.
    if (Len == 3 && ((C == 0xE0 && Next < 0xA0) || (C == 0xED && Next > 0x9F))) Len = 0;
    // The same for four bytes: F0 below 90 would be an overlong form, and F4 above 8F lies beyond
    // U+10FFFF.
    if (Len == 4 && ((C == 0xF0 && Next < 0x90) || (C == 0xF4 && Next > 0x8F))) Len = 0;
    // A malformed sequence costs one byte, so that a good character behind it survives: FF 41
    // becomes \xffA. A C1 control is consumed whole: U+0085, sent as C2 85, becomes \xc2\x85.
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
  // Only the pair CR LF separates lines; a lone CR or LF stays in its piece and Printable escapes
  // it. The result has at least one entry, even for empty text, and "a\r\n" gives "a" and an empty
  // string.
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
  // "-" stands for standard input, so a file that really has this name must be given as "./-".
  const bool IsStdin = AFile == "-";
  const int Fd = IsStdin ? STDIN_FILENO : ::open(AFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) throw ENoInput(Format("Cannot open file \"%s\". %s", AFile.c_str(), std::strerror(errno)));
  // Closes the descriptor on each way out, including the throws below. Standard input is not owned
  // here and stays open.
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
  // A zero result is the end of the input. An interrupted read is repeated, and any other error
  // throws, so a letter that was read only in part is not returned as if it were whole.
  while ((N = ::read(Fd, Buffer, sizeof Buffer)) != 0) {
    if (N < 0) {
      if (errno == EINTR) continue;
      if (IsStdin) throw ENoInput(std::string("Cannot read standard input: ") + std::strerror(errno));
      throw ENoInput(Format("Cannot read file \"%s\". %s", AFile.c_str(), std::strerror(errno)));
    }
    Data.append(Buffer, static_cast<std::size_t>(N));
  }
  return Data;
}

// The terminal of the user, also when standard input carries the letter; -1 without one.
int OpenTerminal() {
  // O_NOCTTY keeps the open from changing the controlling terminal, and O_CLOEXEC keeps the
  // descriptor from commands the process starts. Without a controlling terminal, as in a cron job,
  // the open fails and gives -1.
  return ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
}

// Reads byte by byte, so nothing behind the line end is taken from the terminal. It returns false
// only if the input ended or failed before a character was kept; Enter alone returns true with an
// empty line. CR is dropped.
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

// The terminal may take only part of the text, so the rest is written in further calls. A write
// error ends the function silently, and the caller goes on to read the answer without a complete
// prompt.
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
  // If the attributes cannot be read, there is nothing to restore later, so the echo is then
  // neither changed nor put back.
  const bool IsTty = ::tcgetattr(Tty, &Saved) == 0;
  if (IsTty) {
    termios NoEcho = Saved;
    // TCSAFLUSH, used when setting this, discards input typed before the prompt, so that it does
    // not become part of the password.
    NoEcho.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Still echoes the newline although ECHO is off, so that what is printed next starts on a line
    // of its own.
    NoEcho.c_lflag |= ECHONL;
    ::tcsetattr(Tty, TCSAFLUSH, &NoEcho);
  }
  WriteTerminal(Tty, "Password for " + AOptions.User + " at " + AOptions.Server + ": ");
  std::string Password;
  const bool Got = ReadTerminalLine(Tty, Password);
  if (IsTty) ::tcsetattr(Tty, TCSAFLUSH, &Saved);
  ::close(Tty);
  // Thrown only after the echo is restored and the descriptor closed; throwing earlier would leave
  // the user's terminal without echo. Pressing Enter alone counts as entered and gives an empty
  // password.
  if (!Got) throw EUsage("no password was entered");
  return Password;
}

// The first line that the token command prints, as a bearer value; the command failing or printing
// nothing is an error.
std::string KrRunTokenCommand(const std::string& ACommand) {
  // The command runs through the shell and only its standard output is captured, so its own error
  // messages still reach the user on standard error.
  FILE* P = ::popen(ACommand.c_str(), "r");
  if (!P) throw EkrException("--oauth-token-command could not be run");
  std::string Out;
  char Buf[4096];
  // Stops reading once 64 KiB are collected, which is 16 full buffers of 4096, so that a command
  // printing without end cannot fill the memory.
  for (std::size_t N; Out.size() < 65536 && (N = std::fread(Buf, 1, sizeof Buf, P)) > 0;) Out.append(Buf, N);
  const int Status = ::pclose(P);
  // Cuts at the first line break before trimming. Output that begins with a blank line therefore
  // yields an empty token, which the next test treats as an error.
  const std::string Token = Trim(Out.substr(0, Out.find_first_of("\r\n")));
  // Output alone is not enough: a nonzero exit status discards the token even when something was
  // printed. The message does not repeat the output, which may hold a token.
  if (Status != 0 || Token.empty()) throw EkrException("--oauth-token-command failed or printed no token");
  // The first seven characters decide whether the prefix is already there: "abc" becomes "Bearer
  // abc", and "Bearer abc" is returned as it is.
  return Token.compare(0, 7, "Bearer ") == 0 ? Token : "Bearer " + Token;
}

// The first source that applies wins: command, file, environment, then the prompt. ParseOptions
// lets at most one of the three password options through, so this order matters mainly for
// KRSEND_PASSWORD, which any of them overrides.
std::string GetPassword(const TOptions& AOptions) {
  if (!AOptions.PasswordCommand.empty()) return RunPasswordCommand(AOptions.PasswordCommand);
  if (!AOptions.PasswordFile.empty()) {
    std::string Data = ReadWholeFile(AOptions.PasswordFile);
    // Only the line end is cut off; blanks are kept, since they may belong to the password. A file
    // without a line break is used whole.
    const std::size_t End = Data.find_first_of("\r\n");
    if (End != std::string::npos) Data.resize(End);
    return Data;
  }
  const std::string Var = AOptions.PasswordEnv.empty() ? "KRSEND_PASSWORD" : AOptions.PasswordEnv;
  // A variable that is set but empty counts as an empty password and does not lead to the prompt.
  if (const char* Value = std::getenv(Var.c_str())) return Value;
  // A variable named with --password-env must exist. Only the default KRSEND_PASSWORD may be
  // missing and fall through to the question on the terminal.
  if (!AOptions.PasswordEnv.empty()) throw EUsage("the environment variable " + Var + " is not set");
  return AskPassword(AOptions);
}

// Each unclear case means No: no terminal, the end of the input, an empty line, or an answer other
// than y or yes. Callers can therefore use the result directly as permission.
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
    // Within a login the client's lines answer challenges and carry credentials, so the whole line
    // is replaced and not just a part of it.
    if (FInAuth) {
      Line = "****";
    } else if (StartsText("AUTH ", Line)) {
      // "AUTH MECH initial-response": the mechanism stays readable, everything after it does not.
      const std::size_t Space = Line.find(' ', 5);
      // The search starts at index 5, right behind "AUTH ". In "AUTH PLAIN AGFi" it finds the
      // blank at 10 and leaves "AUTH PLAIN ****"; "AUTH LOGIN" has no second blank and is shown in
      // full.
      if (Space != std::string::npos) Line = Line.substr(0, Space) + " ****";
      // Set even when the command carried no initial response, because the credentials then follow
      // in the next lines.
      FInAuth = true;
    }
    std::fprintf(stderr, "C: %s\n", Printable(Line).c_str());
    FAwaiting = true;
  }
  void Response(const TkrStringList& AList, int ACode) {
    Print(AList);
    FAwaiting = false;
    // 334 is the server asking for the next step of a login. Another code ends the exchange, and
    // the commands after it are readable again.
    if (ACode != 334) FInAuth = false;
  }
  // A refused reply raises instead of being reported: it is shown before the next command or when
  // the send has failed.
  void Refused(const TkrStringList& AResponse) {
    // Nothing is owed unless a command went out whose reply was not reported, so callers may call
    // this after each failure without printing a reply twice.
    if (!FAwaiting) return;
    // Pipelined commands go out before any reply: a reply already shown is not shown again.
    if (AResponse.ToVector() != FShown) Print(AResponse);
    FAwaiting = false;
    // A refused login ends the masking too: after a 535 reply, a following QUIT is shown as it is.
    FInAuth = false;
  }

 private:
  void Print(const TkrStringList& AList) {
    for (int I = 0; I < AList.Count(); ++I) std::fprintf(stderr, "S: %s\n", Printable(AList[I]).c_str());
    // Remembers the reply so that Refused can tell one already shown from a new one.
    FShown = AList.ToVector();
  }

  // The reply printed last, compared by content in Refused.
  std::vector<std::string> FShown;

  // True from an AUTH command until a reply other than 334, or a refusal; while it is set,
  // commands are printed as ****.
  bool FInAuth = false;
  // True while the latest printed command has no printed reply.
  bool FAwaiting = false;
};

TOptions ParseOptions(int argc, char** argv) {
  enum {
    // The values start at 1000 so that they cannot collide with the character codes that stand for
    // the short options, such as 's', which is 115.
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
    oDotEnds,
    oPasswordCommand,
    oCaFile,
    oTlsFingerprint,
    oTlsCert,
    oTlsKey,
    oEhlo,
    oSourceIp,
    oDsnNotify,
    oDsnReturn,
    oDsnEnvId,
    oAddMissingHeaders,
    oNoAddMissingHeaders,
    oQueue,
    oQueueDir,
    oQueueLifetime,
    oLogFile,
    oSyslog,
    oAccount,
    oVersion,
    oOAuthTokenCommand
  };
  // The fourth field is what getopt_long returns. Options with a short form use its letter and so
  // share one case; the others use the enum. An option added here also needs a case below, or it
  // ends as unknown, and the zero entry has to stay last.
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
                                {"oauth-token-command", required_argument, nullptr, oOAuthTokenCommand},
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
                                {"password-command", required_argument, nullptr, oPasswordCommand},
                                {"ca-file", required_argument, nullptr, oCaFile},
                                {"tls-fingerprint", required_argument, nullptr, oTlsFingerprint},
                                {"tls-cert", required_argument, nullptr, oTlsCert},
                                {"tls-key", required_argument, nullptr, oTlsKey},
                                {"ehlo", required_argument, nullptr, oEhlo},
                                {"source-ip", required_argument, nullptr, oSourceIp},
                                {"dsn-notify", required_argument, nullptr, oDsnNotify},
                                {"dsn-return", required_argument, nullptr, oDsnReturn},
                                {"dsn-envid", required_argument, nullptr, oDsnEnvId},
                                {"add-missing-headers", no_argument, nullptr, oAddMissingHeaders},
                                {"no-add-missing-headers", no_argument, nullptr, oNoAddMissingHeaders},
                                // The queue and the account: set by the sendmail mode from its config.
                                {"queue", required_argument, nullptr, oQueue},
                                {"queue-dir", required_argument, nullptr, oQueueDir},
                                {"queue-lifetime", required_argument, nullptr, oQueueLifetime},
                                {"log-file", required_argument, nullptr, oLogFile},
                                {"syslog", no_argument, nullptr, oSyslog},
                                {"account", required_argument, nullptr, oAccount},
                                {"version", no_argument, nullptr, oVersion},
                                {nullptr, 0, nullptr, 0}};
  TOptions O;
  // Kept until the loop is done, because the default port depends on --tls, which may stand before
  // or after --port.
  bool PortGiven = false;
  // Silences getopt's own messages; the ':' and default cases below report the errors as EUsage
  // instead.
  opterr = 0;
  // Zero, where a plain first call would use 1, makes GNU getopt also reset its hidden scanning
  // position, which would otherwise point into the previous argument array.
  optind = 0;  // parsed once per account when the queue is flushed
  int C;
  // The leading colon makes getopt return ':' for a missing value and '?' for an unknown option,
  // so that the two get different messages.
  while ((C = getopt_long(argc, argv, ":s:p:u:f:t:a:vqh", Long, nullptr)) != -1) {
    // optarg is null for options without a value, and a std::string must not be built from a null
    // pointer.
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
        // Applied to a throwaway object only to have a malformed URL reported as a usage error
        // before anything else happens. ConfigureSmtp applies the same text again to the real
        // client.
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
        // The option is in the table only to be answered with this explanation. Its argument is
        // declared optional, so both --password and --password=TEXT arrive here.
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
      case oOAuthTokenCommand:
        O.OAuthTokenCommand = Arg;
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
        // Leaves from within the loop, before the checks for required options, so --help works
        // alone. A faulty option placed before it is still reported first.
        std::fputs(KUsage, stdout);
        std::exit(KExitOk);
      case oVersion:
        std::printf("krsend %s\n", KR_VERSION);
        std::exit(KExitOk);
      case oPasswordCommand:
        O.PasswordCommand = Arg;
        break;
      case oCaFile:
        // Checked now so that an unreadable file is a usage error. The file itself is used much
        // later, in the certificate callback, and only when the library's own check did not
        // succeed.
        if (::access(Arg.c_str(), R_OK) != 0) throw EUsage("--ca-file: cannot read " + Arg);
        O.CaFile = Arg;
        break;
      case oTlsFingerprint:
        // The converted form is stored, not the argument as typed, since this is what the
        // certificate callback compares with.
        O.TlsFingerprint = KrNormalizeFingerprint(Arg);
        break;
      case oTlsCert:
        O.TlsCert = Arg;
        break;
      case oTlsKey:
        O.TlsKey = Arg;
        break;
      case oEhlo:
        O.Ehlo = Arg;
        break;
      case oSourceIp:
        O.SourceIp = Arg;
        break;
      case oDsnNotify:
        O.DsnNotify = Arg;
        break;
      case oDsnReturn:
        O.DsnReturn = Arg;
        break;
      case oDsnEnvId:
        O.DsnEnvelopeId = Arg;
        break;
      case oAddMissingHeaders:
        // This option and its opposite write the same field, so the later one on the command line
        // wins.
        O.AddMissingHeaders = true;
        break;
      case oNoAddMissingHeaders:
        O.AddMissingHeaders = false;
        break;
      case oQueue:
        // Both words switch SendPrepared to its queue branch, where older messages are sent first.
        // "never" differs only in that a new message is not stored after a failure.
        if (Arg != "auto" && Arg != "never") throw EUsage("--queue takes auto or never, not " + Arg);
        O.Queue = Arg;
        break;
      case oQueueDir:
        O.QueueDir = Arg;
        break;
      case oQueueLifetime:
        try {
          O.QueueLifetime = ParseLifetime(Arg);
        } catch (const EkrException& E) {
          throw EUsage(E.what());
        }
        break;
      case oLogFile:
        O.LogFile = Arg;
        break;
      case oSyslog:
        O.Syslog = true;
        break;
      case oAccount:
        O.Account = Arg;
        break;
      case ':':
        // optind already points behind the option in question, so the element before it names the
        // option.
        throw EUsage(std::string("option ") + argv[optind - 1] + " needs a value");
      default:
        throw EUsage(std::string("unknown option ") + argv[optind - 1]);
    }
  }
  // getopt_long moves arguments that are not options to the end, so whatever is left from optind
  // on belongs to no option.
  if (optind < argc) throw EUsage(std::string("unexpected argument ") + argv[optind]);
  if (O.Server.empty()) throw EUsage("--server is required");
  if (!O.MessageFile.empty()) {
    // A prepared message brings its own sender, recipients, subject and parts.
    if (O.TextFile != "-" || !O.HtmlFile.empty() || !O.Attachments.empty() || !O.Subject.empty())
      throw EUsage("--message sends a prepared message: --text, --html, --attach and --subject do not apply");
    if (KrDkimOptions().Enabled()) throw EUsage("--dkim-* signs messages krsend composes, not --message");
    // Cleared so that the standard input test below no longer counts the unused default "-". With
    // it left in place, --message letter.eml --password-file - would be refused.
    O.TextFile.clear();
  } else {
    if (O.From.empty()) throw EUsage("--from is required");
    if (O.To.empty() && O.Cc.empty() && O.Bcc.empty())
      throw EUsage("at least one --to, --cc or --bcc is required");
  }
  // Each negated empty() counts as 0 or 1 and the sum is taken before the comparison, so two
  // sources give 2 > 1 and are refused.
  if (!O.PasswordFile.empty() + !O.PasswordEnv.empty() + !O.PasswordCommand.empty() > 1) {
    throw EUsage("give only one of --password-file, --password-env and --password-command");
  }
  if (!O.TlsKey.empty() && O.TlsCert.empty()) throw EUsage("--tls-key needs --tls-cert");
  // The queue stores finished message text, which only the MessageFile path has. Run also leaves
  // the client unconfigured when a queue is set, so a composed letter must not get through here
  // with one.
  if (!O.Queue.empty() && O.MessageFile.empty())
    throw EUsage("--queue applies to --message and the sendmail mode");
  if (O.PasswordFile == "-" && (O.TextFile == "-" || O.MessageFile == "-")) {
    throw EUsage("standard input cannot carry both the password and the letter");
  }
  // Only implicit TLS changes the default port; automatic, explicit and none all start at 25.
  if (!PortGiven) O.Port = O.Tls == ctImplicit ? 465 : 25;
  if (!O.OAuthTokenCommand.empty() && O.User.empty()) throw EUsage("--oauth-token-command needs --user");
  // At a terminal the question comes before anything is sent (No is the default).
  if (O.Tls == ctNone && !O.User.empty() && !O.AllowPlaintextLogin && ::isatty(STDIN_FILENO) &&
      AskYesNo("--tls none sends the password of " + O.User +
               " unencrypted, readable on the way. Send it anyway?"))
    O.AllowPlaintextLogin = true;
  // Tested again after the question: a No, or a run where the question could not be asked, ends
  // here before a connection is made.
  if (O.Tls == ctNone && !O.User.empty() && !O.AllowPlaintextLogin) {
    throw EUsage(
        "--user with --tls none would send the password in the clear: use TLS, or give "
        "--allow-plaintext-login");
  }
  // Header values and command arguments are single lines: a line break would start a new header
  // field or a new SMTP command.
  std::vector<std::pair<const char*, std::string>> Single{{"--server", O.Server},
                                                          {"--user", O.User},
                                                          {"--from", O.From},
                                                          {"--subject", O.Subject},
                                                          {"--charset", O.CharSet},
                                                          {"--to", Join(O.To, ",")},
                                                          {"--cc", Join(O.Cc, ",")},
                                                          {"--bcc", Join(O.Bcc, ",")},
                                                          {"--default-from", O.DefaultFrom},
                                                          {"--ehlo", O.Ehlo},
                                                          {"--dsn-envid", O.DsnEnvelopeId}};
  // The address lists were joined with commas, which adds no line breaks, so one test per list
  // covers each of its addresses. An option whose value goes into the header or an SMTP command
  // belongs in this list.
  for (const auto& [Name, Value] : Single) {
    if (HasLineBreak(Value)) throw EUsage(std::string(Name) + " must not contain a line break");
  }
  return O;
}

// The explanation of a failure, each line escaped (error texts carry server replies).
void PrintError(const std::exception& E, const TkrSendContext& AContext, bool AVerbose) {
  for (const std::string& Line : KrExplainError(E, AContext, AVerbose))
    for (const std::string& L : PrintableLines(Line)) std::fprintf(stderr, "krsend: %s\n", L.c_str());
}

void PrintRefused(TkrSmtp& ASmtp) {
  for (int I = 0; I < ASmtp.FailedRecipients().Count(); ++I) {
    const TkrFailedRecipient& F = ASmtp.FailedRecipients()[I];
    std::string Text;
    // A reply of several lines is put on one, so that each recipient takes one line of output:
    // "no\r\nunknown" is shown as "no / unknown".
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
    // Entries without an address are skipped, so a list can add nothing at all; SendPrepared
    // checks the count afterwards. A repeated address keeps its first position.
    if (!Email.empty() && AList.IndexOf(Email) < 0) AList.Add(Email);
  }
}

// One connection's client with what its callbacks need.
struct TSession {
  // The callbacks installed by ConfigureSmtp refer to this session by reference, so the object
  // must stay where it is for as long as the client is in use.
  TkrSmtp Smtp;
  TTranscript Transcript;
  // Filled in step by step, by ConfigureSmtp, the callbacks and the senders, and read when a
  // failure has to be explained.
  TkrSendContext Context;
  bool ProgressShown = false;
  // Owns the certificate; the OnGetCertificate callback hands out only a raw pointer, so this has
  // to live as long as the connection.
  std::unique_ptr<TkrCertificate> ClientCertificate;
};

// Call it once per session, before Open. The callbacks keep references to O and S, so both must
// outlive the use of the client. It can ask for a password or run the password command, and throws
// EUsage for a bad ALL_PROXY.
void ConfigureSmtp(const TOptions& O, TSession& S) {
  TkrSmtp& Smtp = S.Smtp;
  S.Context.Server = O.Server;
  S.Context.Port = O.Port;
  S.Context.TimeOutSec = O.TimeOutSec;
  Smtp.SetServer(O.Server);
  Smtp.SetPort(O.Port);
  Smtp.SetUseTLS(O.Tls);
  // Seconds become milliseconds: 60 gives 60000. The limit of 86400 seconds set by ParseOptions
  // gives 86400000, which still fits in a 32-bit int.
  Smtp.SetTimeOut(O.TimeOutSec * 1000);
  Smtp.SetReplyTimeOut(O.TimeOutSec * 1000);
  Smtp.SetTLSFlags(KrTlsFlagsFrom(O.Tls13Only ? tfUseTLS13 : tfUseTLS12));
  Smtp.SetSkipFailedRecipients(O.SkipRefused);
  if (!O.Ehlo.empty()) Smtp.SetHostName(O.Ehlo);
  if (!O.SourceIp.empty()) Smtp.SetLocalBinding(O.SourceIp);
  Smtp.SetDsnNotify(O.DsnNotify);
  Smtp.SetDsnReturn(O.DsnReturn);
  Smtp.SetDsnEnvelopeId(O.DsnEnvelopeId);
  // --proxy beats the environment. A proxy from ALL_PROXY was not checked while parsing, so its
  // errors are turned into EUsage here, with the name of the variable in front.
  if (!O.Proxy.empty()) {
    KrApplyProxyOption(O.Proxy, "KRSEND_PROXY_PASSWORD", Smtp.FirewallSettings());
  } else if (const std::string FromEnv = ProxyFromEnvironment(O.Server); !FromEnv.empty()) {
    try {
      KrApplyProxyOption(FromEnv, "KRSEND_PROXY_PASSWORD", Smtp.FirewallSettings());
    } catch (const EkrException& E) {
      throw EUsage(std::string("ALL_PROXY: ") + E.what());
    }
  }
  if (!O.User.empty()) {
    Smtp.SetUserName(O.User);
    // With a token command no password is asked for. The command does not run now but when the
    // client wants a token, and again each time it wants another, so an expired one can be
    // replaced during a session.
    if (O.OAuthTokenCommand.empty())
      Smtp.SetPassword(GetPassword(O));
    else
      Smtp.OnGetAccessToken = [Command = O.OAuthTokenCommand](TkrObject*, bool, std::string& AToken) {
        AToken = KrRunTokenCommand(Command);
      };
    // A token is sent through a SASL mechanism (XOAUTH2 or OAUTHBEARER), so a token command turns
    // SASL on even without --sasl.
    Smtp.SetUseSasl(O.Sasl || !O.OAuthTokenCommand.empty());
    Smtp.SetLoginRequired(true);
    if (O.Tls == ctNone)
      std::fputs("krsend: warning: the password is sent without TLS, readable on the way\n", stderr);
  }
  if (!O.TlsCert.empty()) {
    S.ClientCertificate = TkrCertificate::LoadFromPemFile(O.TlsCert, O.TlsKey);
    Smtp.OnGetCertificate = [&S](TkrObject*, TkrCertificate*& ACertificate, TkrCertificateList&,
                                 bool& AHandled) {
      ACertificate = S.ClientCertificate.get();
      AHandled = true;
    };
  }
  // The command-line tool has no window to keep alive.
  Smtp.SetDisableGuiProcessing(true);

  if (O.Verbose) {
    Smtp.OnSendCommand = [&S](TkrObject*, const std::string& AText) {
      S.Transcript.Command(AText, S.Smtp.Response());
    };
  }
  // Installed without -v too, because Greeted has to be recorded in each case: DeliverText uses it
  // to tell a server that never answered from one that failed later.
  Smtp.OnReceiveResponse = [&S, Verbose = O.Verbose](TkrObject*, TkrStringList& AList) {
    S.Context.Greeted = true;
    if (Verbose) S.Transcript.Response(AList, S.Smtp.LastResponseCode());
  };
  const bool ShowProgress = !O.Quiet && ::isatty(STDERR_FILENO);
  Smtp.OnProgress = [&S, ShowProgress](TkrObject*, std::int64_t ADone, std::int64_t ATotal) {
    // Below 65536 bytes nothing is shown. This test also keeps a zero or negative total away from
    // the division below.
    if (!ShowProgress || ATotal < 64 * 1024) return;
    // The carriage return redraws the same line, and the newline follows only at the end.
    // Multiplying first, in 64 bits, keeps the percentage exact: 100000 of 200000 gives 10000000 /
    // 200000, which is 50.
    std::fprintf(stderr, "\rsending: %lld of %lld bytes (%d%%)", static_cast<long long>(ADone),
                 static_cast<long long>(ATotal), static_cast<int>(ADone * 100 / ATotal));
    S.ProgressShown = true;
    if (ADone >= ATotal) std::fputc('\n', stderr);
  };
  // AVerified comes in as the library's verdict and goes out as the decision. The order is the
  // pinned fingerprint, that verdict, the CA file, then the --unverified choice; the first that
  // settles the matter ends the callback.
  Smtp.OnVerifyServer = [&O, &S](TkrObject*, TkrCertificate* ACertificate, const std::string& AStatusText,
                                 int AStatusCode, bool& AVerified) {
    // A pinned fingerprint decides alone: a certificate that verified but is another one is refused.
    if (!O.TlsFingerprint.empty()) {
      // When the server presented no certificate, the pin counts as not matched.
      AVerified = ACertificate && KrFingerprintMatches(*ACertificate, O.TlsFingerprint);
      if (!AVerified)
        S.Context.CertificateProblem =
            "its fingerprint " +
            (ACertificate ? KrCertificateFingerprint(*ACertificate) : std::string("(none)")) +
            " is not the one --tls-fingerprint gives";
      // Returns after a mismatch as well, so that --unverified accept cannot override a pinned
      // fingerprint.
      return;
    }
    if (AVerified) return;
    std::string Status = Printable(AStatusText);
    if (!O.CaFile.empty() && ACertificate) {
      std::string Reason;
      // Success here accepts the certificate for this server name. Failure does not refuse it yet:
      // it only replaces the reason, and the --unverified choice below still decides.
      if (KrVerifyWithCaFile(*ACertificate, O.CaFile, O.Server, Reason)) {
        AVerified = true;
        return;
      }
      Status = Reason + " with --ca-file " + O.CaFile;
    }
    switch (O.Unverified) {
      case uaAccept:
        // cron mails whatever a job prints: the sendmail mode says this only with -v.
        if (!O.Quiet || O.Verbose)
          std::fprintf(stderr, "krsend: accepting a server certificate that did not verify: %s (code %d)\n",
                       Status.c_str(), AStatusCode);
        AVerified = true;
        break;
      case uaRefuse:
        break;
      case uaAsk:
        AVerified =
            AskYesNo("The server certificate did not verify: " + Status + "\r\n Do you wish to proceed ?");
        break;
    }
    // Kept only for a refusal, so that the explanation of the failed connection can name the
    // certificate as its cause.
    if (!AVerified) S.Context.CertificateProblem = Status;
  };
}

std::string ServerName(const TOptions& O) {
  return O.Server + ":" + std::to_string(O.Port);
}

void Log(const TOptions& O, const std::string& AFrom, const std::vector<std::string>& ARecipients,
         const std::string& AResult, std::int64_t ASize, const std::string& AMessageId, bool AFailure) {
  if (O.LogFile.empty() && !O.Syslog) return;
  TkrSendLogRecord R;
  R.Account = O.Account;
  R.From = AFrom;
  R.Recipients = ARecipients;
  R.Server = ServerName(O);
  R.Result = AResult;
  // Composed letters arrive with -1, because their size is not measured here; prepared messages
  // pass the length of their text.
  R.Size = ASize;
  R.MessageId = AMessageId;
  R.Failure = AFailure;
  KrWriteSendLog(R, O.LogFile, O.Syslog);
}

// Opens the connection, runs ASend on it and closes it again, also when ASend fails; a failure is
// explained (refused recipients, the last reply in the transcript) and raised again.
int Deliver(const TOptions& O, TSession& S, const std::function<void()>& ASend) {
  // Opening has a try block of its own, so that Close is called only for a connection that Open
  // completed. The last reply may still be unprinted, which Refused makes up for.
  try {
    S.Smtp.Open();
  } catch (...) {
    if (O.Verbose) S.Transcript.Refused(S.Smtp.Response());
    throw;
  }
  try {
    ASend();
  } catch (const EkrSmtpError& E) {
    // This code means that the server turned down recipients, so each one is listed with its reply
    // before the general explanation, which Run prints after the exception has passed through.
    if (E.ErrorCode() == KR_SMTP_RECIPIENTS_FAILED) PrintRefused(S.Smtp);
    S.Smtp.Close();
    if (O.Verbose) S.Transcript.Refused(S.Smtp.Response());
    throw;
  } catch (...) {
    S.Smtp.Close();
    if (O.Verbose) S.Transcript.Refused(S.Smtp.Response());
    throw;
  }
  S.Smtp.Close();
  if (S.ProgressShown) std::fflush(stderr);
  // Printed only after Close has returned, so an error raised while closing does not follow a
  // message of success.
  if (!O.Quiet) std::printf("The message was sent successfully.\n");
  return KExitOk;
}

std::vector<std::string> ToVector(const TkrStringList& AList) {
  return AList.ToVector();
}

// Makes one line for the log and the queue state: items are joined with "; " and each CR or LF
// becomes a blank, so {"a", "b\nc"} gives "a; b c".
std::string OneLine(const std::vector<std::string>& ALines) {
  std::string R;
  for (const std::string& L : ALines) R += (R.empty() ? "" : "; ") + L;
  for (char& C : R)
    if (C == '\r' || C == '\n') C = ' ';
  return R;
}

// One attempt at a message for the queue's rules: every recipient's reply is kept (refused ones
// are skipped so that the others still get it), and the failure is classified, not raised.
TkrDeliveryResult DeliverText(const TOptions& O, const std::string& AFrom,
                              const std::vector<std::string>& ARecipients, const std::string& AText,
                              std::vector<std::string>* AExplanation) {
  // Each call has its own session, so an attempt starts with a new connection, an empty list of
  // refusals and Greeted unset. With a null AExplanation, only R describes the failure.
  TSession S;
  TkrDeliveryResult R;
  TkrStringList Lines, Recipients;
  for (const std::string& A : ARecipients) Recipients.Add(A);
  S.Context.From = AFrom;
  S.Context.Recipients = ARecipients;
  try {
    ConfigureSmtp(O, S);
    // Has to follow ConfigureSmtp, which sets the same property from --skip-refused. Without it,
    // one refused recipient would keep the message from the others.
    S.Smtp.SetSkipFailedRecipients(true);
    Lines.SetText(AText);
    S.Smtp.Open();
    // The inner block only closes the connection; the exception goes on to the outer handler,
    // which classifies it together with failures from configuring and opening.
    try {
      S.Smtp.SendMessage(AFrom, Lines, Recipients);
    } catch (...) {
      S.Smtp.Close();
      throw;
    }
    S.Smtp.Close();
  } catch (const std::exception& E) {
    if (O.Verbose) S.Transcript.Refused(S.Smtp.Response());
    // Null when the failure is not an SMTP error, for instance a socket or configuration problem;
    // the tests below depend on that difference.
    const auto* Smtp = dynamic_cast<const EkrSmtpError*>(&E);
    const TkrFailedRecipientList& Failed = S.Smtp.FailedRecipients();
    R.Status = KrExitStatusFor(E, &Failed);
    // The count is checked too, because Failed[0] is read after the loop.
    if (Smtp && Smtp->ErrorCode() == KR_SMTP_RECIPIENTS_FAILED && Failed.Count() > 0) {
      for (int I = 0; I < Failed.Count(); ++I) {
        const TkrFailedRecipient& F = Failed[I];
        const std::string Text = OneLine(PrintableLines(F.ErrorText()));
        // Codes 400 to 499 may succeed later, so a 450 is deferred; each other code, such as 550,
        // refuses the recipient for good.
        if (F.ErrorCode() >= 400 && F.ErrorCode() < 500) {
          R.Deferred.push_back(F.Email());
        } else {
          // 5.0.0 is the general permanent status, used when the reply carried no enhanced code of
          // its own.
          const std::string Status = !F.EnhancedCode().empty() ? F.EnhancedCode() : "5.0.0";
          R.Refused.push_back({F.Email(), Status, Text});
          // The caller hears of the refusals; the deferred recipients are the queue's business.
          const int One = KrExitStatusForReply(F.ErrorCode(), F.EnhancedCode());
          // The first refusal sets the status and later ones leave it alone, except that an
          // unknown user takes over: a policy refusal followed by an unknown user ends as
          // KExitNoUser.
          if (R.Refused.size() == 1 || One == KExitNoUser) R.Status = One;
        }
        if (AExplanation)
          AExplanation->push_back("refused: " + Printable(F.Email()) + ": " + Text + " (code " +
                                  std::to_string(F.ErrorCode()) + ")");
      }
      R.Error = "refused: " + OneLine(PrintableLines(Failed[0].ErrorText()));
      // Nobody took it and nobody may take it later: the message is refused as a whole.
      R.Kind = static_cast<int>(R.Refused.size()) == Recipients.Count() ? TkrDeliveryResult::dkPermanent
                                                                        : TkrDeliveryResult::dkDelivered;
      // dkDelivered alone does not mean that everybody got it. One 550 and two 450 replies for
      // three recipients give one entry in Refused, two in Deferred and dkDelivered, so callers
      // have to look at both lists.
      return R;
    }
    const std::vector<std::string> Lines = KrExplainError(E, S.Context, O.Verbose);
    if (AExplanation) AExplanation->insert(AExplanation->end(), Lines.begin(), Lines.end());
    // Built without the verbose details, since this text goes into the log and the queue state;
    // the version for the user went into AExplanation above.
    R.Error = OneLine(KrExplainError(E, S.Context, false));
    // Only the server's refusal of the message is final; trouble with the connection, the login or
    // the settings waits for an administrator until the lifetime ends.
    const bool Refusal =
        Smtp && Smtp->ErrorCode() >= 500 && Smtp->ErrorCode() < 600 && R.Status != KExitNoPerm;
    // An SMTP error that marks the message itself as unusable is final even without a 5xx code, as
    // repeating the same text would fail again. In contrast, a 5xx that ends in KExitNoPerm stays
    // temporary.
    const bool BadMessage = R.Status == KExitDataErr && Smtp;
    R.Kind = Refusal || BadMessage ? TkrDeliveryResult::dkPermanent : TkrDeliveryResult::dkTemporary;
    // Requires a socket error before any reply came. A server that greeted and then broke off is
    // not reported as down, since the next message may still get through.
    R.ServerDown = !S.Context.Greeted && !Smtp && dynamic_cast<const EkrSocketError*>(&E);
  }
  return R;
}

std::string QueueDirectory(const TOptions& O) {
  return O.QueueDir.empty() ? TkrMailQueue::DefaultDirectory() : O.QueueDir;
}

// The options of an account of the configuration, as the sendmail mode would give them.
TOptions OptionsForAccount(const TkrSendAccounts& AAccounts, const std::string& AAccount, bool AVerbose);

// Delivers the queue through the accounts of the configuration; quiet unless AVerbose.
TkrFlushSummary FlushQueue(TkrMailQueue& AQueue, const TkrSendAccounts& AAccounts, long long ALifetime,
                           bool ARetryNow, bool AVerbose) {
  TkrFlushOptions F;
  F.Lifetime = ALifetime;
  F.IgnoreBackOff = ARetryNow;
  F.ReportingHost = LocalMailHostName();
  // Hides the function of the same name within FlushQueue; attempts from the queue go through
  // DeliverText, which returns a result where the other would throw.
  const auto Deliver = [&](const TkrQueueEntry& AEntry, const std::vector<std::string>& ARecipients,
                           const std::string& AMessage) {
    TOptions O;
    // The options are rebuilt for each entry from the account name stored with it. Trouble in the
    // configuration counts as temporary, so a mistake there does not make queued mail fail for
    // good. ServerDown marks the account as unusable in this pass.
    try {
      O = OptionsForAccount(AAccounts, AEntry.Envelope.Account, AVerbose);
    } catch (const std::exception& E) {
      TkrDeliveryResult R;
      R.Kind = TkrDeliveryResult::dkTemporary;
      R.Error = std::string("configuration: ") + E.what();
      R.ServerDown = true;
      return R;
    }
    std::vector<std::string> Explanation;
    TkrDeliveryResult R =
        DeliverText(O, AEntry.Envelope.From, ARecipients, AMessage, AVerbose ? &Explanation : nullptr);
    for (const std::string& L : Explanation)
      std::fprintf(stderr, "krsend: %s: %s\n", AEntry.Id.c_str(), L.c_str());
    const bool Sent = R.Kind == TkrDeliveryResult::dkDelivered;
    // "sent from the queue" requires both lists to be empty; with refusals or deferrals the line
    // reads "partly sent: " and the reason. The Message-ID stays empty because the stored text is
    // not parsed here.
    Log(O, AEntry.Envelope.From, ARecipients,
        Sent && R.Refused.empty() && R.Deferred.empty() ? "sent from the queue"
                                                        : (Sent ? "partly sent: " : "not sent: ") + R.Error,
        static_cast<std::int64_t>(AMessage.size()), std::string(), !Sent);
    return R;
  };
  return KrFlushQueue(AQueue, F, Deliver, [AVerbose](const std::string& ALine) {
    if (AVerbose) std::fprintf(stderr, "krsend: %s\n", Printable(ALine).c_str());
  });
}

// Sends a prepared message as it is (without its Bcc fields). The envelope comes from the options
// when they give one, otherwise from the message's own header.
int SendPrepared(const TOptions& O, TSession& S) {
  // The hint appears only if the message is about to be typed. A preloaded message has already
  // used up standard input.
  if (O.MessageFile == "-" && !GHasPreloaded && ::isatty(STDIN_FILENO)) {
    std::fputs("Type the message, header first, and end it with Ctrl-D on a line of its own:\n", stderr);
  }
  TkrPreparedMessage Prepared =
      ReadPreparedMessage(GHasPreloaded ? GPreloaded : ReadWholeFile(O.MessageFile), O.DotEnds);
  // Done before the size is taken and the text is copied for the queue, so that the added fields
  // are part of both.
  if (O.AddMissingHeaders) {
    const std::string HeaderFrom = !O.From.empty()          ? O.From
                                   : !O.DefaultFrom.empty() ? O.DefaultFrom
                                                            : LocalSenderAddress();
    AddMissingHeaders(Prepared, HeaderFrom, LocalMailHostName());
  }
  TkrStringList Recipients;
  for (const std::vector<std::string>* List : {&O.To, &O.Cc, &O.Bcc})
    for (const std::string& R : *List) AddAddresses(R, Recipients);
  if (Recipients.Count() == 0 || O.AddHeaderRecipients)
    for (const std::string& R : Prepared.Recipients)
      if (Recipients.IndexOf(R) < 0) Recipients.Add(R);
  if (Recipients.Count() == 0) throw EkrException("The message names no recipients: give --to");
  // The envelope sender is --from, else the From of the message, else DefaultFrom, each reduced to
  // the bare address.
  std::string From = !O.From.empty() ? TkrEmailAddressItem::ExtractEmail(O.From) : Prepared.From;
  if (From.empty()) From = TkrEmailAddressItem::ExtractEmail(O.DefaultFrom);
  if (From.empty()) throw EkrException("The message has no From field: give --from");
  S.Context.From = From;
  S.Context.Recipients = ToVector(Recipients);
  const std::int64_t Size = static_cast<std::int64_t>(Prepared.Lines.Text().size());

  // Without a queue a failure leaves through the exception, and Run explains and logs it, so only
  // success is logged here.
  if (O.Queue.empty()) {
    Deliver(O, S, [&] { S.Smtp.SendMessage(From, Prepared.Lines, Recipients); });
    Log(O, From, ToVector(Recipients), "sent", Size, Prepared.MessageId, false);
    return KExitOk;
  }

  // The sendmail mode: what waits in the queue goes first; while the server is away the new
  // message joins it without another attempt.
  // A queue that cannot be read does not stop a message that can go at once.
  std::unique_ptr<TkrMailQueue> Queue;
  // Stays false if the queue cannot be opened or listed, which skips the flush and lets the new
  // message go out directly.
  bool HasQueued = false;
  try {
    Queue = std::make_unique<TkrMailQueue>(QueueDirectory(O));
    HasQueued = !Queue->List().empty();
  } catch (const EkrQueueError& E) {
    if (O.Verbose) std::fprintf(stderr, "krsend: %s\n", Printable(E.what()).c_str());
  }
  bool ServerDown = false;
  std::string DownReason;
  // Queued messages carry only an account name, so sending them needs the configuration file.
  // GConfigFile is set by the sendmail mode and empty otherwise.
  if (HasQueued && !GConfigFile.empty()) {
    try {
      const TkrSendAccounts Accounts = LoadSendAccounts(GConfigFile);
      // The false keeps the waiting times between attempts in force, so only entries that are due
      // are tried.
      const TkrFlushSummary Flushed = FlushQueue(*Queue, Accounts, O.QueueLifetime, false, O.Verbose);
      // Only this message's own account counts; another account being down does not hold the
      // message back.
      ServerDown = Flushed.DownAccounts.count(O.Account) > 0;
      DownReason = Flushed.LastError;
    } catch (const EkrException& E) {
      if (O.Verbose)
        std::fprintf(stderr, "krsend: the queue could not be sent: %s\n", Printable(E.what()).c_str());
    }
  }
  const std::string Text = Prepared.Lines.Text();
  std::vector<std::string> Explanation;
  TkrDeliveryResult R;
  if (ServerDown) {
    // Filled in as if an attempt had just failed, so that the code below queues or reports the
    // message in the same way, without a second wait for the same server.
    R.Kind = TkrDeliveryResult::dkTemporary;
    R.Status = KExitTempFail;
    R.Error = DownReason.empty() ? "cannot reach " + ServerName(O) : DownReason;
    Explanation.push_back(R.Error);
  } else {
    R = DeliverText(O, From, ToVector(Recipients), Text, &Explanation);
  }
  std::vector<std::string> Later = R.Deferred;
  // Both conditions are needed: DeliverText calls configuration and login trouble temporary as
  // well, but unless KrIsTemporaryStatus accepts the status, a new message is not queued and the
  // caller sees the error at once.
  const bool Temporary = R.Kind == TkrDeliveryResult::dkTemporary && KrIsTemporaryStatus(R.Status);
  // When the whole attempt failed, DeliverText has not filled Deferred, so each recipient has to
  // be kept for later.
  if (Temporary) Later = ToVector(Recipients);
  if (R.Kind == TkrDeliveryResult::dkDelivered && R.Refused.empty() && R.Deferred.empty()) {
    Log(O, From, ToVector(Recipients), "sent", Size, Prepared.MessageId, false);
    return KExitOk;
  }
  for (const std::string& L : Explanation)
    for (const std::string& P : PrintableLines(L)) std::fprintf(stderr, "krsend: %s\n", P.c_str());
  if (!Later.empty() && O.Queue == "auto") {
    if (!Queue) Queue = std::make_unique<TkrMailQueue>(QueueDirectory(O));  // raises why there is none
    // Only the recipients still waiting are stored, so nobody gets a second copy. If A is
    // accepted, B gets 450 and C gets 550, the queue holds B alone, and the exit status below
    // reports C.
    TkrQueueEnvelope Envelope{From, Later, O.Account};
    const std::string Id = Queue->Enqueue(Envelope, Text, static_cast<std::int64_t>(std::time(nullptr)));
    {
      // The attempt just made counts: the back-off starts from it.
      const std::unique_ptr<TkrQueueLock> Lock = Queue->TryLock(Id);
      if (Lock) {
        TkrQueueEntry E = Queue->Read(*Lock);
        E.Attempts = 1;
        E.LastError = R.Error;
        Queue->SaveState(*Lock, E);
      }
    }
    std::fprintf(stderr, "krsend: the message is queued in %s as %s; 'krsend --flush' sends it\n",
                 Queue->Directory().c_str(), Id.c_str());
    Log(O, From, Later, "queued: " + R.Error, Size, Prepared.MessageId, false);
    // Queued is accepted, unless some recipients were refused for good.
    return R.Refused.empty() ? KExitOk : R.Status;
  }
  // Reached when nothing was queued: the server refused for good, the status was not a temporary
  // one, or the queue is set to never.
  Log(O, From, ToVector(Recipients), "failed: " + R.Error, Size, Prepared.MessageId, true);
  if (R.Kind == TkrDeliveryResult::dkDelivered && R.Refused.empty()) return KExitTempFail;  // queue = never
  // Makes sure that a message not delivered in full does not end with 0, even if no status was
  // recorded.
  return R.Status == KExitOk ? KExitUnavailable : R.Status;
}

// Ctrl+C and SIGTERM reset the connection: a message whose final dot has not gone out is never
// delivered. The handler only makes system calls (Cancel writes the abort descriptor and resets).
TkrSmtp* GSignalSmtp = nullptr;
// Written by the signal handler and read in Run's exception handler; volatile sig_atomic_t is the
// type the language provides for this.
volatile std::sig_atomic_t GInterrupted = 0;

void CancelOnSignal(int) {
  // Set before Cancel, so that when the broken connection raises an error in Run, the error is
  // already recognisable as an interruption.
  GInterrupted = 1;
  if (GSignalSmtp) GSignalSmtp->Connection().Cancel();
}

int Run(const TOptions& O) {
  TSession S;
  // Ctrl+C or a kill resets the connection, so that a server that has not had the final dot yet
  // never gets it. The queue keeps the default: a killed queued send is still queued.
  if (O.Queue.empty()) {
    // Stored before the handlers are installed, so that a signal arriving in between finds the
    // client.
    GSignalSmtp = &S.Smtp;
    struct sigaction Action {};
    Action.sa_handler = CancelOnSignal;
    sigemptyset(&Action.sa_mask);
    ::sigaction(SIGINT, &Action, nullptr);
    ::sigaction(SIGTERM, &Action, nullptr);
  }
  // Declared after S and therefore destroyed before it: the handler's pointer is cleared while the
  // client still exists, also when an exception leaves this function.
  TkrScopeGuard NoSignalTarget([] { GSignalSmtp = nullptr; });
  // Declared outside the sending function because its Message-ID is needed for the log after
  // Deliver has returned.
  TkrMailMessage Message;
  try {
    // With the queue every attempt makes its own connection (and asks for its password then).
    if (O.Queue.empty()) ConfigureSmtp(O, S);
    if (!O.MessageFile.empty()) return SendPrepared(O, S);
    if (O.TextFile == "-" && ::isatty(STDIN_FILENO)) {
      std::fputs("Type the letter and end it with Ctrl-D on a line of its own:\n", stderr);
    }
    // All input is read before the connection is opened, so a missing file costs no connection,
    // and a letter being typed does not keep the server waiting until it times out.
    const std::string Text = ReadWholeFile(O.TextFile);
    const std::string Html = O.HtmlFile.empty() ? std::string() : ReadWholeFile(O.HtmlFile);
    TkrStringList Attachments;
    for (const std::string& A : O.Attachments) {
      // Checked here so that an unreadable attachment ends in KExitNoInput before connecting,
      // instead of failing while the message is built.
      if (::access(A.c_str(), R_OK) != 0)
        throw ENoInput("Cannot read the attachment \"" + A + "\": " + std::strerror(errno));
      Attachments.Add(A);
    }
    S.Context.From = TkrEmailAddressItem::ExtractEmail(O.From);
    // These are the option values as given, so one entry may hold several addresses separated by
    // commas. They serve the error texts and the log, not the envelope.
    for (const std::vector<std::string>* List : {&O.To, &O.Cc, &O.Bcc})
      S.Context.Recipients.insert(S.Context.Recipients.end(), List->begin(), List->end());

    // Built once the connection is open, so that a failure while building still closes it.
    Deliver(O, S, [&] {
      Message.SetCharSet(O.CharSet);
      Message.BuildMessage(Text, Html, nullptr, &Attachments);
      Message.From().SetFullAddress(O.From);
      Message.ToList().SetEmailAddresses(Join(O.To, ", "));
      Message.CCList().SetEmailAddresses(Join(O.Cc, ", "));
      Message.BCCList().SetEmailAddresses(Join(O.Bcc, ", "));
      Message.SetSubject(O.Subject);
      // Comes last before sending, since a DKIM signature covers the header and body as they are
      // at that moment; a later change to a signed field would break it.
      KrDkimOptions().Apply(Message);
      S.Smtp.Send(&Message);
    });
    Log(O, S.Context.From, S.Context.Recipients, "sent", -1, Message.MessageID(), false);
    return KExitOk;
  } catch (const EUsage&) {
    // This clause has to stand before the std::exception one, which would otherwise explain a
    // usage error as a failed delivery and log it.
    throw;
  } catch (const ENoInput& E) {
    std::fprintf(stderr, "krsend: %s\n", Printable(E.what()).c_str());
    return KExitNoInput;
  } catch (const EkrQueueError& E) {
    std::fprintf(stderr, "krsend: %s\n", Printable(E.what()).c_str());
    return KExitCantCreate;
  } catch (const std::exception& E) {
    // An interruption arrives as an ordinary connection error, so the flag is asked first. Whether
    // the end of the data had gone out decides the wording, because from then on the server may
    // have the whole message.
    if (GInterrupted) {
      std::fputs(S.Smtp.DataEndSent() ? "\nkrsend: interrupted after the whole message went out: the server "
                                        "may have accepted it\n"
                                      : "\nkrsend: interrupted: the message was not sent\n",
                 stderr);
      Log(O, S.Context.From, S.Context.Recipients, "interrupted", -1, std::string(), true);
      // The shell convention of 128 plus the signal number; SIGINT is 2, so this is 130.
      return 128 + SIGINT;
    }
    PrintError(E, S.Context, O.Verbose);
    Log(O, S.Context.From, S.Context.Recipients, "failed: " + OneLine(KrExplainError(E, S.Context, false)),
        -1, std::string(), true);
    return KrExitStatusFor(E, &S.Smtp.FailedRecipients());
  }
}

// Carries a password from the configuration file to GetPassword through the environment of this
// process, so that it does not appear among the arguments.
constexpr const char* KPasswordVariable = "KRSEND_CONFIG_PASSWORD";

std::vector<std::string> ArgumentsFor(const TkrSendmailRequest& ARequest, const TkrSendmailConfig& AConfig) {
  // The 1 overwrites an earlier value: a flush runs this for several accounts in turn, and each
  // needs its own password.
  if (!AConfig.Password.empty()) ::setenv(KPasswordVariable, AConfig.Password.c_str(), 1);
  // Takes the place of argv[0], which getopt skips; without it the first real option would be
  // lost.
  std::vector<std::string> Result{"krsend"};
  for (std::string& A : KrsendArgsForSendmail(ARequest, AConfig, KPasswordVariable))
    Result.push_back(std::move(A));
  return Result;
}

TOptions ParseArguments(std::vector<std::string> AArgs) {
  // The pointers lead into AArgs, a copy owned by this call that getopt may reorder freely.
  // TOptions copies what it keeps into strings, so nothing points there after the return.
  std::vector<char*> Argv;
  for (std::string& A : AArgs) Argv.push_back(A.data());
  Argv.push_back(nullptr);
  return ParseOptions(static_cast<int>(AArgs.size()), Argv.data());
}

TOptions OptionsForAccount(const TkrSendAccounts& AAccounts, const std::string& AAccount, bool AVerbose) {
  // Goes through the same argument builder and parser as a sendmail call, so defaults and checks
  // cannot drift apart. The recipients are not known here; DeliverText gets them from the queue
  // entry.
  TkrSendmailRequest Request;
  Request.RecipientsFromHeader = true;
  Request.Verbose = AVerbose;
  return ParseArguments(ArgumentsFor(Request, ChooseAccount(AAccounts, AAccount, std::string())));
}

// sendmail's command line and the config file, turned into krsend's own options.
std::vector<std::string> SendmailArguments(int argc, char** argv) {
  std::vector<std::string> Args(argv + 1, argv + argc);
  if (!Args.empty() && Args[0] == "--sendmail") Args.erase(Args.begin());
  TkrSendmailRequest Request;
  try {
    Request = ParseSendmailArgs(Args);
  } catch (const EkrException& E) {
    throw EUsage(E.what());
  }
  // Kept for SendPrepared, which loads the accounts again from this file to flush the queue.
  GConfigFile = FindSendmailConfig(Request.ConfigFile);
  const TkrSendAccounts Accounts = LoadSendAccounts(GConfigFile);
  std::string Sender = Request.From;
  // Read early only when there are accounts to choose from and the command line names neither
  // account nor sender. In the other cases standard input is left for SendPrepared.
  if (!Accounts.Accounts.empty() && Request.Account.empty() && Sender.empty()) {
    // The account follows the sender of the message: read it now.
    GPreloaded = ReadWholeFile("-");
    GHasPreloaded = true;
    try {
      Sender = ReadPreparedMessage(GPreloaded, Request.DotEnds).From;
    } catch (const EkrException&) {
      // A message without a header is refused when it is sent.
    }
  }
  return ArgumentsFor(Request, ChooseAccount(Accounts, Request.Account, Sender));
}

// krsend --flush and --list-queue, with the queue and the accounts of the configuration.
int RunQueueCommand(int argc, char** argv) {
  // main calls this only with --flush or --list-queue as the first argument, so argv[1] exists and
  // anything but --flush means listing.
  const bool Flush = std::strcmp(argv[1], "--flush") == 0;
  std::string Config, Dir;
  bool RetryNow = false, Verbose = false;
  for (int I = 2; I < argc; ++I) {
    const std::string A = argv[I];
    // An option that lacks its value fails the I + 1 test and falls through to the usage error, as
    // does --retry-now together with --list-queue.
    if ((A == "-C" || A == "--config") && I + 1 < argc)
      Config = argv[++I];
    else if (A == "--queue-dir" && I + 1 < argc)
      Dir = argv[++I];
    else if (A == "--retry-now" && Flush)
      RetryNow = true;
    else if (A == "-v" || A == "--verbose")
      Verbose = true;
    else
      throw EUsage("unknown option for " + std::string(argv[1]) + ": " + A);
  }
  TkrSendAccounts Accounts;
  try {
    // Listing a folder given with --queue-dir needs nothing from the configuration, so it is not
    // loaded then unless -C asks for it. Flushing needs it in each case, for the servers and
    // logins.
    if (Flush || !Config.empty() || Dir.empty()) Accounts = LoadSendAccounts(FindSendmailConfig(Config));
  } catch (const EkrException& E) {
    // Listing needs no server: without a configuration the default folder is listed.
    if (Flush || !Config.empty()) throw;
  }
  // --queue-dir beats the configuration, which beats the default folder.
  if (Dir.empty())
    Dir = Accounts.Defaults.QueueDir.empty() ? TkrMailQueue::DefaultDirectory() : Accounts.Defaults.QueueDir;
  TkrMailQueue Queue(Dir);
  if (!Flush) {
    std::fputs(KrDescribeQueue(Queue, static_cast<std::int64_t>(std::time(nullptr))).c_str(), stdout);
    return KExitOk;
  }
  // The fallback of 432000 seconds matches the default of TOptions::QueueLifetime.
  const long long Lifetime =
      Accounts.Defaults.QueueLifetime.empty() ? 5 * 86400 : ParseLifetime(Accounts.Defaults.QueueLifetime);
  const TkrFlushSummary S = FlushQueue(Queue, Accounts, Lifetime, RetryNow, Verbose);
  // Stays silent when messages were merely delivered or deferred, which suits a periodic job. A
  // message that failed for good is reported even without -v, though the exit status remains 0.
  if (Verbose || S.Failed > 0)
    std::fprintf(
        stderr,
        "krsend: %s: %d delivered, %d deferred, %d failed, %d reports to senders, %d busy, %d not due\n",
        Dir.c_str(), S.Delivered, S.Deferred, S.Failed, S.Bounced, S.Busy, S.NotDue);
  return KExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions Options;
  // Declared out here because argv points into these two vectors until main ends; inside the block
  // below they would be gone before ParseOptions runs.
  std::vector<std::string> SendmailArgs;
  std::vector<char*> SendmailArgv;
  // Handled ahead of everything else because these commands have options of their own and need no
  // --server, which ParseOptions would insist on.
  if (argc > 1 && (std::strcmp(argv[1], "--flush") == 0 || std::strcmp(argv[1], "--list-queue") == 0)) {
    try {
      return RunQueueCommand(argc, argv);
    } catch (const EUsage& E) {
      std::fprintf(stderr, "krsend: %s\nTry 'krsend --help'.\n", E.what());
      return KExitUsage;
    } catch (const EkrQueueError& E) {
      std::fprintf(stderr, "krsend: %s\n", Printable(E.what()).c_str());
      return KExitCantCreate;
    } catch (const std::exception& E) {
      std::fprintf(stderr, "krsend: %s\n", Printable(E.what()).c_str());
      return KExitConfig;
    }
  }
  if (IsSendmailInvocation(argc, argv)) {
    try {
      SendmailArgs = SendmailArguments(argc, argv);
    } catch (const ENoInput& E) {
      std::fprintf(stderr, "krsend: %s\n", E.what());
      return KExitNoInput;
    } catch (const EUsage& E) {
      std::fprintf(stderr, "krsend: %s\n", E.what());
      return KExitUsage;
    } catch (const std::exception& E) {
      std::fprintf(stderr, "krsend: %s\n", E.what());
      return KExitConfig;
    }
    // The pointers stay valid only while SendmailArgs is left unchanged. From here on the call
    // looks like one of krsend's own, and the rest of main needs no special case.
    for (std::string& A : SendmailArgs) SendmailArgv.push_back(A.data());
    SendmailArgv.push_back(nullptr);
    argc = static_cast<int>(SendmailArgs.size());
    argv = SendmailArgv.data();
  }
  // Comes before ParseOptions, which would reject --check as unknown and demand a server and
  // recipients.
  if (KrCheckRequested(argc, argv)) return KrCheckMain(argc, argv);
  try {
    // Has to run first: the option table of ParseOptions has no --dkim-* entries, and ParseOptions
    // asks the same object whether signing is enabled.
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
    // Run turns most failures into an exit status itself; what still arrives here is mainly the
    // usage errors it raises again, such as a missing password.
    return Run(Options);
  } catch (const EUsage& E) {
    std::fprintf(stderr, "krsend: %s\n", E.what());
    return KExitUsage;
  } catch (const std::exception& E) {
    std::fprintf(stderr, "krsend: %s\n", Printable(E.what()).c_str());
    // The session and its list of refused recipients are gone by now, so the status is derived
    // from the exception alone.
    return KrExitStatusFor(E, nullptr);
  }
}
