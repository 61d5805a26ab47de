// SPDX-License-Identifier: MIT
// The "NTLM" security package (and its "Negotiate" alias): NTLMSSP negotiate, challenge and
// authenticate messages with the NTLMv2 response, on MD4 and HMAC-MD5.
#pragma once

#include <cstdint>
#include <string>

#include "platform/krClasses.h"
#include "security/krSspi.h"

namespace krinet {

/// Negotiate flags used by the package.
constexpr std::uint32_t NTLMSSP_NEGOTIATE_UNICODE = 0x00000001;
/// NTLM negotiate flag: OEM strings.
constexpr std::uint32_t NTLMSSP_NEGOTIATE_OEM = 0x00000002;
/// NTLM negotiate flag: the server's target name is asked for.
constexpr std::uint32_t NTLMSSP_REQUEST_TARGET = 0x00000004;
/// NTLM negotiate flag: NTLM authentication.
constexpr std::uint32_t NTLMSSP_NEGOTIATE_NTLM = 0x00000200;
/// NTLM negotiate flag: always sign.
constexpr std::uint32_t NTLMSSP_NEGOTIATE_ALWAYS_SIGN = 0x00008000;
/// NTLM negotiate flag: extended session security.
constexpr std::uint32_t NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY = 0x00080000;
/// NTLM negotiate flag: target information present.
constexpr std::uint32_t NTLMSSP_NEGOTIATE_TARGET_INFO = 0x00800000;
/// NTLM negotiate flag: 128-bit keys.
constexpr std::uint32_t NTLMSSP_NEGOTIATE_128 = 0x20000000;
/// NTLM negotiate flag: 56-bit keys.
constexpr std::uint32_t NTLMSSP_NEGOTIATE_56 = 0x80000000;

/// The flags the NEGOTIATE message sends.
constexpr std::uint32_t KrNtlmNegotiateFlags =
    NTLMSSP_NEGOTIATE_UNICODE | NTLMSSP_NEGOTIATE_OEM | NTLMSSP_REQUEST_TARGET | NTLMSSP_NEGOTIATE_NTLM |
    NTLMSSP_NEGOTIATE_ALWAYS_SIGN | NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY | NTLMSSP_NEGOTIATE_128 |
    NTLMSSP_NEGOTIATE_56;

/// MD4 (RFC 1320).
TkrByteArray NtlmMd4(const TkrByteArray& AData);
/// UTF-16LE bytes of UTF-8 text.
TkrByteArray NtlmUnicode(const std::string& AText);
/// MD4 of the UTF-16LE password.
TkrByteArray NtlmNtHash(const std::string& APassword);
/// HMAC-MD5(NT hash, UTF-16LE(upper-case user + domain)).
TkrByteArray NtlmNtowfV2(const std::string& APassword, const std::string& AUser, const std::string& ADomain);

/// What the client needs from a CHALLENGE message.
struct TkrNtlmChallenge {
  /// The server's negotiate flags.
  std::uint32_t Flags = 0;
  /// The server's 8-byte challenge.
  TkrByteArray ServerChallenge;  // 8 bytes
  /// The target name, decoded to UTF-8.
  std::string TargetName;  // decoded to UTF-8
  /// The AV pairs exactly as received.
  TkrByteArray TargetInfo;  // the AV pairs exactly as received
};

/// The NEGOTIATE message the package sends first.
TkrByteArray NtlmBuildNegotiate();
/// Parses a CHALLENGE message; false when it is not a well-formed one.
bool NtlmParseChallenge(const TkrByteArray& AMessage, TkrNtlmChallenge& AChallenge);

/// The NTLMv2 answers to a challenge.
struct TkrNtlmResponses {
  /// The NTProofStr (HMAC-MD5 over the server challenge and the blob).
  TkrByteArray NtProofStr;
  /// NTProofStr followed by the blob.
  TkrByteArray NtResponse;  // NTProofStr followed by the blob
  /// LMv2: HMAC-MD5 over both challenges, then the client challenge.
  TkrByteArray LmResponse;  // LMv2: HMAC-MD5 over both challenges, then the client challenge
  /// The session base key.
  TkrByteArray SessionBaseKey;
};

/// The NTLMv2 responses for the given 8-byte client challenge and time stamp (a file time, 8 bytes
/// little-endian in the blob).
TkrNtlmResponses NtlmV2Responses(const TkrByteArray& ANtowfV2, const TkrByteArray& AServerChallenge,
                                 const TkrByteArray& AClientChallenge, std::uint64_t ATimeStamp,
                                 const TkrByteArray& ATargetInfo);

/// The AUTHENTICATE message answering AChallenge. The time stamp is taken from the challenge's
/// target information when it carries one, else ATimeStamp is used.
TkrByteArray NtlmBuildAuthenticate(const TkrNtlmChallenge& AChallenge, const std::string& AUser,
                                   const std::string& ADomain, const std::string& APassword,
                                   const std::string& AWorkstation, const TkrByteArray& AClientChallenge,
                                   std::uint64_t ATimeStamp);

/// The package itself; APackageName is "NTLM" or "Negotiate".
class TkrNtlmSecurityPackage : public TkrSecurityPackage {
 public:
  /// The NTLM package registered as APackageName ("NTLM" or "Negotiate").
  explicit TkrNtlmSecurityPackage(std::string APackageName) : FName(std::move(APackageName)) {}
  /// The package's name, capabilities and token size.
  TkrSecPkgInfo Info() const override;
  /// Takes the credentials of AAuthData (a TkrSecWinntAuthIdentity, or nullptr) into ACredentials.
  TkrSecStatus AcquireCredentialsHandle(std::uint32_t ACredentialUse, const void* AAuthData,
                                        std::shared_ptr<TkrSecCredentials>& ACredentials) override;
  /// One step of the client exchange: NEGOTIATE first, then AUTHENTICATE for the server's CHALLENGE.
  TkrSecStatus InitializeSecurityContext(TkrSecCredentials* ACredentials,
                                         std::shared_ptr<TkrSecContext>& AContext,
                                         const std::string& ATargetName, std::uint32_t AContextReq,
                                         const TkrSecBufferDesc* AInput, TkrSecBufferDesc* AOutput,
                                         std::uint32_t& AContextAttr) override;

 private:
  std::string FName;
};

/// Lists the package in the function table (once; later calls do nothing). Users of the package call
/// it after loading the table, which also keeps this unit linked into programs.
void EnsureNtlmSecurityPackage();

}  // namespace krinet
