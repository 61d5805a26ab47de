// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "crypto/krCryptAPI.h"
#include "security/TestPki.h"
#include "security/krCertificate.h"

using namespace krinet;

namespace {

// The tests read certificates that a throwaway PKI issues on the spot, then check loading from
// files and bytes and the ownership rules of the certificate list. Each test creates its own TPki,
// sets options where the defaults do not do, and wraps the issued certificate or loads it from its
// PEM, PKCS#12 or DER form. Expected values come from those options, from the openssl command or
// from a second load of the same certificate.
TkrByteArray ToBytes(const std::vector<unsigned char>& V) {
  return TkrByteArray(V.begin(), V.end());
}

}  // namespace

TEST(Certificate, ReadsTheFieldsOfAnIssuedCertificate) {
  testpki::TPki Pki;
  testpki::TOptions O;
  // Three different bytes, so a serial number printed in reversed order would show.
  O.Serial = {0x03, 0x02, 0x01};
  O.AltNames = {"DNS:mail.example.test", "email:postmaster@example.test"};
  O.ExtendedKeyUsage = "serverAuth,clientAuth";
  auto Issued = Pki.Issue("server", O);
  TkrCertificate C(Issued.Cert);

  // The options leave the common name alone, so this is their default.
  EXPECT_EQ(C.SubjectName(), "localhost");
  EXPECT_EQ(C.IssuerName(), Pki.CaName());
  EXPECT_EQ(C.SerialNumberHex(), "030201");
  EXPECT_EQ(C.EmailAddress(), "postmaster@example.test");  // only in the alternative name
  // X.509 counts versions from zero: the stored value 2 means version 3.
  EXPECT_EQ(C.FormatVersion(), 2);
  EXPECT_EQ(C.PublicKeyAlgorithmOid(), "1.2.840.10045.2.1");
  EXPECT_EQ(C.PublicKeyAlgorithmLabel(), "id-ecPublicKey");
  EXPECT_EQ(C.SignatureAlgorithmOid(), "1.2.840.10045.4.3.2");
  EXPECT_EQ(C.SignatureAlgorithmLabel(), "ecdsa-with-SHA256");
  EXPECT_EQ(C.EnhancedKeyUsageList(), "1.3.6.1.5.5.7.3.1,1.3.6.1.5.5.7.3.2");
  EXPECT_EQ(C.PublicKeyBits(), 256);
  // SHA-1 gives 20 bytes, written as two hex digits each.
  EXPECT_EQ(C.Sha1Thumbprint().size(), 40u);
  EXPECT_EQ(C.SubjectKeyIdHex().size(), 40u);
  EXPECT_TRUE(C.CertFriendlyName().empty());
  EXPECT_TRUE(C.KeyContainerName().empty());
  EXPECT_FALSE(C.HasPrivateKey());
  // Validity in local time: one day before now up to thirty days after.
  TkrDateTime NowLocal = Now();
  // Dates count in days, so the tolerance of 0.01 is about 14 minutes.
  EXPECT_NEAR(C.NotBefore(), NowLocal - 1, 0.01);
  EXPECT_NEAR(C.NotAfter(), NowLocal + 30, 0.01);
}

TEST(Certificate, ThumbprintAndSerialMatchOpenSslCommandLine) {
  testpki::TPki Pki;
  testpki::TOptions O;
  // The zero byte inside and the small last byte catch a formatter that drops leading zeros: the
  // result must be 7A003C01, not 7A03C1.
  O.Serial = {0x7A, 0x00, 0x3C, 0x01};
  auto Issued = Pki.Issue("server", O);
  TkrCertificate C(Issued.Cert);
  FILE* P = popen(("openssl x509 -noout -serial -fingerprint -sha1 -in " + Issued.CertFile).c_str(), "r");
  ASSERT_NE(P, nullptr);
  char Buf[256];
  std::string Out;
  while (std::fgets(Buf, sizeof(Buf), P)) Out += Buf;
  pclose(P);
  std::string Fingerprint = C.Sha1Thumbprint();
  std::string Colons;
  // Puts a colon before each pair but the first, as openssl prints it: "AB12" becomes "AB:12".
  for (std::size_t I = 0; I < Fingerprint.size(); I += 2) Colons += (I ? ":" : "") + Fingerprint.substr(I, 2);
  // Comparing the whole output also fixes the upper-case digits and shows that the command printed
  // nothing else.
  EXPECT_EQ(Out, "serial=" + C.SerialNumberHex() + "\nsha1 Fingerprint=" + Colons + "\n");
  EXPECT_EQ(C.SerialNumberHex(), "7A003C01");
}

TEST(Certificate, DisplayNameFallsBackFromCommonNameToOtherParts) {
  testpki::TPki Pki;
  testpki::TOptions O;
  O.CommonName.clear();  // the organisation comes next
  O.Email = "subject@example.test";
  O.ExtendedKeyUsage.clear();
  auto Issued = Pki.Issue("noname", O);
  TkrCertificate C(Issued.Cert);
  EXPECT_EQ(C.SubjectName(), "krinet tests");
  EXPECT_EQ(C.EmailAddress(), "subject@example.test");  // the subject attribute wins
  EXPECT_EQ(C.EnhancedKeyUsageList(), "");              // no restriction: empty, nothing raised
}

