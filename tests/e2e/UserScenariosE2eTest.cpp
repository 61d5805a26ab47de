// SPDX-License-Identifier: MIT
// What users of the library really send, delivered through the local Postfix and read back from the
// Maildirs with Python's email package: charsets in headers, alternatives, inline images, attachments,
// hidden recipients, refused recipients, the TLS modes with their logins, and awkward text lines.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/KrTempDir.h"
#include "e2e/TestEnv.h"
#include "mime/krMailMessage.h"
#include "security/krSspi.h"
#include "smtp/krSmtp.h"

using namespace krinet;

namespace {

// Writes ABytes into ADir under AName and returns the full path.
std::string WriteInto(const krtest::TTempDir& ADir, const std::string& AName, const std::string& ABytes) {
  // On POSIX the name goes into the path byte for byte, so a UTF-8 name such as UmlautName becomes
  // the real file name that the library later reads.
  const std::string Path = (ADir.Path() / AName).string();
  krtest::WriteFile(Path, ABytes);
  return Path;
}

// The fixed seed makes the data the same in every run, so a failure can be repeated. The low eight
// bits of each draw cover the whole byte range, NUL and line breaks included.
std::string RandomBytes(std::size_t ACount, unsigned ASeed) {
  std::mt19937 Gen(ASeed);
  std::string R(ACount, '\0');
  for (auto& C : R) C = static_cast<char>(Gen() & 0xFF);
  return R;
}

// A Python string literal holding AText (bytes taken as UTF-8).
std::string PyStr(const std::string& AText) {
  // Every byte is written as a hex escape, so quotes, backslashes and line breaks in AText need no
  // care and the script stays plain ASCII. For example, C3 BC becomes b'\xc3\xbc'.decode('utf-8').
  // AText must be valid UTF-8, otherwise Python raises an exception and the check does not return
  // PASS.
  std::string R = "b'";
  static const char* Hex = "0123456789abcdef";
  for (unsigned char C : AText) {
    R += "\\x";
    R += Hex[C >> 4];
    R += Hex[C & 15];
  }
  return R + "'.decode('utf-8')";
}

// Reads a delivered message with Python's email package and runs AChecks on it (Python lines that call
// expect/eq; `m` is the message, `raw` its bytes). Checks that hold for every message run first: no
// defect anywhere, a parseable Date, no Bcc field, no line longer than 998 octets. Returns "PASS" or
// the failures, one per line.
std::string CheckWithPython(const std::string& AContent, const std::string& AChecks) {
  krtest::TTempDir Dir;
  const std::string Mail = WriteInto(Dir, "mail.eml", AContent);
  // Failed checks are collected in fails instead of stopping the script, so one run reports all of
  // them. AChecks is pasted in at the left margin after the helpers and the general checks, and
  // before the final print, so its lines must be complete top-level Python statements.
  const std::string Script = WriteInto(
      Dir, "check.py",
      "import sys, email, email.policy, hashlib\n"
      "raw = open(sys.argv[1], 'rb').read()\n"
      "m = email.message_from_bytes(raw, policy=email.policy.default)\n"
      "fails = []\n"
      "def expect(cond, what):\n"
      "    if not cond: fails.append(what)\n"
      "def eq(a, b, what): expect(a == b, '%s: %r != %r' % (what, a, b))\n"
      "def sha(data): return hashlib.sha256(data).hexdigest()\n"
      "def leaves(): return [p for p in m.walk() if not p.is_multipart()]\n"
      "def names(field): return [a.display_name for a in m[field].addresses]\n"
      "def addrs(field): return [a.addr_spec for a in m[field].addresses]\n"
      // A display name or file name written as an encoded word inside quotes is what this library
      // writes on purpose (readers that decode before they split keep the quoted commas); Python
      // reads it and notes these two defects.
      "quoted_word = ('encoded word inside quoted string', 'missing trailing whitespace after "
      "encoded-word')\n"
      "for p in m.walk():\n"
      "    for d in p.defects: fails.append('defect in %s: %r' % (p.get_content_type(), d))\n"
      "    for k, v in p.items():\n"
      "        quoted = any(k2 == k and '\"=?' in rv for k2, rv in p.raw_items())\n"
      "        for d in getattr(v, 'defects', ()):\n"
      "            if not (quoted and str(d) in quoted_word): fails.append('defect in %s: %r' % (k, d))\n"
      "expect(m['Date'] is not None and m['Date'].datetime is not None, 'Date: %r' % m['Date'])\n"
      "expect('Bcc' not in m, 'a Bcc field was delivered')\n"
      "for i, l in enumerate(raw.split(b'\\n')):\n"
      "    expect(len(l.rstrip(b'\\r')) <= 998, 'line %d has %d octets' % (i, len(l)))\n" +
          AChecks + "\nprint('\\n'.join(fails) if fails else 'PASS')\n");
  // Out stays empty when the interpreter cannot be started, and an empty result differs from PASS,
  // so the caller still fails. The line end that print adds is trimmed below, because callers
  // compare with exactly "PASS".
  std::string Out;
  // Standard error is merged into the output, so a Python exception in a check comes back as its
  // traceback and shows up in the failed comparison.
  if (FILE* P = ::popen(("/usr/bin/python3 " + Script + " " + Mail + " 2>&1").c_str(), "r")) {
    char Buf[4096];
    std::size_t N;
    while ((N = std::fread(Buf, 1, sizeof Buf, P)) > 0) Out.append(Buf, N);
    ::pclose(P);
  }
  while (!Out.empty() && (Out.back() == '\n' || Out.back() == '\r')) Out.pop_back();
  return Out;
}

// What a session sees: the commands sent and each server verification.
struct TSessionLog {
  std::vector<std::string> Commands;  // first word, or "AUTH <mechanism>"
  struct TVerify {
    // The verdict as it stood when the handler was called, copied before another handler can
    // change it.
    bool Verified;
    int StatusCode;
  };
  std::vector<TVerify> Verifications;

