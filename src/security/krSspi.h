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

/// A status of a security-package call: 0 for success, SEC_I_ for information, negative for errors.
using TkrSecStatus = std::int32_t;

/// AValue as a signed status.
constexpr TkrSecStatus KrStatus(std::uint32_t AValue) {
  return static_cast<TkrSecStatus>(AValue);
}

/// Status: success.
constexpr TkrSecStatus SEC_E_OK = 0;
/// Status: continue needed.
constexpr TkrSecStatus SEC_I_CONTINUE_NEEDED = KrStatus(0x00090312);
/// Status: complete needed.
constexpr TkrSecStatus SEC_I_COMPLETE_NEEDED = KrStatus(0x00090313);
/// Status: complete and continue.
constexpr TkrSecStatus SEC_I_COMPLETE_AND_CONTINUE = KrStatus(0x00090314);
/// Status: context expired.
constexpr TkrSecStatus SEC_I_CONTEXT_EXPIRED = KrStatus(0x00090317);
/// Status: incomplete credentials.
constexpr TkrSecStatus SEC_I_INCOMPLETE_CREDENTIALS = KrStatus(0x00090320);
/// Status: renegotiate.
constexpr TkrSecStatus SEC_I_RENEGOTIATE = KrStatus(0x00090321);
/// Status: insufficient memory.
constexpr TkrSecStatus SEC_E_INSUFFICIENT_MEMORY = KrStatus(0x80090300);
/// Status: invalid handle.
constexpr TkrSecStatus SEC_E_INVALID_HANDLE = KrStatus(0x80090301);
/// Status: the package does not offer the call.
constexpr TkrSecStatus SEC_E_UNSUPPORTED_FUNCTION = KrStatus(0x80090302);
/// Status: the target is unknown.
constexpr TkrSecStatus SEC_E_TARGET_UNKNOWN = KrStatus(0x80090303);
/// Status: internal error.
constexpr TkrSecStatus SEC_E_INTERNAL_ERROR = KrStatus(0x80090304);
/// Status: the security package is not found.
constexpr TkrSecStatus SEC_E_SECPKG_NOT_FOUND = KrStatus(0x80090305);
/// Status: invalid token.
constexpr TkrSecStatus SEC_E_INVALID_TOKEN = KrStatus(0x80090308);
/// Status: logon denied.
constexpr TkrSecStatus SEC_E_LOGON_DENIED = KrStatus(0x8009030C);
/// Status: unknown credentials.
constexpr TkrSecStatus SEC_E_UNKNOWN_CREDENTIALS = KrStatus(0x8009030D);
/// Status: no credentials.
constexpr TkrSecStatus SEC_E_NO_CREDENTIALS = KrStatus(0x8009030E);
/// Status: message altered.
constexpr TkrSecStatus SEC_E_MESSAGE_ALTERED = KrStatus(0x8009030F);
/// Status: context expired.
constexpr TkrSecStatus SEC_E_CONTEXT_EXPIRED = KrStatus(0x80090317);
/// Status: incomplete message.
constexpr TkrSecStatus SEC_E_INCOMPLETE_MESSAGE = KrStatus(0x80090318);
/// Status: buffer too small.
constexpr TkrSecStatus SEC_E_BUFFER_TOO_SMALL = KrStatus(0x80090321);
/// Status: wrong principal.
constexpr TkrSecStatus SEC_E_WRONG_PRINCIPAL = KrStatus(0x80090322);
/// Status: illegal message.
constexpr TkrSecStatus SEC_E_ILLEGAL_MESSAGE = KrStatus(0x80090326);
/// Status: the certificate is unknown (or none was sent).
constexpr TkrSecStatus SEC_E_CERT_UNKNOWN = KrStatus(0x80090327);
/// Status: decrypt failure.
constexpr TkrSecStatus SEC_E_DECRYPT_FAILURE = KrStatus(0x80090330);
/// Status: algorithm mismatch.
constexpr TkrSecStatus SEC_E_ALGORITHM_MISMATCH = KrStatus(0x80090331);

