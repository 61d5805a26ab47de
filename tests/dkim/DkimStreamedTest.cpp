// SPDX-License-Identifier: MIT
// A message linked to the signer is composed streamed, as Send sends it: the body is hashed on a
// pass of its own and the header signed alone. The streamed lines are MessageSource's lines with
// their own signature, and this library, dkimpy and OpenDKIM verify them.
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "DkimTestKit.h"
#include "mime/krMailMessage.h"

using namespace krinet;

using namespace dkimtest;

namespace {

// Collects lines, or only measures them as Send's measuring pass does (base64 is then not encoded).
class TLines : public TkrMessageLineSink {
 public:
  explicit TLines(bool AMeasureOnly = false) : FMeasureOnly(AMeasureOnly) {}
  using TkrMessageLineSink::AddLine;
  void AddLine(const char* AData, std::size_t ASize) override { Lines.Add(std::string(AData, ASize)); }
  bool WantsBase64Data() const override { return !FMeasureOnly; }
  TkrStringList Lines;

 private:
  bool FMeasureOnly;
};

// The lines of the streamed composition: header (signed), a measuring pass, then the real one.
TkrStringList Streamed(TkrMailMessage& M) {
  TkrStringList Header;
  M.ComposeStreamHeader(Header);
  TLines Measure(true), Wire;
  M.ComposeStreamBodies(Measure);
  M.ComposeStreamBodies(Wire);
  TkrStringList All = Header;
  All.AddStrings(Wire.Lines);
  return All;
}

// The lines without their DKIM-Signature fields, with the boundaries numbered in order.
std::string WithoutSignature(const TkrStringList& ALines) {
  TkrStringList L;
  bool InField = false;
  for (int I = 0; I < ALines.Count(); ++I) {
    const std::string& S = ALines[I];
    if (S.rfind("DKIM-Signature:", 0) == 0) {
      InField = true;
      continue;
    }
    if (InField && !S.empty() && (S[0] == ' ' || S[0] == '\t')) continue;
    InField = false;
    L.Add(S);
  }
  return msgtest::WithBoundariesNumbered(Wire(L));
}

std::string OpenDkimVerdicts(const TempDir& ADir, const TkrStringList& AMessage) {
  WriteFile(ADir.File("keys"), "sel._domainkey.example.com " + KeyRecord(SharedKey()) + "\n");
  WriteFile(ADir.File("opendkim.conf"), "Mode v\nTestPublicKeys " + ADir.File("keys") +
                                            "\nSyslog no\nAlwaysAddARHeader yes\nMinimumKeyBits 1024\n");
  WriteFile(ADir.File("msg.eml"), Wire(AMessage));
  const std::string Out = Capture("PATH=$PATH:/usr/sbin opendkim -x " + ADir.File("opendkim.conf") +
                                  " -vvv -t " + ADir.File("msg.eml") + " 2>&1");
  std::string R;
  for (std::size_t P = Out.find("dkim="); P != std::string::npos; P = Out.find("dkim=", P + 1)) {
    if (Out.compare(P, 10, "dkim=atps=") == 0 || Out.compare(P - 1, 1, "-") == 0) continue;
    R += Out.substr(P, Out.find_first_of(" ;\n", P) - P) + " ";
  }
  return R;
}

}  // namespace

TEST(DkimStreamed, StreamedLinesAreMessageSourceWithTheirSignature_AndVerifyEverywhere) {
  TempDir Dir;
  WriteFile(Dir.File("sel.txt"), KeyRecord(SharedKey()));
  const std::string Img = Dir.File("pic.png"), Att = Dir.File("data.bin");
  msgtest::WriteBytes(Img, msgtest::RandomBytes(3000, 1));
  msgtest::WriteBytes(Att, msgtest::RandomBytes(200000, 2));  // several encoding blocks, a short last line
  const bool HaveOpenDkim = Capture("ls /usr/sbin/opendkim 2>&1").find("No such") == std::string::npos;
  const struct {
    const char* Name;
    std::function<void(TkrMailMessage&)> Build;
  } Shapes[] = {
      {"text with trailing empty lines and spaces",
       [](TkrMailMessage& M) { M.BuildMessage("  spaced   text \r\n.dot line\r\n\r\n\r\n", ""); }},
      {"alternative", [](TkrMailMessage& M) { M.BuildMessage("text", "<b>html</b>"); }},
      {"attachment",
       [&](TkrMailMessage& M) {
         TkrStringList Files;
         Files.Add(Att);
         M.BuildMessage("A short text.", "", nullptr, &Files);
       }},
      {"nested parts",
       [&](TkrMailMessage& M) {
         TkrStringList Images, Files;
         Images.Add(Img);
         Files.Add(Att);
         M.BuildMessage("hi", "<p>hi <img src=\"" + Img + "\"></p>", &Images, &Files);
       }},
  };
  for (const auto& Shape : Shapes)
    for (const char* C : {"simple/simple", "relaxed/relaxed", "relaxed/simple"})
      for (int BodyLength : {0, 20}) {
        SCOPED_TRACE(std::string(Shape.Name) + ", " + C + ", l=" + std::to_string(BodyLength));
        TkrDkim Dkim;
        SetUpSigner(Dkim, C);
        Dkim.SetBodyLength(BodyLength);
        TkrMailMessage M;
        Shape.Build(M);
        M.From().SetFullAddress("Sender <sender@example.com>");
        M.ToList().Add("rcpt@example.com");
        M.SetSubject("Streamed and signed");
        M.SetDkim(&Dkim);
        ASSERT_TRUE(M.CanComposeStreamed());
        const TkrStringList S = Streamed(M);
        ASSERT_EQ(S[0].rfind("DKIM-Signature:", 0), 0u) << S[0];
        EXPECT_EQ(WithoutSignature(S), WithoutSignature(M.MessageSource()));

        TTableDkim Verifier;
        Verifier.Records["sel._domainkey.example.com"] = {KeyRecord(SharedKey())};
        TkrStringList Copy = S;
        Verifier.Verify(Copy);
        ASSERT_EQ(Verifier.Signatures().Count(), 1);
        EXPECT_EQ(Verifier.Signatures().Items(0)->VerifyStatus().Status(), vsVerified)
            << Verifier.Signatures().Items(0)->VerifyStatus().StatusText();
        WriteFile(Dir.File("msg.eml"), Wire(S));
        EXPECT_EQ(Capture("/usr/bin/python3 " + OracleDir() + "/dkim_dkimpy.py verify " +
                          Dir.File("msg.eml") + " " + Dir.Path()),
                  "0 pass\n");
        if (HaveOpenDkim) {
          EXPECT_EQ(OpenDkimVerdicts(Dir, S), "dkim=pass ");
        }
      }
}

// An l= longer than the body fails the streamed signing as it fails Sign; the message can still be
// composed and signed once the setting is mended.
TEST(DkimStreamed, BodyLengthBeyondTheBody_RaisesAndLeavesNothingHalfSigned) {
  TkrDkim Dkim;
  SetUpSigner(Dkim, "relaxed/relaxed");
  Dkim.SetBodyLength(100000);
  TkrMailMessage M;
  M.BuildMessage("short", "");
  M.SetDkim(&Dkim);
  TkrStringList Header;
  EXPECT_THROW(M.ComposeStreamHeader(Header), EkrDkimError);
  EXPECT_THROW(M.MessageSource(), EkrDkimError);
  Dkim.SetBodyLength(0);
  Header.Clear();
  M.ComposeStreamHeader(Header);
  EXPECT_EQ(Header[0].rfind("DKIM-Signature:", 0), 0u);
}
