// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include <unistd.h>

#include "crypto/krBigIntegerHelper.h"
#include "crypto/krCryptSignature.h"
#include "crypto/krCryptUtils.h"

using namespace krinet;

namespace {

TkrByteArray Bytes(const std::string& S) {
  return TkrByteArray(S.begin(), S.end());
}

// One generated 1024-bit key for the whole program: generation is the slow part.
TkrCryptApiRsaKey& SharedKey() {
  // The static is set up once, on the first call, and the key is never deleted, so it stays valid
  // until the program ends. Tests share this one object and must not load another key into it. The
  // length is set before the key is generated because generation uses it.
  static TkrCryptApiRsaKey* Key = [] {
    auto* K = new TkrCryptApiRsaKey;
    K->SetKeyLength(1024);
    K->Init();
    K->GenerateKey();
    return K;
  }();
  return *Key;
}

// A new TSig for each call keeps data and keys of earlier signatures out. AKey must hold a private
// key.
template <class TSig>
TkrByteArray SignWith(TkrRsaKey& AKey, const std::string& AData) {
  TSig S;
  S.Init();
  S.SetPrivateKey(AKey);
  const TkrByteArray D = Bytes(AData);
  S.Update(D, 0, static_cast<int>(D.size()));
  return S.Sign();
}

// Reports a mismatch as false, whereas Verify raises. A missing key still raises here.
template <class TSig>
bool VerifyWith(TkrRsaKey& AKey, const std::string& AData, const TkrByteArray& ASig) {
  TSig S;
  S.Init();
  S.SetPublicKey(AKey);
  const TkrByteArray D = Bytes(AData);
  S.Update(D, 0, static_cast<int>(D.size()));
  return S.VerifySignature(ASig);
}

struct TTempDir {
  TTempDir() {
    char T[] = "/tmp/kr-rsa-XXXXXX";
    Path = mkdtemp(T);
  }
  ~TTempDir() { std::filesystem::remove_all(Path); }
  std::string File(const std::string& AName) const { return Path + "/" + AName; }
  std::string Path;
};

// Gives 0 when the command succeeded. Its output is thrown away, so only the status tells the
// tests what happened.
int Shell(const std::string& ACommand) {
  return std::system((ACommand + " >/dev/null 2>&1").c_str());
}

// The stream is a temporary that is closed at the end of the statement, so the data is in the file
// before a following shell command reads it.
void WriteFile(const std::string& AName, const TkrByteArray& AData) {
  std::ofstream(AName, std::ios::binary)
      .write(reinterpret_cast<const char*>(AData.data()), static_cast<std::streamsize>(AData.size()));
}

}  // namespace

TEST(BigIntegerHelper, TrimLeadingZeros_KeepsEmptyAndAllZeroArrays) {
  // Only zeros in front go; the one after the 1 is part of the number. An array of nothing but
  // zeros comes back unchanged instead of becoming empty.
  EXPECT_EQ(TkrBigIntegerHelper::TrimLeadingZeros({0, 0, 1, 0}), (TkrByteArray{1, 0}));
  EXPECT_EQ(TkrBigIntegerHelper::TrimLeadingZeros({}), TkrByteArray{});
  EXPECT_EQ(TkrBigIntegerHelper::TrimLeadingZeros({0, 0}), (TkrByteArray{0, 0}));
}

TEST(RsaKey, PublicKeyParams_TrimModulusAndRefuseLongExponents) {
  TkrByteArray Modulus, Exponent;
  SharedKey().GetRsaPublicKeyParams(Modulus, Exponent);
  ASSERT_EQ(Modulus.size(), 128u);
  // The bytes 1, 0, 1 are the usual public exponent 65537, most significant byte first.
  EXPECT_EQ(Exponent, (TkrByteArray{1, 0, 1}));

  // DER integers often carry such a zero in front. If it were counted, the 129 bytes would give a
  // key length of 1032 bits instead of 1024.
  TkrByteArray Padded = Modulus;
  Padded.insert(Padded.begin(), 0);
  TkrCryptApiRsaKey Public;
  Public.Init();
  Public.SetRsaPublicKeyParams(Padded, {1, 0, 1});
  EXPECT_EQ(Public.KeyLength(), 1024);
  TkrByteArray M2, E2;
  Public.GetRsaPublicKeyParams(M2, E2);
  EXPECT_EQ(M2, Modulus);
  EXPECT_EQ(E2, (TkrByteArray{1, 0, 1}));
  EXPECT_EQ(Public.GetRsaPublicKey(), SharedKey().GetRsaPublicKey());

  // Leading zeros of the exponent do not count; a fifth significant byte is refused, not cut off.
  Public.SetRsaPublicKeyParams(Modulus, {0, 0, 0, 1, 0, 1});
  try {
    // This is 2^32 + 1, which does not fit in 32 bits. Cutting it to four bytes would silently
    // turn the exponent into 1.
    Public.SetRsaPublicKeyParams(Modulus, {1, 0, 0, 0, 1});
    FAIL() << "a five-byte exponent was accepted";
  } catch (const EkrCryptError& E) {
    EXPECT_EQ(E.ErrorCode(), KR_CRYPT_E_EXPONENT_TOO_LONG);
  }
}

