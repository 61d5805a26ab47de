// SPDX-License-Identifier: MIT
#include "security/krNtlm.h"

#include <openssl/rand.h>

#include <locale.h>
#include <clocale>
#include <cstring>
#include <ctime>
#include <cwctype>
#include <mutex>

#include "crypto/krCryptMac.h"
#include "security/krSspiAuth.h"
#include "text/krTranslator.h"

namespace krinet {

namespace {

// Answers an NTLMSSP server as the client, in two calls over one context. The first call emits a
// fixed negotiate message; the second parses the server's challenge and emits the authenticate
// message. Credentials keep user, domain and password between the calls, while the context keeps
// just a step number. For the answer the password is hashed with MD4, that hash keys an HMAC-MD5
// over user and domain, and the result keys the HMACs over the challenges. Message integers are
// read and written byte by byte, low byte first, whatever the host order.
const std::uint8_t Signature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

constexpr std::uint16_t MsvAvEOL = 0;
// The server's clock. A valid pair of this kind replaces the local time and blanks the LM response
// in NtlmBuildAuthenticate.
constexpr std::uint16_t MsvAvTimestamp = 7;

// Seconds between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t FileTimeUnixDelta = 11644473600ULL;

// AShift must lie in 1 to 31, because 0 would shift right by 32, which is undefined for a 32-bit
// value. The round tables use 3 to 19.
std::uint32_t Rotl(std::uint32_t AValue, int AShift) {
  return (AValue << AShift) | (AValue >> (32 - AShift));
}

// Folds one block into AState, which carries the digest from block to block. ABlock must have 64
// readable bytes.
void Md4Block(std::uint32_t AState[4], const std::uint8_t* ABlock) {
  std::uint32_t X[16];
  for (int I = 0; I < 16; ++I)
    X[I] = std::uint32_t(ABlock[I * 4]) | std::uint32_t(ABlock[I * 4 + 1]) << 8 |
           std::uint32_t(ABlock[I * 4 + 2]) << 16 | std::uint32_t(ABlock[I * 4 + 3]) << 24;
  std::uint32_t A = AState[0], B = AState[1], C = AState[2], D = AState[3];
  // F takes the bit of y where x is 1 and the bit of z where x is 0; G is the majority of the
  // three bits and H their parity.
  auto F = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (~x & z); };
  auto G = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (x & z) | (y & z); };
  auto H = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; };
  static const int S1[4] = {3, 7, 11, 19}, S2[4] = {3, 5, 9, 13}, S3[4] = {3, 9, 11, 15};
  // The order in which rounds two and three read the message words, while round one takes them in
  // sequence. The second step reads X[4] in round two and X[8] in round three.
  static const int K2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
  static const int K3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  // Each step updates a, d, c, b in turn; rotating the four names keeps one formula per round.
  for (int I = 0; I < 16; ++I) {
    std::uint32_t T = Rotl(A + F(B, C, D) + X[I], S1[I % 4]);
    // Sixteen steps are four full turns of the names, so each name is back on its own register
    // when the round ends. The additions to AState at the end depend on that.
    A = D;
    D = C;
    C = B;
    B = T;
  }
  for (int I = 0; I < 16; ++I) {
    std::uint32_t T = Rotl(A + G(B, C, D) + X[K2[I]] + 0x5A827999u, S2[I % 4]);
    A = D;
    D = C;
    C = B;
    B = T;
  }
  for (int I = 0; I < 16; ++I) {
    std::uint32_t T = Rotl(A + H(B, C, D) + X[K3[I]] + 0x6ED9EBA1u, S3[I % 4]);
    A = D;
    D = C;
    C = B;
    B = T;
  }
  AState[0] += A;
  AState[1] += B;
  AState[2] += C;
  AState[3] += D;
}

TkrByteArray HmacMd5(const TkrByteArray& AKey, const TkrByteArray& AData) {
  TkrHmacMd5 Mac;
  Mac.Init(AKey);
  Mac.Update(AData, 0, static_cast<int>(AData.size()));
  TkrByteArray Result;
  Mac.Done(Result);
  return Result;
}

