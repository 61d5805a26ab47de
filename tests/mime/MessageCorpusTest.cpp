// SPDX-License-Identifier: MIT
// Mail nobody here wrote, read by this library and by Python's email package (policy.default):
// Python's own test messages, and messages that Python's email and GMime compose. Both readers
// describe each message in the records of tests/oracles/message_tree.py, which are compared.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "mime/MessageOracle.h"
#include "mime/krMailMessage.h"
#include "mime/krMailUtils.h"
#include "text/krUtils.h"

using namespace krinet;

using namespace msgtest;

namespace {

std::string TrimmedText(std::string AText) {
  std::string R;
  for (std::size_t I = 0; I < AText.size(); ++I)
    if (!(AText[I] == '\r' && I + 1 < AText.size() && AText[I + 1] == '\n')) R += AText[I];
  while (!R.empty() && (R.back() == '\n' || R.back() == ' ' || R.back() == '\t' || R.back() == '\r'))
    R.pop_back();
  return R;
}

// What this library reads in the file, in the oracle's records.
std::vector<std::string> OwnRecords(const std::string& APath) {
  TkrMailMessage M;
  std::map<const TkrMessageBody*, std::string> Saved;
  M.OnSaveAttachment = [](TkrObject*, TkrMessageBody*, std::string&, std::unique_ptr<TkrStream>& D, bool& H) {
    D = std::make_unique<TkrMemoryStream>();
    H = true;
  };
  M.OnAttachmentSaved = [&](TkrObject*, TkrMessageBody* B, const std::string&, TkrStream& D) {
    std::string Bytes(static_cast<std::size_t>(D.Size()), '\0');
    if (!Bytes.empty()) D.ReadBuffer(Bytes.data(), D.Size());
    Saved[B] = Bytes;
  };
  M.LoadFromFile(APath);
  std::vector<std::string> R{"S|" + Hex(M.Subject())};
  auto Addresses = [&](const char* AField, const TkrEmailAddressList& AList) {
    for (int I = 0; I < AList.Count(); ++I)
      R.push_back(std::string("A|") + AField + "|" + Hex(LowerCase(AList.Items(I)->Email())) + "|" +
                  Hex(AList.Items(I)->Name()));
  };
  TkrEmailAddressList From;
  if (!M.From().Email().empty()) From.Add()->Assign(&M.From());
  Addresses("From", From);
  Addresses("To", M.ToList());
  Addresses("Cc", M.CCList());
  // A message without a date keeps the moment it was read; the oracle has none then.
  R.push_back("W|-");
  std::function<void(const TkrMessageBodies&)> Walk = [&](const TkrMessageBodies& L) {
    for (int I = 0; I < L.Count(); ++I) {
      const TkrMessageBody* B = L.Items(I);
      std::string Type = LowerCase(B->ContentType());
      // A type without a subtype is no type; readers take it as plain text.
      if (Type.find('/') == std::string::npos) Type = "text/plain";
      if (auto* Mp = dynamic_cast<const TkrMultipartBody*>(B)) {
        Walk(Mp->Bodies());
      } else if (auto* T = dynamic_cast<const TkrTextBody*>(B)) {
        R.push_back("L|" + Type + "|-|T|" + Hex(TrimmedText(T->Strings().Text())));
      } else {
        const auto* A = dynamic_cast<const TkrAttachmentBody*>(B);
        const std::string Name = Hex(A->FileName());
        if (Type == "message/rfc822")
          R.push_back("L|" + Type + "|" + Name + "|M|-");
        else
          R.push_back("L|" + Type + "|" + Name + "|B|" + Hex(StringReplaceAll(Saved[B], "\r\n", "\n")));
      }
    }
  };
  Walk(M.Bodies());
  return R;
}

// The oracle's records per file.
std::map<std::string, std::vector<std::string>> PythonRecords(const std::vector<std::string>& AFiles) {
  std::string Cmd = "/usr/bin/python3 " + OracleDir() + "/message_tree.py";
  for (const auto& F : AFiles) Cmd += " '" + F + "'";
  int Status = -1;
  const std::string Out = Run(Cmd, Status);
  EXPECT_EQ(Status, 0);
  std::map<std::string, std::vector<std::string>> R;
  std::string Current;
  for (const std::string& Line : Split(Out, '\n')) {
    if (Line.empty()) continue;
    if (Line.rfind("F|", 0) == 0) {
      Current = Line.substr(2);
      continue;
    }
    R[Current].push_back(Line);
  }
  return R;
}

std::string Readable(const std::string& ARecord) {
  // Hex fields back to text, cut short, for failure messages.
  std::string R;
  for (const std::string& F : Split(ARecord, '|')) {
    std::string T =
        F.size() > 1 && F.find_first_not_of("0123456789abcdef") == std::string::npos && F.size() % 2 == 0
            ? Unhex(F)
            : F;
    if (T.size() > 60) T = T.substr(0, 60) + "...";
    for (char& C : T)
      if (static_cast<unsigned char>(C) < 32) C = '.';
    R += (R.empty() ? "" : "|") + T;
  }
  return R;
}

// Where the readers differ by design, one record is brought to the other's form: a display name
// only Python leaves out (the old "address (Name)" comment form), a file name only one of them makes
// up (this library names embedded messages and described parts; Python names text parts from their
// header but we keep no name for text), embedded messages and reports that Python looks into, and
// a multipart without its boundary that we keep as text.
void AlignChoices(std::string& AOurs, std::string& ATheirs) {
  auto O = Split(AOurs, '|');
  auto T = Split(ATheirs, '|');
  if (O.size() != T.size() || O[0] != T[0]) return;
  if (O[0] == "A" && O.size() == 4 && T[3] == "-") O[3] = "-";
  if (O[0] == "L" && O.size() == 5) {
    if (T[2] == "-" || O[3] == "T") O[2] = T[2] = "-";
    if (T[3] == "M" && O[1] == T[1]) {
      O[3] = "M";
      O[4] = "-";
    }
    if (O[1] == T[1] && O[1].rfind("multipart/", 0) == 0 && O[3] != T[3]) {
      O[3] = T[3] = "T";
      O[4] = Hex(TrimmedText(Unhex(O[4])));
      T[4] = Hex(TrimmedText(Unhex(T[4])));
    }
  }
  auto Join = [](const std::vector<std::string>& AParts) {
    std::string R;
    for (const auto& P : AParts) R += (R.empty() ? "" : "|") + P;
    return R;
  };
  AOurs = Join(O);
  ATheirs = Join(T);
}

// Compares the two readers on every file. Dates are compared on their own: ours has no "none".
void CompareReaders(const std::vector<std::string>& AFiles,
                    const std::map<std::string, std::string>& AKnown) {
  const auto Python = PythonRecords(AFiles);
  for (const std::string& File : AFiles) {
    const std::string Base = std::filesystem::path(File).filename().string();
    auto It = Python.find(File);
    ASSERT_NE(It, Python.end()) << File;
    std::vector<std::string> Theirs = It->second;
    std::vector<std::string> Ours = OwnRecords(File);
    std::string TheirDate;
    for (auto& Rec : Theirs)
      if (Rec.rfind("W|", 0) == 0) {
        TheirDate = Rec.substr(2);
        Rec = "W|-";
      }
    if (!TheirDate.empty() && TheirDate != "-") {
      TkrMailMessage M;
      M.LoadFromFile(File);
      EXPECT_EQ(std::to_string(DateTimeToUnix(LocalTimeToGlobalTime(M.Date()))), TheirDate) << Base;
    }
    if (AKnown.count(Base)) continue;
    EXPECT_EQ(Ours.size(), Theirs.size()) << Base;
    for (std::size_t I = 0; I < std::min(Ours.size(), Theirs.size()); ++I) AlignChoices(Ours[I], Theirs[I]);
    for (std::size_t I = 0; I < std::min(Ours.size(), Theirs.size()); ++I)
      EXPECT_EQ(Readable(Ours[I]), Readable(Theirs[I])) << Base << " record " << I;
    if (Ours.size() != Theirs.size()) {
      for (std::size_t I = std::min(Ours.size(), Theirs.size()); I < Ours.size(); ++I)
        ADD_FAILURE() << Base << " only ours: " << Readable(Ours[I]);
      for (std::size_t I = std::min(Ours.size(), Theirs.size()); I < Theirs.size(); ++I)
        ADD_FAILURE() << Base << " only Python's: " << Readable(Theirs[I]);
    }
  }
}

}  // namespace