TEST(Certificate, UnknownAlgorithmOidIsItsOwnLabel) {
  testpki::TPki Pki;
  auto Issued = Pki.Issue("server", testpki::TOptions());
  // Replace ecdsa-with-SHA256 (1.2.840.10045.4.3.2) by the unassigned arc 1.2.840.10045.4.3.99 in
  // both places of the DER form; the certificate still parses.
  std::vector<unsigned char> Der = testpki::TPki::Der(Issued.Cert);
  // Tag, length 8 and eight value bytes, so index 9 is the last arc. Both 2 and 99 fit in one
  // byte, which keeps the enclosing DER lengths valid.
  const unsigned char Oid[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
  int Replaced = 0;
  for (auto It = Der.begin(); (It = std::search(It, Der.end(), std::begin(Oid), std::end(Oid))) != Der.end();
       ++It) {
    It[9] = 99;
    ++Replaced;
  }
  // X.509 names the signature algorithm inside the signed part and again beside the signature. The
  // edit spoils the signature, so loading must not depend on verifying it.
  ASSERT_EQ(Replaced, 2);
  auto C = TkrCertificate::LoadFromBytes(ToBytes(Der));
  EXPECT_EQ(C->SignatureAlgorithmOid(), "1.2.840.10045.4.3.99");
  EXPECT_EQ(C->SignatureAlgorithmLabel(), "1.2.840.10045.4.3.99");
}

TEST(Certificate, LoadsWithPrivateKeyFromPemAndPkcs12) {
  testpki::TPki Pki;
  auto Issued = Pki.Issue("client", testpki::TOptions());
  auto Pem = TkrCertificate::LoadFromPemFile(Issued.CertFile, Issued.KeyFile);
  EXPECT_TRUE(Pem->HasPrivateKey());
  EXPECT_EQ(Pem->SubjectName(), "localhost");

  std::string Pfx = Pki.WritePfx(Issued, "client", "secret", "My client");
  auto P12 = TkrCertificate::LoadFromPfxFile(Pfx, "secret");
  EXPECT_TRUE(P12->HasPrivateKey());
  EXPECT_EQ(P12->CertFriendlyName(), "My client");
  // For a PKCS#12 file the container name is the path it was loaded from.
  EXPECT_EQ(P12->KeyContainerName(), Pfx);
  ASSERT_EQ(P12->Chain().size(), 1u);
  // Both ways of loading must end at the same certificate.
  EXPECT_EQ(P12->Sha1Thumbprint(), Pem->Sha1Thumbprint());
}

TEST(Certificate, LoadFailuresRaiseCryptErrors) {
  testpki::TPki Pki;
  auto A = Pki.Issue("a", testpki::TOptions());
  auto B = Pki.Issue("b", testpki::TOptions());
  std::string Pfx = Pki.WritePfx(A, "a", "right", nullptr);
  // Each call fails for another reason: no such file, no key, a key that does not match, a wrong
  // password, and bytes that are no certificate. Callers can catch one exception type for all
  // five.
  EXPECT_THROW(TkrCertificate::LoadFromPemFile(Pki.Dir() + "/missing.pem"), EkrCryptError);
  EXPECT_THROW(TkrCertificate::LoadFromPemFile(A.CertFile), EkrCryptError);             // no key in the file
  EXPECT_THROW(TkrCertificate::LoadFromPemFile(A.CertFile, B.KeyFile), EkrCryptError);  // key of another
  EXPECT_THROW(TkrCertificate::LoadFromPfxFile(Pfx, "wrong"), EkrCryptError);
  EXPECT_THROW(TkrCertificate::LoadFromBytes(TkrByteArray{1, 2, 3}), EkrCryptError);
}

TEST(CertificateList, OwnsItemsOnlyWhenAsked) {
  testpki::TPki Pki;
  auto Issued = Pki.Issue("server", testpki::TOptions());
  auto Kept = std::make_unique<TkrCertificate>(Issued.Cert);
  {
    TkrCertificateList NotOwning(false);
    EXPECT_EQ(NotOwning.Add(Kept.get()), 0);
    EXPECT_EQ(NotOwning.Count(), 1);
    EXPECT_EQ(NotOwning.Items(0), Kept.get());
    // Index 1 equals the count, the first position outside the list.
    EXPECT_THROW(NotOwning.Items(1), EkrListError);
    NotOwning.Clear();
    EXPECT_EQ(NotOwning.Count(), 0);
    // Added again so that the destructor of a list that is not empty is tested too, besides Clear.
    NotOwning.Add(Kept.get());
  }
  EXPECT_EQ(Kept->SubjectName(), "localhost");  // still alive (ASan would report a use after free)
  TkrCertificateList Owning(true);
  Owning.Add(new TkrCertificate(Issued.Cert));
  Owning.Clear();  // frees the item; the leak checker proves it
  EXPECT_EQ(Owning.Count(), 0);
}