/// Chain-policy results of the server verification.
constexpr TkrSecStatus CERT_E_EXPIRED = KrStatus(0x800B0101);
/// Certificate status: the root is not trusted.
constexpr TkrSecStatus CERT_E_UNTRUSTEDROOT = KrStatus(0x800B0109);
/// Trust status: the verification failed.
constexpr TkrSecStatus TRUST_E_FAIL = KrStatus(0x800B010B);
/// Certificate status: the name does not match.
constexpr TkrSecStatus CERT_E_CN_NO_MATCH = KrStatus(0x800B010F);
/// Certificate status: wrong usage.
constexpr TkrSecStatus CERT_E_WRONG_USAGE = KrStatus(0x800B0110);
/// Certificate status: revoked.
constexpr TkrSecStatus CRYPT_E_REVOKED = KrStatus(0x80092010);
/// Certificate status: revocation could not be checked.
constexpr TkrSecStatus CRYPT_E_REVOCATION_OFFLINE = KrStatus(0x80092013);

/// Buffer type: unused.
constexpr std::uint32_t SECBUFFER_EMPTY = 0;
/// Buffer type: application data.
constexpr std::uint32_t SECBUFFER_DATA = 1;
/// Buffer type: a token of the exchange.
constexpr std::uint32_t SECBUFFER_TOKEN = 2;
/// Buffer type: the number of bytes still missing.
constexpr std::uint32_t SECBUFFER_MISSING = 4;
/// Buffer type: bytes left over after a message.
constexpr std::uint32_t SECBUFFER_EXTRA = 5;
/// Buffer type: the trailer of a stream message.
constexpr std::uint32_t SECBUFFER_STREAM_TRAILER = 6;
/// Buffer type: the header of a stream message.
constexpr std::uint32_t SECBUFFER_STREAM_HEADER = 7;
/// A buffer that names where the package puts its output as it makes it (Sink), instead of Data.
constexpr std::uint32_t KR_SECBUFFER_OUTPUT_SINK = 0x1000;

/// Credentials for accepting (the server side).
constexpr std::uint32_t SECPKG_CRED_INBOUND = 1;
/// Credentials for initiating (the client side).
constexpr std::uint32_t SECPKG_CRED_OUTBOUND = 2;

/// Context attribute: TkrSecPkgContext_StreamSizes.
constexpr std::uint32_t SECPKG_ATTR_STREAM_SIZES = 4;
/// Context attribute: the peer's certificate (an X509*).
constexpr std::uint32_t SECPKG_ATTR_REMOTE_CERT_CONTEXT = 0x53;
/// Context attribute: TkrSecPkgContext_ConnectionInfo.
constexpr std::uint32_t SECPKG_ATTR_CONNECTION_INFO = 0x5A;

/// Context flag: errors are reported as error messages to the peer.
constexpr std::uint32_t ISC_RET_EXTENDED_ERROR = 0x4000;

/// Takes the bytes a package produces, in order, as soon as it makes them, so that they need not be
/// staged. Put runs inside the provider and must not raise (a guard keeps a failure for later).
class TkrSecOutputSink {
 public:
  virtual ~TkrSecOutputSink() = default;
  /// Takes ASize bytes at AData; must not raise.
  virtual void Put(const std::uint8_t* AData, std::size_t ASize) = 0;
};

/// One buffer of a buffer description; the package sizes and fills output buffers itself.
struct TkrSecBuffer {
  /// The kind of buffer (SECBUFFER_...).
  std::uint32_t BufferType = SECBUFFER_EMPTY;
  /// The bytes of the buffer (owned by it).
  TkrByteArray Data;
  /// Input that stays in the caller's memory: read there instead of Data, never copied.
  const std::uint8_t* pvBuffer = nullptr;
  /// The size of pvBuffer in bytes.
  std::size_t cbBuffer = 0;
  /// KR_SECBUFFER_OUTPUT_SINK only.
  TkrSecOutputSink* Sink = nullptr;
};
/// A buffer description: the buffers of one call.
using TkrSecBufferDesc = std::vector<TkrSecBuffer>;

/// What a package says about itself.
struct TkrSecPkgInfo {
  /// Capability flags.
  std::uint32_t Capabilities = 0;
  /// Version.
  std::uint16_t Version = 1;
  /// RPC identifier.
  std::uint16_t RPCID = 0;
  /// Largest token in bytes.
  std::uint32_t MaxToken = 0;
  /// The package name.
  std::string Name;
  /// A description.
  std::string Comment;
};

/// The sizes of stream messages of a TLS session.
struct TkrSecPkgContext_StreamSizes {
  /// Header bytes of a record.
  std::uint32_t cbHeader = 0;
  /// Trailer bytes of a record.
  std::uint32_t cbTrailer = 0;
  /// Largest message in bytes.
  std::uint32_t cbMaximumMessage = 0;
  /// Buffers a message takes.
  std::uint32_t cBuffers = 0;
  /// Block size of the cipher.
  std::uint32_t cbBlockSize = 0;
};

