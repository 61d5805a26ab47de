// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "DkimTestKit.h"
#include "crypto/krCryptHash.h"
#include "mime/krMailMessage.h"

using namespace krinet;

using namespace dkimtest;

namespace {

const char* const kRecordName = "sel._domainkey.example.com";

// A verifier that knows the shared key under sel._domainkey.example.com.
struct TVerifier : TTableDkim {
  explicit TVerifier(const std::vector<std::string>& ARecords = {KeyRecord(SharedKey())}) {
    Records[kRecordName] = ARecords;
  }
  // The status of each signature after Verify, and the code Verify raised (0 for none).
  int Run(TkrStringList& AMessage) {
    try {
      Verify(AMessage);
    } catch (const EkrDkimError& E) {
      return E.ErrorCode();
    } catch (const EkrCryptError& E) {
      return E.ErrorCode();
    }
    return 0;
  }
  std::vector<TkrDkimVerifyStatusKind> Statuses() {
    std::vector<TkrDkimVerifyStatusKind> R;
    for (int I = 0; I < Signatures().Count(); ++I)
      R.push_back(Signatures().Items(I)->VerifyStatus().Status());
    return R;
  }
  int FirstCode() { return Signatures().Count() ? Signatures().Items(0)->VerifyStatus().StatusCode() : 0; }
};

TkrStringList Signed(const std::function<void(TkrDkim&)>& ASetUp = {}) {
  TkrDkim Dkim;
  SetUpSigner(Dkim);
  if (ASetUp) ASetUp(Dkim);
  TkrStringList M = SampleMessage();
  Dkim.Sign(M);
  return M;
}

// Replaces the value of tag ATag in the DKIM-Signature field that starts at line ALine.
void EditTag(TkrStringList& AMessage, int ALine, const std::string& ATag, const std::string& AValue) {
  for (int I = ALine; I < AMessage.Count(); ++I) {
    std::string L = AMessage[I];
    const std::size_t P = L.find(" " + ATag + "=");
    if (P == std::string::npos) continue;
    const std::size_t E = L.find(';', P);
    L.replace(P + ATag.size() + 2, (E == std::string::npos ? L.size() : E) - P - ATag.size() - 2, AValue);
    AMessage.SetStrings(I, L);
    return;
  }
  FAIL() << "no tag " << ATag;
}

}  // namespace

TEST(Dkim, SignWithDefaults_WritesTheTagsInOrderAboveTheHeader) {
  TkrDkim Dkim;
  EXPECT_EQ(Dkim.SignatureAlgorithm(), "rsa-sha256");
  EXPECT_EQ(Dkim.VerifyMode(), dvmVerifyUntilFail);
  TkrStringList M = Signed();
  TkrDkimHeaderFieldList L;
  L.Parse(0, M);
  ASSERT_EQ(L.GetFieldName(0), "DKIM-Signature");
  EXPECT_EQ(L.GetFieldName(1), "From");
  TkrStringList Field;
  L.GetFieldLines(0, Field);
  std::vector<std::string> Names;
  for (int I = 0; I < Field.Count(); ++I) EXPECT_LE(Field[I].size(), 76u) << Field[I];
  std::vector<TkrDkimTag> Tags;
  ASSERT_TRUE(ParseDkimTagList(Field.Join("\r\n").substr(15), Tags));
  for (const auto& T : Tags) Names.push_back(T.Name);
  EXPECT_EQ(Names, (std::vector<std::string>{"v", "a", "d", "s", "q", "h", "bh", "b"}));
  EXPECT_EQ(FindDkimTag(Tags, "h")->Value, "Date:From:To:Subject:MIME-Version:Content-Type");
  EXPECT_EQ(FindDkimTag(Tags, "q")->Value, "dns/txt");
  // b= starts a continuation line of its own.
  int BLine = -1;
  for (int I = 0; I < Field.Count(); ++I)
    if (Field[I].rfind(" b=", 0) == 0) BLine = I;
  EXPECT_GT(BLine, 0);

  TVerifier V;
  EXPECT_EQ(V.Run(M), 0);
  EXPECT_EQ(V.Statuses(), std::vector<TkrDkimVerifyStatusKind>{vsVerified});
}