TkrByteArray Concat(const TkrByteArray& A, const TkrByteArray& B) {
  TkrByteArray R(A);
  R.insert(R.end(), B.begin(), B.end());
  return R;
}

// Upper case of the user name as the NTOWFv2 key expects: full Unicode case mapping where the
// C.UTF-8 locale is present, ASCII otherwise.
std::u16string UpperWide(const std::u16string& AText) {
  // Created on first use and kept for the life of the process. When the locale is absent the
  // result is null and the ASCII branch below is taken. The global locale is not changed.
  static locale_t Loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::u16string R(AText);
  for (char16_t& C : R) {
    // Half of a surrogate pair is no character by itself, so it passes unchanged and characters
    // beyond U+FFFF keep their case.
    if (C >= 0xD800 && C <= 0xDFFF) continue;
    if (Loc)
      C = static_cast<char16_t>(towupper_l(static_cast<wint_t>(C), Loc));
    else if (C >= u'a' && C <= u'z')
      C = static_cast<char16_t>(C - 32);
  }
  return R;
}

// The low byte goes first on every host: U+0041 becomes 41 00.
TkrByteArray WideBytes(const std::u16string& AText) {
  TkrByteArray R;
  R.reserve(AText.size() * 2);
  for (char16_t C : AText) {
    R.push_back(static_cast<std::uint8_t>(C & 0xFF));
    R.push_back(static_cast<std::uint8_t>(C >> 8));
  }
  return R;
}

// Makes no bounds check, and neither does ReadDWord: the size has to be tested before the call.
std::uint16_t ReadWord(const TkrByteArray& A, std::size_t AOffset) {
  return static_cast<std::uint16_t>(A[AOffset] | (A[AOffset + 1] << 8));
}
std::uint32_t ReadDWord(const TkrByteArray& A, std::size_t AOffset) {
  return std::uint32_t(A[AOffset]) | std::uint32_t(A[AOffset + 1]) << 8 |
         std::uint32_t(A[AOffset + 2]) << 16 | std::uint32_t(A[AOffset + 3]) << 24;
}
// Overwrites bytes that must exist already, so the builders create the zero-filled header before
// they patch it.
void PutWord(TkrByteArray& A, std::size_t AOffset, std::uint16_t AValue) {
  A[AOffset] = static_cast<std::uint8_t>(AValue);
  A[AOffset + 1] = static_cast<std::uint8_t>(AValue >> 8);
}
void PutDWord(TkrByteArray& A, std::size_t AOffset, std::uint32_t AValue) {
  for (int I = 0; I < 4; ++I) A[AOffset + I] = static_cast<std::uint8_t>(AValue >> (8 * I));
}

// Reads the payload a length/max-length/offset field at AFieldOffset points to; false when it lies
// outside the message.
bool ReadField(const TkrByteArray& AMessage, std::size_t AFieldOffset, TkrByteArray& AValue) {
  // The max-length word at AFieldOffset + 2 is not read. All 8 bytes of the field must lie inside
  // the message, which the caller has to check.
  std::uint16_t Len = ReadWord(AMessage, AFieldOffset);
  std::uint32_t Offset = ReadDWord(AMessage, AFieldOffset + 4);
  // An empty field is accepted whatever its offset says, as nothing is read through it.
  if (Len == 0) {
    AValue.clear();
    return true;
  }
  // The first test keeps the subtraction from wrapping. In a message of 100 bytes, offset 90
  // passes with length 10 and fails with length 11.
  if (Offset > AMessage.size() || Len > AMessage.size() - Offset) return false;
  AValue.assign(AMessage.begin() + Offset, AMessage.begin() + Offset + Len);
  return true;
}

