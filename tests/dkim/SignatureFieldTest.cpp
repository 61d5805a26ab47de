// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "DkimTestKit.h"
#include "dkim/krDkimKey.h"
#include "dkim/krDkimSignature.h"
#include "text/krUtils.h"

using namespace krinet;

using namespace dkimtest;

namespace {

// The table below appends tags to this value, so it has no trailing semicolon and leaves out c and
// l. Its own d is what makes an appended d a repeat.
const std::string kGood = "v=1; a=rsa-sha256; d=example.com; s=sel; h=From:To; bh=aGFzaA==; b=c2ln";

// Gives 0 when Parse returns normally, so 0 in a table means accepted. Another exception type is
// not caught here and fails the test.
int ParseError(const std::string& AValue) {
  TkrDkimSignature S;
  try {
    S.Parse(AValue);
  } catch (const EkrDkimError& E) {
    return E.ErrorCode();
  }
  return 0;
}

}  // namespace

TEST(DkimSignatureField, Parse_RefusesWhatTheTagListRulesRefuse) {
  struct {
    const char* Why;
    std::string Value;
    int Code;
  } const Cases[] = {
      {.Why = "good", .Value = kGood, .Code = 0},
      {.Why = "tag names are case-sensitive",
       .Value = "V=1; a=rsa-sha256; d=x; s=y; h=From; bh=aA==; b=aA==",
       .Code = KR_DKIM_E_FORMAT},
      {.Why = "repeated tag", .Value = kGood + "; d=other.example", .Code = KR_DKIM_E_FORMAT},
      {.Why = "tag without =", .Value = kGood + "; junk", .Code = KR_DKIM_E_FORMAT},
      {.Why = "missing a", .Value = "v=1; d=x; s=y; h=From; bh=aA==; b=aA==", .Code = KR_DKIM_E_FORMAT},
      {.Why = "h without From",
       .Value = "v=1; a=rsa-sha256; d=x; s=y; h=To:Subject; bh=aA==; b=aA==",
       .Code = KR_DKIM_E_FORMAT},
      {.Why = "missing bh", .Value = "v=1; a=rsa-sha256; d=x; s=y; h=From; b=aA==", .Code = KR_DKIM_E_FORMAT},
      {.Why = "empty b",
       .Value = "v=1; a=rsa-sha256; d=x; s=y; h=From; bh=aA==; b=",
       .Code = KR_DKIM_E_FORMAT},
      {.Why = "three c words", .Value = kGood + "; c=relaxed/relaxed/simple", .Code = KR_DKIM_E_FORMAT},
      {.Why = "negative l", .Value = kGood + "; l=-5", .Code = KR_DKIM_E_FORMAT},
      {.Why = "l not a number", .Value = kGood + "; l=abc", .Code = KR_DKIM_E_FORMAT},
      {.Why = "v not a number",
       .Value = "v=x; a=rsa-sha256; d=x; s=y; h=From; bh=aA==; b=aA==",
       .Code = KR_DKIM_E_FORMAT},
  };
  for (const auto& C : Cases) EXPECT_EQ(ParseError(C.Value), C.Code) << C.Why;
}

TEST(DkimSignatureField, Parse_ReadsValuesWithoutQuotingAndFolding) {
  TkrDkimSignature S;
  // An apostrophe is an ordinary character: it must not swallow the tags after it.
  S.Parse(
      "v=1; a=rsa-sha256; d=example.com; s=sel; i=o'brien@example.com; h=From :\r\n To; l=;"
      " c=relaxed; t=1234567890123; bh=aGFz\r\n aA==; b=c2\r\n\tln; z=From:=20a|To:=20b=7Cc");
  EXPECT_EQ(S.UserIdentity(), "o'brien@example.com");
  EXPECT_EQ(S.SignedHeaderFields().ToVector(), (std::vector<std::string>{"From", "To"}));
  // An l with nothing after the = counts as present with length 0, which is not the same as an
  // absent l.
  EXPECT_TRUE(S.HasBodyLength());
  EXPECT_EQ(S.BodyLength(), 0);
  // A single word in c sets the header method, and the body method falls back to simple.
  EXPECT_EQ(S.GetHeaderCanonicalization(), "relaxed");
  EXPECT_EQ(S.GetBodyCanonicalization(), "simple");
  EXPECT_EQ(S.BodyHash(), "aGFzaA==");
  EXPECT_EQ(S.Signature(), "c2ln");
  // Only the first 12 digits of t are read.
  EXPECT_EQ(DateTimeToUnix(LocalTimeToGlobalTime(S.SignatureTimestamp())), 123456789012);
  // The list is split at the bare | before decoding. Decoding first would turn =7C into a
  // separator and cut the second field in two.
  EXPECT_EQ(S.CopiedHeaderFields().ToVector(), (std::vector<std::string>{"From: a", "To: b|c"}));
  EXPECT_EQ(S.GetHashAlgorithm(), "sha256");
  S.SetSignatureAlgorithm("rsa");
  EXPECT_THROW(S.GetHashAlgorithm(), EkrDkimError);
}