  // Entries are compared in full and with their case: after "AUTH LOGIN" was logged, the query has
  // to be "AUTH LOGIN" too.
  bool Sent(const std::string& ACommand) const {
    for (const auto& C : Commands)
      if (C == ACommand) return true;
    return false;
  }
};

// Installs both handlers on ASmtp, replacing what was there, so call it before Open to catch the
// first EHLO. Each handler holds its own reference to the log, which therefore stays valid
// whichever of the log's owner and the client goes first.
std::shared_ptr<TSessionLog> Watch(TkrSmtp& ASmtp) {
  auto Log = std::make_shared<TSessionLog>();
  ASmtp.OnSendCommand = [Log](TkrObject*, const std::string& AText) {
    // Without a separator find_first_of gives npos, and substr then takes the whole text.
    std::string Cmd = AText.substr(0, AText.find_first_of(" \r\n"));
    if (Cmd == "AUTH") {
      // The search starts at index 5, just after "AUTH ", to find the end of the mechanism. "AUTH
      // LOGIN\r\n" stops at index 10 and is logged as "AUTH LOGIN"; anything sent after the
      // mechanism on the same line is left out of the log.
      const auto End = AText.find_first_of(" \r\n", 5);
      Cmd = AText.substr(0, End);
    }
    Log->Commands.push_back(Cmd);
  };
  ASmtp.OnVerifyServer = [Log](TkrObject*, TkrCertificate*, const std::string&, int AStatusCode,
                               bool& AVerified) {
    // AVerified is only read here, so watching a session does not change whether the certificate
    // is accepted.
    Log->Verifications.push_back({AVerified, AStatusCode});
  };
  return Log;
}

// The tests fill this by position, so a new or moved field means changing every initializer list,
// PlainPort included.
struct TServer {
  const char* What;
  int Port;
  TkrClientTlsMode Tls;
  bool Login;    // send the Dovecot user's credentials
  bool UseSasl;  // the strongest offered mechanism (SCRAM-SHA-256 here) instead of LOGIN
};

// Has to run before Open. A test that wants a different value, such as the shorter time-out
// further down, must set it after this call, or it is overwritten here.
void Configure(TkrSmtp& ASmtp, const TServer& AServer) {
  const auto& Env = krtest::GetTestEnv();
  ASmtp.SetServer(Env.Host);
  ASmtp.SetPort(AServer.Port);
  ASmtp.SetUseTLS(AServer.Tls);
  ASmtp.SetUseSasl(AServer.UseSasl);
  ASmtp.SetTimeOut(20000);
  ASmtp.SetHostName("client.krinet.test");
  // Without Login the user name and password are not touched, so the client keeps its initial
  // values.
  if (AServer.Login) {
    ASmtp.SetUserName(Env.User);
    ASmtp.SetPassword(Env.Password);
  }
}

TServer PlainPort() {
  return {"port 25, no TLS", krtest::GetTestEnv().PortPlain, ctNone, false, false};
}

// Opens a session, sends each message, closes it.
void Deliver(const TServer& AServer, const std::vector<TkrMailMessage*>& AMessages) {
  // MailToList is left empty, so the recipients come from the message's own To, Cc and Bcc lists;
  // the Bcc test depends on that. Exceptions pass through to the caller, which wraps the call in
  // ASSERT_NO_THROW.
  TkrSmtp Smtp;
  Configure(Smtp, AServer);
  Smtp.Open();
  for (auto* M : AMessages) Smtp.Send(M);
  Smtp.Close();
}

std::string Addr(const std::string& ALocal) {
  return krtest::GetTestEnv().Address(ALocal);
}

}  // namespace