// Checks that the AV pairs are well formed and ends with MsvAvEOL; returns the time stamp when present.
bool WalkTargetInfo(const TkrByteArray& AInfo, bool& AHasTimeStamp, std::uint64_t& ATimeStamp) {
  AHasTimeStamp = false;
  std::size_t P = 0;
  // Running out of bytes before the end pair leaves the loop and returns false, so an unterminated
  // list is refused.
  while (P + 4 <= AInfo.size()) {
    std::uint16_t Id = ReadWord(AInfo, P), Len = ReadWord(AInfo, P + 2);
    P += 4;
    if (Len > AInfo.size() - P) return false;
    if (Id == MsvAvEOL) return true;
    // A time stamp pair of another length is stepped over like an unknown pair and does not fail
    // the walk.
    if (Id == MsvAvTimestamp && Len == 8) {
      ATimeStamp = 0;
      for (int I = 7; I >= 0; --I) ATimeStamp = (ATimeStamp << 8) | AInfo[P + I];
      AHasTimeStamp = true;
    }
    P += Len;
  }
  return false;
}

std::uint64_t FileTimeNow() {
  timespec Ts{};
  clock_gettime(CLOCK_REALTIME, &Ts);
  // File time counts ticks of 100 ns from 1601. Unix second 0 gives 11644473600 * 10000000 =
  // 116444736000000000, and 250 ns add 2 ticks.
  return (static_cast<std::uint64_t>(Ts.tv_sec) + FileTimeUnixDelta) * 10000000ULL +
         static_cast<std::uint64_t>(Ts.tv_nsec) / 100;
}

class TkrNtlmCredentials : public TkrSecCredentials {
 public:
  std::string User, Domain, Password;
};

class TkrNtlmContext : public TkrSecContext {
 public:
  int Step = 0;  // 1: negotiate sent; 2: authenticate sent
};

// Takes exactly ALength bytes, without stopping at a zero byte; a null pointer gives an empty
// string whatever the length.
std::string IdentityText(const char* AText, std::uint32_t ALength) {
  return AText ? std::string(AText, ALength) : std::string();
}

// Fills the first token buffer in the list, or appends one when there is none, so the message
// reaches the caller either way.
void SetOutputToken(TkrSecBufferDesc* AOutput, TkrByteArray AToken) {
  for (TkrSecBuffer& B : *AOutput)
    if (B.BufferType == SECBUFFER_TOKEN) {
      B.Data = std::move(AToken);
      return;
    }
  AOutput->push_back(TkrSecBuffer{SECBUFFER_TOKEN, std::move(AToken)});
}

TkrSecStatus Fail(TkrSecStatus AStatus, const std::string& AText) {
  SetSspiStatusText(AStatus, AText);
  return AStatus;
}

}  // namespace

