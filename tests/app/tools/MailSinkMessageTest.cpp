// SPDX-License-Identifier: MIT
// The sink's reader of stored messages: the part structure and the decoded bytes of every part agree
// with Python's email package, and hostile shapes end with a flag, never with the file in memory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/common/KrProcess.h"
#include "krSinkMessage.h"
#include "platform/krClasses.h"

using namespace krinet;

namespace {

// Checks ScanSinkMessage, DecodeSinkPart and SinkPartText on messages written to a temporary
// directory. In the first test Python composes m.eml and also writes down what its own parser
// makes of it; the scan of the same file is then compared with that list, leaf by leaf. The second
// test builds extreme messages in C++ and checks the flag, the size and the counts that the scan
// returns. Parts are decoded from the file, so it must stay in place after the scan.
std::string ReadFile(const std::filesystem::path& APath) {
  std::ifstream F(APath, std::ios::binary);
  std::stringstream S;
  S << F.rdbuf();
  return S.str();
}

// The callback appends each piece it is handed, so the pieces must come in order. APath has to
// name the file that APart was scanned from.
std::string Decoded(const std::string& APath, const TkrSinkPart& APart) {
  std::string R;
  DecodeSinkPart(APath, APart, [&](const char* AData, std::size_t ASize) { R.append(AData, ASize); });
  return R;
}

// Python composes a message with nested parts in every transfer encoding and writes, per leaf part,
// "type filename" to a list and its decoded payload to part-N.
TEST(MailSinkMessage, PartsAndTheirBytesAgreeWithPythonsEmailPackage) {
  krtest::TTempDir Dir;
  const auto R = krtest::Python(R"PY(
import os, sys, random
from email.message import EmailMessage
from email import policy
d = sys.argv[1]
random.seed(7)
m = EmailMessage()
m['From'] = '=?utf-8?q?J=C3=BCrgen?= <j@example.com>'
m['To'] = 'bob@example.org'
m['Subject'] = 'Pr\u00fcfung of a long subject line that Python will fold over more than one line of the header'
m.set_content('Gr\u00fc\u00dfe,\nline two\n', charset='iso-8859-1', cte='quoted-printable')
m.add_alternative('<p>Gr\u00fc\u00dfe <b>' + 'x' * 200 + '</b></p>\n', subtype='html', cte='base64')
m.add_attachment(bytes(random.getrandbits(8) for _ in range(300000)), maintype='application',
                 subtype='octet-stream', filename='data.bin')
m.add_attachment('a;b\r\n1;2\r\n'.encode(), maintype='text', subtype='csv', filename='\u00dcbersicht.csv')
inner = EmailMessage()
inner['Subject'] = 'inner'
inner.set_content('inner body\n')
m.add_attachment(inner)
m.preamble = '--not a boundary\n'
m.epilogue = 'epilogue\n'
data = m.as_bytes(policy=policy.SMTP)
open(os.path.join(d, 'm.eml'), 'wb').write(data)
# The leaves as the written bytes read back; a message/rfc822 part is one leaf, kept as it stands.
import email
leaves = []
def walk(p):
    if p.get_content_type() == 'message/rfc822':
        leaves.append((p, None))
    elif p.is_multipart():
        for c in p.get_payload():
            walk(c)
    else:
        leaves.append((p, p.get_payload(decode=True)))
walk(email.message_from_bytes(data, policy=policy.SMTP))
with open(os.path.join(d, 'parts'), 'w') as f:
    for n, (p, payload) in enumerate(leaves):
        f.write('%s %s\n' % (p.get_content_type(), p.get_filename() or '-'))
        if payload is not None:
            open(os.path.join(d, 'part-%d' % n), 'wb').write(payload)
)PY",
                                {Dir.Path().string()});
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  const std::string Path = (Dir.Path() / "m.eml").string();
  const TkrSinkMessageInfo Info = ScanSinkMessage(Path);
  EXPECT_FALSE(Info.Truncated);
  EXPECT_EQ(Info.DecodedField("From"), "Jürgen <j@example.com>");
  EXPECT_EQ(Info.DecodedField("Subject"),
            "Prüfung of a long subject line that Python will fold over more than one line of the header");
  std::istringstream Expected(ReadFile(Dir.Path() / "parts"));
  std::size_t N = 0;
  // Reading with >> splits at blanks, which works because no type or file name here contains one;
  // the script writes - for a missing name so that each line still has two words.
  for (std::string Type, Name; Expected >> Type >> Name; ++N) {
    SCOPED_TRACE(Type + " " + Name);
    ASSERT_LT(N, Info.Parts.size());
    const TkrSinkPart& P = Info.Parts[N];
    EXPECT_EQ(P.ContentType, Type);
    EXPECT_EQ(P.FileName, Name == "-" ? "" : Name);
    const auto Payload = Dir.Path() / ("part-" + std::to_string(N));
    // The message/rfc822 leaf has no payload file, so its type and name are compared but not its
    // bytes.
    if (std::filesystem::exists(Payload)) {
      EXPECT_EQ(Decoded(Path, P), ReadFile(Payload));
    }
  }
  // The loop stops at the end of Python's list; this catches parts that the scan found beyond it.
  EXPECT_EQ(N, Info.Parts.size());
  EXPECT_EQ(Info.Parts.back().ContentType, "message/rfc822");
  EXPECT_TRUE(Info.Parts.back().Attachment);
  EXPECT_FALSE(Info.Parts[0].Attachment);
  EXPECT_EQ(Info.Parts[0].CharSet, "iso-8859-1");
  bool Cut = false;
  EXPECT_EQ(SinkPartText(Path, Info.Parts[0], 1000, Cut), "Grüße,\r\nline two\r\n");
  EXPECT_FALSE(Cut);
  // Four characters come back although they take six bytes in UTF-8, two each for ü and ß, so the
  // limit does not count bytes of the returned text.
  EXPECT_EQ(SinkPartText(Path, Info.Parts[0], 4, Cut), "Grüß");
  EXPECT_TRUE(Cut);
}