TEST(DkimSignatureField, Build_WritesTimesAndRefusesBadParameters) {
  // Returns a signature that builds without error. Each case takes its own, so that one fault is
  // tested at a time.
  auto Fresh = [] {
    auto S = std::make_unique<TkrDkimSignature>();
    S->SetVersion(1);
    S->SetSignatureAlgorithm("rsa-sha256");
    S->SetDomain("example.com");
    S->SetSelector("sel");
    S->SignedHeaderFields().Add("From");
    S->SetBodyHash("aGFzaA==");
    return S;
  };
  {
    auto S = Fresh();
    // The setters take local time and the field carries Unix seconds, hence 100 and 200 below
    // whatever the machine's time zone.
    S->SetSignatureTimestamp(GlobalTimeToLocalTime(UnixToDateTime(100)));
    S->SetSignatureExpiration(GlobalTimeToLocalTime(UnixToDateTime(200)));
    S->SetUserIdentity("a b;c=d@example.com");
    TkrStringList M{"From: x", "", "body"};
    S->Build(M, 76);
    EXPECT_EQ(M[0], "DKIM-Signature: v=1; a=rsa-sha256; d=example.com; s=sel;");
    // The first line has 56 characters and the i tag needs 29 more, 85 in all against a limit of
    // 76, so the fold comes before i.
    EXPECT_EQ(M[1], " i=a=20b=3Bc=3Dd@example.com; t=100; x=200; h=From; bh=aGFzaA==;");
    // The line above has 64 characters and would have room for these 3, yet b starts a line of its
    // own.
    EXPECT_EQ(M[2], " b=");
    EXPECT_EQ(M[3], "From: x");
  }
  struct {
    const char* Why;
    std::function<void(TkrDkimSignature&)> Change;
    int Code;
  } const Cases[] = {
      {.Why = "no selector",
       .Change = [](TkrDkimSignature& S) { S.SetSelector(" "); },
       .Code = KR_DKIM_E_PARAMETERS},
      {.Why = "negative version",
       .Change = [](TkrDkimSignature& S) { S.SetVersion(-1); },
       .Code = KR_DKIM_E_PARAMETERS},
      {.Why = "timestamp not before expiration",
       .Change =
           [](TkrDkimSignature& S) {
             S.SetSignatureTimestamp(1000);
             S.SetSignatureExpiration(1000);
           },
       .Code = KR_DKIM_E_PARAMETERS},
      {.Why = "From not signed",
       .Change =
           [](TkrDkimSignature& S) {
             S.SignedHeaderFields().Clear();
             S.SignedHeaderFields().Add("To");
           },
       .Code = KR_DKIM_E_FORMAT},
      {.Why = "line break in a value",
       .Change = [](TkrDkimSignature& S) { S.SetSelector("a\r\nBcc: x"); },
       .Code = KR_DKIM_E_PARAMETERS},
      {.Why = "colon in a field name",
       .Change = [](TkrDkimSignature& S) { S.SignedHeaderFields().Add("To:Cc"); },
       .Code = KR_DKIM_E_PARAMETERS},
  };
  for (const auto& C : Cases) {
    auto S = Fresh();
    C.Change(*S);
    TkrStringList M{"From: x", "", "body"};
    try {
      S->Build(M, 76);
      ADD_FAILURE() << C.Why;
    } catch (const EkrDkimError& E) {
      EXPECT_EQ(E.ErrorCode(), C.Code) << C.Why;
      // A refused Build leaves the message as it was, with no half-written field in front.
      EXPECT_EQ(M.Count(), 3) << C.Why;
    }
  }
}

