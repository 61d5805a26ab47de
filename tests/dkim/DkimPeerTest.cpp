// SPDX-License-Identifier: MIT
// dkimpy, Mail::DKIM and OpenDKIM, signers and verifiers written elsewhere, check what this library signs and
// sign what it verifies.
#include <gtest/gtest.h>

#include "DkimTestKit.h"

using namespace krinet;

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

std::string MailDkimVerify(const TempDir& ADir, const std::string& AWire) {
  WriteFile(ADir.File("msg.eml"), AWire);
  return Capture("/usr/bin/perl " + OracleDir() + "/dkim_maildkim.pl verify " + ADir.File("msg.eml") + " " +
                 ADir.Path() + " 2>&1");
}

// The awkward message with a lone CR and a lone LF in a signed header field and in body lines,
// next to runs of white space that relaxed collapses around them. Mail::DKIM keeps such bytes as
// RFC 6376 does; dkimpy turns them into line breaks before hashing (and refuses them in a header),
// so it cannot judge these messages.
TkrStringList LoneCrLfMessage() {
  TkrStringList M = AwkwardMessage();
  M.SetStrings(M.IndexOf("SUBJECT:   Spaced    out   "), "SUBJECT:   Spaced \r  out\n  too ");
  M.Insert(M.IndexOf("last line"), "lone  \r  carriage\rreturn  ");
  M.Insert(M.IndexOf("last line"), "lone \n line\nfeed\t");
  M.Insert(M.IndexOf("last line"), "\r");
  return M;
}