/// The protocol (one SP_PROT_* bit) and cipher of an established session.
struct TkrSecPkgContext_ConnectionInfo {
  /// The protocol (one SP_PROT_* bit).
  std::uint32_t dwProtocol = 0;
  /// The cipher strength in bits.
  std::uint32_t dwCipherStrength = 0;
  /// The cipher name (OpenSSL's).
  std::string CipherName;
};

/// Per-package state behind a handle.
class TkrSecCredentials {
 public:
  virtual ~TkrSecCredentials() = default;
};
/// Per-package state of a security context (a session).
class TkrSecContext {
 public:
  virtual ~TkrSecContext() = default;
};

class TkrSecurityPackage;

/// Credentials and context handles: empty when no object is behind them.
struct TkrCredHandle {
  /// The package that made the credentials, or nullptr.
  TkrSecurityPackage* Package = nullptr;
  /// The credentials (shared with the package).
  std::shared_ptr<TkrSecCredentials> Credentials;
  /// Whether no credentials are behind the handle.
  bool IsEmpty() const { return !Credentials; }
};
/// A context handle.
struct TkrCtxtHandle {
  /// The package that made the context, or nullptr.
  TkrSecurityPackage* Package = nullptr;
  /// The context (shared with the package).
  std::shared_ptr<TkrSecContext> Context;
  /// Whether no context is behind the handle.
  bool IsEmpty() const { return !Context; }
};

/// A security package. Operations a package does not offer answer SEC_E_UNSUPPORTED_FUNCTION.
/// AContext of the context operations is empty on the first call; the package then creates it.
class TkrSecurityPackage {
 public:
  virtual ~TkrSecurityPackage() = default;
  /// The package's name, capabilities and token size.
  virtual TkrSecPkgInfo Info() const = 0;
  /// AAuthData is package specific (the NTLM package: an identity; the TLS package: a
  /// TkrTlsCredentialData).
  virtual TkrSecStatus AcquireCredentialsHandle(std::uint32_t ACredentialUse, const void* AAuthData,
                                                std::shared_ptr<TkrSecCredentials>& ACredentials) = 0;
  /// One step of the client exchange: AInput holds the peer's token (none at first), AOutput gets the next
  /// one.
  virtual TkrSecStatus InitializeSecurityContext(TkrSecCredentials* ACredentials,
                                                 std::shared_ptr<TkrSecContext>& AContext,
                                                 const std::string& ATargetName, std::uint32_t AContextReq,
                                                 const TkrSecBufferDesc* AInput, TkrSecBufferDesc* AOutput,
                                                 std::uint32_t& AContextAttr);
  /// One step of the server exchange.
  virtual TkrSecStatus AcceptSecurityContext(TkrSecCredentials* ACredentials,
                                             std::shared_ptr<TkrSecContext>& AContext,
                                             const TkrSecBufferDesc* AInput, std::uint32_t AContextReq,
                                             TkrSecBufferDesc* AOutput, std::uint32_t& AContextAttr);
  /// Completes a token that needs it.
  virtual TkrSecStatus CompleteAuthToken(TkrSecContext* AContext, TkrSecBufferDesc* AToken);
  /// Hands a control token (for example a shutdown) to the context.
  virtual TkrSecStatus ApplyControlToken(TkrSecContext* AContext, const TkrSecBufferDesc& AInput);
  /// ABuffer points to the attribute's structure (TkrSecPkgContext_StreamSizes, ...).
  virtual TkrSecStatus QueryContextAttributes(TkrSecContext* AContext, std::uint32_t AAttribute,
                                              void* ABuffer);
  /// Encrypts the data buffer of AMessage into a record.
  virtual TkrSecStatus EncryptMessage(TkrSecContext* AContext, std::uint32_t AQop, TkrSecBufferDesc& AMessage,
                                      std::uint32_t ASequence);
  /// Decrypts the record of AMessage.
  virtual TkrSecStatus DecryptMessage(TkrSecContext* AContext, TkrSecBufferDesc& AMessage,
                                      std::uint32_t ASequence, std::uint32_t* AQop);
};

/// Adds a package to the table, replacing a registered package of the same name.
void RegisterSecurityPackage(std::shared_ptr<TkrSecurityPackage> APackage);
/// Defined by the NTLM unit when it is linked in; registers "NTLM" (and "Negotiate").
void RegisterNtlmSecurityPackage() __attribute__((weak));