TEST(RsaSignature, SignsAndVerifiesWithEveryPublicForm_AndRefusesOtherData) {
  const std::string Data = "The quick brown fox";
  const TkrByteArray S1 = SignWith<TkrSignatureRsaSha1>(SharedKey(), Data);
  const TkrByteArray S256 = SignWith<TkrSignatureRsaSha256>(SharedKey(), Data);
  EXPECT_EQ(S1.size(), 128u);
  EXPECT_NE(S1, S256);
  // RSASSA-PKCS1-v1_5 is deterministic.
  EXPECT_EQ(SignWith<TkrSignatureRsaSha256>(SharedKey(), Data), S256);

  // The same public key by two routes, SubjectPublicKeyInfo and the PKCS #1 form; both copies must
  // verify alike.
  TkrCryptApiRsaKey FromInfo, FromPkcs1;
  FromInfo.SetPublicKeyInfo(SharedKey().GetPublicKeyInfo());
  FromPkcs1.SetRsaPublicKey(SharedKey().GetRsaPublicKey());
  // The casts give both pointers the common base type that the braced list needs.
  for (TkrRsaKey* K : {static_cast<TkrRsaKey*>(&FromInfo), static_cast<TkrRsaKey*>(&FromPkcs1)}) {
    EXPECT_TRUE(VerifyWith<TkrSignatureRsaSha256>(*K, Data, S256));
    EXPECT_TRUE(VerifyWith<TkrSignatureRsaSha1>(*K, Data, S1));
    // A SHA-1 signature must not pass as SHA-256 even though key and data are right. The next line
    // keeps the hash and changes the data by one character.
    EXPECT_FALSE(VerifyWith<TkrSignatureRsaSha256>(*K, Data, S1));
    EXPECT_FALSE(VerifyWith<TkrSignatureRsaSha256>(*K, Data + ".", S256));
  }

  TkrSignatureRsaSha256 V;
  V.Init();
  V.SetPublicKey(FromInfo);
  const TkrByteArray Other = Bytes("other data");
  V.Update(Other, 0, static_cast<int>(Other.size()));
  try {
    // Verify has no result to test: it raises on a mismatch, and the message carries the API's
    // error number.
    V.Verify(S256);
    FAIL() << "a signature over other data verified";
  } catch (const EkrCryptError& E) {
    EXPECT_EQ(E.Message(), "CryptVerifySignature error - " + std::to_string(NTE_BAD_SIGNATURE));
  }
}

TEST(RsaSignature, MissingKeysRaiseTheKeyRequiredError) {
  TkrCryptApiRsaKey Empty;
  // After Init the object is usable but has no key, so the errors below come from the missing key.
  // Empty arrays passed to the setters count as a missing key too.
  Empty.Init();
  TkrSignatureRsaSha256 S;
  S.Init();
  // S stays without a key because SetPrivateKey raises in the case before, so VerifySignature has
  // nothing to verify with.
  const std::function<void()> Cases[] = {
      [&] { Empty.GetRsaPrivateKey(); },   [&] { Empty.GetPublicKeyInfo(); },
      [&] { Empty.SetRsaPrivateKey({}); }, [&] { Empty.SetPublicKeyInfo({}); },
      [&] { S.SetPrivateKey(Empty); },     [&] { S.VerifySignature({1, 2, 3}); },
  };
  for (const auto& Case : Cases) {
    try {
      Case();
      ADD_FAILURE() << "no error";
    } catch (const EkrCryptError& E) {
      EXPECT_EQ(E.ErrorCode(), KR_CRYPT_E_NO_KEY);
      EXPECT_EQ(E.Message(), "A key is required to complete the operation");
    }
  }
  // Garbage is a decoding error of its own, not "no key".
  try {
    Empty.SetPublicKeyInfo({0x30, 0x03, 0x02, 0x01, 0x01});
    ADD_FAILURE() << "garbage imported";
  } catch (const EkrCryptError& E) {
    EXPECT_NE(E.ErrorCode(), KR_CRYPT_E_NO_KEY);
  }
}