// The milter interface that OpenDKIM reads messages through gives it a header value without the
// white space after the colon, so its simple header form differs for fields written with several
// spaces there (it does so for dkimpy's signatures too). Header fields here are written as mail
// programs write them; the body keeps the awkward parts.
TkrStringList PlainHeaderMessage() {
  TkrStringList M = AwkwardMessage();
  M.SetStrings(M.IndexOf("SUBJECT:   Spaced    out   "), "SUBJECT: Spaced    out");
  return M;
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

TEST(DkimPeers, MailDkimVerifiesWhatWeSign_WithLoneCrAndLf) {
  TempDir Dir;
  WriteFile(Dir.File("sel.txt"), KeyRecord(SharedKey()));
  for (const char* C : kCanonicalizations) {
    SCOPED_TRACE(C);
    TkrDkim Dkim;
    SetUpSigner(Dkim, C);
    for (TkrStringList M : {AwkwardMessage(), LoneCrLfMessage()}) {
      Dkim.Sign(M);
      EXPECT_EQ(MailDkimVerify(Dir, Wire(M)), "0 pass\n") << Wire(M);
      // A changed lone byte is a change: the body hash breaks.
      M.SetStrings(M.Count() - 4, "last line\r");
      EXPECT_EQ(MailDkimVerify(Dir, Wire(M)).substr(0, 6), "0 fail");
    }
  }
}

TEST(DkimPeers, WeVerifyWhatMailDkimSigns_FromTheReceivedBytes) {
  TempDir Dir;
  WriteFile(Dir.File("key.pem"), PrivatePem(SharedKey()));
  for (const TkrStringList& Message : {AwkwardMessage(), LoneCrLfMessage()}) {
    WriteFile(Dir.File("msg.eml"), Wire(Message));
    for (const char* C : kCanonicalizations) {
      SCOPED_TRACE(C);
      int Status = -1;
      const std::string Signed =
          Capture("/usr/bin/perl " + OracleDir() + "/dkim_maildkim.pl sign " + Dir.File("msg.eml") + " " +
                      Dir.File("key.pem") + " sel example.com " + C,
                  &Status);
      ASSERT_EQ(Status, 0) << Signed;
      TTableDkim Dkim;
      Dkim.Records["sel._domainkey.example.com"] = {KeyRecord(SharedKey())};
      Dkim.SetVerifyMode(dvmVerifyAll);
      Dkim.VerifyBytes(Signed);
      ASSERT_EQ(Dkim.Signatures().Count(), 1);
      EXPECT_EQ(Dkim.Signatures().Items(0)->VerifyStatus().Status(), vsVerified)
          << Dkim.Signatures().Items(0)->VerifyStatus().StatusText() << "\n"
          << Signed;
    }
  }
}

namespace {

// A key pair from opendkim-genkey (selector "odk", domain example.com): its PEM private key and the
// record text of its zone-file line.
struct TOpenDkimKey {
  TempDir Dir;
  std::string PrivateFile, Record;
  TOpenDkimKey() {
    int Status = -1;
    Capture("PATH=$PATH:/usr/sbin opendkim-genkey -b 2048 -d example.com -s odk -D " + Dir.Path() + " 2>&1",
            &Status);
    PrivateFile = Dir.File("odk.private");
    const std::string Zone = ReadFile(Dir.File("odk.txt"));
    for (std::size_t P = Zone.find('"'); P != std::string::npos; P = Zone.find('"', P + 1)) {
      const std::size_t E = Zone.find('"', P + 1);
      if (E == std::string::npos) break;
      Record += Zone.substr(P + 1, E - P - 1);
      P = E;
    }
    WriteFile(Dir.File("keys"), "odk._domainkey.example.com " + Record + "\n");
    WriteFile(Dir.File("opendkim.conf"), "Mode v\nTestPublicKeys " + Dir.File("keys") +
                                             "\nSyslog no\nAlwaysAddARHeader yes\nMinimumKeyBits 1024\n");
  }
  // OpenDKIM's verdicts ("dkim=pass", "dkim=fail ...") on a message, in its test mode.
  std::string Verdicts(const TkrStringList& AMessage) {
    WriteFile(Dir.File("msg.eml"), Wire(AMessage));
    const std::string Out = Capture("PATH=$PATH:/usr/sbin opendkim -x " + Dir.File("opendkim.conf") +
                                    " -vvv -t " + Dir.File("msg.eml") + " 2>&1");
    std::string R;
    for (std::size_t P = Out.find("dkim="); P != std::string::npos; P = Out.find("dkim=", P + 1)) {
      if (Out.compare(P, 10, "dkim=atps=") == 0 || Out.compare(P - 1, 1, "-") == 0) continue;
      R += Out.substr(P, Out.find_first_of(" ;\n", P) - P) + " ";
    }
    return R;
  }
};

TOpenDkimKey& OpenDkimKey() {
  // Destroyed at exit, which removes its folder.
  static TOpenDkimKey K;
  return K;
}

}  // namespace

TEST(DkimPeers, OpenDkimVerifiesWhatWeSignWithAKeyFromOpendkimGenkey) {
  TOpenDkimKey& K = OpenDkimKey();
  ASSERT_FALSE(K.Record.empty());
  for (const char* C : kCanonicalizations) {
    SCOPED_TRACE(C);
    TkrDkim Dkim;
    Dkim.SetDomain("example.com");
    Dkim.SetSelector("odk");
    Dkim.SetCanonicalization(C);
    Dkim.Key().LoadFromFile(K.PrivateFile);
    TkrStringList M = PlainHeaderMessage();
    Dkim.Sign(M);
    EXPECT_EQ(K.Verdicts(M), "dkim=pass ");
    // With l= and a second signature on top.
    Dkim.SetBodyLength(10);
    Dkim.Sign(M);
    EXPECT_EQ(K.Verdicts(M), "dkim=pass dkim=pass ");
    M.SetStrings(M.IndexOf("tab\there\t"), "tab  here!");
    // The l= signature covers only the start of the body; the other one breaks.
    const std::string After = K.Verdicts(M);
    EXPECT_NE(After.find("dkim=fail"), std::string::npos) << After;
    EXPECT_NE(After.find("dkim=pass"), std::string::npos) << After;
  }
}

// OpenDKIM's signer, in its test mode, signs in every canonicalization; its quick signing tool
// (opendkim-testmsg) only with rsa-sha1, which a verifier no longer accepts (RFC 8301).
TEST(DkimPeers, WeVerifyWhatOpenDkimSigns) {
  TOpenDkimKey& K = OpenDkimKey();
  WriteFile(K.Dir.File("in.eml"), Wire(PlainHeaderMessage()));
  for (const char* C : kCanonicalizations) {
    SCOPED_TRACE(C);
    WriteFile(K.Dir.File("sign.conf"),
              "Mode s\nDomain example.com\nSelector odk\nKeyFile " + K.PrivateFile +
                  "\nRequireSafeKeys no\nSignatureAlgorithm rsa-sha256\nCanonicalization " + C +
                  "\nSyslog no\n");
    const std::string Out = Capture("PATH=$PATH:/usr/sbin opendkim -x " + K.Dir.File("sign.conf") +
                                    " -vvv -t " + K.Dir.File("in.eml") + " 2>&1");
    const std::string Mark = "hname='DKIM-Signature' hvalue='";
    const std::size_t P = Out.find(Mark);
    ASSERT_NE(P, std::string::npos) << Out;
    std::string Field =
        "DKIM-Signature: " + Out.substr(P + Mark.size(), Out.find('\'', P + Mark.size()) - P - Mark.size());
    for (std::size_t N = Field.find('\n'); N != std::string::npos; N = Field.find('\n', N + 2))
      Field.replace(N, 1, "\r\n");
    TkrStringList M = Lines(Field + "\r\n" + Wire(PlainHeaderMessage()));
    TTableDkim Dkim;
    Dkim.Records["odk._domainkey.example.com"] = {K.Record};
    Dkim.SetVerifyMode(dvmVerifyAll);
    Dkim.Verify(M);
    ASSERT_EQ(Dkim.Signatures().Count(), 1);
    EXPECT_EQ(Dkim.Signatures().Items(0)->VerifyStatus().Status(), vsVerified)
        << Dkim.Signatures().Items(0)->VerifyStatus().StatusText() << "\n"
        << Wire(M);
    M.SetStrings(M.IndexOf("last line"), "last line!");
    Dkim.Verify(M);
    EXPECT_EQ(Dkim.Signatures().Items(0)->VerifyStatus().StatusCode(), KR_DKIM_E_BODY_HASH);
  }

  int Status = -1;
  const std::string Sha1 = Capture("PATH=$PATH:/usr/sbin opendkim-testmsg -C -d example.com -s odk -k " +
                                       K.PrivateFile + " <" + K.Dir.File("in.eml"),
                                   &Status);
  ASSERT_EQ(Status, 0) << Sha1;
  TkrStringList M = Lines(Sha1);
  TTableDkim Dkim;
  Dkim.Records["odk._domainkey.example.com"] = {K.Record};
  Dkim.SetVerifyMode(dvmVerifyAll);
  Dkim.Verify(M);
  ASSERT_EQ(Dkim.Signatures().Count(), 1);
  EXPECT_EQ(Dkim.Signatures().Items(0)->SignatureAlgorithm(), "rsa-sha1");
  EXPECT_EQ(Dkim.Signatures().Items(0)->VerifyStatus().StatusCode(), KR_DKIM_E_SHA1_REFUSED);
}

// RFC 8463: ed25519-sha256, alone and beside an rsa-sha256 signature as the RFC suggests.
TEST(DkimPeers, Ed25519SignaturesCrossVerifyWithDkimpy_AloneAndDoubleSigned) {
  TempDir Dir;
  TkrDkim Ed;
  Ed.SetDomain("example.com");
  Ed.SetSelector("ed");
  Ed.SetSignatureAlgorithm("ed25519-sha256");
  Ed.SetCanonicalization("relaxed/relaxed");
  Ed.Ed25519Key().GenerateKey();
  const std::string EdRecord =
      "v=DKIM1; k=ed25519; p=" + TkrEncoder::EncodeBytes(Ed.Ed25519Key().GetPublicKey(), cmBase64);
  WriteFile(Dir.File("ed.txt"), EdRecord);
  WriteFile(Dir.File("sel.txt"), KeyRecord(SharedKey()));

  TkrStringList M = AwkwardMessage();
  Ed.Sign(M);
  EXPECT_EQ(DkimpyVerify(Dir, M), "0 pass\n");
  TkrDkim Rsa;
  SetUpSigner(Rsa, "relaxed/relaxed");
  Rsa.Sign(M);
  EXPECT_EQ(DkimpyVerify(Dir, M), "0 pass\n1 pass\n");

  TTableDkim Verifier;
  Verifier.Records["ed._domainkey.example.com"] = {EdRecord};
  Verifier.Records["sel._domainkey.example.com"] = {KeyRecord(SharedKey())};
  Verifier.SetVerifyMode(dvmVerifyAll);
  Verifier.Verify(M);
  ASSERT_EQ(Verifier.Signatures().Count(), 2);
  EXPECT_EQ(Verifier.Signatures().Items(0)->VerifyStatus().Status(), vsVerified);
  EXPECT_EQ(Verifier.Signatures().Items(1)->VerifyStatus().Status(), vsVerified);
  EXPECT_EQ(Verifier.Signatures().Items(1)->SignatureAlgorithm(), "ed25519-sha256");

  // dkimpy signs; an ed25519 key published as RSA (or the other way round) is refused.
  WriteFile(Dir.File("msg.eml"), Wire(AwkwardMessage()));
  WriteFile(Dir.File("ed.key"), TkrEncoder::EncodeBytes(Ed.Ed25519Key().GetPrivateKey(), cmBase64));
  int Status = -1;
  const std::string Signed =
      Capture("/usr/bin/python3 " + OracleDir() + "/dkim_dkimpy.py sign " + Dir.File("msg.eml") + " " +
                  Dir.File("ed.key") + " ed example.com relaxed simple 0 ed25519-sha256",
              &Status);
  ASSERT_EQ(Status, 0);
  for (const std::string& Record : {EdRecord, "v=DKIM1; p=" + EdRecord.substr(EdRecord.find("p=") + 2)}) {
    TkrStringList N = Lines(Signed);
    TTableDkim V;
    V.Records["ed._domainkey.example.com"] = {Record};
    V.SetVerifyMode(dvmVerifyAll);
    V.Verify(N);
    ASSERT_EQ(V.Signatures().Count(), 1);
    EXPECT_EQ(V.Signatures().Items(0)->VerifyStatus().StatusCode(),
              Record == EdRecord ? 0 : KR_DKIM_E_KEY_INVALID);
  }
}