/// The function table. Statuses are returned, never raised.
class TkrSecurityFunctionTable {
 public:
  /// The registered packages.
  TkrSecStatus EnumerateSecurityPackagesA(std::vector<TkrSecPkgInfo>& APackages);
  /// Credentials of the package APackage for ACredentialUse, with its authentication data.
  TkrSecStatus AcquireCredentialsHandleA(const std::string& APackage, std::uint32_t ACredentialUse,
                                         const void* AAuthData, TkrCredHandle& ACredential);
  /// Releases the credentials.
  TkrSecStatus FreeCredentialsHandle(TkrCredHandle& ACredential);
  /// AContext empty: a new context is made into it; otherwise the context is continued.
  TkrSecStatus InitializeSecurityContextA(TkrCredHandle* ACredential, TkrCtxtHandle& AContext,
                                          const std::string& ATargetName, std::uint32_t AContextReq,
                                          const TkrSecBufferDesc* AInput, TkrSecBufferDesc* AOutput,
                                          std::uint32_t& AContextAttr);
  /// One step of the server exchange.
  TkrSecStatus AcceptSecurityContext(TkrCredHandle* ACredential, TkrCtxtHandle& AContext,
                                     const TkrSecBufferDesc* AInput, std::uint32_t AContextReq,
                                     TkrSecBufferDesc* AOutput, std::uint32_t& AContextAttr);
  /// Completes a token that needs it.
  TkrSecStatus CompleteAuthToken(TkrCtxtHandle& AContext, TkrSecBufferDesc* AToken);
  /// Ends the context.
  TkrSecStatus DeleteSecurityContext(TkrCtxtHandle& AContext);
  /// Hands a control token to the context.
  TkrSecStatus ApplyControlToken(TkrCtxtHandle& AContext, const TkrSecBufferDesc& AInput);
  /// Reads the attribute AAttribute of the context into ABuffer.
  TkrSecStatus QueryContextAttributesA(TkrCtxtHandle& AContext, std::uint32_t AAttribute, void* ABuffer);
  /// Buffers are owned by their descriptions here; kept so that callers can release as usual.
  TkrSecStatus FreeContextBuffer(void* ABuffer);
  /// Encrypts AMessage with the context.
  TkrSecStatus EncryptMessage(TkrCtxtHandle& AContext, std::uint32_t AQop, TkrSecBufferDesc& AMessage,
                              std::uint32_t ASequence);
  /// Decrypts AMessage with the context.
  TkrSecStatus DecryptMessage(TkrCtxtHandle& AContext, TkrSecBufferDesc& AMessage, std::uint32_t ASequence,
                              std::uint32_t* AQop);
};

/// Raised for failing security-package calls; ErrorCode is the status or a negative library code.
class EkrSSPIError : public EkrException {
 public:
  /// An error with the message AMessage and the code AErrorCode.
  EkrSSPIError(std::string AMessage, int AErrorCode)
      : EkrException(std::move(AMessage)), FErrorCode(AErrorCode) {}
  /// The status or library code.
  int ErrorCode() const { return FErrorCode; }

 private:
  int FErrorCode;
};

/// The loader: gives the function table to its users.
class TkrSspi : public TkrObject {
 public:
  TkrSspi() = default;
  ~TkrSspi() override;
  TkrSspi(const TkrSspi&) = delete;
  TkrSspi& operator=(const TkrSspi&) = delete;

  /// The function table (loaded on first use; not owned).
  TkrSecurityFunctionTable* GetFunctionTable();

 private:
  bool FLoaded = false;
  TkrSecurityFunctionTable* FFunctionTable = nullptr;
};

/// The text of a status or library code; for a package failure the package's own text when the
/// package reported one for that status on this thread.
std::string GetSspiErrorText(int ACode);
/// Raises EkrSSPIError with the text of ACode.
[[noreturn]] void RaiseSspiError(int ACode);
/// Raises EkrSSPIError with the text of ACode, or of AAltCode when ACode has none.
[[noreturn]] void RaiseSspiError(int ACode, int AAltCode);

/// Packages record the text of the failure they are about to return (for example OpenSSL's error
/// text); GetSspiErrorText gives it for that status on the same thread.
void SetSspiStatusText(TkrSecStatus AStatus, const std::string& AText);

}  // namespace krinet
