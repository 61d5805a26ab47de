// dkimpy and OpenDKIM, signers and verifiers written elsewhere, check what this library signs and
// sign what it verifies.
#include <gtest/gtest.h>

#include "DkimTestKit.h"

using namespace dkimtest;

namespace {

const char* const kCanonicalizations[] = {"simple/simple", "simple/relaxed", "relaxed/simple",
                                          "relaxed/relaxed"};

std::string DkimpyVerify(const TempDir& ADir, const TkrStringList& AMessage) {
  WriteFile(ADir.File("msg.eml"), Wire(AMessage));
  return Capture("/usr/bin/python3 " + OracleDir() + "/dkim_dkimpy.py verify " + ADir.File("msg.eml") + " " +
                 ADir.Path());
}

// A message with the things that canonicalizations treat differently: folded and spaced header
// fields, upper-case names, trailing white space, runs of spaces and trailing empty lines.
TkrStringList AwkwardMessage() {
  return TkrStringList{"From: Joe <joe@example.com>",
                       "To: suzie@example.net,",
                       "\t  other@example.net",
                       "SUBJECT:   Spaced    out   ",
                       "Date: Fri, 11 Jul 2003 21:00:37 -0700",
                       "MIME-Version: 1.0",
                       "Content-Type: text/plain;",
                       " charset=us-ascii",
                       "",
                       "  leading and   inner  ",
                       "tab\there\t",
                       "",
                       "last line",
                       "",
                       "",
                       ""};
}

}  // namespace

TEST(DkimPeers, DkimpyVerifiesWhatWeSign_InEveryCanonicalization) {
  TempDir Dir;
  WriteFile(Dir.File("sel.txt"), KeyRecord(SharedKey()));
  for (const char* C : kCanonicalizations) {
    for (int BodyLength : {0, 20}) {
      SCOPED_TRACE(std::string(C) + " l=" + std::to_string(BodyLength));
      TkrDkim Dkim;
      SetUpSigner(Dkim, C);
      Dkim.SetBodyLength(BodyLength);
      TkrStringList M = AwkwardMessage();
      Dkim.Sign(M);
      EXPECT_EQ(DkimpyVerify(Dir, M), "0 pass\n") << Wire(M);
    }
  }
}

TEST(DkimPeers, DkimpyVerifiesEachOfSeveralSignatures_AndRefusesATamperedBody) {
  TempDir Dir;
  TkrCryptApiRsaKey Second;
  Second.SetKeyLength(1024);
  Second.Init();
  Second.GenerateKey();
  WriteFile(Dir.File("sel.txt"), KeyRecord(SharedKey()));
  WriteFile(Dir.File("two.txt"), KeyRecord(Second));

  TkrStringList M = AwkwardMessage();
  TkrDkim First;
  SetUpSigner(First, "relaxed/relaxed");
  First.Sign(M);
  TkrDkim Other;
  Other.SetDomain("example.com");
  Other.SetSelector("two");
  Other.SetCanonicalization("simple");
  Other.SetUserIdentity("joe@mail.example.com");
  Other.Key().SetRsaPrivateKey(Second.GetRsaPrivateKey());
  Other.Sign(M);
  EXPECT_EQ(DkimpyVerify(Dir, M), "0 pass\n1 pass\n");

  M.SetStrings(M.Count() - 4, "last line changed");
  EXPECT_EQ(DkimpyVerify(Dir, M), "0 fail\n1 fail\n");
}

TEST(DkimPeers, WeVerifyWhatDkimpySigns_InEveryCanonicalization) {
  TempDir Dir;
  WriteFile(Dir.File("key.pem"), PrivatePem(SharedKey()));
  WriteFile(Dir.File("msg.eml"), Wire(AwkwardMessage()));
  for (const char* C : kCanonicalizations) {
    for (const char* Length : {"0", "1"}) {
      SCOPED_TRACE(std::string(C) + " length " + Length);
      const std::string H = std::string(C).substr(0, std::string(C).find('/'));
      const std::string B = std::string(C).substr(std::string(C).find('/') + 1);
      int Status = -1;
      const std::string Signed =
          Capture("/usr/bin/python3 " + OracleDir() + "/dkim_dkimpy.py sign " + Dir.File("msg.eml") + " " +
                      Dir.File("key.pem") + " sel example.com " + H + " " + B + " " + Length,
                  &Status);
      ASSERT_EQ(Status, 0);
      TkrStringList M = Lines(Signed);
      TTableDkim Dkim;
      Dkim.Records["sel._domainkey.example.com"] = {KeyRecord(SharedKey())};
      Dkim.Verify(M);
      ASSERT_EQ(Dkim.Signatures().Count(), 1);
      EXPECT_EQ(Dkim.Signatures().Items(0)->VerifyStatus().Status(), vsVerified)
          << Dkim.Signatures().Items(0)->VerifyStatus().StatusText() << "\n"
          << Signed;
      EXPECT_EQ(Dkim.Signatures().Items(0)->HasBodyLength(), std::string(Length) == "1");
    }
  }
}
