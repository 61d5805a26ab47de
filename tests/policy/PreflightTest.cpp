// SPDX-License-Identifier: MIT
// The preflight's rows for what the BIND zones of the end-to-end tests do not hold: a null MX, an
// ed25519 key, a subdomain under its organization's DMARC record, two SPF records and lookups that
// fail. Records come from a table.
#include <gtest/gtest.h>

#include "PolicyTestKit.h"
#include "mime/krEncoder.h"
#include "policy/krPreflight.h"

using namespace krinet;

using namespace policytest;

namespace {

const TkrPreflightRow& RowOf(const std::vector<TkrPreflightRow>& ARows, const std::string& ACheck) {
  for (const TkrPreflightRow& R : ARows)
    if (R.Check == ACheck) return R;
  static const TkrPreflightRow None;
  return None;
}

}  // namespace

TEST(Preflight, Ed25519KeyNullMxAndOrganizationalDmarc) {
  TkrDkim Signer;
  Signer.SetDomain("example.com");
  Signer.SetSelector("ed");
  Signer.SetSignatureAlgorithm("ed25519-sha256");
  Signer.Ed25519Key().GenerateKey();
  TTableResolver Zone;
  Zone.Add("news.example.com", KR_DNS_TYPE_MX, ".", 0);
  Zone.Add("news.example.com", KR_DNS_TYPE_TXT, "v=spf1 ip6:2001:db8::/32 -all");
  Zone.Add("ed._domainkey.example.com", KR_DNS_TYPE_TXT,
           "v=DKIM1; k=ed25519; p=" + TkrEncoder::EncodeBytes(Signer.Ed25519Key().GetPublicKey(), cmBase64));
  Zone.Add("_dmarc.example.com", KR_DNS_TYPE_TXT, "v=DMARC1; p=none; sp=reject");
  Zone.Add("smtp.example.com", KR_DNS_TYPE_AAAA, "2001:db8::25");
  TkrPreflight P(Zone);
  P.SetDomain("news.example.com");
  P.SetServer("smtp.example.com");
  P.SetSigner(&Signer);
  const std::vector<TkrPreflightRow> Rows = P.Run();
  EXPECT_EQ(RowOf(Rows, "mx").Result, prWarn);
  EXPECT_NE(RowOf(Rows, "mx").Detail.find("null MX"), std::string::npos);
  EXPECT_EQ(RowOf(Rows, "server").Detail, "smtp.example.com (2001:db8::25)");
  EXPECT_EQ(RowOf(Rows, "spf").Result, prPass) << RowOf(Rows, "spf").Detail;
  EXPECT_EQ(RowOf(Rows, "dkim").Result, prPass) << RowOf(Rows, "dkim").Detail;
  EXPECT_EQ(RowOf(Rows, "dkim").Detail,
            "ed._domainkey.example.com: ed25519, matches the configured private key");
  // The subdomain takes sp=reject from its organization's record; relaxed alignment holds for d=example.com.
  EXPECT_EQ(RowOf(Rows, "dmarc").Result, prPass) << RowOf(Rows, "dmarc").Detail;
  EXPECT_EQ(RowOf(Rows, "dmarc").Detail.rfind("_dmarc.example.com: p=reject", 0), 0u)
      << RowOf(Rows, "dmarc").Detail;
  for (const TkrPreflightRow& R : Rows) EXPECT_EQ(R.Fix.empty(), R.Result == prPass) << R.Check;
}

TEST(Preflight, TwoSpfRecordsAndFailedLookups) {
  TTableResolver Zone;
  Zone.Add("example.org", KR_DNS_TYPE_MX, "mx.example.org", 10);
  Zone.Add("mx.example.org", KR_DNS_TYPE_A, "192.0.2.10");
  Zone.Add("example.org", KR_DNS_TYPE_TXT, "v=spf1 -all");
  Zone.Add("example.org", KR_DNS_TYPE_TXT, "v=spf1 +all");
  Zone.TimeOut("_dmarc.example.org");
  Zone.TimeOut("_mta-sts.example.org");
  TkrPreflight P(Zone);
  P.SetDomain("example.org");
  P.SetSourceAddress("192.0.2.10");
  const std::vector<TkrPreflightRow> Rows = P.Run();
  EXPECT_EQ(RowOf(Rows, "mx").Detail, "MX 10 mx.example.org (192.0.2.10)");
  EXPECT_EQ(RowOf(Rows, "server").Result, prWarn);
  EXPECT_EQ(RowOf(Rows, "spf").Result, prFail);
  EXPECT_NE(RowOf(Rows, "spf").Detail.find("example.org publishes 2 SPF records"), std::string::npos);
  EXPECT_EQ(RowOf(Rows, "dkim").Result, prWarn);
  // A lookup that fails is a failure of its row, never "no record".
  EXPECT_EQ(RowOf(Rows, "dmarc").Result, prFail);
  EXPECT_NE(RowOf(Rows, "dmarc").Detail.find("failed"), std::string::npos);
  EXPECT_EQ(RowOf(Rows, "mta-sts").Result, prFail);
  EXPECT_EQ(RowOf(Rows, "tls-rpt").Result, prWarn);
}
