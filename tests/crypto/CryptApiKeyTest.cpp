// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "crypto/krCryptAPI.h"

using namespace krinet;

namespace {

// A provider context that is released at the end of the test.
struct TContext {
  // EXPECT_TRUE is used because gtest's ASSERT macros return from the function, which a
  // constructor does not allow.
  TContext() {
    EXPECT_TRUE(CryptAcquireContextA(&Prov, nullptr, KR_DEFAULT_PROVIDER, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
  }
  ~TContext() { CryptReleaseContext(Prov, 0); }
  HCRYPTPROV Prov = 0;
};

// The caller owns the returned handle and destroys it. The hash lives in AProv, so signing and
// verifying each need one made in their own context.
HCRYPTHASH HashOf(HCRYPTPROV AProv, ALG_ID AAlg, const std::string& AText) {
  HCRYPTHASH H = 0;
  EXPECT_TRUE(CryptCreateHash(AProv, AAlg, 0, 0, &H));
  EXPECT_TRUE(CryptHashData(H, reinterpret_cast<const std::uint8_t*>(AText.data()),
                            static_cast<std::uint32_t>(AText.size()), 0));
  return H;
}

// The first call has no buffer and only reports the size; the second fills the buffer. Len goes in
// as the room available and comes back as the bytes written, hence the final resize.
TkrByteArray Export(HCRYPTKEY AKey, std::uint32_t ABlob) {
  std::uint32_t Len = 0;
  EXPECT_TRUE(CryptExportKey(AKey, 0, ABlob, 0, nullptr, &Len));
  TkrByteArray B(Len);
  EXPECT_TRUE(CryptExportKey(AKey, 0, ABlob, 0, B.data(), &Len));
  B.resize(Len);
  return B;
}

}  // namespace

TEST(CryptApiKeys, SignatureMadeWithOneKeyVerifiesWithItsExportedPublicHalf) {
  TContext Signer, Verifier;
  HCRYPTKEY Pair = 0;
  // The upper 16 bits of the flags carry the key length in bits and the lower ones the options, so
  // 1024 has to be shifted before CRYPT_EXPORTABLE is added.
  ASSERT_TRUE(CryptGenKey(Signer.Prov, AT_SIGNATURE, (1024u << 16) | CRYPT_EXPORTABLE, &Pair));
  std::uint32_t Bits = 0, Len = 4;
  ASSERT_TRUE(CryptGetKeyParam(Pair, KP_KEYLEN, reinterpret_cast<std::uint8_t*>(&Bits), &Len, 0));
  EXPECT_EQ(Bits, 1024u);

  for (ALG_ID Alg : {CALG_SHA1, CALG_SHA_256}) {
    SCOPED_TRACE(Alg);
    HCRYPTHASH H = HashOf(Signer.Prov, Alg, "message to sign");
    std::uint32_t SigLen = 0;
    // Pair is not passed: AT_SIGNATURE selects the signature key of the context the hash was made
    // in. The null buffer asks only for the length, 1024 / 8 = 128 bytes.
    ASSERT_TRUE(CryptSignHashA(H, AT_SIGNATURE, nullptr, 0, nullptr, &SigLen));
    EXPECT_EQ(SigLen, 128u);
    TkrByteArray Sig(SigLen);
    ASSERT_TRUE(CryptSignHashA(H, AT_SIGNATURE, nullptr, 0, Sig.data(), &SigLen));
    CryptDestroyHash(H);

    // Both public forms import into another context and verify; a changed message does not.
    for (std::uint32_t Blob : {PUBLICKEYBLOB, KR_PUBLICKEYINFOBLOB}) {
      TkrByteArray Public = Export(Pair, Blob);
      HCRYPTKEY Pub = 0;
      ASSERT_TRUE(CryptImportKey(Verifier.Prov, Public.data(), static_cast<std::uint32_t>(Public.size()), 0,
                                 0, &Pub));
      HCRYPTHASH Good = HashOf(Verifier.Prov, Alg, "message to sign");
      EXPECT_TRUE(CryptVerifySignatureA(Good, Sig.data(), SigLen, Pub, nullptr, 0));
      HCRYPTHASH Bad = HashOf(Verifier.Prov, Alg, "message to sigN");
      EXPECT_FALSE(CryptVerifySignatureA(Bad, Sig.data(), SigLen, Pub, nullptr, 0));
      // Read before the handles below are destroyed, since a later call may replace the last
      // error.
      EXPECT_EQ(CryptGetLastError(), NTE_BAD_SIGNATURE);
      CryptDestroyHash(Good);
      CryptDestroyHash(Bad);
      CryptDestroyKey(Pub);
    }
  }
  CryptDestroyKey(Pair);
}

TEST(CryptApiKeys, PrivateBlobRoundTripsAndNeedsAnExportableKey) {
  TContext A, B, C;
  HCRYPTKEY Pair = 0;
  ASSERT_TRUE(CryptGenKey(A.Prov, AT_SIGNATURE, (1024u << 16) | CRYPT_EXPORTABLE, &Pair));
  TkrByteArray Private = Export(Pair, PRIVATEKEYBLOB);
  EXPECT_EQ(Private[0], 0x30);  // a DER sequence (PKCS #1 RSAPrivateKey)

  // The imported private key becomes the context's key pair and signs like the original.
  HCRYPTKEY Imported = 0;
  ASSERT_TRUE(
      CryptImportKey(B.Prov, Private.data(), static_cast<std::uint32_t>(Private.size()), 0, 0, &Imported));
  // User is a second handle to the key just imported and is destroyed separately. The public
  // halves are compared because the import used no flags, so the private half cannot be exported
  // from here.
  HCRYPTKEY User = 0;
  ASSERT_TRUE(CryptGetUserKey(B.Prov, AT_SIGNATURE, &User));
  EXPECT_EQ(Export(User, PUBLICKEYBLOB), Export(Pair, PUBLICKEYBLOB));
  std::uint32_t Len = 0;
  EXPECT_FALSE(
      CryptExportKey(Imported, 0, PRIVATEKEYBLOB, 0, nullptr, &Len));  // imported without CRYPT_EXPORTABLE
  EXPECT_EQ(CryptGetLastError(), NTE_BAD_KEY_STATE);

  // C has had no key generated or imported, so there is no key pair to hand out.
  HCRYPTKEY None = 0;
  EXPECT_FALSE(CryptGetUserKey(C.Prov, AT_SIGNATURE, &None));
  EXPECT_EQ(CryptGetLastError(), NTE_NO_KEY);
  // The bytes begin with 0x30 like the exported private blob but hold no key, so the import has to
  // look past the first byte.
  const std::uint8_t Garbage[] = {0x30, 0x03, 0x02, 0x01, 0x05};
  EXPECT_FALSE(CryptImportKey(C.Prov, Garbage, sizeof(Garbage), 0, 0, &None));
  for (HCRYPTKEY K : {Pair, Imported, User}) EXPECT_TRUE(CryptDestroyKey(K));
  // The handle was already destroyed in the loop above, so a second destroy must report failure.
  EXPECT_FALSE(CryptDestroyKey(Pair));
}

TEST(CryptApiKeys, SignatureVerifiesWithOpenSslCommandLine) {
  // mkdtemp writes the final name into this array, so it must be writable, and D is copied only
  // afterwards.
  char Dir[] = "/tmp/kr-sig-XXXXXX";
  ASSERT_NE(mkdtemp(Dir), nullptr);
  const std::string D = Dir;
  TContext Signer;
  HCRYPTKEY Pair = 0;
  ASSERT_TRUE(CryptGenKey(Signer.Prov, AT_SIGNATURE, (1024u << 16) | CRYPT_EXPORTABLE, &Pair));
  const std::string Message = "signed by the library, checked by openssl";
  HCRYPTHASH H = HashOf(Signer.Prov, CALG_SHA_256, Message);
  // 512 bytes is more room than needed. The call sets SigLen to the real length, and without the
  // resize the zero tail would end up in sig.bin.
  std::uint32_t SigLen = 512;
  TkrByteArray Sig(SigLen);
  ASSERT_TRUE(CryptSignHashA(H, AT_SIGNATURE, nullptr, 0, Sig.data(), &SigLen));
  Sig.resize(SigLen);
  CryptDestroyHash(H);
  auto Write = [&](const std::string& AName, const void* AData, std::size_t ASize) {
    FILE* F = std::fopen((D + "/" + AName).c_str(), "wb");
    ASSERT_NE(F, nullptr);
    std::fwrite(AData, 1, ASize, F);
    std::fclose(F);
  };
  TkrByteArray Spki = Export(Pair, KR_PUBLICKEYINFOBLOB);
  Write("pub.der", Spki.data(), Spki.size());
  Write("sig.bin", Sig.data(), Sig.size());
  Write("msg.txt", Message.data(), Message.size());
  // Error output is merged into the pipe, so Out explains a failure when the exit status is
  // checked.
  const std::string Cmd = "openssl dgst -sha256 -keyform DER -verify " + D + "/pub.der -signature " + D +
                          "/sig.bin " + D + "/msg.txt 2>&1";
  FILE* P = popen(Cmd.c_str(), "r");
  ASSERT_NE(P, nullptr);
  char Buf[256] = {};
  std::string Out;
  while (std::fgets(Buf, sizeof(Buf), P)) Out += Buf;
  EXPECT_EQ(pclose(P), 0) << Out;
  EXPECT_EQ(Out, "Verified OK\n");
  CryptDestroyKey(Pair);
  // The files go first because rmdir removes only an empty folder.
  for (const char* F : {"pub.der", "sig.bin", "msg.txt"}) unlink((D + "/" + F).c_str());
  rmdir(Dir);
}