TEST(Dkim, SignAndVerify_RoundTripsEverySetting_AndCatchesTampering) {
  struct {
    const char* Canon;
    int BodyLength;
    const char* Identity;
  } const Cases[] = {
      {.Canon = "", .BodyLength = 0, .Identity = ""},
      {.Canon = "relaxed", .BodyLength = 0, .Identity = "joe@football.example.com"},
      {.Canon = "simple/relaxed", .BodyLength = 5, .Identity = ""},
      {.Canon = "relaxed/relaxed", .BodyLength = 0, .Identity = "@example.com"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Canon);
    TkrStringList M = Signed([&](TkrDkim& D) {
      D.SetCanonicalization(C.Canon);
      D.SetBodyLength(C.BodyLength);
      D.SetUserIdentity(C.Identity);
      D.CopiedHeaderFields().Add("Subject");
      D.SetSignatureTimestamp(Now());
      D.SetSignatureExpiration(Now() + 1);
    });
    TVerifier V;
    EXPECT_EQ(V.Run(M), 0) << V.Signatures().Items(0)->VerifyStatus().StatusText();
    EXPECT_EQ(V.Signatures().Items(0)->CopiedHeaderFields().ToVector(),
              std::vector<std::string>{"Subject: Is dinner ready?"});

    TkrStringList Header = M;
    Header.SetStrings(Header.IndexOf("Subject: Is dinner ready?"), "Subject: Is dinner ready!");
    EXPECT_NE(V.Run(Header), 0);
    EXPECT_EQ(V.Statuses(), std::vector<TkrDkimVerifyStatusKind>{vsFailed});

    TkrStringList Body = M;
    Body.SetStrings(Body.IndexOf("Joe."), "Jim.");
    EXPECT_EQ(V.Run(Body), C.BodyLength ? 0 : KR_DKIM_E_BODY_HASH);
  }
}