TEST(RsaKey, GeneratedKeysDefaultTo2048Bits) {
  TkrCryptApiRsaKey K;
  EXPECT_EQ(K.KeyLength(), 2048);
  K.Init();
  K.GenerateKey();
  EXPECT_EQ(K.KeyLength(), 2048);
  // A 2048-bit private key in PKCS #1 form holds modulus and private exponent of about 256 bytes
  // each and five values of about 128, some 1152 bytes in all. A public key would stay far below
  // 1100.
  EXPECT_GT(K.GetRsaPrivateKey().size(), 1100u);
}

// Keys as openssl writes them: traditional PKCS #1, PKCS #8 and the public half. A signature made
// here with the loaded private key verifies with openssl dgst.
TEST(RsaKey, LoadsPemFilesThatOpenSslWrites_AndItsSignaturesVerifyThere) {
  TTempDir Dir;
  const std::string Pkcs8 = Dir.File("k8.pem"), Pkcs1 = Dir.File("k1.pem"), Pub = Dir.File("pub.pem");
  ASSERT_EQ(Shell("openssl genrsa -out " + Pkcs8 + " 1024"), 0);
  ASSERT_EQ(Shell("openssl rsa -in " + Pkcs8 + " -traditional -out " + Pkcs1), 0);
  ASSERT_EQ(Shell("openssl rsa -in " + Pkcs8 + " -pubout -out " + Pub), 0);

  const std::string Data = "signed by krinet";
  WriteFile(Dir.File("data"), Bytes(Data));
  // Holds the signature made with the first file. Since RSA signing here is deterministic, the
  // second file must give the same bytes, which shows that both formats load the same key.
  TkrByteArray Reference;
  for (const std::string& File : {Pkcs8, Pkcs1}) {
    SCOPED_TRACE(File);
    TkrCryptApiRsaKey K;
    K.LoadFromFile(File);
    EXPECT_EQ(K.KeyLength(), 1024);
    const TkrByteArray Sig = SignWith<TkrSignatureRsaSha256>(K, Data);
    if (Reference.empty()) Reference = Sig;
    EXPECT_EQ(Sig, Reference);
    WriteFile(Dir.File("sig"), Sig);
    EXPECT_EQ(Shell("openssl dgst -sha256 -verify " + Pub + " -signature " + Dir.File("sig") + " " +
                    Dir.File("data")),
              0);
  }
  TkrCryptApiRsaKey Public;
  Public.LoadFromFile(Pub);
  EXPECT_TRUE(VerifyWith<TkrSignatureRsaSha256>(Public, Data, Reference));
  // The file held only the public half, so asking for the private key must raise instead of
  // returning something empty.
  EXPECT_THROW(Public.GetRsaPrivateKey(), EkrCryptError);

  // Not a key at all, and a file that is not there.
  TkrCryptApiRsaKey Bad;
  try {
    Bad.LoadFromPem("just text");
    ADD_FAILURE();
  } catch (const EkrCryptError& E) {
    EXPECT_EQ(E.ErrorCode(), KR_CRYPT_E_PEM);
  }
  // A file that cannot be read raises the same exception class as bad content, so callers need
  // only one handler.
  EXPECT_THROW(Bad.LoadFromFile(Dir.File("missing.pem")), EkrCryptError);
}

// RFC 8032 test 1 (the key RFC 8463 signs its example with).
TEST(Ed25519, KeysFollowRfc8032AndSignaturesVerifyOnlyTheirData) {
  auto FromHex = [](const std::string& H) {
    TkrByteArray B;
    for (std::size_t I = 0; I < H.size(); I += 2)
      B.push_back(static_cast<std::uint8_t>(std::stoi(H.substr(I, 2), nullptr, 16)));
    return B;
  };
  TkrEd25519Key Key;
  Key.SetPrivateKey(FromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  EXPECT_EQ(Key.GetPublicKey(), FromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));

  TkrSignatureEd25519Sha256 Signer;
  Signer.Init();
  Signer.SetPrivateKey(Key);
  const TkrByteArray Data = Bytes("signed data");
  Signer.Update(Data, 0, static_cast<int>(Data.size()));
  const TkrByteArray Sig = Signer.Sign();
  EXPECT_EQ(Sig.size(), 64u);

  TkrEd25519Key Public;
  Public.SetPublicKey(Key.GetPublicKey());
  EXPECT_THROW(Public.GetPrivateKey(), EkrCryptError);
  for (const std::string& Text : {std::string("signed data"), std::string("signed data!")}) {
    TkrSignatureEd25519Sha256 V;
    V.Init();
    V.SetPublicKey(Public);
    const TkrByteArray D = Bytes(Text);
    V.Update(D, 0, static_cast<int>(D.size()));
    EXPECT_EQ(V.VerifySignature(Sig), Text == "signed data");
  }
  EXPECT_THROW(Public.SetPublicKey({1, 2, 3}), EkrCryptError);

  TkrEd25519Key Generated;
  Generated.GenerateKey();
  EXPECT_EQ(Generated.GetPrivateKey().size(), 32u);
}

