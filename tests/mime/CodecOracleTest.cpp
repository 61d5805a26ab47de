// SPDX-License-Identifier: MIT
// Python's standard library reads what the encoders and the header list write, and writes what they
// must read.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "mime/krEncoder.h"
#include "mime/krMailHeader.h"
#include "text/krIdnTranslator.h"
#include "text/krUtils.h"

using namespace krinet;

namespace {

// Checks our encoders, header writing, address parsing and Punycode against Python, which runs one
// script per test. A test queues cases in a TOracle, Run() passes them to the script through a
// temporary file, and one answer line per case comes back. Check cases send the original next to
// our output and expect OK; the others return hex that our decoders read or our result is compared
// with. Answers are matched to cases by position alone, so the reading loops must keep the order
// of the adding loops.
const char* const kPython = "/usr/bin/python3";
const char* const kScript = "tests/oracles/mime_codecs.py";

// Cases travel as tab-separated lines, so a raw tab or line break in a sample would split a field
// or a case; hex digits contain neither.
std::string Hex(const std::string& S) {
  return BytesToHex(TkrByteArray(S.begin(), S.end()));
}

std::string Unhex(const std::string& H) {
  std::string R;
  // An empty string gives an empty result, and an odd last digit is dropped: 4a4 yields the single
  // byte 0x4a.
  for (std::size_t I = 0; I + 1 < H.size(); I += 2)
    R += static_cast<char>(std::stoi(H.substr(I, 2), nullptr, 16));
  return R;
}

// One batch of cases for the script; Run() returns its answer lines, one per case.
class TOracle {
 public:
  // The fields must already be free of tabs and line breaks. The label is not sent to the script,
  // so it may hold anything, folded header text included.
  void Add(const std::string& AKind, const std::vector<std::string>& AFields, const std::string& ALabel) {
    std::string Line = AKind;
    for (const auto& F : AFields) Line += "\t" + F;
    FInput += Line + "\n";
    FLabels.push_back(ALabel);
  }
  const std::string& Label(std::size_t I) const { return FLabels[I]; }
  std::vector<std::string> Run() {
    char InName[] = "/tmp/kr_mime_oracle_XXXXXX";
    const int Fd = mkstemp(InName);
    if (Fd < 0) return {};
    close(Fd);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the script reads it.
    std::ofstream(InName, std::ios::binary) << FInput;
    // The script path is relative, so the test has to run from the directory that holds tests/.
    const std::string Command = std::string(kPython) + " " + kScript + " < " + InName;
    std::vector<std::string> Lines;
    if (FILE* P = popen(Command.c_str(), "r")) {
      std::string Out;
      char Buf[4096];
      std::size_t N;
      while ((N = fread(Buf, 1, sizeof Buf, P)) > 0) Out.append(Buf, N);
      pclose(P);
      std::size_t Start = 0;
      // A final line feed adds no line, but a blank line in between counts as an empty answer, so
      // later answers keep their index.
      while (Start < Out.size()) {
        std::size_t End = Out.find('\n', Start);
        if (End == std::string::npos) End = Out.size();
        Lines.push_back(Out.substr(Start, End - Start));
        Start = End + 1;
      }
    }
    unlink(InName);
    EXPECT_EQ(Lines.size(), FLabels.size()) << "the oracle script did not answer every case";
    return Lines;
  }

 private:
  std::string FInput;
  std::vector<std::string> FLabels;
};

class CodecOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kPython, X_OK) != 0) GTEST_SKIP() << "no " << kPython;
  }
};

