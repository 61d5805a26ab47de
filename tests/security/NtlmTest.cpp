// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "common/KrAssert.h"
#include "crypto/krCryptMac.h"
#include "platform/krStreams.h"
#include "security/krNtlm.h"
#include "security/krSspiAuth.h"

using namespace krinet;

namespace {

// The tests check NTLM from the bottom up: the MD4 digest, the NTLMv2 keys and responses, the
// messages that carry them, the split of a login name, and the client context that runs the
// exchange. The helpers convert hex, read and write little-endian fields and build a server's
// CHALLENGE by hand, so the parser is tested on bytes the library did not lay out. Fixed
// challenges and a fixed time make the responses comparable with published values. The context
// chooses its own client challenge, so its test recomputes the proof as a server would.
std::string Hex(const TkrByteArray& A) {
  static const char D[] = "0123456789abcdef";
  std::string S;
  for (std::uint8_t B : A) {
    S += D[B >> 4];
    S += D[B & 15];
  }
  return S;
}

TkrByteArray FromHex(const std::string& S) {
  TkrByteArray A;
  // Testing I + 1 rather than subtracting from the size keeps an empty string from underflowing;
  // an odd last digit is dropped.
  for (std::size_t I = 0; I + 1 < S.size(); I += 2)
    A.push_back(static_cast<std::uint8_t>(std::stoi(S.substr(I, 2), nullptr, 16)));
  return A;
}

TkrByteArray Bytes(const std::string& S) {
  return TkrByteArray(S.begin(), S.end());
}

std::uint16_t Word(const TkrByteArray& A, std::size_t P) {
  // Little-endian: the bytes 35 82 read as 0x8235. The caller must make sure that both bytes
  // exist.
  return static_cast<std::uint16_t>(A[P] | A[P + 1] << 8);
}
std::uint32_t DWord(const TkrByteArray& A, std::size_t P) {
  // Each byte is widened before the shift, since a byte of 0x80 or more shifted by 24 as an int
  // would reach the sign bit.
  return std::uint32_t(A[P]) | std::uint32_t(A[P + 1]) << 8 | std::uint32_t(A[P + 2]) << 16 |
         std::uint32_t(A[P + 3]) << 24;
}
void PutWord(TkrByteArray& A, std::size_t P, std::uint32_t V) {
  // Keeps the low 16 bits of V: 0x7FFF is stored as FF 7F.
  A[P] = static_cast<std::uint8_t>(V);
  A[P + 1] = static_cast<std::uint8_t>(V >> 8);
}
void PutDWord(TkrByteArray& A, std::size_t P, std::uint32_t V) {
  // Lowest byte first: 48 is stored as 30 00 00 00.
  for (int I = 0; I < 4; ++I) A[P + I] = static_cast<std::uint8_t>(V >> (8 * I));
}

// The payload a length/offset field of a message points to.
TkrByteArray Field(const TkrByteArray& M, std::size_t AFieldOffset) {
  // A field is a length word, a maximum length word and an offset of four bytes. For the field at
  // 12 the length is read at 12 and the offset at 16; the maximum at 14 is not looked at.
  std::uint16_t Len = Word(M, AFieldOffset);
  std::uint32_t Off = DWord(M, AFieldOffset + 4);
  if (Off + Len > M.size()) {
    // Records the failure and returns an empty payload, so the calling test goes on to its own
    // size checks instead of reading past the message.
    ADD_FAILURE() << "field at " << AFieldOffset << " points outside the message";
    return {};
  }
  return TkrByteArray(M.begin() + Off, M.begin() + Off + Len);
}

TkrByteArray HmacMd5(const TkrByteArray& AKey, const TkrByteArray& AData) {
  // The key goes in first, then the data, then Done delivers the 16 bytes. The tests use this to
  // compute a proof without the NTLM functions that made it.
  TkrHmacMd5 Mac;
  Mac.Init(AKey);
  Mac.Update(AData, 0, static_cast<int>(AData.size()));
  TkrByteArray R;
  Mac.Done(R);
  return R;
}

// The reference values of the published NTLMv2 example.
const char* const ServerChallengeHex = "0123456789abcdef";
const char* const ClientChallengeHex = "aaaaaaaaaaaaaaaa";
// Each entry is an id word, a length word and the value, so the two names take 16 bytes each and
// the end marker 4, which makes 36 bytes.
const char* const TargetInfoHex =
    "02000c0044006f006d00610069006e00"   // MsvAvNbDomainName "Domain"
    "01000c005300650072007600650072 00"  // MsvAvNbComputerName "Server"
    "00000000";                          // MsvAvEOL

TkrByteArray TargetInfo() {
  // FromHex reads fixed pairs, so the space in the literal would shift the digits after it and has
  // to go first.
  std::string S = TargetInfoHex;
  S.erase(std::remove(S.begin(), S.end(), ' '), S.end());
  return FromHex(S);
}

// A CHALLENGE message as a server writes it: target name "Domain" in UTF-16LE, then the target info.
TkrByteArray ChallengeMessage(const TkrByteArray& AInfo, std::uint32_t AFlags = 0xE28A8235) {
  TkrByteArray Name = NtlmUnicode("Domain");
  // The fixed header is 48 bytes; what is not set below, such as bytes 32 to 39, stays zero.
  TkrByteArray M(48, 0);
  // Eight bytes, because the signature includes the terminating zero of the literal.
  std::memcpy(M.data(), "NTLMSSP", 8);
  PutDWord(M, 8, 2);
  // Length and maximum length are written alike; the name follows the header directly, at offset
  // 48.
  PutWord(M, 12, Name.size());
  PutWord(M, 14, Name.size());
  PutDWord(M, 16, 48);
  PutDWord(M, 20, AFlags);
  TkrByteArray SC = FromHex(ServerChallengeHex);
  std::copy(SC.begin(), SC.end(), M.begin() + 24);
  PutWord(M, 40, AInfo.size());
  PutWord(M, 42, AInfo.size());
  // "Domain" takes 12 bytes in UTF-16LE, so the info starts at 60 and, with its usual 36 bytes,
  // the message ends at 96. Some malformed cases below rely on these positions.
  PutDWord(M, 44, static_cast<std::uint32_t>(48 + Name.size()));
  M.insert(M.end(), Name.begin(), Name.end());
  M.insert(M.end(), AInfo.begin(), AInfo.end());
  return M;
}

}  // namespace