// Each scenario builds one message for dave@, sends it on port 25 and states what the recipient must read.
TEST(UserScenarios, ComposedMessages_ArriveAsTheUserWroteThem) {
  KR_REQUIRE_TESTENV();
  krtest::TTempDir Files;
  // The length is 5243003 bytes, which leaves a remainder of 2 when divided by 3, so a base64 form
  // has to end in padding. A multiple of 3 would not reach that case.
  const std::string Big = RandomBytes(5 * 1024 * 1024 + 123, 7);
  const std::string BigPath = WriteInto(Files, "measurements.bin", Big);
  // The CR LF line ends matter: the attachment check turns them into LF before it compares, as the
  // mail is stored with LF.
  const std::string Report = "Zeile eins\r\nZeile zwei mit Umlauten: \xC3\xA4\xC3\xB6\xC3\xBC\r\n";
  // "Übersicht März 2024 – Abschlussbericht der Arbeitsgruppe Qualitätssicherung.txt": folded when encoded
  const std::string UmlautName =
      "\xC3\x9C"
      "bersicht M\xC3\xA4rz 2024 \xE2\x80\x93 Abschlussbericht der "
      "Arbeitsgruppe Qualit\xC3\xA4tssicherung.txt";
  const std::string ReportPath = WriteInto(Files, UmlautName, Report);
  // The explicit length takes exactly the eight signature bytes. Only these make it look like a
  // PNG, the rest is random; that is enough, because the image is compared by hash and never
  // decoded.
  const std::string Png = std::string("\x89PNG\r\n\x1a\n", 8) + RandomBytes(3000, 3);
  const std::string PngPath = WriteInto(Files, "logo.png", Png);
  // Builds one line without any line break: words are added until at least 2500 characters are
  // reached, which happens at word326 with 2506, and "end" makes it 2509. That is well above the
  // 998 octets the general check allows for a line on the wire.
  const std::string LongLine = [] {
    std::string L;
    for (int I = 0; L.size() < 2500; ++I) L += "word" + std::to_string(I) + " ";
    return L + "end";
  }();

  // Build fills a newly made message, and Checks is the Python code run on the delivered copy.
  // What appears in the trace when a case fails.
  struct TCase {
    const char* What;
    std::function<void(TkrMailMessage&)> Build;
    std::string Checks;
  };
  // Some builders capture by reference and use the paths and texts declared above, so they may
  // only run inside this test.
  const TCase Cases[] = {
      {"UTF-8 subject and display names in a utf-8 message",
       [](TkrMailMessage& M) {
         M.BuildMessage("Hallo J\xC3\xBCrgen, \xE2\x9C\x93 \xE6\x97\xA5\xE6\x9C\xAC", "");
         // This message has neither HTML nor attachments, so the charset can still be set after
         // BuildMessage; the check expects utf-8 on the message itself. The cases with several
         // parts set it first.
         M.SetCharSet("utf-8");
         M.From().SetFullAddress("J\xC3\xBCrgen M\xC3\xBCller <" + Addr("sender") + ">");
         // The quotes keep the comma inside the name; without them it would separate two
         // addresses. The check expects the name back without the quotes.
         M.ToList().Add("\"Zo\xC3\xAB \xC3\x86r\xC3\xB8, Team\" <" + Addr("dave") + ">");
         // The literal is split after \x9F because a hex escape takes in every hex digit that
         // follows, so the e of the next syllable would become part of it. The same split is
         // needed wherever a letter from a to f follows an escape.
         M.SetSubject(
             "Gr\xC3\xBC\xC3\x9F"
             "e \xE2\x80\x93 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xE2\x9C\x93 "
             "and a rather long tail that has to be folded over more than one header line");
       },
       "eq(str(m['Subject']), " +
           PyStr("Gr\xC3\xBC\xC3\x9F"
                 "e \xE2\x80\x93 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xE2\x9C\x93 "
                 "and a rather long tail that has to be folded over more than one header line") +
           ", 'subject')\n"
           "eq(names('From'), [" +
           PyStr("J\xC3\xBCrgen M\xC3\xBCller") +
           "], 'from name')\n"
           "eq(addrs('From'), ['" +
           Addr("sender") +
           "'], 'from')\n"
           "eq(names('To'), [" +
           PyStr("Zo\xC3\xAB \xC3\x86r\xC3\xB8, Team") +
           "], 'to name')\n"
           "eq(m.get_content_charset(), 'utf-8', 'charset')\n"
           "eq(m.get_content().rstrip('\\r\\n'), " +
           PyStr("Hallo J\xC3\xBCrgen, \xE2\x9C\x93 \xE6\x97\xA5\xE6\x9C\xAC") + ", 'text')\n"},
      {"Latin-1 display names, subject and a TAB-indented text in an iso-8859-1 message",
       [](TkrMailMessage& M) {
         // No charset is set here and the check expects iso-8859-1, so each character in this text
         // and its names has to exist in Latin-1. The TAB after the line break must survive as
         // well.
         M.BuildMessage("Bonjour Fran\xC3\xA7ois,\r\n\t\xC3\xA0 bient\xC3\xB4t.", "");
         M.From().SetFullAddress("Fran\xC3\xA7ois Ch\xC3\xA2telet <" + Addr("sender") + ">");
         M.ToList().Add(
             "Ren\xC3\xA9"
             " M\xC3\xBCller <" +
             Addr("dave") + ">");
         M.SetSubject(
             "R\xC3\xA9union d\xC3\xA9plac\xC3\xA9"
             "e");
       },
       "eq(str(m['Subject']), " +
           PyStr("R\xC3\xA9union d\xC3\xA9plac\xC3\xA9"
                 "e") +
           ", 'subject')\n"
           "eq(names('From'), [" +
           PyStr("Fran\xC3\xA7ois Ch\xC3\xA2telet") +
           "], 'from name')\n"
           "eq(names('To'), [" +
           PyStr("Ren\xC3\xA9 M\xC3\xBCller") +
           "], 'to name')\n"
           "eq(m.get_content_charset(), 'iso-8859-1', 'charset')\n"
           "eq(m.get_content().replace('\\r\\n', '\\n').rstrip('\\n'), " +
           PyStr("Bonjour Fran\xC3\xA7ois,\n\t\xC3\xA0 bient\xC3\xB4t.") + ", 'text')\n"},
      {"text with an HTML alternative, in utf-8",
       [](TkrMailMessage& M) {
         // Parts take the message's charset when they are made; building keeps the charset.
         M.SetCharSet("utf-8");
         // Text and HTML together are expected as multipart/alternative with the plain part first.
         // The Japanese characters do not exist in Latin-1, so a part made with that charset could
         // not carry them.
         M.BuildMessage(
             "Gr\xC3\xBC\xC3\x9F"
             "e aus Berlin \xE6\x97\xA5\xE6\x9C\xAC",
             "<html><body><p>Gr\xC3\xBC\xC3\x9F"
             "e aus <b>Berlin</b> \xE6\x97\xA5\xE6\x9C\xAC</p></body></html>");
         M.From().SetFullAddress(Addr("sender"));
         M.ToList().Add(Addr("dave"));
         M.SetSubject("alternative");
       },
       "eq(m.get_content_type(), 'multipart/alternative', 'type')\n"
       "eq([(p.get_content_type(), p.get_content_charset()) for p in leaves()], "
       "[('text/plain', 'utf-8'), ('text/html', 'utf-8')], 'parts')\n"
       "eq(m.get_body(('plain',)).get_content().rstrip('\\r\\n'), " +
           PyStr("Gr\xC3\xBC\xC3\x9F"
                 "e aus Berlin \xE6\x97\xA5\xE6\x9C\xAC") +
           ", 'plain')\n"
           "expect(" +
           PyStr("<p>Gr\xC3\xBC\xC3\x9F"
                 "e aus <b>Berlin</b> \xE6\x97\xA5\xE6\x9C\xAC</p>") +
           " in m.get_body(('html',)).get_content(), 'html')\n"},
      {"HTML with an inline image referenced by cid, and an attachment",
       [&](TkrMailMessage& M) {
         // The expected tree has seven nodes, three of them containers. The leaves are the text,
         // the HTML, the image and the report, in that order, which is why the check finds the
         // image at leaves()[2].
         TkrStringList Images, Attachments;
         Images.Add(PngPath);
         Attachments.Add(ReportPath);
         M.SetCharSet("utf-8");  // the file name has a character Latin-1 lacks
         // The src is exactly the path listed in Images. In the delivered HTML it must have become
         // cid: plus the image's Content-ID without its angle brackets, and the path must not
         // occur anywhere in the raw mail.
         M.BuildMessage("See the logo.", "<html><body><img src=\"" + PngPath + "\"></body></html>", &Images,
                        &Attachments);
         M.From().SetFullAddress(Addr("sender"));
         M.ToList().Add(Addr("dave"));
         M.SetSubject("inline image");
       },
       "eq(m.get_content_type(), 'multipart/mixed', 'type')\n"
       "eq([p.get_content_type() for p in m.walk()], ['multipart/mixed', 'multipart/related', "
       "'multipart/alternative', 'text/plain', 'text/html', 'image/png', 'text/plain'], "
       "'parts')\n"
       "img = leaves()[2]\n"
       "cid = img['Content-ID'].strip('<>')\n"
       "eq(sha(img.get_content()), sha(open(" +
           PyStr(PngPath) +
           ", 'rb').read()), 'image bytes')\n"
           "expect('src=\"cid:%s\"' % cid in m.get_body(('html',)).get_content(), 'html refers to the cid')\n"
           "expect(" +
           PyStr(PngPath) +
           " not in raw.decode('latin-1'), 'the local path leaked')\n"
           "eq([a.get_filename() for a in m.iter_attachments()], [" +
           PyStr(UmlautName) + "], 'attachment')\n"},
      {"two attachments, one with a non-ASCII name, one of 5 MB random bytes",
       [&](TkrMailMessage& M) {
         TkrStringList Attachments;
         Attachments.Add(ReportPath);
         // This file is compared by SHA-256, so a mismatch prints two short hashes and not
         // megabytes of data. The check also expects the attachments in the order in which they
         // were added.
         Attachments.Add(BigPath);
         M.SetCharSet("utf-8");  // the file name has a character Latin-1 lacks
         M.BuildMessage("Two files attached.", "", nullptr, &Attachments);
         M.From().SetFullAddress(Addr("sender"));
         M.ToList().Add(Addr("dave"));
         M.SetSubject("attachments");
       },
       "eq(m.get_content_type(), 'multipart/mixed', 'type')\n"
       "atts = list(m.iter_attachments())\n"
       "eq([a.get_filename() for a in atts], [" +
           PyStr(UmlautName) +
           ", 'measurements.bin'], 'file names')\n"
           // Quoted-printable line breaks are line breaks, stored as LF in the Maildir.
           "eq(atts[0].get_payload(decode=True), open(" +
           PyStr(ReportPath) +
           ", 'rb').read().replace(b'\\r\\n', b'\\n'), 'report bytes')\n"
           "eq(sha(atts[1].get_content()), sha(open(" +
           PyStr(BigPath) +
           ", 'rb').read()), 'binary bytes')\n"
           "eq(m.get_body(('plain',)).get_content().rstrip('\\r\\n'), 'Two files attached.', 'text')\n"},
      {"a team mail with a long To list of quoted, encoded and plain names",
       [](TkrMailMessage& M) {
         M.BuildMessage("To the team", "");
         M.SetCharSet("utf-8");
         M.From().SetFullAddress(Addr("sender"));
         M.ToList().Add(Addr("dave"));
         for (int I = 0; I < 12; ++I)
           M.ToList().Add((I % 3 == 0   ? "M\xC3\xBCller, J\xC3\xBCrgen " + std::to_string(I)
                           : I % 3 == 1 ? "Team Member " + std::to_string(I)
                                        : std::string()) +
                          " <member" + std::to_string(I) + "@example.org>");
         M.SetSubject("team");
       },
       "expected = ['" + Addr("dave") +
           "'] + ['member%d@example.org' % i for i in range(12)]\n"
           "eq(addrs('To'), expected, 'to')\n"
           "eq(names('To')[1:4], [" +
           PyStr("M\xC3\xBCller, J\xC3\xBCrgen 0") + ", 'Team Member 1', ''], 'names')\n"},
      {"a subject that tries to add header fields",
       [](TkrMailMessage& M) {
         M.BuildMessage("body", "");
         M.From().SetFullAddress(Addr("sender"));
         M.ToList().Add(Addr("dave"));
         // Written raw, the first CR LF would end the Subject field and the empty line would end
         // the header, making "fake body" the start of the text. The check therefore also requires
         // the text to be exactly "body".
         M.SetSubject("Hello\r\nX-Injected: subject\r\n\r\nfake body");
       },
       "expect('X-Injected' not in m, 'a field was injected')\n"
       "eq(addrs('From'), ['" +
           Addr("sender") +
           "'], 'from')\n"
           "eq(m.get_content().rstrip('\\r\\n'), 'body', 'text')\n"},
      {"a signature separator and a trailing space in a text with umlauts",
       [](TkrMailMessage& M) {
         // Both "Grüße " and "-- " end in a space, which is easily lost at the end of a line. The
         // check strips only line feeds, so a missing space makes the comparison fail.
         M.BuildMessage(
             "Gr\xC3\xBC\xC3\x9F"
             "e \r\n-- \r\nJ\xC3\xBCrgen",
             "");
         M.From().SetFullAddress(Addr("sender"));
         M.ToList().Add(Addr("dave"));
         M.SetSubject("signature");
       },
       "eq(m.get_content().replace('\\r\\n', '\\n').rstrip('\\n'), " +
           PyStr("Gr\xC3\xBC\xC3\x9F"
                 "e \n-- \nJ\xC3\xBCrgen") +
           ", 'text')\n"},
      {"a text line longer than 998 characters",
       [&](TkrMailMessage& M) {
         // Two checks work together here: no line on the wire may exceed 998 octets, yet the
         // decoded text must have the long line in one piece. Cutting it with real line breaks
         // would pass the first and fail the second.
         M.BuildMessage("before\r\n" + LongLine + "\r\nafter", "");
         M.From().SetFullAddress(Addr("sender"));
         M.ToList().Add(Addr("dave"));
         M.SetSubject("long line");
       },
       "eq(m.get_content().replace('\\r\\n', '\\n').rstrip('\\n'), 'before\\n' + " + PyStr(LongLine) +
           " + '\\nafter', 'text')\n"},
      {"lines that are just a dot or begin with dots",
       [](TkrMailMessage& M) {
         // In SMTP a line with a single dot ends the message, so the sender doubles each leading
         // dot and the receiver removes one: "..two dots" travels as "...two dots". A missing step
         // on the sending side would cut the text at its first line or lose dots.
         M.BuildMessage(".\r\nfirst\r\n.\r\n..two dots\r\n.one dot\r\n. dot and space\r\n...\r\nlast\r\n.",
                        "");
         M.From().SetFullAddress(Addr("sender"));
         M.ToList().Add(Addr("dave"));
         M.SetSubject("dots");
       },
       "eq(m.get_content().replace('\\r\\n', '\\n').rstrip('\\n'), "
       "'.\\nfirst\\n.\\n..two dots\\n.one dot\\n. dot and space\\n...\\nlast\\n.', 'text')\n"},
  };

  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    // Emptying the mailbox before each case makes the one mail found below belong to this case;
    // all the cases share dave@.
    krtest::ClearMaildir(Addr("dave"));
    TkrMailMessage Message;
    C.Build(Message);
    // Only dave@ is in the envelope: the header may name addresses that have no mailbox here.
    TkrSmtp Smtp;
    Configure(Smtp, PlainPort());
    Smtp.MailToList().Add(Addr("dave"));
    // An exception here ends the whole test, so the remaining cases are not run. A failed Python
    // check further down lets the loop go on.
    ASSERT_NO_THROW({
      Smtp.Open();
      Smtp.Send(&Message);
      Smtp.Close();
    });
    // The server accepting the mail does not mean it has been filed yet, so the test waits for it
    // instead of listing the mailbox once.
    auto Mails = krtest::WaitForMessages(Addr("dave"), 1);
    ASSERT_EQ(Mails.size(), 1u);
    EXPECT_EQ(CheckWithPython(Mails[0].Content, "eq(str(m['Message-ID']), '" + Message.MessageID() +
                                                    "', 'message id')\n" + C.Checks),
              "PASS");
  }
}