TEST(Dkim, VerifyModes_DecideWhichFailureRaisesAndWhereToStop) {
  TkrDkim Second;
  SetUpSigner(Second, "relaxed/relaxed");
  // Good signature on top, one with a wrong body hash below it.
  TkrStringList GoodFirst = Signed();
  EditTag(GoodFirst, 0, "bh", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  Second.Sign(GoodFirst);
  // The same two, the other way round.
  TkrStringList BadFirst = GoodFirst;
  {
    TkrStringList Fresh = SampleMessage();
    Second.Sign(Fresh);
    TkrDkim Third;
    SetUpSigner(Third);
    Third.Sign(Fresh);
    EditTag(Fresh, 0, "bh", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
    BadFirst = Fresh;
  }
  struct {
    TkrDkimVerifyMode Mode;
    TkrStringList* Message;
    int Raised;
    std::vector<TkrDkimVerifyStatusKind> Statuses;
  } const Cases[] = {
      {.Mode = dvmVerifyUntilFail,
       .Message = &GoodFirst,
       .Raised = KR_DKIM_E_BODY_HASH,
       .Statuses = {vsVerified, vsFailed}},
      {.Mode = dvmVerifyUntilSuccess, .Message = &GoodFirst, .Raised = 0, .Statuses = {vsVerified}},
      {.Mode = dvmVerifyAll, .Message = &GoodFirst, .Raised = 0, .Statuses = {vsVerified, vsFailed}},
      {.Mode = dvmVerifyUntilFail,
       .Message = &BadFirst,
       .Raised = KR_DKIM_E_BODY_HASH,
       .Statuses = {vsFailed}},
      // A failed signature never hides a good one after it.
      {.Mode = dvmVerifyUntilSuccess, .Message = &BadFirst, .Raised = 0, .Statuses = {vsFailed, vsVerified}},
      {.Mode = dvmVerifyAll, .Message = &BadFirst, .Raised = 0, .Statuses = {vsFailed, vsVerified}},
  };
  for (const auto& C : Cases) {
    TVerifier V;
    V.SetVerifyMode(C.Mode);
    int Events = 0;
    V.OnVerify = [&](TkrObject*, TkrDkimSignature*, TkrStringList&, TkrDkimSignatureVerifyStatus&) {
      ++Events;
    };
    EXPECT_EQ(V.Run(*C.Message), C.Raised) << C.Mode;
    EXPECT_EQ(V.Statuses(), C.Statuses) << C.Mode;
    EXPECT_EQ(Events, static_cast<int>(C.Statuses.size()));
  }
}

TEST(Dkim, KeyRecords_RevokedInvalidAndFromTheApplication) {
  const TkrStringList M = Signed();
  {
    TVerifier V({"v=DKIM1; k=rsa; p="});
    int Revoked = 0;
    V.OnKeyRevoked = [&](TkrObject*, TkrDkimSignature*, TkrDkimKey*) { ++Revoked; };
    TkrStringList Copy = M;
    EXPECT_EQ(V.Run(Copy), KR_DKIM_E_KEY_REVOKED);
    EXPECT_EQ(Revoked, 1);
    EXPECT_EQ(V.Signatures().Items(0)->VerifyStatus().StatusText(), "The key is revoked");
  }
  {
    TVerifier V({"v=DKIM2; p=" + KeyRecord(SharedKey()).substr(18), KeyRecord(SharedKey())});
    TkrDkimKey* Received = nullptr;
    V.OnKeyReceived = [&](TkrObject*, TkrDkimSignature*, TkrDkimKey* K) { Received = K; };
    TkrStringList Copy = M;
    EXPECT_EQ(V.Run(Copy), 0);
    EXPECT_NE(Received, nullptr);
  }
  {
    TVerifier V(std::vector<std::string>{});
    V.Records.clear();
    V.OnGetPublicKey = [](TkrObject*, TkrDkimSignature* S, TkrByteArray& K) {
      EXPECT_EQ(S->Selector(), "sel");
      K = SharedKey().GetPublicKeyInfo();
    };
    TkrStringList Copy = M;
    EXPECT_EQ(V.Run(Copy), 0);
    EXPECT_EQ(V.Lookups, 0);
  }
  {
    TVerifier V(std::vector<std::string>{});
    V.Records.clear();
    TkrStringList Copy = M;
    EXPECT_EQ(V.Run(Copy), KR_DKIM_E_NO_KEY);
  }
  {
    TVerifier V;
    TkrStringList Plain = SampleMessage();
    EXPECT_EQ(V.Run(Plain), 0);
    EXPECT_EQ(V.Signatures().Count(), 0);
    EXPECT_EQ(V.Lookups, 0);
  }
}

// What RFC 6376 6.1.1 and RFC 8301 make a verifier refuse, each with its own reason.
TEST(Dkim, Verify_RefusesWhatCurrentVerifiersRefuse) {
  TkrCryptApiRsaKey Short;
  Short.SetKeyLength(512);
  Short.Init();
  Short.GenerateKey();
  const std::string Pub = TkrEncoder::EncodeBytes(SharedKey().GetPublicKeyInfo(), cmBase64);
  struct {
    const char* Why;
    std::function<void(TkrDkim&)> SetUp = nullptr;
    std::function<void(TkrStringList&)> Change = nullptr;
    std::string Record = {};
    int Code = 0;
  } const Cases[] = {
      {.Why = "rsa-sha1",
       .SetUp = [](TkrDkim& D) { D.SetSignatureAlgorithm("rsa-sha1"); },
       .Code = KR_DKIM_E_SHA1_REFUSED},
      {.Why = "short key",
       .SetUp = [&](TkrDkim& D) { D.Key().SetRsaPrivateKey(Short.GetRsaPrivateKey()); },
       .Record = KeyRecord(Short),
       .Code = KR_DKIM_E_KEY_TOO_SHORT},
      {.Why = "l= beyond the body",
       .SetUp = [](TkrDkim& D) { D.SetBodyLength(40); },
       .Change =
           [](TkrStringList& M) { M.SetStrings(M.IndexOf("We lost the game.  Are you hungry yet?"), ""); },
       .Code = KR_DKIM_E_BODY_TOO_SHORT},
      {.Why = "identity outside d=",
       .SetUp = [](TkrDkim& D) { D.SetUserIdentity("joe@example.com.evil"); },
       .Code = KR_DKIM_E_IDENTITY_DOMAIN},
      {.Why = "t=s and a subdomain identity",
       .SetUp = [](TkrDkim& D) { D.SetUserIdentity("joe@mail.example.com"); },
       .Record = "v=DKIM1; t=s; p=" + Pub,
       .Code = KR_DKIM_E_KEY_STRICT},
      {.Why = "key for another service",
       .Record = "v=DKIM1; s=other; p=" + Pub,
       .Code = KR_DKIM_E_KEY_SERVICE},
      {.Why = "key for sha1 only", .Record = "v=DKIM1; h=sha1; p=" + Pub, .Code = KR_DKIM_E_KEY_INVALID},
      {.Why = "key of another type", .Record = "v=DKIM1; k=dsa; p=" + Pub, .Code = KR_DKIM_E_KEY_INVALID},
      {.Why = "unknown version",
       .Change = [](TkrStringList& M) { EditTag(M, 0, "v", "2"); },
       .Code = KR_DKIM_E_VERSION},
      {.Why = "h= without From",
       .Change = [](TkrStringList& M) { EditTag(M, 0, "h", "Date:To:Subject:MIME-Version:Content-Type"); },
       .Code = KR_DKIM_E_FORMAT},
      {.Why = "a signed field changed",
       .Change =
           [](TkrStringList& M) { M.SetStrings(M.IndexOf("Subject: Is dinner ready?"), "Subject: Dinner!"); },
       .Code = KR_DKIM_E_SIGNATURE},
      {.Why = "x= an hour ago",
       .SetUp =
           [](TkrDkim& D) {
             D.SetSignatureTimestamp(Now() - 2.0 / 24);
             D.SetSignatureExpiration(Now() - 1.0 / 24);
           },
       .Code = KR_DKIM_E_EXPIRED},
      {.Why = "x= not after t=",
       .Change = [](TkrStringList& M) { M.Insert(1, " t=2000000000; x=1900000000;"); },
       .Code = KR_DKIM_E_PARAMETERS},
  };
  for (const auto& C : Cases) {
    TkrStringList M = Signed(C.SetUp);
    if (C.Change) C.Change(M);
    TVerifier V({C.Record.empty() ? KeyRecord(SharedKey()) : C.Record});
    EXPECT_EQ(V.Run(M), C.Code) << C.Why;
    EXPECT_EQ(V.FirstCode(), C.Code) << C.Why;
  }
  // The controls: the same settings pass where nothing is wrong.
  TkrStringList Sub = Signed([](TkrDkim& D) { D.SetUserIdentity("joe@mail.example.com"); });
  TVerifier V;
  EXPECT_EQ(V.Run(Sub), 0);
}

TEST(Dkim, FailedSignature_IsReadable) {
  TkrStringList M = Signed();
  M.SetStrings(M.IndexOf("Subject: Is dinner ready?"), "Subject: Dinner!");
  TVerifier V;
  V.SetVerifyMode(dvmVerifyAll);
  V.Verify(M);
  EXPECT_EQ(V.Signatures().Items(0)->VerifyStatus().StatusText(),
            "The signature does not verify with the published key");
}

TEST(Dkim, Expiry_AllowsTheClockSkewAndNoMore) {
  // x= two minutes ago: inside the default five minutes, outside a skew of one minute.
  TkrStringList M = Signed([](TkrDkim& D) {
    D.SetSignatureTimestamp(Now() - 1.0 / 24);
    D.SetSignatureExpiration(Now() - 120.0 / 86400);
  });
  TVerifier V;
  EXPECT_EQ(V.ClockSkew(), 300);
  EXPECT_EQ(V.Run(M), 0);
  V.SetClockSkew(60);
  EXPECT_EQ(V.Run(M), KR_DKIM_E_EXPIRED);
  EXPECT_EQ(V.Signatures().Items(0)->VerifyStatus().StatusText(), "The signature has expired");
  // A signature that expires later verifies with no skew at all.
  TkrStringList Later = Signed([](TkrDkim& D) { D.SetSignatureExpiration(Now() + 1.0 / 24); });
  V.SetClockSkew(0);
  EXPECT_EQ(V.Run(Later), 0);
}

TEST(Dkim, VerifyBytes_KeepsLoneCrAndLfAsTheyArrived) {
  // Lone CR and LF in a header field and in the body: SetText would split there, the received
  // bytes keep them, so even simple/simple verifies.
  for (const char* C : {"simple/simple", "relaxed/relaxed"}) {
    SCOPED_TRACE(C);
    TkrDkim Signer;
    SetUpSigner(Signer, C);
    TkrStringList M{"From: Joe <joe@example.com>",
                    "To: s@example.net",
                    "Subject: one\rtwo\nthree",
                    "Date: Fri, 11 Jul 2003 21:00:37 -0700",
                    "",
                    "a lone\rcarriage return",
                    "and a\nline feed",
                    "",
                    "end"};
    Signer.Sign(M);
    const std::string Bytes = Wire(M);
    TVerifier V;
    V.VerifyBytes(Bytes);
    EXPECT_EQ(V.FirstCode(), 0) << V.Signatures().Items(0)->VerifyStatus().StatusText();
    TkrMemoryStream Stream;
    Stream.WriteBuffer(Bytes.data(), static_cast<std::int64_t>(Bytes.size()));
    Stream.SetPosition(0);
    V.VerifyStream(Stream);
    EXPECT_EQ(V.FirstCode(), 0);
    // The same bytes read as text lines are changed: the signature breaks.
    TkrStringList Split;
    Split.SetText(Bytes);
    EXPECT_NE(V.Run(Split), 0);
  }
  TkrStringList Lines;
  TkrDkim::SplitReceivedLines("a\rb\r\n\nc\r\nlast", Lines);
  EXPECT_EQ(Lines.ToVector(), (std::vector<std::string>{"a\rb", "\nc", "last"}));
}

TEST(Dkim, LoadKeyFromPem_TakesRsaAndEd25519Keys) {
  TempDir Dir;
  int Status = -1;
  Capture("openssl genpkey -algorithm ed25519 -out " + Dir.File("ed.pem") +
              " 2>&1 && openssl genpkey -algorithm rsa " + "-pkeyopt rsa_keygen_bits:2048 -out " +
              Dir.File("rsa8.pem") + " 2>&1",
          &Status);
  ASSERT_EQ(Status, 0);
  WriteFile(Dir.File("rsa1.pem"), PrivatePem(SharedKey()));
  struct {
    const char* File;
    const char* Algorithm;
    std::size_t PublicSize;
  } const Cases[] = {
      {"ed.pem", "ed25519-sha256", 32}, {"rsa8.pem", "rsa-sha256", 294}, {"rsa1.pem", "rsa-sha256", 294}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.File);
    TkrDkim Dkim;
    Dkim.SetDomain("example.com");
    Dkim.SetSelector("sel");
    Dkim.LoadKeyFromFile(Dir.File(C.File));
    EXPECT_EQ(Dkim.SignatureAlgorithm(), C.Algorithm);
    const TkrByteArray Public = Dkim.PublicKeyBytes();
    EXPECT_EQ(Public.size(), C.PublicSize);
    TkrStringList M = SampleMessage();
    Dkim.Sign(M);
    TTableDkim V;
    V.OnGetPublicKey = [&](TkrObject*, TkrDkimSignature*, TkrByteArray& AKey) { AKey = Public; };
    V.Verify(M);
    EXPECT_EQ(V.Signatures().Items(0)->VerifyStatus().Status(), vsVerified);
  }
  TkrDkim Bad;
  EXPECT_THROW(Bad.LoadKeyFromPem("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
               EkrCryptError);
}

TEST(Dkim, Sign_RefusesUnknownAlgorithmsAndMissingSettings) {
  struct {
    const char* Why;
    std::function<void(TkrDkim&)> SetUp;
    int Code;
  } const Cases[] = {
      {.Why = "algorithm",
       .SetUp = [](TkrDkim& D) { D.SetSignatureAlgorithm("rsa-md5"); },
       .Code = KR_DKIM_E_ALGORITHM},
      {.Why = "canonicalization",
       .SetUp = [](TkrDkim& D) { D.SetCanonicalization("loose"); },
       .Code = KR_DKIM_E_CANONICALIZATION},
      {.Why = "too many canonicalization words",
       .SetUp = [](TkrDkim& D) { D.SetCanonicalization("simple/simple/simple"); },
       .Code = KR_DKIM_E_FORMAT},
      {.Why = "no domain", .SetUp = [](TkrDkim& D) { D.SetDomain(""); }, .Code = KR_DKIM_E_PARAMETERS},
      {.Why = "l= beyond the body",
       .SetUp = [](TkrDkim& D) { D.SetBodyLength(100000); },
       .Code = KR_DKIM_E_BODY_TOO_SHORT},
      {.Why = "header starts with a continuation line", .SetUp = [](TkrDkim&) {}, .Code = KR_DKIM_E_FORMAT},
  };
  for (const auto& C : Cases) {
    TkrDkim D;
    SetUpSigner(D);
    C.SetUp(D);
    TkrStringList M = SampleMessage();
    if (std::string(C.Why) == "header starts with a continuation line") M.Insert(0, " orphan");
    try {
      D.Sign(M);
      ADD_FAILURE() << C.Why;
    } catch (const EkrDkimError& E) {
      EXPECT_EQ(E.ErrorCode(), C.Code) << C.Why;
    }
    if (M[0] == " orphan") M.Delete(0);
    EXPECT_EQ(M.ToVector(), SampleMessage().ToVector()) << C.Why;
  }
}

TEST(Dkim, LinkedToAMessage_SignsTheComposedSource) {
  TkrDkim Dkim;
  SetUpSigner(Dkim, "relaxed/relaxed");
  TkrMailMessage Message;
  Message.SetDkim(&Dkim);
  Message.From().SetFullAddress("Joe <joe@example.com>");
  Message.ToList().Add("suzie@example.net");
  Message.SetSubject("Grüße");
  Message.BuildMessage("Hello\r\n\r\nwith an attachment-free body\r\n", "");
  TkrStringList M = Message.MessageSource();
  ASSERT_EQ(M[0].rfind("DKIM-Signature:", 0), 0u);
  TVerifier V;
  EXPECT_EQ(V.Run(M), 0) << V.Signatures().Items(0)->VerifyStatus().StatusText();
}

TEST(DkimConfig, RegistersTheSevenNamesInOrderThenEd25519) {
  TkrDkimConfig Config;
  EXPECT_EQ(Config.Types().ToVector(),
            (std::vector<std::string>{"sha1", "sha256", "rsa-sha1", "rsa-sha256", "simple", "relaxed", "rsa",
                                      "ed25519-sha256", "ed25519"}));
  EXPECT_NE(dynamic_cast<TkrSha256*>(Config.CreateInstance("SHA256").get()), nullptr);
  EXPECT_NE(dynamic_cast<TkrSignatureRsaSha1*>(Config.CreateInstance("rsa-sha1").get()), nullptr);
  EXPECT_NE(dynamic_cast<TkrDkimRelaxedCanonicalizer*>(Config.CreateInstance("relaxed").get()), nullptr);
  EXPECT_NE(dynamic_cast<TkrCryptApiRsaKey*>(Config.CreateInstance("rsa").get()), nullptr);
  EXPECT_EQ(Config.CreateInstance("rsa-md5"), nullptr);
}