// Shapes that once took the sink's memory to a multiple of the message: each is read in one pass and
// what did not fit the limits is flagged.
TEST(MailSinkMessage, HostileShapesAreReadWithinTheLimits) {
  struct TCase {
    const char* Name;
    std::string Data;
    bool Truncated;
    std::size_t Parts;
  };
  std::string Nested = "Content-Type: multipart/mixed; boundary=b0\r\n\r\n";
  for (int I = 1; I < 200; ++I)
    Nested += "--b" + std::to_string(I - 1) + "\r\nContent-Type: multipart/mixed; boundary=b" +
              std::to_string(I) + "\r\n\r\n";
  // Size alone does not set the flag: the 8 MB body line passes without it, while the 4 MB header
  // line does not. A missing end boundary is no cut either, and the half part still counts as one.
  const TCase Cases[] = {
      {"a body without a line break", "Subject: x\r\n\r\n" + std::string(8 << 20, 'a'), false, 1},
      {"a header line of 4 MB", "Subject: " + std::string(4 << 20, 'h') + "\r\n\r\nbody\r\n", true, 1},
      {"a million header fields",
       [] {
         std::string S;
         for (int I = 0; I < 1000000; ++I) S += "X: y\r\n";
         return S + "\r\nbody\r\n";
       }(),
       true, 1},
      {"multiparts nested 200 deep", Nested + "body\r\n", true, 1},
      {"a multipart that never closes", "Content-Type: multipart/mixed; boundary=zz\r\n\r\n--zz\r\n\r\nhalf",
       false, 1},
  };
  krtest::TTempDir Dir;
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const std::string Path = (Dir.Path() / "m.eml").string();
    // The temporary stream closes at the end of this statement, so the data is in the file before
    // the scan opens it.
    std::ofstream(Path, std::ios::binary) << Case.Data;
    const TkrSinkMessageInfo Info = ScanSinkMessage(Path);
    EXPECT_EQ(Info.Truncated, Case.Truncated);
    EXPECT_EQ(Info.Size, static_cast<std::int64_t>(Case.Data.size()));
    ASSERT_EQ(Info.Parts.size(), Case.Parts);
    EXPECT_LE(Info.Parts[0].BodyEnd, Info.Size);
    EXPECT_LE(Info.Fields.size(), KSinkMaxFields);
  }
  EXPECT_THROW(ScanSinkMessage((Dir.Path() / "missing.eml").string()), EkrException);
}

}  // namespace