TEST(UserScenarios, ToCcAndBcc_AllReceiveAndNoCopyNamesTheBccRecipient) {
  KR_REQUIRE_TESTENV();
  for (const char* Box : {"user2", "user3", "tester"}) krtest::ClearMaildir(Addr(Box));
  // Sits in the text and the subject, so the copies of this run can be told apart from any other
  // mail.
  const std::string Marker = krtest::UniqueMarker("bcc");
  TkrMailMessage Message;
  Message.BuildMessage("Hidden copy test " + Marker, "");
  Message.From().SetFullAddress("Sender <" + Addr("sender") + ">");
  Message.ToList().Add("To Person <" + Addr("user2") + ">");
  Message.CCList().Add("Cc Person <" + Addr("user3") + ">");
  Message.BCCList().Add("Secret Person <" + Addr("tester") + ">");
  Message.SetSubject("copies " + Marker);
  ASSERT_NO_THROW(Deliver(PlainPort(), {&Message}));

  for (const char* Box : {"user2", "user3", "tester"}) {
    SCOPED_TRACE(Box);
    auto Mail = krtest::WaitForMessageContaining(Addr(Box), Marker);
    ASSERT_TRUE(Mail.has_value());
    // The name "Secret Person" exists only in the message object's Bcc list, so it must be absent
    // from all three copies, including the one that tester@ receives.
    std::string Checks = "eq(addrs('To'), ['" + Addr("user2") +
                         "'], 'to')\n"
                         "eq(addrs('Cc'), ['" +
                         Addr("user3") +
                         "'], 'cc')\n"
                         "expect(b'Secret Person' not in raw, 'the Bcc name was delivered')\n";
    // Postfix names the envelope recipient in its own trace fields of that copy only.
    if (std::string(Box) != "tester")
      Checks += "expect(b'" + Addr("tester") + "' not in raw, 'the Bcc address was delivered')\n";
    EXPECT_EQ(CheckWithPython(Mail->Content, Checks), "PASS");
  }
}