// Digests whole blocks straight from AData, then pads the rest in a local tail. Empty input works
// too: its tail is one block with the 0x80 mark and a zero length.
TkrByteArray NtlmMd4(const TkrByteArray& AData) {
  std::uint32_t State[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
  std::size_t Full = AData.size() / 64 * 64;
  for (std::size_t P = 0; P < Full; P += 64) Md4Block(State, AData.data() + P);
  std::uint8_t Tail[128] = {};
  std::size_t Rest = AData.size() - Full;
  if (Rest) std::memcpy(Tail, AData.data() + Full, Rest);
  Tail[Rest] = 0x80;
  // The mark and the 8 length bytes must fit behind the rest. With 55 bytes left they end exactly
  // at 64; with 56 a second block is needed.
  std::size_t TailLen = Rest < 56 ? 64 : 128;
  std::uint64_t Bits = static_cast<std::uint64_t>(AData.size()) * 8;
  for (int I = 0; I < 8; ++I) Tail[TailLen - 8 + I] = static_cast<std::uint8_t>(Bits >> (8 * I));
  for (std::size_t P = 0; P < TailLen; P += 64) Md4Block(State, Tail + P);
  TkrByteArray Digest(16);
  for (int I = 0; I < 16; ++I) Digest[I] = static_cast<std::uint8_t>(State[I / 4] >> (8 * (I % 4)));
  return Digest;
}

TkrByteArray NtlmUnicode(const std::string& AText) {
  return WideBytes(TkrTranslator::StringToWide(AText));
}

TkrByteArray NtlmNtHash(const std::string& APassword) {
  return NtlmMd4(NtlmUnicode(APassword));
}

TkrByteArray NtlmNtowfV2(const std::string& APassword, const std::string& AUser, const std::string& ADomain) {
  // Only the user part is upper-cased. The domain enters the key as given, so its case changes the
  // result.
  std::u16string Key = UpperWide(TkrTranslator::StringToWide(AUser)) + TkrTranslator::StringToWide(ADomain);
  return HmacMd5(NtlmNtHash(APassword), WideBytes(Key));
}

TkrByteArray NtlmBuildNegotiate() {
  // Signature, type 1, flags, empty domain and workstation fields (offsets point past the header).
  TkrByteArray M(32, 0);
  std::memcpy(M.data(), Signature, 8);
  PutDWord(M, 8, 1);
  PutDWord(M, 12, KrNtlmNegotiateFlags);
  // Both name fields keep length 0 from the zero fill, and their offset 32 is the end of the
  // message.
  PutDWord(M, 20, 32);
  PutDWord(M, 28, 32);
  return M;
}

// Parses into a local object and moves it out at the end, so a false return leaves AChallenge
// untouched.
bool NtlmParseChallenge(const TkrByteArray& AMessage, TkrNtlmChallenge& AChallenge) {
  // 32 bytes cover all that is read without a further size test: the name field at 12, the flags
  // at 20 and the server challenge at 24 to 31.
  if (AMessage.size() < 32 || std::memcmp(AMessage.data(), Signature, 8) != 0 || ReadDWord(AMessage, 8) != 2)
    return false;
  TkrNtlmChallenge C;
  C.Flags = ReadDWord(AMessage, 20);
  C.ServerChallenge.assign(AMessage.begin() + 24, AMessage.begin() + 32);
  TkrByteArray Name;
  if (!ReadField(AMessage, 12, Name)) return false;
  if (C.Flags & NTLMSSP_NEGOTIATE_UNICODE) {
    std::u16string W;
    // An odd last byte is dropped, as it makes no full UTF-16 unit.
    for (std::size_t I = 0; I + 1 < Name.size(); I += 2) W += static_cast<char16_t>(ReadWord(Name, I));
    C.TargetName = TkrTranslator::WideToString(W);
  } else {
    C.TargetName.assign(Name.begin(), Name.end());
  }
  // Old servers end the message before the target information fields.
  if (AMessage.size() >= 48) {
    if (!ReadField(AMessage, 40, C.TargetInfo)) return false;
    bool HasTime = false;
    std::uint64_t Time = 0;
    // Refusing malformed pairs here lets NtlmBuildAuthenticate walk them again without looking at
    // the result.
    if (!C.TargetInfo.empty() && !WalkTargetInfo(C.TargetInfo, HasTime, Time)) return false;
  }
  AChallenge = std::move(C);
  return true;
}

TkrNtlmResponses NtlmV2Responses(const TkrByteArray& ANtowfV2, const TkrByteArray& AServerChallenge,
                                 const TkrByteArray& AClientChallenge, std::uint64_t ATimeStamp,
                                 const TkrByteArray& ATargetInfo) {
  // The time stamp goes to offset 8 and the client challenge, which must have at least 8 bytes, to
  // offset 16. The other bytes after the first two stay zero.
  TkrByteArray Blob(28, 0);
  Blob[0] = 1;  // RespType
  Blob[1] = 1;  // HiRespType
  for (int I = 0; I < 8; ++I) Blob[8 + I] = static_cast<std::uint8_t>(ATimeStamp >> (8 * I));
  std::memcpy(Blob.data() + 16, AClientChallenge.data(), 8);
  Blob.insert(Blob.end(), ATargetInfo.begin(), ATargetInfo.end());
  Blob.insert(Blob.end(), 4, 0);

  TkrNtlmResponses R;
  // The server repeats this HMAC over the blob it receives, so the response must carry the very
  // bytes hashed here.
  R.NtProofStr = HmacMd5(ANtowfV2, Concat(AServerChallenge, Blob));
  R.NtResponse = Concat(R.NtProofStr, Blob);
  // 16 bytes of HMAC and the 8-byte client challenge make 24, the length that the zero-filled LM
  // response also has.
  R.LmResponse = Concat(HmacMd5(ANtowfV2, Concat(AServerChallenge, AClientChallenge)), AClientChallenge);
  R.SessionBaseKey = HmacMd5(ANtowfV2, R.NtProofStr);
  return R;
}

TkrByteArray NtlmBuildAuthenticate(const TkrNtlmChallenge& AChallenge, const std::string& AUser,
                                   const std::string& ADomain, const std::string& APassword,
                                   const std::string& AWorkstation, const TkrByteArray& AClientChallenge,
                                   std::uint64_t ATimeStamp) {
  bool HasTime = false;
  std::uint64_t ServerTime = 0;
  if (!AChallenge.TargetInfo.empty()) WalkTargetInfo(AChallenge.TargetInfo, HasTime, ServerTime);
  TkrNtlmResponses R =
      NtlmV2Responses(NtlmNtowfV2(APassword, AUser, ADomain), AChallenge.ServerChallenge, AClientChallenge,
                      HasTime ? ServerTime : ATimeStamp, AChallenge.TargetInfo);
  // With a server time stamp the LM response is left as zeros.
  TkrByteArray Lm = HasTime ? TkrByteArray(24, 0) : R.LmResponse;

  // A flag survives only if the server set it and the negotiate message sent it. Target
  // information is the exception, as the negotiate message does not send that flag.
  std::uint32_t Flags = AChallenge.Flags & (KrNtlmNegotiateFlags | NTLMSSP_NEGOTIATE_TARGET_INFO);
  bool Unicode = (AChallenge.Flags & NTLMSSP_NEGOTIATE_UNICODE) != 0;
  // Exactly one encoding is declared, and it must match what Text below produces. Unicode wins
  // when the server set both bits.
  Flags &= ~(NTLMSSP_NEGOTIATE_UNICODE | NTLMSSP_NEGOTIATE_OEM);
  Flags |= Unicode ? NTLMSSP_NEGOTIATE_UNICODE : NTLMSSP_NEGOTIATE_OEM;
  auto Text = [Unicode](const std::string& S) {
    return Unicode ? NtlmUnicode(S) : TkrByteArray(S.begin(), S.end());
  };

  // This order is that of the header fields from offset 12 on, and the bytes are appended in the
  // same order. Changing it in one place would make the offsets point at the wrong payload.
  const TkrByteArray Payloads[6] = {Lm, R.NtResponse, Text(ADomain), Text(AUser), Text(AWorkstation), {}};
  TkrByteArray M(64, 0);
  std::memcpy(M.data(), Signature, 8);
  PutDWord(M, 8, 3);
  std::size_t Offset = 64;
  // The LM field at 12 gets length 24 and offset 64, so the NT field at 20 gets offset 88.
  for (int I = 0; I < 6; ++I) {
    std::size_t Field = 12 + static_cast<std::size_t>(I) * 8;
    PutWord(M, Field, static_cast<std::uint16_t>(Payloads[I].size()));
    PutWord(M, Field + 2, static_cast<std::uint16_t>(Payloads[I].size()));
    PutDWord(M, Field + 4, static_cast<std::uint32_t>(Offset));
    Offset += Payloads[I].size();
  }
  PutDWord(M, 60, Flags);
  for (const TkrByteArray& P : Payloads) M.insert(M.end(), P.begin(), P.end());
  return M;
}

TkrSecPkgInfo TkrNtlmSecurityPackage::Info() const {
  TkrSecPkgInfo I;
  I.Capabilities = 0x00082B37;
  I.Version = 1;
  I.RPCID = 10;
  I.MaxToken = 2888;
  I.Name = FName;
  I.Comment = "NTLM Security Package";
  return I;
}

TkrSecStatus TkrNtlmSecurityPackage::AcquireCredentialsHandle(
    std::uint32_t ACredentialUse, const void* AAuthData, std::shared_ptr<TkrSecCredentials>& ACredentials) {
  if (!(ACredentialUse & SECPKG_CRED_OUTBOUND))
    return Fail(SEC_E_UNSUPPORTED_FUNCTION, "The NTLM package only acts as a client");
  // There are no logged-on credentials to fall back on.
  const auto* Identity = static_cast<const TkrSecWinntAuthIdentity*>(AAuthData);
  // Only the user name is required. A missing domain or password becomes an empty string.
  if (!Identity || !Identity->User || Identity->UserLength == 0)
    return Fail(SEC_E_NO_CREDENTIALS, "No credentials are available in the security package");
  auto Cred = std::make_shared<TkrNtlmCredentials>();
  Cred->User = IdentityText(Identity->User, Identity->UserLength);
  Cred->Domain = IdentityText(Identity->Domain, Identity->DomainLength);
  Cred->Password = IdentityText(Identity->Password, Identity->PasswordLength);
  ACredentials = std::move(Cred);
  return SEC_E_OK;
}

TkrSecStatus TkrNtlmSecurityPackage::InitializeSecurityContext(
    TkrSecCredentials* ACredentials, std::shared_ptr<TkrSecContext>& AContext,
    const std::string& /*ATargetName*/, std::uint32_t /*AContextReq*/, const TkrSecBufferDesc* AInput,
    TkrSecBufferDesc* AOutput, std::uint32_t& AContextAttr) {
  // The dynamic cast gives null for a null handle and for another package's credentials alike, so
  // both end in the same error.
  auto* Cred = dynamic_cast<TkrNtlmCredentials*>(ACredentials);
  if (!Cred || !AOutput) return Fail(SEC_E_INVALID_HANDLE, "The handle specified is invalid");
  // Package-allocated memory and a connection-oriented context.
  AContextAttr = 0x100 | 0x800;
  // An empty context handle marks the first call, and AInput is not looked at then.
  if (!AContext) {
    auto Ctx = std::make_shared<TkrNtlmContext>();
    Ctx->Step = 1;
    SetOutputToken(AOutput, NtlmBuildNegotiate());
    AContext = std::move(Ctx);
    return SEC_I_CONTINUE_NEEDED;
  }
  auto* Ctx = dynamic_cast<TkrNtlmContext*>(AContext.get());
  if (!Ctx) return Fail(SEC_E_INVALID_HANDLE, "The handle specified is invalid");
  if (Ctx->Step != 1) return Fail(SEC_E_INVALID_TOKEN, "The NTLM context is already complete");
  const TkrByteArray* Token = nullptr;
  if (AInput)
    for (const TkrSecBuffer& B : *AInput)
      if (B.BufferType == SECBUFFER_TOKEN) Token = &B.Data;
  TkrNtlmChallenge Challenge;
  if (!Token || !NtlmParseChallenge(*Token, Challenge))
    return Fail(SEC_E_INVALID_TOKEN, "The server's NTLM challenge message is malformed");
  TkrByteArray ClientChallenge(8);
  if (RAND_bytes(ClientChallenge.data(), 8) != 1)
    return Fail(SEC_E_INTERNAL_ERROR, "No random bytes are available for the NTLM client challenge");
  // The workstation name is sent empty. The local clock counts only when the challenge carries no
  // time stamp.
  SetOutputToken(AOutput, NtlmBuildAuthenticate(Challenge, Cred->User, Cred->Domain, Cred->Password,
                                                std::string(), ClientChallenge, FileTimeNow()));
  // Set after the answer is built, so a malformed challenge leaves the context at step 1 and
  // another one can be offered.
  Ctx->Step = 2;
  return SEC_E_OK;
}

void RegisterNtlmSecurityPackage() {
  static std::once_flag Once;
  // Both names get the same behaviour, so "Negotiate" also sends plain NTLMSSP messages with no
  // wrapping around them.
  std::call_once(Once, [] {
    RegisterSecurityPackage(std::make_shared<TkrNtlmSecurityPackage>("NTLM"));
    RegisterSecurityPackage(std::make_shared<TkrNtlmSecurityPackage>("Negotiate"));
  });
}

void EnsureNtlmSecurityPackage() {
  RegisterNtlmSecurityPackage();
}

}  // namespace krinet