std::vector<std::string> Samples() {
  std::mt19937 Rng(2024);
  std::vector<std::string> R = {"",
                                "a",
                                "ab",
                                "abc",
                                "a=b",
                                "trailing space \r\nnext",
                                "tab\tend\t",
                                "\r",
                                "\n\n",
                                "caf\xE9 cr\xE8me",
                                ".leading dot\r\n.x",
                                std::string(200, 'x'),
                                "line one\r\nline two\r\n"};
  // Lengths 1, 2 and 3 cover the three base64 padding cases. 57 bytes make 19 groups of three, or
  // 76 characters, exactly one line at width 76, and 58 bytes spill onto a second.
  for (int Len : {1, 2, 3, 57, 58, 100, 1000, 3000}) {
    std::string Bin(static_cast<std::size_t>(Len), '\0'), Txt;
    for (auto& C : Bin) C = static_cast<char>(Rng());
    for (int I = 0; I < Len; ++I) {
      const unsigned V = Rng() % 40;
      // V runs from 0 to 39, and values from 3 up give letters: 3 is d, 26 is a. CR and LF are
      // added only as a pair, so these texts pass the line-end filter in
      // WeDecodeWhatPythonEncodes.
      Txt += V == 0   ? "\r\n"
             : V == 1 ? " "
             : V == 2 ? "\xE9"
                      : std::string(1, static_cast<char>('a' + V % 26));
    }
    R.push_back(Bin);
    R.push_back(Txt);
  }
  return R;
}

std::string EncodeWith(TkrEncodeMethod M, const std::string& Data, int Width) {
  TkrEncoder E;
  E.SetEncodeMethod(M);
  E.SetCharsPerLine(Width);
  return E.EncodeBytes(TkrByteArray(Data.begin(), Data.end()));
}

}  // namespace

TEST_F(CodecOracle, PythonDecodesWhatWeEncode) {
  TOracle O;
  for (const auto& S : Samples()) {
    if (S.empty()) continue;
    for (int Width : {76, 40, 132}) {
      const std::string L = "len " + std::to_string(S.size()) + " width " + std::to_string(Width);
      O.Add("b64check", {Hex(S), Hex(EncodeWith(cmBase64, S, Width))}, "base64 " + L);
      O.Add("qpcheck", {Hex(S), Hex(EncodeWith(cmQuotedPrintable, S, Width))}, "qp " + L);
      O.Add("uucheck", {Hex(S), Hex(EncodeWith(cmUUEncode, S, Width))}, "uu " + L);
    }
  }
  const auto Out = O.Run();
  for (std::size_t I = 0; I < Out.size(); ++I) EXPECT_EQ(Out[I], "OK") << O.Label(I);
}

TEST_F(CodecOracle, WeDecodeWhatPythonEncodes) {
  TOracle O;
  std::vector<std::string> Texts;
  const auto S = Samples();
  for (const auto& X : S) {
    O.Add("b64enc", {Hex(X)}, "b64");
    // Python's quoted-printable works on LF lines; give it the text lines of the samples.
    const std::string Lf = StringReplaceAll(X, "\r\n", "\n");
    // Only samples whose breaks are all CRLF survive the trip to LF and back. The lone CR is still
    // there after the first replacement, and two bare LFs come back as two CRLFs, so both get a
    // base64 case but no quoted-printable one.
    if (Lf.find('\r') != std::string::npos || StringReplaceAll(Lf, "\n", "\r\n") != X) continue;
    O.Add("qpenc", {Hex(Lf)}, "qp");
    Texts.push_back(X);
  }
  const auto Out = O.Run();
  // The loop below takes answers by a running index without a bounds check, so a wrong count has
  // to end the test here.
  ASSERT_EQ(Out.size(), S.size() + Texts.size());
  std::size_t T = 0;
  for (std::size_t I = 0, K = 0; I < S.size(); ++I) {
    EXPECT_EQ(TkrEncoder::DecodeToBytes(Unhex(Out[K++]), cmBase64), TkrByteArray(S[I].begin(), S[I].end()))
        << I;
    // Texts keeps the order of S and the filter depends on content alone, so the next text equals
    // this sample exactly when the sample has a second answer waiting at K.
    if (T < Texts.size() && Texts[T] == S[I]) {
      // Python's line feeds, soft breaks included, become CRLF so that the decoded text can equal
      // the original sample.
      const std::string Q = StringReplaceAll(Unhex(Out[K++]), "\n", "\r\n");
      const TkrByteArray Got = TkrEncoder::DecodeToBytes(Q, cmQuotedPrintable);
      EXPECT_EQ(std::string(Got.begin(), Got.end()), Texts[T]) << Q;
      ++T;
    }
  }
}