TEST(UserScenarios, RefusedRecipient_SkippedWhenAskedOtherwiseTheSendFailsAndTheSessionRecovers) {
  KR_REQUIRE_TESTENV();
  const std::string Refused = "nobody-here@" + krtest::GetTestEnv().MailDomain;
  // Both rounds end in an exception from Send. With skipping Carol gets the mail and the exception
  // reports the refused address; without it nothing is delivered until the list is corrected.
  for (bool Skip : {true, false}) {
    SCOPED_TRACE(Skip ? "SkipFailedRecipients" : "no skipping");
    krtest::ClearMaildir(Addr("carol"));
    const std::string Marker = krtest::UniqueMarker("refused");
    TkrMailMessage Message;
    Message.BuildMessage("To Carol and a stranger " + Marker, "");
    Message.From().SetFullAddress(Addr("sender"));
    Message.ToList().Add("Carol <" + Addr("carol") + ">");
    Message.ToList().Add("Nobody <" + Refused + ">");
    Message.SetSubject(Marker);

    TkrSmtp Smtp;
    Configure(Smtp, PlainPort());
    Smtp.SetSkipFailedRecipients(Skip);
    auto Log = Watch(Smtp);
    // Kept outside the try block, so a failed connection is not mistaken for the refused
    // recipient.
    Smtp.Open();
    try {
      Smtp.Send(&Message);
      ADD_FAILURE() << "the refused recipient was not reported";
    } catch (const EkrTcpClientError& E) {
      if (Skip) {
        EXPECT_EQ(E.ErrorCode(), KR_SMTP_RECIPIENTS_FAILED);
        // Must be an ASSERT, since the next lines read entry 0. Exactly one entry also shows that
        // Carol was not counted as failed.
        ASSERT_EQ(Smtp.FailedRecipients().Count(), 1);
        EXPECT_EQ(Smtp.FailedRecipients()[0].Email(), "Nobody <" + Refused + ">");
        EXPECT_EQ(Smtp.FailedRecipients()[0].ErrorCode(), 550);
      } else {
        EXPECT_EQ(E.ErrorCode(), 550);
        EXPECT_NE(E.Message().find("550"), std::string::npos) << E.Message();
        // Without DATA no text was handed over, so Carol has nothing from this attempt and the
        // single mail counted below is the second one.
        EXPECT_FALSE(Log->Sent("DATA"));
        // The user drops the stranger and sends again over the same session.
        Smtp.Reset();
        // Index 1 is the stranger, who was added after Carol.
        Message.ToList().Delete(1);
        // The new subject still contains the marker, so the search after the catch block works for
        // both rounds.
        Message.SetSubject(Marker + " again");
        EXPECT_NO_THROW(Smtp.Send(&Message));
      }
    }
    Smtp.Close();
    auto Mail = krtest::WaitForMessageContaining(Addr("carol"), Marker);
    ASSERT_TRUE(Mail.has_value());
    // One mail in both rounds: the skipped recipient caused no second copy, and the failed attempt
    // left none behind.
    EXPECT_EQ(krtest::ListMessages(Addr("carol")).size(), 1u);
    EXPECT_EQ(CheckWithPython(Mail->Content, "eq(addrs('To')[0], '" + Addr("carol") + "', 'to')\n"), "PASS");
  }
}