TEST(NtlmMd4, MatchesReferenceDigests) {
  struct {
    std::string Input, Digest;
  } Cases[] = {
      {.Input = "", .Digest = "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {.Input = "abc", .Digest = "a448017aaf21d8525fc10ae87aa6729d"},
      {.Input = "message digest", .Digest = "d9130a8164549fe818874806e1c7014b"},
      {.Input = "abcdefghijklmnopqrstuvwxyz", .Digest = "d79e1c308aa5bbcdeea8ed63df412da9"},
      // 80 bytes: the length no longer fits the first padded block.
      {.Input = "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       .Digest = "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (const auto& C : Cases) EXPECT_EQ(Hex(NtlmMd4(Bytes(C.Input))), C.Digest) << '"' << C.Input << '"';
}

TEST(NtlmV2, MatchesPublishedExample) {
  // The NT hash is the MD4 digest of the password in UTF-16LE; the next step uses it as the HMAC
  // key over the user and domain names.
  EXPECT_EQ(Hex(NtlmNtHash("Password")), "a46ecfd7d3e5be03630ec990b6f5164d");
  TkrByteArray Owf = NtlmNtowfV2("Password", "User", "Domain");
  EXPECT_EQ(Hex(Owf), "0c868a403bfd7a93a3001ef22ef02e3f");

  TkrNtlmResponses R =
      NtlmV2Responses(Owf, FromHex(ServerChallengeHex), FromHex(ClientChallengeHex), 0, TargetInfo());
  EXPECT_EQ(Hex(R.NtProofStr), "68cd0ab851e51c96aabc927bebef6a1c");
  // The response is the 16-byte proof followed by the blob it covers. With the time given as 0,
  // the blob is 28 fixed bytes, the 36 bytes of target info and 4 zero bytes.
  EXPECT_EQ(Hex(TkrByteArray(R.NtResponse.begin() + 16, R.NtResponse.end())),
            "01010000000000000000000000000000aaaaaaaaaaaaaaaa0000000002000c0044006f006d00610069006e000100"
            "0c005300650072007600650072000000000000000000");
  EXPECT_EQ(Hex(R.SessionBaseKey), "8de40ccadbc14a82f15cb0ad0de95ca3");
  // A 16-byte MAC followed by the client challenge itself, 24 bytes together.
  EXPECT_EQ(Hex(R.LmResponse), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
}

TEST(NtlmV2, UserNameIsUpperCasedButDomainIsNot) {
  EXPECT_EQ(NtlmNtowfV2("Password", "user", "Domain"), NtlmNtowfV2("Password", "USER", "Domain"));
  EXPECT_NE(NtlmNtowfV2("Password", "User", "domain"), NtlmNtowfV2("Password", "User", "Domain"));
  // Non-ASCII letters fold too: "ü" and "Ü" are the same account.
  EXPECT_EQ(NtlmNtowfV2("p", "m\xC3\xBCller", ""), NtlmNtowfV2("p", "M\xC3\x9CLLER", ""));
}

TEST(NtlmMessages, AuthenticateCarriesTheExampleResponses) {
  TkrNtlmChallenge C;
  ASSERT_TRUE(NtlmParseChallenge(ChallengeMessage(TargetInfo()), C));
  EXPECT_EQ(C.TargetName, "Domain");
  EXPECT_EQ(Hex(C.ServerChallenge), ServerChallengeHex);
  EXPECT_EQ(C.TargetInfo, TargetInfo());

  TkrByteArray M =
      NtlmBuildAuthenticate(C, "User", "Domain", "Password", "COMPUTER", FromHex(ClientChallengeHex), 0);
  // The flags read below occupy bytes 60 to 63, so a shorter message must stop the test here.
  ASSERT_GE(M.size(), 64u);
  // The length is passed explicitly, because a plain literal would end at its zero byte.
  EXPECT_EQ(std::string(M.begin(), M.begin() + 8), std::string("NTLMSSP\0", 8));
  EXPECT_EQ(DWord(M, 8), 3u);
  EXPECT_EQ(Hex(Field(M, 12)), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
  TkrByteArray Nt = Field(M, 20);
  ASSERT_GT(Nt.size(), 16u);
  EXPECT_EQ(Hex(TkrByteArray(Nt.begin(), Nt.begin() + 16)), "68cd0ab851e51c96aabc927bebef6a1c");
  EXPECT_EQ(Field(M, 28), NtlmUnicode("Domain"));
  EXPECT_EQ(Field(M, 36), NtlmUnicode("User"));
  EXPECT_EQ(Field(M, 44), NtlmUnicode("COMPUTER"));
  // The field at 52 is for a session key, and none is sent.
  EXPECT_TRUE(Field(M, 52).empty());
  std::uint32_t Flags = DWord(M, 60);
  EXPECT_TRUE(Flags & NTLMSSP_NEGOTIATE_UNICODE);
  EXPECT_FALSE(Flags & NTLMSSP_NEGOTIATE_OEM);
}

TEST(NtlmMessages, OemChallengeGetsOemStrings) {
  TkrNtlmChallenge C;
  ASSERT_TRUE(
      NtlmParseChallenge(ChallengeMessage(TargetInfo(), NTLMSSP_NEGOTIATE_OEM | NTLMSSP_NEGOTIATE_NTLM), C));
  TkrByteArray M = NtlmBuildAuthenticate(C, "User", "Domain", "Password", "", FromHex(ClientChallengeHex), 0);
  // The server offered OEM without Unicode, so the names go out with one byte per character and
  // the reply's flags must say the same.
  EXPECT_EQ(Field(M, 36), Bytes("User"));
  EXPECT_EQ(Field(M, 28), Bytes("Domain"));
  EXPECT_TRUE(DWord(M, 60) & NTLMSSP_NEGOTIATE_OEM);
  EXPECT_FALSE(DWord(M, 60) & NTLMSSP_NEGOTIATE_UNICODE);
}

TEST(NtlmMessages, ServerTimeStampIsUsedAndLmResponseZeroed) {
  // MsvAvTimestamp (7) with an arbitrary file time, before the EOL.
  TkrByteArray Info = TargetInfo();
  TkrByteArray Stamp = FromHex("070008000102030405060708");
  // The last four bytes are the end marker; a pair placed after it would not belong to the list.
  Info.insert(Info.end() - 4, Stamp.begin(), Stamp.end());
  TkrNtlmChallenge C;
  ASSERT_TRUE(NtlmParseChallenge(ChallengeMessage(Info), C));
  // The local time 99 is passed in to show that the server's time stamp takes precedence over it.
  TkrByteArray M =
      NtlmBuildAuthenticate(C, "User", "Domain", "Password", "", FromHex(ClientChallengeHex), 99);
  // With a server time stamp the LM response is 24 zero bytes in place of a computed value.
  EXPECT_EQ(Field(M, 12), TkrByteArray(24, 0));
  TkrByteArray Nt = Field(M, 20);
  ASSERT_GE(Nt.size(), 32u);
  // The time stands 8 bytes into the blob, which itself follows the 16-byte proof, hence offset
  // 24.
  EXPECT_EQ(Hex(TkrByteArray(Nt.begin() + 24, Nt.begin() + 32)), "0102030405060708");
}

TEST(NtlmMessages, MalformedChallengesAreRejected) {
  const TkrByteArray Good = ChallengeMessage(TargetInfo());
  // Good with one edit.
  const auto Patched = [&](const std::function<void(TkrByteArray&)>& AEdit) {
    // Works on a copy, so each case differs from the good message by its own edit alone.
    TkrByteArray M = Good;
    AEdit(M);
    return M;
  };
  // The offsets follow from the 96-byte message. Byte 96 - 34 = 62 is the length of the first AV
  // pair at 60, raised from 12 to 127 while the info has 36 bytes. An info length of 32 cuts off
  // exactly the 4-byte end marker.
  struct {
    const char* What;
    TkrByteArray Message;
  } Cases[] = {
      {.What = "empty", .Message = {}},
      {.What = "cut inside the header", .Message = TkrByteArray(Good.begin(), Good.begin() + 20)},
      {.What = "wrong signature", .Message = Patched([](TkrByteArray& M) { M[0] = 'X'; })},
      {.What = "negotiate instead of challenge", .Message = Patched([](TkrByteArray& M) { M[8] = 1; })},
      {.What = "target name beyond the end",
       .Message = Patched([](TkrByteArray& M) { PutDWord(M, 16, 0xFFFFFFF0); })},
      {.What = "target info longer than the message",
       .Message = Patched([](TkrByteArray& M) { PutWord(M, 40, 0x7FFF); })},
      {.What = "AV pair running past the info",
       .Message = Patched([](TkrByteArray& M) { M[M.size() - 34] = 0x7F; })},
      {.What = "target info without EOL", .Message = Patched([](TkrByteArray& M) { PutWord(M, 40, 32); })},
  };
  for (auto& C : Cases) {
    TkrNtlmChallenge Out;
    EXPECT_FALSE(NtlmParseChallenge(C.Message, Out)) << C.What;
  }
}

TEST(AuthIdentity, SplitsDomainFromUser) {
  // Either slash separates the domain, but a backslash wins wherever it stands: "CO/RP\alice" and
  // "CORP\al/ice" both split there and keep the forward slash.
  struct {
    std::string Input, Domain, User;
  } Cases[] = {
      {.Input = "CORP\\alice", .Domain = "CORP", .User = "alice"},
      {.Input = "CORP/alice", .Domain = "CORP", .User = "alice"},
      {.Input = "CORP\\al/ice", .Domain = "CORP", .User = "al/ice"},
      {.Input = "CO/RP\\alice", .Domain = "CO/RP", .User = "alice"},
      {.Input = "alice", .Domain = "", .User = "alice"},
  };
  for (const auto& C : Cases) {
    TkrAuthIdentity Id(C.Input, "pw");
    EXPECT_EQ(Id.Domain(), C.Domain) << C.Input;
    EXPECT_EQ(Id.User(), C.User) << C.Input;
    EXPECT_EQ(Id.Password(), "pw");
  }
}

TEST(AuthIdentity, GetIdentityLeavesMissingPartsEmpty) {
  TkrAuthIdentity Id("alice", "");
  TkrSecWinntAuthIdentity* S = Id.GetIdentity();
  ASSERT_NE(S->User, nullptr);
  EXPECT_STREQ(S->User, "alice");
  // The length counts characters without the terminating zero.
  EXPECT_EQ(S->UserLength, 5u);
  // A missing part is a null pointer with length 0, not a pointer to an empty string.
  EXPECT_EQ(S->Domain, nullptr);
  EXPECT_EQ(S->DomainLength, 0u);
  EXPECT_EQ(S->Password, nullptr);
  EXPECT_EQ(S->PasswordLength, 0u);
  EXPECT_EQ(S->Flags, SEC_WINNT_AUTH_IDENTITY_ANSI);
}

TEST(NtAuthSspi, GenerateTokenRunsTheWholeExchange) {
  TkrAuthIdentity Id("Domain\\User", "Password");
  TkrNtAuthClientSspi Ctx;
  TkrMemoryStream S;
  // False means that the exchange goes on: the stream now holds the client's first message,
  // rewound to be sent.
  EXPECT_FALSE(Ctx.GenerateToken("NTLM", S, &Id, "mail.example"));
  TkrByteArray Negotiate = S.Bytes();
  EXPECT_EQ(S.Position(), 0);
  ASSERT_EQ(Negotiate.size(), 32u);
  EXPECT_EQ(DWord(Negotiate, 8), 1u);

  TkrByteArray Challenge = ChallengeMessage(TargetInfo());
  // One stream carries both directions. The client's message has to be cleared and the position
  // reset after writing, so that the next call reads the server's reply from its start.
  S.SetSize(0);
  S.WriteBytes(Challenge);
  S.SetPosition(0);
  EXPECT_TRUE(Ctx.GenerateToken("NTLM", S, &Id, "mail.example"));
  EXPECT_EQ(S.Position(), 0);
  TkrByteArray Auth = S.Bytes();
  ASSERT_GE(Auth.size(), 64u);
  EXPECT_EQ(DWord(Auth, 8), 3u);

  // Verify as a server would: recompute the proof over the blob the client sent.
  TkrByteArray Nt = Field(Auth, 20);
  // The proof takes 16 bytes and the fixed start of the blob 28, so a response that carries target
  // info is longer than 44.
  ASSERT_GT(Nt.size(), 44u);
  TkrByteArray Blob(Nt.begin() + 16, Nt.end());
  // The proof is the HMAC over the server challenge followed by the blob, in that order.
  TkrByteArray Data = FromHex(ServerChallengeHex);
  Data.insert(Data.end(), Blob.begin(), Blob.end());
  EXPECT_EQ(HmacMd5(NtlmNtowfV2("Password", "User", "Domain"), Data),
            TkrByteArray(Nt.begin(), Nt.begin() + 16));
  EXPECT_EQ(Field(Auth, 36), NtlmUnicode("User"));
  EXPECT_EQ(Field(Auth, 28), NtlmUnicode("Domain"));
  // Two logins never share a client challenge.
  TkrNtAuthClientSspi Ctx2;
  TkrMemoryStream S2;
  Ctx2.GenerateToken("NTLM", S2, &Id, "");
  S2.SetSize(0);
  S2.WriteBytes(Challenge);
  S2.SetPosition(0);
  Ctx2.GenerateToken("NTLM", S2, &Id, "");
  TkrByteArray Nt2 = Field(S2.Bytes(), 20);
  ASSERT_GE(Nt2.size(), 32u);
  // Bytes 32 to 39 hold the client challenge: 16 of proof, then 8 of blob header and 8 of time
  // come before it.
  EXPECT_NE(TkrByteArray(Nt.begin() + 32, Nt.begin() + 40), TkrByteArray(Nt2.begin() + 32, Nt2.begin() + 40));
}

TEST(NtAuthSspi, FailuresRaiseThePackageStatus) {
  TkrAuthIdentity Id("User", "Password");
  struct {
    const char* What;
    std::string Package;
    bool WithIdentity;
    TkrByteArray ServerToken = {};  // empty: fail on the first step
    TkrSecStatus Status;
  } Cases[] = {
      {.What = "no identity", .Package = "NTLM", .WithIdentity = false, .Status = SEC_E_NO_CREDENTIALS},
      {.What = "unknown package",
       .Package = "NoSuchPackage",
       .WithIdentity = true,
       .Status = SEC_E_SECPKG_NOT_FOUND},
      {.What = "garbage challenge",
       .Package = "NTLM",
       .WithIdentity = true,
       .ServerToken = Bytes("this is not a challenge"),
       .Status = SEC_E_INVALID_TOKEN},
      {.What = "negotiate echoed back",
       .Package = "Negotiate",
       .WithIdentity = true,
       .ServerToken = NtlmBuildNegotiate(),
       .Status = SEC_E_INVALID_TOKEN},
  };
  for (auto& C : Cases) {
    SCOPED_TRACE(C.What);
    TkrNtAuthClientSspi Ctx;
    TkrMemoryStream S;
    const auto E = krtest::ExpectRaise<EkrSSPIError>(
        [&] {
          if (!C.ServerToken.empty()) {
            // A failed assertion leaves just the lambda, not the test. This first step must
            // succeed, so that the error expected comes from the server's token.
            ASSERT_FALSE(Ctx.GenerateToken(C.Package, S, C.WithIdentity ? &Id : nullptr, ""));
            S.SetSize(0);
            S.WriteBytes(C.ServerToken);
            S.SetPosition(0);
          }
          // Without a server token this is the first call and must raise by itself; otherwise it
          // is the second one and reads the bad token.
          Ctx.GenerateToken(C.Package, S, C.WithIdentity ? &Id : nullptr, "");
        },
        {.Code = C.Status});
    // The exception is examined only if one was caught, so a case that raised nothing does not end
    // the loop.
    if (E) {
      EXPECT_FALSE(E->Message().empty());
    }
  }
}