TEST(Ed25519, LoadsTheKeyFilesOpenSslWrites) {
  TTempDir Dir;
  const std::string Pem = Dir.File("ed.pem"), Der = Dir.File("pub.der");
  ASSERT_EQ(Shell("openssl genpkey -algorithm ed25519 -out " + Pem), 0);
  ASSERT_EQ(Shell("openssl pkey -in " + Pem + " -pubout -outform DER -out " + Der), 0);
  // The DER file is opened as binary because its bytes must not be changed on reading.
  std::ifstream PemIn(Pem), DerIn(Der, std::ios::binary);
  std::stringstream PemText, DerBytes;
  PemText << PemIn.rdbuf();
  DerBytes << DerIn.rdbuf();
  TkrEd25519Key Key;
  Key.LoadFromPem(PemText.str());
  // The raw public key is the last 32 bytes of its SubjectPublicKeyInfo.
  const std::string Spki = DerBytes.str();
  // Must stop the test here: with fewer than 32 bytes, the unsigned subtraction below would wrap
  // round and substr would throw.
  ASSERT_GE(Spki.size(), 32u);
  EXPECT_EQ(Key.GetPublicKey(), Bytes(Spki.substr(Spki.size() - 32)));
  // An RSA key is not an Ed25519 key, and the other way round.
  TkrCryptApiRsaKey Rsa;
  EXPECT_THROW(Rsa.LoadFromPem(PemText.str()), EkrCryptError);
  EXPECT_THROW(Key.LoadFromPem("no key here"), EkrCryptError);
}

TEST(RsaKey, BlobsWithATrailingOrMissingByteAreRefused) {
  TTempDir Dir;
  ASSERT_EQ(Shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + Dir.File("k.pem")),
            0);
  ASSERT_EQ(
      Shell("openssl pkey -in " + Dir.File("k.pem") + " -pubout -outform DER -out " + Dir.File("spki.der")),
      0);
  ASSERT_EQ(Shell("openssl rsa -in " + Dir.File("k.pem") + " -RSAPublicKey_out -outform DER -out " +
                  Dir.File("pkcs1pub.der")),
            0);
  ASSERT_EQ(Shell("openssl rsa -in " + Dir.File("k.pem") + " -traditional -outform DER -out " +
                  Dir.File("pkcs1priv.der")),
            0);
  auto Read = [&](const std::string& AName) {
    std::ifstream In(Dir.File(AName), std::ios::binary);
    return TkrByteArray(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  };
  struct Case {
    const char* Name;
    TkrByteArray Blob;
    std::function<void(TkrCryptApiRsaKey&, const TkrByteArray&)> Set;
  };
  const Case Cases[] = {
      {"SubjectPublicKeyInfo", Read("spki.der"),
       [](TkrCryptApiRsaKey& K, const TkrByteArray& B) { K.SetPublicKeyInfo(B); }},
      {"PKCS #1 public key", Read("pkcs1pub.der"),
       [](TkrCryptApiRsaKey& K, const TkrByteArray& B) { K.SetRsaPublicKey(B); }},
      {"PKCS #1 private key", Read("pkcs1priv.der"),
       [](TkrCryptApiRsaKey& K, const TkrByteArray& B) { K.SetRsaPrivateKey(B); }},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    ASSERT_GT(C.Blob.size(), 100u);
    TkrByteArray Longer = C.Blob, Zero = C.Blob, Shorter = C.Blob;
    Longer.push_back(0x05);
    Zero.push_back(0x00);
    Shorter.pop_back();
    for (const TkrByteArray* Bad : {&Longer, &Zero, &Shorter}) {
      TkrCryptApiRsaKey K;
      K.Init();
      try {
        C.Set(K, *Bad);
        ADD_FAILURE() << "a blob of " << Bad->size() << " bytes was taken for a key of " << C.Blob.size();
      } catch (const EkrCryptError& E) {
        EXPECT_EQ(E.ErrorCode(), NTE_BAD_DATA);
        EXPECT_EQ(E.Message(), "CryptImportKey error - " + std::to_string(NTE_BAD_DATA));
      }
    }
    // The exact blob still loads afterwards, and is the key openssl made.
    TkrCryptApiRsaKey K;
    K.Init();
    C.Set(K, C.Blob);
    EXPECT_EQ(K.KeyLength(), 1024);
    EXPECT_EQ(K.GetPublicKeyInfo(), Read("spki.der"));
  }
}