TEST(UserScenarios, TlsModesAndLogins_DeliverOverAVerifiedConnection) {
  KR_REQUIRE_TESTENV();
  const auto& Env = krtest::GetTestEnv();
  struct TCase {
    TServer Server;
    // True only where the session starts in plain text and switches, so it depends on the port as
    // well as the mode.
    bool ExpectStartTls;
    const char* ExpectAuth;  // nullptr: no AUTH command
  };
  // The two ctAutomatic rows show the mode following the port: on 465 TLS starts at once and no
  // STARTTLS may appear, while on 25 the client is expected to send it. UseSasl, the last value,
  // decides between SCRAM-SHA-256 and LOGIN.
  const TCase Cases[] = {
      {{"587 STARTTLS, SCRAM-SHA-256", Env.PortSubmission, ctExplicit, true, true},
       true,
       "AUTH SCRAM-SHA-256"},
      {{"587 STARTTLS, LOGIN", Env.PortSubmission, ctExplicit, true, false}, true, "AUTH LOGIN"},
      {{"465 implicit, SCRAM-SHA-256", Env.PortSmtps, ctImplicit, true, true}, false, "AUTH SCRAM-SHA-256"},
      {{"465 implicit, LOGIN", Env.PortSmtps, ctImplicit, true, false}, false, "AUTH LOGIN"},
      {{"465 automatic, LOGIN", Env.PortSmtps, ctAutomatic, true, false}, false, "AUTH LOGIN"},
      {{"25 automatic", Env.PortPlain, ctAutomatic, false, false}, true, nullptr},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Server.What);
    krtest::ClearMaildir(Addr("bob"));
    const std::string Marker = krtest::UniqueMarker("tls");
    TkrMailMessage Message;
    Message.BuildMessage("Over TLS " + Marker, "");
    Message.From().SetFullAddress(Env.User + "@" + Env.MailDomain);
    Message.ToList().Add(Addr("bob"));
    // The row's name doubles as the subject, and the Python check compares it with the delivered
    // one.
    Message.SetSubject(C.Server.What);

    TkrSmtp Smtp;
    Configure(Smtp, C.Server);
    auto Log = Watch(Smtp);
    ASSERT_NO_THROW(Smtp.Open());
    EXPECT_NO_THROW(Smtp.Send(&Message));
    Smtp.Close();

    EXPECT_EQ(Log->Sent("STARTTLS"), C.ExpectStartTls);
    if (C.ExpectStartTls) {
      // A plain hello, the switch, and the hello again over TLS.
      ASSERT_GE(Log->Commands.size(), 3u);
      // The second EHLO is needed because a client has to forget what the server offered before
      // TLS and ask again over the protected connection.
      EXPECT_EQ(std::vector<std::string>(Log->Commands.begin(), Log->Commands.begin() + 3),
                (std::vector<std::string>{"EHLO", "STARTTLS", "EHLO"}));
    }
    if (C.ExpectAuth) {
      EXPECT_TRUE(Log->Sent(C.ExpectAuth));
    } else {
      EXPECT_FALSE(Log->Sent("AUTH"));
    }
    // One handshake per session means one verification, with STARTTLS as well as with implicit
    // TLS. The ASSERT also protects the reads of entry 0.
    ASSERT_EQ(Log->Verifications.size(), 1u);
    EXPECT_TRUE(Log->Verifications[0].Verified);
    EXPECT_EQ(Log->Verifications[0].StatusCode, 0);

    auto Mail = krtest::WaitForMessageContaining(Addr("bob"), Marker);
    ASSERT_TRUE(Mail.has_value());
    // Postfix records the TLS of the session it received the mail over.
    EXPECT_EQ(CheckWithPython(Mail->Content,
                              "expect('(using TLS' in str(m['Received']), 'Received: %s' % m['Received'])\n"
                              "eq(m['Subject'], '" +
                                  std::string(C.Server.What) + "', 'subject')\n"),
              "PASS");
  }
}

