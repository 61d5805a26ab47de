// SPDX-License-Identifier: MIT
// The "NTLM" security package (and its "Negotiate" alias): NTLMSSP negotiate, challenge and
// authenticate messages with the NTLMv2 response, on MD4 and HMAC-MD5.
#pragma once

#include <cstdint>
#include <string>

#include "platform/krClasses.h"
#include "security/krSspi.h"

namespace krinet {

// Negotiate flags used by the package.
constexpr std::uint32_t NTLMSSP_NEGOTIATE_UNICODE = 0x00000001;
constexpr std::uint32_t NTLMSSP_NEGOTIATE_OEM = 0x00000002;
constexpr std::uint32_t NTLMSSP_REQUEST_TARGET = 0x00000004;
constexpr std::uint32_t NTLMSSP_NEGOTIATE_NTLM = 0x00000200;
constexpr std::uint32_t NTLMSSP_NEGOTIATE_ALWAYS_SIGN = 0x00008000;
constexpr std::uint32_t NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY = 0x00080000;
constexpr std::uint32_t NTLMSSP_NEGOTIATE_TARGET_INFO = 0x00800000;
constexpr std::uint32_t NTLMSSP_NEGOTIATE_128 = 0x20000000;
constexpr std::uint32_t NTLMSSP_NEGOTIATE_56 = 0x80000000;

constexpr std::uint32_t KrNtlmNegotiateFlags =
    NTLMSSP_NEGOTIATE_UNICODE | NTLMSSP_NEGOTIATE_OEM | NTLMSSP_REQUEST_TARGET | NTLMSSP_NEGOTIATE_NTLM |
    NTLMSSP_NEGOTIATE_ALWAYS_SIGN | NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY | NTLMSSP_NEGOTIATE_128 |
    NTLMSSP_NEGOTIATE_56;

// MD4 (RFC 1320).
TkrByteArray NtlmMd4(const TkrByteArray& AData);
// UTF-16LE bytes of UTF-8 text.
TkrByteArray NtlmUnicode(const std::string& AText);
// MD4 of the UTF-16LE password.
TkrByteArray NtlmNtHash(const std::string& APassword);
// HMAC-MD5(NT hash, UTF-16LE(upper-case user + domain)).
TkrByteArray NtlmNtowfV2(const std::string& APassword, const std::string& AUser, const std::string& ADomain);

// What the client needs from a CHALLENGE message.
struct TkrNtlmChallenge {
  std::uint32_t Flags = 0;
  TkrByteArray ServerChallenge;  // 8 bytes
  std::string TargetName;        // decoded to UTF-8
  TkrByteArray TargetInfo;       // the AV pairs exactly as received
};

// The NEGOTIATE message the package sends first.
TkrByteArray NtlmBuildNegotiate();
// Parses a CHALLENGE message; false when it is not a well-formed one.
bool NtlmParseChallenge(const TkrByteArray& AMessage, TkrNtlmChallenge& AChallenge);

struct TkrNtlmResponses {
  TkrByteArray NtProofStr;
  TkrByteArray NtResponse;  // NTProofStr followed by the blob
  TkrByteArray LmResponse;  // LMv2: HMAC-MD5 over both challenges, then the client challenge
  TkrByteArray SessionBaseKey;
};

// The NTLMv2 responses for the given 8-byte client challenge and time stamp (a file time, 8 bytes
// little-endian in the blob).
TkrNtlmResponses NtlmV2Responses(const TkrByteArray& ANtowfV2, const TkrByteArray& AServerChallenge,
                                 const TkrByteArray& AClientChallenge, std::uint64_t ATimeStamp,
                                 const TkrByteArray& ATargetInfo);

// The AUTHENTICATE message answering AChallenge. The time stamp is taken from the challenge's
// target information when it carries one, else ATimeStamp is used.
TkrByteArray NtlmBuildAuthenticate(const TkrNtlmChallenge& AChallenge, const std::string& AUser,
                                   const std::string& ADomain, const std::string& APassword,
                                   const std::string& AWorkstation, const TkrByteArray& AClientChallenge,
                                   std::uint64_t ATimeStamp);

// The package itself; APackageName is "NTLM" or "Negotiate".
class TkrNtlmSecurityPackage : public TkrSecurityPackage {
 public:
  explicit TkrNtlmSecurityPackage(std::string APackageName) : FName(std::move(APackageName)) {}
  TkrSecPkgInfo Info() const override;
  TkrSecStatus AcquireCredentialsHandle(std::uint32_t ACredentialUse, const void* AAuthData,
                                        std::shared_ptr<TkrSecCredentials>& ACredentials) override;
  TkrSecStatus InitializeSecurityContext(TkrSecCredentials* ACredentials,
                                         std::shared_ptr<TkrSecContext>& AContext,
                                         const std::string& ATargetName, std::uint32_t AContextReq,
                                         const TkrSecBufferDesc* AInput, TkrSecBufferDesc* AOutput,
                                         std::uint32_t& AContextAttr) override;

 private:
  std::string FName;
};

// Lists the package in the function table (once; later calls do nothing). Users of the package call
// it after loading the table, which also keeps this unit linked into programs.
void EnsureNtlmSecurityPackage();

}  // namespace krinet