// The signature value is written into the field without touching anything else in it, so the field
// with b= emptied again is byte for byte what was signed.
TEST(DkimSignatureField, SetSignature_ChangesOnlyTheValueOfB) {
  TkrDkimSignature S;
  S.SetVersion(1);
  S.SetSignatureAlgorithm("rsa-sha256");
  S.SetDomain("example.com");
  S.SetSelector("sel");
  // Joined by colons these names take 57 characters, more than a line of 40, so h has to be folded
  // inside its value.
  for (const char* N : {"Date", "From", "To", "Subject", "MIME-Version", "Content-Type", "Message-ID"})
    S.SignedHeaderFields().Add(N);
  S.SetBodyHash("47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
  TkrStringList M{"From: x", "", "body"};
  S.Build(M, 40);
  TkrDkimHeaderFieldList L;
  L.Parse(0, M);
  TkrStringList Before;
  L.GetFieldLines(0, Before);
  for (int I = 0; I < Before.Count(); ++I) EXPECT_LE(Before[I].size(), 40u) << Before[I];

  S.SetSignature(std::string(344, 'Q'));
  S.SetSignature(M, 40);
  L.Parse(0, M);
  TkrStringList After;
  L.GetFieldLines(0, After);
  // Eight lines of 40 hold 320 characters, so 344 need at least nine. One of them can be the old
  // b= line, which leaves a growth of eight or more.
  EXPECT_GT(After.Count(), Before.Count() + 5);
  for (int I = 0; I < After.Count(); ++I) EXPECT_LE(After[I].size(), 40u) << After[I];
  EXPECT_EQ(TkrDkimSignature::ClearSignatureValue(After.Join("\r\n")), Before.Join("\r\n"));
  EXPECT_EQ(M[M.Count() - 3], "From: x");
}

TEST(DkimQuotedPrintable, EncodesUnsafeBytesAndDecodesLeniently) {
  struct {
    const char* Text;
    const char* Encoded;
  } const Round[] = {{"a b;c=d", "a=20b=3Bc=3Dd"}, {"\xC3\xA9|x", "=C3=A9|x"}, {"", ""}};
  for (const auto& C : Round) {
    EXPECT_EQ(TkrDkimQuotedPrintableEncoder::Encode(C.Text), C.Encoded);
    EXPECT_EQ(TkrDkimQuotedPrintableEncoder::Decode(C.Encoded), C.Text);
  }
  struct {
    const char* Encoded;
    const char* Text;
  } const Lenient[] = {{"=4G", "=G"}, {"=G=41", "=GA"}, {"ab=4", "ab"}, {"a=20\r\n\tb", "a b"}};
  // A broken escape does not raise an error. In =4G the digit is dropped and the = kept, an escape
  // cut off at the end vanishes, and folding white space is skipped.
  for (const auto& C : Lenient)
    EXPECT_EQ(TkrDkimQuotedPrintableEncoder::Decode(C.Encoded), C.Text) << C.Encoded;
}

TEST(DkimKeyRecord, ParseAndBuild) {
  TkrDkimKey K;
  K.Parse("v=DKIM1; k=rsa; s=email; t=y:s; h=sha1 : sha256; n=a=20note; p=MIGf\r\n MA0=");
  EXPECT_EQ(K.ServiceType(), (TkrDkimKeyServiceTypes{ddsEmail}));
  EXPECT_EQ(K.Flags(), (TkrDkimKeyFlags{ddfTestingDomain, ddfCheckUserIdentityDomain}));
  EXPECT_EQ(K.HashAlgorithms().ToVector(), (std::vector<std::string>{"sha1", "sha256"}));
  EXPECT_EQ(K.Notes(), "a note");
  EXPECT_EQ(K.PublicKey(), "MIGfMA0=");
  EXPECT_FALSE(K.Malformed());
  // Build uses its own tag order, with h ahead of k, and drops the fold and the spaces around the
  // colon.
  EXPECT_EQ(K.Build(), "v=DKIM1; h=sha1:sha256; k=rsa; n=a=20note; s=email; t=y:s; p=MIGfMA0=");

  // K still holds the first record here, and the short output shows that Parse clears the earlier
  // tags. An empty p is still written.
  K.Parse("v=DKIM1; p=");
  EXPECT_EQ(K.PublicKey(), "");
  EXPECT_EQ(K.Build(), "v=DKIM1; p=");
  K.Parse("p=abc; p=def");
  EXPECT_TRUE(K.Malformed());
}
