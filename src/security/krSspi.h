// SPDX-License-Identifier: MIT
// The security-package layer shared by every user of a security package (the TLS context and the
// NTLM client): a function table in the shape of the classic security support provider interface,
// the packages behind it, the status values and their texts, and EkrSSPIError.
//
// The table routes each call to the package that a credentials or context handle belongs to. The
// "OpenSSL" package (TLS) is built in. Other packages (the "NTLM" package and its "Negotiate"
// alias) live in their own units and register themselves with RegisterSecurityPackage; a unit
// that defines RegisterNtlmSecurityPackage() gets it called when the table is first loaded, so
// linking the NTLM unit is enough to have its package listed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/krClasses.h"

namespace krinet {

using TkrSecStatus = std::int32_t;

constexpr TkrSecStatus KrStatus(std::uint32_t AValue) {
  return static_cast<TkrSecStatus>(AValue);
}

constexpr TkrSecStatus SEC_E_OK = 0;
constexpr TkrSecStatus SEC_I_CONTINUE_NEEDED = KrStatus(0x00090312);
constexpr TkrSecStatus SEC_I_COMPLETE_NEEDED = KrStatus(0x00090313);
constexpr TkrSecStatus SEC_I_COMPLETE_AND_CONTINUE = KrStatus(0x00090314);
constexpr TkrSecStatus SEC_I_CONTEXT_EXPIRED = KrStatus(0x00090317);
constexpr TkrSecStatus SEC_I_INCOMPLETE_CREDENTIALS = KrStatus(0x00090320);
constexpr TkrSecStatus SEC_I_RENEGOTIATE = KrStatus(0x00090321);
constexpr TkrSecStatus SEC_E_INSUFFICIENT_MEMORY = KrStatus(0x80090300);
constexpr TkrSecStatus SEC_E_INVALID_HANDLE = KrStatus(0x80090301);
constexpr TkrSecStatus SEC_E_UNSUPPORTED_FUNCTION = KrStatus(0x80090302);
constexpr TkrSecStatus SEC_E_TARGET_UNKNOWN = KrStatus(0x80090303);
constexpr TkrSecStatus SEC_E_INTERNAL_ERROR = KrStatus(0x80090304);
constexpr TkrSecStatus SEC_E_SECPKG_NOT_FOUND = KrStatus(0x80090305);
constexpr TkrSecStatus SEC_E_INVALID_TOKEN = KrStatus(0x80090308);
constexpr TkrSecStatus SEC_E_LOGON_DENIED = KrStatus(0x8009030C);
constexpr TkrSecStatus SEC_E_UNKNOWN_CREDENTIALS = KrStatus(0x8009030D);
constexpr TkrSecStatus SEC_E_NO_CREDENTIALS = KrStatus(0x8009030E);
constexpr TkrSecStatus SEC_E_MESSAGE_ALTERED = KrStatus(0x8009030F);
constexpr TkrSecStatus SEC_E_CONTEXT_EXPIRED = KrStatus(0x80090317);
constexpr TkrSecStatus SEC_E_INCOMPLETE_MESSAGE = KrStatus(0x80090318);
constexpr TkrSecStatus SEC_E_BUFFER_TOO_SMALL = KrStatus(0x80090321);
constexpr TkrSecStatus SEC_E_WRONG_PRINCIPAL = KrStatus(0x80090322);
constexpr TkrSecStatus SEC_E_ILLEGAL_MESSAGE = KrStatus(0x80090326);
constexpr TkrSecStatus SEC_E_CERT_UNKNOWN = KrStatus(0x80090327);
constexpr TkrSecStatus SEC_E_DECRYPT_FAILURE = KrStatus(0x80090330);
constexpr TkrSecStatus SEC_E_ALGORITHM_MISMATCH = KrStatus(0x80090331);

// Chain-policy results of the server verification.
constexpr TkrSecStatus CERT_E_EXPIRED = KrStatus(0x800B0101);
constexpr TkrSecStatus CERT_E_UNTRUSTEDROOT = KrStatus(0x800B0109);
constexpr TkrSecStatus TRUST_E_FAIL = KrStatus(0x800B010B);
constexpr TkrSecStatus CERT_E_CN_NO_MATCH = KrStatus(0x800B010F);
constexpr TkrSecStatus CERT_E_WRONG_USAGE = KrStatus(0x800B0110);
constexpr TkrSecStatus CRYPT_E_REVOKED = KrStatus(0x80092010);
constexpr TkrSecStatus CRYPT_E_REVOCATION_OFFLINE = KrStatus(0x80092013);

constexpr std::uint32_t SECBUFFER_EMPTY = 0;
constexpr std::uint32_t SECBUFFER_DATA = 1;
constexpr std::uint32_t SECBUFFER_TOKEN = 2;
constexpr std::uint32_t SECBUFFER_MISSING = 4;
constexpr std::uint32_t SECBUFFER_EXTRA = 5;
constexpr std::uint32_t SECBUFFER_STREAM_TRAILER = 6;
constexpr std::uint32_t SECBUFFER_STREAM_HEADER = 7;
// A buffer that names where the package puts its output as it makes it (Sink), instead of Data.
constexpr std::uint32_t KR_SECBUFFER_OUTPUT_SINK = 0x1000;

constexpr std::uint32_t SECPKG_CRED_INBOUND = 1;
constexpr std::uint32_t SECPKG_CRED_OUTBOUND = 2;

constexpr std::uint32_t SECPKG_ATTR_STREAM_SIZES = 4;
constexpr std::uint32_t SECPKG_ATTR_REMOTE_CERT_CONTEXT = 0x53;
constexpr std::uint32_t SECPKG_ATTR_CONNECTION_INFO = 0x5A;

constexpr std::uint32_t ISC_RET_EXTENDED_ERROR = 0x4000;

// Takes the bytes a package produces, in order, as soon as it makes them, so that they need not be
// staged. Put runs inside the provider and must not raise (a guard keeps a failure for later).
class TkrSecOutputSink {
 public:
  virtual ~TkrSecOutputSink() = default;
  virtual void Put(const std::uint8_t* AData, std::size_t ASize) = 0;
};

// One buffer of a buffer description; the package sizes and fills output buffers itself.
struct TkrSecBuffer {
  std::uint32_t BufferType = SECBUFFER_EMPTY;
  TkrByteArray Data;
  // Input that stays in the caller's memory: read there instead of Data, never copied.
  const std::uint8_t* pvBuffer = nullptr;
  std::size_t cbBuffer = 0;
  // KR_SECBUFFER_OUTPUT_SINK only.
  TkrSecOutputSink* Sink = nullptr;
};
using TkrSecBufferDesc = std::vector<TkrSecBuffer>;

struct TkrSecPkgInfo {
  std::uint32_t Capabilities = 0;
  std::uint16_t Version = 1;
  std::uint16_t RPCID = 0;
  std::uint32_t MaxToken = 0;
  std::string Name;
  std::string Comment;
};

struct TkrSecPkgContext_StreamSizes {
  std::uint32_t cbHeader = 0;
  std::uint32_t cbTrailer = 0;
  std::uint32_t cbMaximumMessage = 0;
  std::uint32_t cBuffers = 0;
  std::uint32_t cbBlockSize = 0;
};

// The protocol (one SP_PROT_* bit) and cipher of an established session.
struct TkrSecPkgContext_ConnectionInfo {
  std::uint32_t dwProtocol = 0;
  std::uint32_t dwCipherStrength = 0;
  std::string CipherName;
};

// Per-package state behind a handle.
class TkrSecCredentials {
 public:
  virtual ~TkrSecCredentials() = default;
};
class TkrSecContext {
 public:
  virtual ~TkrSecContext() = default;
};

class TkrSecurityPackage;

// Credentials and context handles: empty when no object is behind them.
struct TkrCredHandle {
  TkrSecurityPackage* Package = nullptr;
  std::shared_ptr<TkrSecCredentials> Credentials;
  bool IsEmpty() const { return !Credentials; }
};
struct TkrCtxtHandle {
  TkrSecurityPackage* Package = nullptr;
  std::shared_ptr<TkrSecContext> Context;
  bool IsEmpty() const { return !Context; }
};

// A security package. Operations a package does not offer answer SEC_E_UNSUPPORTED_FUNCTION.
// AContext of the context operations is empty on the first call; the package then creates it.
class TkrSecurityPackage {
 public:
  virtual ~TkrSecurityPackage() = default;
  virtual TkrSecPkgInfo Info() const = 0;
  // AAuthData is package specific (the NTLM package: an identity; the TLS package: a
  // TkrTlsCredentialData).
  virtual TkrSecStatus AcquireCredentialsHandle(std::uint32_t ACredentialUse, const void* AAuthData,
                                                std::shared_ptr<TkrSecCredentials>& ACredentials) = 0;
  virtual TkrSecStatus InitializeSecurityContext(TkrSecCredentials* ACredentials,
                                                 std::shared_ptr<TkrSecContext>& AContext,
                                                 const std::string& ATargetName, std::uint32_t AContextReq,
                                                 const TkrSecBufferDesc* AInput, TkrSecBufferDesc* AOutput,
                                                 std::uint32_t& AContextAttr);
  virtual TkrSecStatus AcceptSecurityContext(TkrSecCredentials* ACredentials,
                                             std::shared_ptr<TkrSecContext>& AContext,
                                             const TkrSecBufferDesc* AInput, std::uint32_t AContextReq,
                                             TkrSecBufferDesc* AOutput, std::uint32_t& AContextAttr);
  virtual TkrSecStatus CompleteAuthToken(TkrSecContext* AContext, TkrSecBufferDesc* AToken);
  virtual TkrSecStatus ApplyControlToken(TkrSecContext* AContext, const TkrSecBufferDesc& AInput);
  // ABuffer points to the attribute's structure (TkrSecPkgContext_StreamSizes, ...).
  virtual TkrSecStatus QueryContextAttributes(TkrSecContext* AContext, std::uint32_t AAttribute,
                                              void* ABuffer);
  virtual TkrSecStatus EncryptMessage(TkrSecContext* AContext, std::uint32_t AQop, TkrSecBufferDesc& AMessage,
                                      std::uint32_t ASequence);
  virtual TkrSecStatus DecryptMessage(TkrSecContext* AContext, TkrSecBufferDesc& AMessage,
                                      std::uint32_t ASequence, std::uint32_t* AQop);
};

// Adds a package to the table, replacing a registered package of the same name.
void RegisterSecurityPackage(std::shared_ptr<TkrSecurityPackage> APackage);
// Defined by the NTLM unit when it is linked in; registers "NTLM" (and "Negotiate").
void RegisterNtlmSecurityPackage() __attribute__((weak));

// The function table. Statuses are returned, never raised.
class TkrSecurityFunctionTable {
 public:
  TkrSecStatus EnumerateSecurityPackagesA(std::vector<TkrSecPkgInfo>& APackages);
  TkrSecStatus AcquireCredentialsHandleA(const std::string& APackage, std::uint32_t ACredentialUse,
                                         const void* AAuthData, TkrCredHandle& ACredential);
  TkrSecStatus FreeCredentialsHandle(TkrCredHandle& ACredential);
  // AContext empty: a new context is made into it; otherwise the context is continued.
  TkrSecStatus InitializeSecurityContextA(TkrCredHandle* ACredential, TkrCtxtHandle& AContext,
                                          const std::string& ATargetName, std::uint32_t AContextReq,
                                          const TkrSecBufferDesc* AInput, TkrSecBufferDesc* AOutput,
                                          std::uint32_t& AContextAttr);
  TkrSecStatus AcceptSecurityContext(TkrCredHandle* ACredential, TkrCtxtHandle& AContext,
                                     const TkrSecBufferDesc* AInput, std::uint32_t AContextReq,
                                     TkrSecBufferDesc* AOutput, std::uint32_t& AContextAttr);
  TkrSecStatus CompleteAuthToken(TkrCtxtHandle& AContext, TkrSecBufferDesc* AToken);
  TkrSecStatus DeleteSecurityContext(TkrCtxtHandle& AContext);
  TkrSecStatus ApplyControlToken(TkrCtxtHandle& AContext, const TkrSecBufferDesc& AInput);
  TkrSecStatus QueryContextAttributesA(TkrCtxtHandle& AContext, std::uint32_t AAttribute, void* ABuffer);
  // Buffers are owned by their descriptions here; kept so that callers can release as usual.
  TkrSecStatus FreeContextBuffer(void* ABuffer);
  TkrSecStatus EncryptMessage(TkrCtxtHandle& AContext, std::uint32_t AQop, TkrSecBufferDesc& AMessage,
                              std::uint32_t ASequence);
  TkrSecStatus DecryptMessage(TkrCtxtHandle& AContext, TkrSecBufferDesc& AMessage, std::uint32_t ASequence,
                              std::uint32_t* AQop);
};

// Raised for failing security-package calls; ErrorCode is the status or a negative library code.
class EkrSSPIError : public EkrException {
 public:
  EkrSSPIError(std::string AMessage, int AErrorCode)
      : EkrException(std::move(AMessage)), FErrorCode(AErrorCode) {}
  int ErrorCode() const { return FErrorCode; }

 private:
  int FErrorCode;
};

// The loader: gives the function table to its users.
class TkrSspi : public TkrObject {
 public:
  TkrSspi() = default;
  ~TkrSspi() override;
  TkrSspi(const TkrSspi&) = delete;
  TkrSspi& operator=(const TkrSspi&) = delete;

  TkrSecurityFunctionTable* GetFunctionTable();

 private:
  bool FLoaded = false;
  TkrSecurityFunctionTable* FFunctionTable = nullptr;
};

// The text of a status or library code; for a package failure the package's own text when the
// package reported one for that status on this thread.
std::string GetSspiErrorText(int ACode);
[[noreturn]] void RaiseSspiError(int ACode);
[[noreturn]] void RaiseSspiError(int ACode, int AAltCode);

// Packages record the text of the failure they are about to return (for example OpenSSL's error
// text); GetSspiErrorText gives it for that status on the same thread.
void SetSspiStatusText(TkrSecStatus AStatus, const std::string& AText);

}  // namespace krinet