TEST(MessageCorpus, PythonTestMessages_ReadAsPythonReadsThem) {
  const std::filesystem::path Dir = "/usr/lib/python3.11/test/test_email/data";
  if (!std::filesystem::exists(Dir)) GTEST_SKIP() << "libpython3.11-testsuite is not installed";
  std::vector<std::string> Files;
  for (const auto& E : std::filesystem::directory_iterator(Dir)) {
    const std::string Name = E.path().filename().string();
    if (Name.rfind("msg_", 0) == 0) Files.push_back(E.path().string());
  }
  std::sort(Files.begin(), Files.end());
  ASSERT_GT(Files.size(), 40u);
  // Where the two readers differ by a choice rather than a fault.
  const std::map<std::string, std::string> Known = {
      {"msg_05.txt", "addresses without a domain (foo): an address needs its @ here, Python takes any word"},
      {"msg_15.txt",
       "a nested multipart reuses its parent's boundary: Python leaves it empty, we read its parts"},
      {"msg_18.txt", "a single text part with no text: we drop it, as blank single parts are dropped"},
      {"msg_37.txt", "two delimiter lines in a row: we keep an empty part between them, Python none"},
      {"msg_39.txt", "a nested multipart reuses its parent's boundary (see msg_15.txt)"},
      {"msg_43.txt", "the null address <>: Python keeps it as a mailbox, we have no address to keep"},
  };
  CompareReaders(Files, Known);
}

TEST(MessageCorpus, ComposedByPythonAndGMime_ReadAsPythonReadsThem) {
  TempDir Dir;
  int Status = -1;
  msgtest::Run("/usr/bin/python3 " + OracleDir() + "/compose_email.py " + Dir.Path(), Status);
  ASSERT_EQ(Status, 0) << "Python's email composes the messages";
  // GMime's writer is built here when its library is there.
  msgtest::Run("pkg-config --exists gmime-3.0", Status);
  const bool GMime = Status == 0;
  if (GMime) {
    const std::string Writer = Dir.File("gmime_writer");
    const std::string Log = msgtest::Run("cc -o " + Writer + " " + OracleDir() +
                                             "/gmime_writer.c $(pkg-config --cflags --libs gmime-3.0) 2>&1",
                                         Status);
    ASSERT_EQ(Status, 0) << Log;
    msgtest::Run(Writer + " " + Dir.Path(), Status);
    ASSERT_EQ(Status, 0) << "GMime composes the messages";
  }
  std::vector<std::string> Files;
  for (const auto& E : std::filesystem::directory_iterator(Dir.Path()))
    if (E.path().extension() == ".eml") Files.push_back(E.path().string());
  std::sort(Files.begin(), Files.end());
  EXPECT_GE(Files.size(), GMime ? 13u : 9u);
  CompareReaders(Files, {});
  if (!GMime) GTEST_SKIP() << "libgmime-3.0-dev is not installed: only Python's messages were read";
}
