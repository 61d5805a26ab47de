// SPDX-License-Identifier: MIT
// OnGetPublicKey takes the key as SubjectPublicKeyInfo DER or as its PEM text; other PEM is refused.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

#include "DkimTestKit.h"

using namespace krinet;

using namespace dkimtest;

namespace {

TkrByteArray Bytes(const std::string& AText) {
  return TkrByteArray(AText.begin(), AText.end());
}

// The PEM text OpenSSL itself writes (openssl pkey -pubout) for a DER SubjectPublicKeyInfo, or for
// a raw Ed25519 key.
TkrByteArray OpenSslPem(const TkrByteArray& AKey, bool ARawEd25519 = false) {
  const unsigned char* P = AKey.data();
  EVP_PKEY* Key = ARawEd25519 ? EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, P, AKey.size())
                              : d2i_PUBKEY(nullptr, &P, static_cast<long>(AKey.size()));
  EXPECT_NE(Key, nullptr);
  BIO* Out = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(Out, Key);
  char* Data = nullptr;
  const long Length = BIO_get_mem_data(Out, &Data);
  TkrByteArray R(Data, Data + Length);
  BIO_free(Out);
  EVP_PKEY_free(Key);
  return R;
}

// Verifies a freshly signed message with the key the application hands over; returns the code
// Verify raised (0: verified).
int VerifyWith(const TkrByteArray& AKey, TkrDkim* AEd25519Signer = nullptr) {
  TkrDkim Signer;
  SetUpSigner(Signer);
  TkrStringList M = SampleMessage();
  if (AEd25519Signer) {
    AEd25519Signer->Sign(M);
  } else {
    Signer.Sign(M);
  }
  TTableDkim V;
  V.OnGetPublicKey = [&](TkrObject*, TkrDkimSignature*, TkrByteArray& K) { K = AKey; };
  try {
    V.Verify(M);
  } catch (const EkrDkimError& E) {
    return E.ErrorCode();
  } catch (const EkrCryptError& E) {
    return E.ErrorCode();
  }
  EXPECT_EQ(V.Lookups, 0);
  return 0;
}

}  // namespace

TEST(DkimPemKey, OnGetPublicKey_TakesDerAndPemAndRefusesOtherPem) {
  const TkrByteArray Der = SharedKey().GetPublicKeyInfo();
  const TkrByteArray Pem = OpenSslPem(Der);
  ASSERT_EQ(std::string(Pem.begin(), Pem.begin() + 26), "-----BEGIN PUBLIC KEY-----");
  EXPECT_EQ(VerifyWith(Der), 0);
  EXPECT_EQ(VerifyWith(Pem), 0);
  const std::string Text(Pem.begin(), Pem.end());
  EXPECT_EQ(VerifyWith(Bytes(" \n" + Text)), 0);

  std::string OtherLabel = Text;
  for (std::size_t P = 0; (P = OtherLabel.find(" PUBLIC KEY", P)) != std::string::npos; P += 15)
    OtherLabel.replace(P, 11, " RSA PUBLIC KEY");
  // Cut short, PEM of another kind, a private key, and nothing between the lines.
  for (const std::string& Bad : {Text.substr(0, 40), OtherLabel, PrivatePem(SharedKey()),
                                 std::string("-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n")})
    EXPECT_EQ(VerifyWith(Bytes(Bad)), KR_DKIM_E_KEY_INVALID) << Bad.substr(0, 40);
}

TEST(DkimPemKey, OnGetPublicKey_TakesAnEd25519KeyRawOrAsPem) {
  TkrDkim Ed;
  SetUpSigner(Ed);
  Ed.SetSignatureAlgorithm("ed25519-sha256");
  Ed.Ed25519Key().GenerateKey();
  const TkrByteArray Raw = Ed.Ed25519Key().GetPublicKey();
  ASSERT_EQ(Raw.size(), 32u);
  EXPECT_EQ(VerifyWith(Raw, &Ed), 0);
  EXPECT_EQ(VerifyWith(OpenSslPem(Raw, true), &Ed), 0);
}
