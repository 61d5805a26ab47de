// SPDX-License-Identifier: MIT
// DMARC records, their discovery through the organizational domain, and identifier alignment.
#include <gtest/gtest.h>

#include "PolicyTestKit.h"
#include "policy/krDmarc.h"

using namespace krinet;

using namespace policytest;

// Each case gives a record and the exact fault text expected, an empty text meaning that it must
// parse. The cases also fix that tags may have spaces around them and that v= has to come first.
TEST(Dmarc, RecordsParseOrNameTheirFault) {
  struct {
    const char* Text;
    const char* Problem;  // empty: valid
    const char* Policy = "";
  } const Cases[] = {
      {.Text = "v=DMARC1; p=reject", .Problem = "", .Policy = "reject"},
      {.Text = "v=DMARC1;p=Quarantine;sp=none;adkim=s;pct=50;rua=mailto:a@b.example",
       .Problem = "",
       .Policy = "quarantine"},
      {.Text = " v = DMARC1 ; p = none ; ", .Problem = "", .Policy = "none"},
      {.Text = "v=DMARC1; p=bogus", .Problem = "p=bogus is not none, quarantine or reject"},
      {.Text = "v=DMARC1; rua=mailto:a@b.example", .Problem = "the record has no p= policy"},
      {.Text = "p=reject; v=DMARC1", .Problem = "the record does not start with v=DMARC1"},
      {.Text = "v=DMARC1; p=none; adkim=x", .Problem = "adkim=x is not r or s"},
      {.Text = "v=DMARC1; p=none; pct=101", .Problem = "pct=101 is not 0 to 100"},
      {.Text = "v=DMARC1; p=none; junk", .Problem = "\"junk\" is not a tag=value pair"},
  };
  for (const auto& C : Cases) {
    TkrDmarcRecord R;
    std::string Problem;
    // An empty Problem makes the right side true, so one line checks both the accepted and the
    // refused records.
    EXPECT_EQ(R.Parse(C.Text, Problem), *C.Problem == 0) << C.Text;
    EXPECT_EQ(Problem, C.Problem) << C.Text;
    // The policy is compared only for valid records; "Quarantine" is expected back in lower case.
    if (!*C.Problem) {
      EXPECT_EQ(R.Policy, C.Policy) << C.Text;
    }
  }
  TkrDmarcRecord R;
  std::string Problem;
  ASSERT_TRUE(R.Parse("v=DMARC1;p=Quarantine;sp=none;adkim=s;pct=50;rua=mailto:a@b.example", Problem));
  EXPECT_EQ(R.SubdomainPolicy, "none");
  EXPECT_TRUE(R.StrictDkim);
  // The record has no aspf tag, so SPF alignment stays relaxed while adkim=s makes DKIM strict.
  EXPECT_FALSE(R.StrictSpf);
  EXPECT_EQ(R.Percent, 50);
  EXPECT_EQ(R.AggregateReports, "mailto:a@b.example");
}

TEST(Dmarc, AlignmentIsStrictOrByOrganizationalDomain) {
  // The result is in lower case, without the trailing dot, and cut to the last two labels.
  EXPECT_EQ(OrganizationalDomain("Mail.News.Example.COM."), "example.com");
  // Relaxed mode compares organizational domains, and both names reduce to example.com. Strict
  // mode needs the whole name to match, though case and a trailing dot still do not count.
  EXPECT_TRUE(DmarcAligned("mail.example.com", "example.com", false));
  EXPECT_FALSE(DmarcAligned("mail.example.com", "example.com", true));
  EXPECT_TRUE(DmarcAligned("EXAMPLE.com.", "example.com", true));
  EXPECT_FALSE(DmarcAligned("example.net", "example.com", false));
  EXPECT_FALSE(DmarcAligned("", "example.com", false));
}

TEST(Dmarc, DiscoveryFallsBackToTheOrganizationalDomain) {
  TTableResolver Zone;
  Zone.Add("_dmarc.example.com", KR_DNS_TYPE_TXT, "v=DMARC1; p=reject; sp=quarantine");
  // A TXT record that is not DMARC must not count as a second policy: Problem is expected to stay
  // empty for this name.
  Zone.Add("_dmarc.example.com", KR_DNS_TYPE_TXT, "unrelated text");
  Zone.Add("_dmarc.two.example", KR_DNS_TYPE_TXT, "v=DMARC1; p=none");
  Zone.Add("_dmarc.two.example", KR_DNS_TYPE_TXT, "v=DMARC1; p=reject");
  Zone.TimeOut("_dmarc.slow.example");

  // The zone has no entry for _dmarc.news.example.com, so the search goes on to the organizational
  // domain, and Name tells where the record was found.
  TkrDmarcDiscovery D = DiscoverDmarc(Zone, "news.example.com");
  EXPECT_EQ(D.Status, plsFound);
  EXPECT_EQ(D.Name, "_dmarc.example.com");
  EXPECT_EQ(D.Record.SubdomainPolicy, "quarantine");
  EXPECT_TRUE(D.Problem.empty());

  D = DiscoverDmarc(Zone, "two.example");
  // Two policies at one name are reported as a problem with their count; neither is quietly
  // preferred.
  EXPECT_EQ(D.Count, 2);
  EXPECT_EQ(D.Problem, "_dmarc.two.example publishes 2 DMARC records");
  // A time-out has its own status, so a failed lookup is not mistaken for a domain that publishes
  // nothing.
  EXPECT_EQ(DiscoverDmarc(Zone, "slow.example").Status, plsError);
  EXPECT_EQ(DiscoverDmarc(Zone, "none.example").Status, plsNoSuchName);
}