TEST_F(CodecOracle, PythonReadsOurHeaderFields) {
  // Some literals are split because a hex escape takes in every hex digit after it, such as the e
  // that follows A9. The last text holds line breaks and a part shaped like a field, which would
  // start a new header line if written raw.
  const std::string Texts[] = {
      "Hello world",
      "caf\xC3\xA9 cr\xC3\xA8me br\xC3\xBB"
      "l\xC3\xA9"
      "e",
      std::string(150, 'a'),
      "A subject that is long enough to need several encoded words because it is long, "
      "really quite long, more than one line",
      "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80! "
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x98\x80 and some ascii_with?marks=",
      "line\r\nbreak injected\r\nBcc: x@y.z",
  };
  TOracle O;
  for (const std::string CharSet : {"utf-8", "iso-8859-1"})
    for (const auto& T : Texts)
      for (int Width : {76, 30}) {
        // ISO-8859-1 has no Cyrillic or Japanese, so that text is left out for it. Looking for the
        // UTF-8 bytes of é is enough for this list, as the other non-ASCII text contains them.
        if (CharSet == "iso-8859-1" && !TkrIdnTranslator::IsAscii(T) &&
            T.find("\xC3\xA9") == std::string::npos)
          continue;
        TkrStringList Lines{""};
        TkrMailHeaderFieldList L(CharSet, Width, cmNone);
        // Parsing one empty line gives an empty header and ties L to Lines, which is where the
        // field added next is read back from.
        L.Parse(0, Lines);
        L.AddEncodedField("Subject", T);
        std::string Field;
        for (int I = 0; I < L.HeaderEnd(); ++I) Field += (I ? "\r\n" : "") + Lines[I];
        O.Add("hdrcheck", {Hex(T), Hex(Field)}, CharSet + " " + std::to_string(Width) + " " + Field);
      }
  const auto Out = O.Run();
  for (std::size_t I = 0; I < Out.size(); ++I) EXPECT_EQ(Out[I], "OK") << O.Label(I);
}

TEST_F(CodecOracle, AddressesReadTheSameBothWays) {
  struct {
    std::string Name, Email;
  } Cases[] = {
      {"", "plain@example.org"},
      {"John Doe", "jd@example.org"},
      {"Doe, John", "doe@example.org"},
      {"O'Brien", "ob@example.org"},
      {"Say \"hi\"", "hi@example.org"},
      {"back\\slash (x)", "bs@example.org"},
      {"J\xC3\xB6rg M\xC3\xBCller", "jm@example.org"},
      {"A very long display name that will not fit on one header line at all", "long@example.org"},
  };
  TOracle O;
  // We write, Python reads.
  TkrEmailAddressList List;
  std::vector<std::string> Pairs;
  for (const auto& C : Cases) {
    TkrEmailAddressItem* I = List.Add();
    I->SetName(C.Name);
    I->SetEmail(C.Email);
    // Hex contains no comma, so the comma marks the border between name and address even when the
    // name is empty.
    Pairs.push_back(Hex(C.Name) + "," + Hex(C.Email));
  }
  for (int Width : {76, 40}) {
    TkrStringList Lines{""};
    TkrMailHeaderFieldList L("utf-8", Width, cmNone);
    L.Parse(0, Lines);
    L.AddEncodedAddressList("To", List);
    std::string Field;
    for (int I = 0; I < L.HeaderEnd(); ++I) Field += (I ? "\r\n" : "") + Lines[I];
    std::vector<std::string> F = {Hex(Field)};
    F.insert(F.end(), Pairs.begin(), Pairs.end());
    O.Add("addrcheck", F, Field);
  }
  // Python writes, we read (names Python leaves in ASCII).
  for (std::size_t I = 0; I < 6; ++I)
    O.Add("addrfmt", {Hex(Cases[I].Name), Hex(Cases[I].Email)}, Cases[I].Name);
  const auto Out = O.Run();
  // Two answers come from the widths 76 and 40 and six from the names, which is why the formatted
  // addresses start at index 2.
  ASSERT_EQ(Out.size(), 8u);
  EXPECT_EQ(Out[0], "OK") << O.Label(0);
  EXPECT_EQ(Out[1], "OK") << O.Label(1);
  for (std::size_t I = 0; I < 6; ++I) {
    TkrEmailAddressItem Item;
    Item.SetFullAddress(Unhex(Out[I + 2]));
    EXPECT_EQ(Item.Email(), Cases[I].Email) << Unhex(Out[I + 2]);
    EXPECT_EQ(Item.Name(), Cases[I].Name) << Unhex(Out[I + 2]);
  }
}

