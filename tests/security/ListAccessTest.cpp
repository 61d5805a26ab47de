// SPDX-License-Identifier: MIT
// The certificate list reads like every other list: operator[] gives a reference, range-for works.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "security/krCertificate.h"

#include "security/TestPki.h"

using namespace krinet;

TEST(SecurityListAccess, CertificateList_IndexAndRangeFor) {
  testpki::TPki Pki;
  auto A = Pki.Issue("a", testpki::TOptions());
  auto B = Pki.Issue("b", testpki::TOptions());
  TkrCertificateList L(true);
  L.Add(new TkrCertificate(A.Cert));
  L.Add(new TkrCertificate(B.Cert));
  EXPECT_EQ(&L[1], L.Items(1));
  int Seen = 0;
  for (const TkrCertificate& C : L) Seen += C.SubjectName() == "localhost";
  EXPECT_EQ(Seen, 2);
  EXPECT_NE(L[0].Sha1Thumbprint(), L[1].Sha1Thumbprint());
  EXPECT_THROW(L[2], EkrListError);
}
