// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>

#include "crypto/krConfig.h"
#include "crypto/krCryptHash.h"
#include "crypto/krCryptMac.h"

using namespace krinet;

namespace {

TkrByteArray Bytes(const std::string& S) {
  return TkrByteArray(S.begin(), S.end());
}

// The high half of each byte comes first: 0xa9 gives "a", then "9".
std::string Hex(const TkrByteArray& B) {
  static const char D[] = "0123456789abcdef";
  std::string S;
  for (auto C : B) {
    S += D[C >> 4];
    S += D[C & 15];
  }
  return S;
}

// Init comes first, so an object that already holds other data still gives the digest of AText
// alone.
std::string Digest(TkrHash& AHash, const std::string& AText) {
  TkrByteArray Data = Bytes(AText), Out;
  AHash.Init();
  AHash.Update(Data, 0, static_cast<int>(Data.size()));
  AHash.Done(Out);
  return Hex(Out);
}

// Selects MD5 through the three overrides. The MAC tests use it to work out by hand the digest
// that replaces an over-long key.
class TkrMd5ForTest : public TkrCryptApiHash {
 public:
  ALG_ID GetHashAlgorithm() override { return CALG_MD5; }
  std::string GetCSP() override { return ""; }
  std::uint32_t GetProviderType() override { return PROV_RSA_FULL; }
};

}  // namespace