TEST(UserScenarios, ServerCertificateRefusedByTheUser_OpenFailsBeforeTheLogin) {
  KR_REQUIRE_TESTENV();
  const auto& Env = krtest::GetTestEnv();
  // Both ways of starting TLS are tried, and both rows have a login configured.
  const TServer Servers[] = {{"587 STARTTLS", Env.PortSubmission, ctExplicit, true, false},
                             {"465 implicit", Env.PortSmtps, ctImplicit, true, false}};
  for (const auto& S : Servers) {
    SCOPED_TRACE(S.What);
    TkrSmtp Smtp;
    Configure(Smtp, S);
    auto Log = Watch(Smtp);
    // Copied after Watch has set it, because the assignment below replaces the handler; the copy
    // keeps the logging alive.
    auto Inner = Smtp.OnVerifyServer;
    Smtp.OnVerifyServer = [Inner](TkrObject* Sender, TkrCertificate* ACert, const std::string& AText,
                                  int ACode, bool& AVerified) {
      // Runs first so that the log gets the library's own verdict, before the refusal overwrites
      // it.
      Inner(Sender, ACert, AText, ACode, AVerified);
      AVerified = false;  // the user answers No
    };
    // The refusal has to surface from Open itself, with the client left inactive.
    EXPECT_THROW(Smtp.Open(), EkrSocketError);
    EXPECT_FALSE(Smtp.Active());
    EXPECT_EQ(Log->Verifications.size(), 1u);
    EXPECT_FALSE(Log->Sent("AUTH"));
  }
}