TEST_F(CodecOracle, PunycodeMatchesPython) {
  const std::string Labels[] = {
      "b\xC3\xBC"
      "cher",
      "\xC3\xBC",
      "m\xC3\xBCnchen-ost",
      "\xE6\x97\xA5\xE6\x9C\xAC",
      "\xF0\x9F\x98\x80-smile",
      "a\xC3\xA9z\xC3\xA9\xC3\xA9\xC3\xA9",
      "\xD0\xB4\xD0\xB0"};
  TOracle O;
  for (const auto& L : Labels) O.Add("puny", {Hex(L)}, L);
  const auto Out = O.Run();
  ASSERT_EQ(Out.size(), std::size(Labels));
  // Python answers without the prefix: for bücher it gives bcher-kva, and our label must be
  // xn--bcher-kva.
  for (std::size_t I = 0; I < Out.size(); ++I)
    EXPECT_EQ(TkrIdnTranslator::EncodeLabel(Labels[I]), "xn--" + Unhex(Out[I])) << Labels[I];
}

TEST_F(CodecOracle, PythonReadsOurFileNameParameters) {
  // The last name has 50 + 1 + 50 + 4 = 105 characters, more than either width.
  const std::string Names[] = {"report.pdf", "a b.txt", "r\xC3\xA9sum\xC3\xA9.doc",
                               "commas, semicolons; and \"quotes\" 100%.txt",
                               std::string(50, 'n') + "\xC3\xA9" + std::string(50, 'm') + ".bin"};
  TOracle O;
  for (const auto& N : Names)
    for (const std::string P : {"filename", "filename*"})
      for (int Width : {76, 30}) {
        TkrStringList Lines{""};
        TkrMailHeaderFieldList L("utf-8", Width, cmNone);
        L.Parse(0, Lines);
        L.AddEncodedField("Content-Disposition", "attachment");
        L.AddEncodedParameter("Content-Disposition", P, N);
        std::string Field;
        for (int I = 0; I < L.HeaderEnd(); ++I) Field += (I ? "\r\n" : "") + Lines[I];
        // Python does not decode encoded words inside a quoted file name; only check what it reads.
        if (P == "filename" && !TkrIdnTranslator::IsAscii(N)) continue;
        // An ASCII name written as encoded words is dropped too, so the number of cases depends on
        // what the header list wrote.
        if (P == "filename" && Field.find("=?") != std::string::npos) continue;
        O.Add("paramcheck", {Hex(N), Hex(Field)}, Field);
      }
  const auto Out = O.Run();
  for (std::size_t I = 0; I < Out.size(); ++I) EXPECT_EQ(Out[I], "OK") << O.Label(I);
}