TEST(CryptHash, Digest_GivesFips180VectorsAndSizes) {
  TkrSha1 Sha1;
  TkrSha256 Sha256;
  EXPECT_EQ(Sha1.GetHashSize(), 20);
  EXPECT_EQ(Sha256.GetHashSize(), 32);
  EXPECT_EQ(Digest(Sha1, "abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Digest(Sha256, "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // These 56 bytes leave too little room in a 64-byte block for the padding byte and the 8-byte
  // length (56 + 1 + 8 = 65), so this vector also covers padding that spills into a second block.
  EXPECT_EQ(Digest(Sha1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
}

TEST(CryptHash, Digest_IsReadyAgainAfterDone) {
  TkrSha256 Reused;
  std::string First = Digest(Reused, "first message");
  // Data fed in pieces and from an offset, without an explicit Init: Done re-initialised the object.
  TkrByteArray Data = Bytes("xxsecond message");
  // Offset 2 skips "xx" and takes the 7 bytes "second "; the next call takes the remaining 16 - 9
  // = 7 bytes, "message".
  Reused.Update(Data, 2, 7);
  Reused.Update(Data, 9, static_cast<int>(Data.size()) - 9);
  TkrByteArray Out;
  Reused.Done(Out);
  TkrSha256 Fresh1, Fresh2;
  EXPECT_EQ(First, Digest(Fresh1, "first message"));
  EXPECT_EQ(Hex(Out), Digest(Fresh2, "second message"));
}

TEST(CryptHash, Digest_RangeOutsideBufferRaises) {
  TkrSha1 Sha1;
  TkrByteArray Data = Bytes("abc");
  // The start is inside the 3-byte array but 2 + 5 = 7 runs past its end. The next call has a
  // negative start.
  EXPECT_THROW(Sha1.Update(Data, 2, 5), EkrCryptError);
  EXPECT_THROW(Sha1.Update(Data, -1, 1), EkrCryptError);
}

TEST(CryptMac, HmacMd5_PassesRfc2202Cases) {
  struct Case {
    TkrByteArray Key;
    TkrByteArray Data;
    const char* Mac;
  };
  const Case Cases[] = {
      {TkrByteArray(16, 0x0b), Bytes("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
      {Bytes("Jefe"), Bytes("what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738"},
      {TkrByteArray(16, 0xaa), TkrByteArray(50, 0xdd), "56be34521d144c88dbb8c733f0e8b3f6"},
      {TkrByteArray{1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                    14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25},
       TkrByteArray(50, 0xcd), "697eaf0aca3a3aea3a75164746ffaa79"},
      {TkrByteArray(16, 0x0c), Bytes("Test With Truncation"), "56461ef2342edc00f9bab995690efd4c"},
      {TkrByteArray(80, 0xaa), Bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {TkrByteArray(80, 0xaa),
       Bytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
       "6f630fad67cda0ee1fb1f562db3aa53e"},
  };
  // One object serves every case, so each Init must fully replace the previous key, including
  // going from an 80-byte key to another message under the same key.
  TkrHmacMd5 Mac;
  for (const Case& C : Cases) {
    Mac.Init(C.Key);
    Mac.Update(C.Data, 0, static_cast<int>(C.Data.size()));
    TkrByteArray Out;
    Mac.Done(Out);
    EXPECT_EQ(Hex(Out), C.Mac) << "key size " << C.Key.size();
  }
}

TEST(CryptMac, HmacMd5_UsesBlockSizeKeyDirectlyAndHashesLongerKey) {
  // A 64-byte key is taken as it is; a 65-byte key is replaced by its MD5 (the MAC then equals the
  // MAC under that digest as the key).
  TkrByteArray Key64(64, 0x42), Key65(65, 0x42), Msg = Bytes("message");
  auto Mac = [&](const TkrByteArray& K) {
    TkrHmacMd5 M;
    M.Init(K);
    M.Update(Msg, 0, static_cast<int>(Msg.size()));
    TkrByteArray Out;
    M.Done(Out);
    return Hex(Out);
  };
  auto Md5 = [](const TkrByteArray& K) {
    TkrMd5ForTest H;
    H.Init();
    H.Update(K, 0, static_cast<int>(K.size()));
    TkrByteArray Out;
    H.Done(Out);
    return Out;
  };
  // Equal MACs show that 65 bytes, one more than the MD5 block, are hashed first. The 64-byte key
  // must differ from its digest's MAC, which pins the boundary exactly.
  EXPECT_EQ(Mac(Key65), Mac(Md5(Key65)));
  EXPECT_NE(Mac(Key64), Mac(Md5(Key64)));
  // The key taken from a range of a larger array, as Init(AKey, AStart, ACount) does.
  TkrByteArray Padded(68, 0x42);
  // Bytes 3 to 66 hold the 64 key bytes. Their neighbours have other values, so a range that is
  // off by one at either end changes the MAC.
  Padded[0] = Padded[1] = Padded[2] = 0;
  Padded[67] = 0x99;
  TkrHmacMd5 M;
  M.Init(Padded, 3, 64);
  M.Update(Msg, 0, static_cast<int>(Msg.size()));
  TkrByteArray Out;
  M.Done(Out);
  EXPECT_EQ(Hex(Out), Mac(Key64));
}

TEST(CryptMac, HmacMd5_UpdateValueHashesMostSignificantByteFirst) {
  TkrHmacMd5 ByValue, ByBytes;
  TkrByteArray Key = Bytes("key"), Four{1, 2, 3, 4}, A, B;
  ByValue.Init(Key);
  // The explicit uint32_t selects the overload that takes a number. 0x01020304 must be fed as 1,
  // 2, 3, 4, not in the reversed order a little-endian machine keeps in memory.
  ByValue.Update(std::uint32_t{0x01020304});
  ByValue.Done(A);
  ByBytes.Init(Key);
  ByBytes.Update(Four, 0, 4);
  ByBytes.Done(B);
  EXPECT_EQ(Hex(A), Hex(B));
  // The key stays in force after Done: the same message gives the same MAC again.
  ByValue.Update(Four, 0, 4);
  TkrByteArray Again;
  ByValue.Done(Again);
  EXPECT_EQ(Hex(Again), Hex(A));
}

TEST(CryptMac, HmacMd5_DoneWithoutUpdateFailsInGetHashParam) {
  TkrHmacMd5 Mac;
  // Init alone sets the key but feeds no data, and Done then raises instead of giving the MAC of
  // an empty message. A caller that may have nothing to authenticate has to handle this.
  Mac.Init(Bytes("key"));
  TkrByteArray Out;
  try {
    Mac.Done(Out);
    FAIL() << "Done without data succeeded";
  } catch (const EkrCryptError& E) {
    EXPECT_EQ(E.ErrorCode(), NTE_BAD_HASH);
    EXPECT_EQ(E.Message(), "CryptGetHashParam error - " + std::to_string(NTE_BAD_HASH));
  }
}

// The challenge is the first argument and the secret the second; swapping them gives another MAC.
TEST(CryptMac, HmacMd5Hex_GivesLowerCaseHexOrEmpty) {
  // The CRAM-MD5 example exchange of RFC 2195.
  EXPECT_EQ(HmacMd5Hex("<1896.697170952@postoffice.reston.mci.net>", "tanstaaftanstaaf"),
            "b913a602c7eda7a495b4e6e7334d3890");
  // An empty challenge or an empty key gives an empty string, not a MAC and not an exception.
  EXPECT_EQ(HmacMd5Hex("challenge", ""), "");
  EXPECT_EQ(HmacMd5Hex("", "key"), "");
}

TEST(Config, CreateInstance_FollowsSetType) {
  TkrConfig Config;
  Config.SetType("sha1", ConfigClassOf<TkrSha1>());
  Config.SetType("digest", ConfigClassOf<TkrSha1>());
  Config.SetType("DIGEST", ConfigClassOf<TkrSha256>());  // same name without case: replaced
  // Three registrations under two distinct names: "DIGEST" replaced "digest", while "sha1" stands
  // apart.
  EXPECT_EQ(Config.Types().Count(), 2);
  // Obj owns the instance, and Hash below only looks into it, so Obj must outlive Hash.
  auto Obj = Config.CreateInstance("Digest");
  auto* Hash = dynamic_cast<TkrSha256*>(Obj.get());
  ASSERT_NE(Hash, nullptr);
  EXPECT_EQ(Hash->GetHashSize(), 32);
  EXPECT_NE(dynamic_cast<TkrSha1*>(Config.CreateInstance("sha1").get()), nullptr);
  // Registering a null class leaves the name without anything to create, so it then behaves like a
  // name that was never set.
  Config.SetType("sha1", nullptr);
  EXPECT_EQ(Config.CreateInstance("sha1"), nullptr);
  EXPECT_EQ(Config.CreateInstance("unknown"), nullptr);

  // Settings are "name=value" lines; an absent name reads as an empty string.
  Config.Settings().Add("selector=mail");
  EXPECT_EQ(Config.GetConfig("selector"), "mail");
  EXPECT_EQ(Config.GetConfig("absent"), "");
}

TEST(CryptApi, RefusesUnknownHandlesAlgorithmsAndProviders) {
  HCRYPTHASH H = 0;
  // No call has issued this handle, so it must be looked up and refused, not used as a pointer.
  EXPECT_FALSE(CryptHashData(0xdeadbeef, nullptr, 0, 0));
  EXPECT_EQ(CryptGetLastError(), NTE_BAD_HASH);
  HCRYPTPROV P = 0;
  ASSERT_TRUE(CryptAcquireContextA(&P, nullptr, KR_DEFAULT_PROVIDER, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  EXPECT_TRUE(IsCryptApiLoaded());
  EXPECT_FALSE(CryptCreateHash(P, 12345, 0, 0, &H));
  EXPECT_EQ(CryptGetLastError(), NTE_BAD_ALGID);
  EXPECT_TRUE(CryptReleaseContext(P, 0));
  // The first release ended the handle, so the second must fail.
  EXPECT_FALSE(CryptReleaseContext(P, 0));
  // A provider that does not exist is refused with OpenSSL's text.
  EXPECT_FALSE(CryptAcquireContextA(&P, nullptr, "no-such-provider", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
}