TEST(UserScenarios, TlsModeThatDoesNotMatchThePort_FailsWithAnErrorInsteadOfHanging) {
  KR_REQUIRE_TESTENV();
  const auto& Env = krtest::GetTestEnv();
  // A server that answers a TLS hello with plain text: the handshake fails with the package's status.
  {
    TkrSmtp Smtp;
    Configure(Smtp, {"TLS at once on the plain port", Env.PortPlain, ctImplicit, false, false});
    try {
      Smtp.Open();
      ADD_FAILURE() << "opened";
    } catch (const EkrSSPIError& E) {
      // The status is above the largest signed 32-bit value, so the code is compared as unsigned;
      // as a plain int it would be negative.
      EXPECT_EQ(static_cast<std::uint32_t>(E.ErrorCode()), 0x80090326u)
          << E.Message();  // SEC_E_ILLEGAL_MESSAGE
    }
    EXPECT_FALSE(Smtp.Active());
  }
  // A server that waits for a TLS hello while the client waits for the greeting: the time-out ends it.
  {
    TkrSmtp Smtp;
    Configure(Smtp, {"no TLS on the implicit TLS port", Env.PortSmtps, ctNone, false, false});
    // Has to follow Configure, which sets 20000. The test sits through this wait in full, so a
    // short value keeps it quick.
    Smtp.SetTimeOut(1500);
    try {
      Smtp.Open();
      ADD_FAILURE() << "opened";
    } catch (const EkrSocketError& E) {
      EXPECT_EQ(E.ErrorCode(), -1) << E.Message();
      // Compared letter by letter, so the text here has to stay identical to the library's
      // message, spelling included.
      EXPECT_EQ(E.Message(), "Timeout error occured");
    }
    EXPECT_FALSE(Smtp.Active());
  }
}

TEST(UserScenarios, TwoMessagesOverOneSession_BothArriveWithTheirOwnIds) {
  KR_REQUIRE_TESTENV();
  krtest::ClearMaildir(Addr("carol"));
  const std::string Marker = krtest::UniqueMarker("pair");
  TkrMailMessage First, Second;
  for (auto* M : {&First, &Second}) {
    // The word makes text and subject differ between the two messages, while the shared marker
    // ties both to this run.
    const std::string Which = M == &First ? "first" : "second";
    M->BuildMessage(Which + " " + Marker, "");
    M->From().SetFullAddress(Addr("sender"));
    M->ToList().Add(Addr("carol"));
    M->SetSubject(Which + " " + Marker);
  }
  ASSERT_NO_THROW(Deliver(PlainPort(), {&First, &Second}));
  // The ids are read from the message objects after both were sent in a single session.
  EXPECT_NE(First.MessageID(), Second.MessageID());
  auto Mails = krtest::WaitForMessages(Addr("carol"), 2);
  ASSERT_EQ(Mails.size(), 2u);
  for (auto* M : {&First, &Second}) {
    SCOPED_TRACE(M->Subject());
    // Searches for the whole subject, as the marker alone would match both mails. Subject and text
    // are the same string, so it also serves as the expected text below.
    auto Mail = krtest::WaitForMessageContaining(Addr("carol"), M->Subject());
    ASSERT_TRUE(Mail.has_value());
    EXPECT_EQ(CheckWithPython(Mail->Content, "eq(str(m['Message-ID']), '" + M->MessageID() +
                                                 "', 'id')\n"
                                                 "eq(m.get_content().rstrip('\\r\\n'), '" +
                                                 M->Subject() + "', 'text')\n"),
              "PASS");
  }
}
