// SPDX-License-Identifier: MIT
// Key records published by the test name server (scripts/testenv/dns-up: dnsmasq with keys under
// <selector>._domainkey.krinet.test), looked up through the DKIM component's own resolver.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "dkim/krDkim.h"

using namespace krinet;

namespace {

// Each line is split at its first '=', so a value may hold further '=' signs. An unset or empty
// KR_TESTENV_DIR selects the default directory. A file that cannot be opened gives an empty map,
// which the tests below take as the sign to skip.
std::map<std::string, std::string> DnsEnv() {
  std::map<std::string, std::string> Values;
  const char* Dir = std::getenv("KR_TESTENV_DIR");
  std::ifstream In(std::string(Dir && *Dir ? Dir : "/tmp/krinet-testenv") + "/dns.env");
  for (std::string Line; std::getline(In, Line);) {
    const auto Eq = Line.find('=');
    if (Eq != std::string::npos) Values[Line.substr(0, Eq)] = Line.substr(Eq + 1);
  }
  return Values;
}

TkrStringList Message() {
  return TkrStringList{"From: Joe <joe@krinet.test>",
                       "To: suzie@example.net",
                       "Subject: keys from DNS",
                       "Date: Tue, 22 Dec 2026 08:00:00 +0000",
                       "",
                       "Hello.",
                       ""};
}

// Points the component's resolver at the test server alone. An APort of 0 means the port from the
// environment file. at() throws when a key is missing, so call this only after the environment has
// been found.
void AimAt(TkrDkim& ADkim, const std::map<std::string, std::string>& AEnv, int APort = 0) {
  ADkim.DnsQuery().SetAutodetectServer(false);
  ADkim.DnsQuery().SetServer(AEnv.at("KR_DNS_HOST"));
  ADkim.DnsQuery().SetPort(APort ? APort : std::stoi(AEnv.at("KR_DNS_PORT")));
  ADkim.DnsQuery().SetTimeOut(2000);
}

}  // namespace

TEST(DkimDnsE2e, PublishedKeysDecideTheOutcome) {
  auto Env = DnsEnv();
  if (Env.count("KR_DKIM_DIR") == 0) GTEST_SKIP() << "the test name server has not been started";
  const std::string Dir = Env["KR_DKIM_DIR"];
  // Code 0 stands for a signature that must verify. The strict selector comes twice with the same
  // key: an identity at krinet.test itself passes, one at the subdomain mail.krinet.test must be
  // refused.
  struct {
    const char* Selector;
    const char* Identity;
    int Code;
  } const Cases[] = {
      {.Selector = "k2048", .Identity = "", .Code = 0},
      {.Selector = "k4096", .Identity = "", .Code = 0},
      {.Selector = "hsha256", .Identity = "", .Code = 0},
      {.Selector = "strict", .Identity = "joe@krinet.test", .Code = 0},
      {.Selector = "strict", .Identity = "joe@mail.krinet.test", .Code = KR_DKIM_E_KEY_STRICT},
      {.Selector = "revoked", .Identity = "", .Code = KR_DKIM_E_KEY_REVOKED},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::string(C.Selector) + " " + C.Identity);
    TkrDkim Signer;
    Signer.SetDomain("krinet.test");
    Signer.SetSelector(C.Selector);
    Signer.SetUserIdentity(C.Identity);
    Signer.Key().LoadFromFile(Dir + "/" + C.Selector + ".key");
    TkrStringList M = Message();
    Signer.Sign(M);

    TkrDkim Verifier;
    // The verifier is given no key of its own, so the outcome hangs on the record it looks up.
    AimAt(Verifier, Env);
    Verifier.SetVerifyMode(dvmVerifyAll);
    Verifier.Verify(M);
    ASSERT_EQ(Verifier.Signatures().Count(), 1);
    const auto& Status = Verifier.Signatures().Items(0)->VerifyStatus();
    EXPECT_EQ(Status.StatusCode(), C.Code) << Status.StatusText();
    EXPECT_EQ(Status.Status(), C.Code ? vsFailed : vsVerified);
  }
}

// No record is "no key"; a name server that does not answer is a failure of its own.
TEST(DkimDnsE2e, MissingKeyAndFailedLookupAreToldApart) {
  auto Env = DnsEnv();
  if (Env.count("KR_DKIM_DIR") == 0) GTEST_SKIP() << "the test name server has not been started";
  TkrDkim Signer;
  Signer.SetDomain("krinet.test");
  Signer.SetSelector("nosuchselector");
  // Signing needs some private key, and this one is sound; only the selector has no record, so the
  // lookup alone decides the result.
  Signer.Key().LoadFromFile(Env["KR_DKIM_DIR"] + "/k2048.key");
  TkrStringList M = Message();
  Signer.Sign(M);

  TkrDkim Verifier;
  AimAt(Verifier, Env);
  Verifier.SetVerifyMode(dvmVerifyAll);
  // Verify stands outside any try block, so a missing record has to show up in the signature's
  // status and not as an exception.
  Verifier.Verify(M);
  EXPECT_EQ(Verifier.Signatures().Items(0)->VerifyStatus().StatusCode(), KR_DKIM_E_NO_KEY);

  // A port of the loopback address where nothing answers.
  TkrDkim Silent;
  AimAt(Silent, Env, 9);
  // Must come after AimAt, which sets the time-out to 2000.
  Silent.DnsQuery().SetTimeOut(500);
  try {
    Silent.Verify(M);
    ADD_FAILURE() << "a failed lookup verified";
  } catch (const EkrDkimError& E) {
    ADD_FAILURE() << "a failed lookup read as a DKIM error: " << E.Message();
  } catch (const EkrSocketError& E) {
    EXPECT_NE(E.ErrorCode(), KR_DKIM_E_NO_KEY);
  }
  // Although Verify threw, the signature has to be in the list with the failure noted on it.
  const auto& Status = Silent.Signatures().Items(0)->VerifyStatus();
  EXPECT_EQ(Status.Status(), vsFailed);
  EXPECT_NE(Status.StatusCode(), KR_DKIM_E_NO_KEY);
}
