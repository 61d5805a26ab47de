// SPDX-License-Identifier: MIT
#include "security/krSspi.h"

#include <mutex>

#include "platform/krCommon.h"
#include "platform/krSysUtils.h"

namespace krinet {

// Defined with the TLS context: registers the built-in "OpenSSL" package.
void RegisterOpenSslSecurityPackage();

namespace {

// A local static is built on first use, so a package may register during static initialization of
// another unit without finding an unbuilt mutex.
std::mutex& RegistryLock() {
  static std::mutex M;
  return M;
}

// Hold RegistryLock() for as long as the returned vector is used; a push_back on another thread
// could move its elements.
std::vector<std::shared_ptr<TkrSecurityPackage>>& Registry() {
  static std::vector<std::shared_ptr<TkrSecurityPackage>> R;
  return R;
}

// One table serves every TkrSspi. It has no data members, so sharing it between threads needs no
// lock of its own.
TkrSecurityFunctionTable GTable;
std::once_flag GLoadOnce;

// The match is exact and case sensitive. The result is a plain pointer that gives the caller no
// ownership: the registry's shared_ptr holds the package. Info() runs under the lock, so a package
// must not call back into the registry from it; std::mutex is not recursive.
TkrSecurityPackage* FindPackage(const std::string& AName) {
  std::lock_guard<std::mutex> L(RegistryLock());
  for (auto& P : Registry())
    if (P->Info().Name == AName) return P.get();
  return nullptr;
}

struct TStatusText {
  TkrSecStatus Status = 0;
  std::string Text;
};
// One slot per thread, so a failure on one connection's thread cannot supply the text for
// another's. A new record overwrites the last one, and reading does not clear it.
thread_local TStatusText GStatusText;

// The system's texts for the statuses the packages return.
constexpr TkrErrorText KStatusTexts[] = {
    {SEC_E_OK, "The operation completed successfully."},
    {SEC_I_CONTINUE_NEEDED,
     "The function completed successfully, but must be called again to complete the context."},
    {SEC_I_COMPLETE_NEEDED, "The function completed successfully, but CompleteToken must be called."},
    {SEC_I_COMPLETE_AND_CONTINUE,
     "The function completed successfully, but both CompleteToken and this function must be called to "
     "complete the context."},
    {SEC_I_CONTEXT_EXPIRED, "The context has expired and can no longer be used."},
    {SEC_I_INCOMPLETE_CREDENTIALS,
     "The credentials supplied were not complete, and could not be verified. Additional information can be "
     "returned from the context."},
    {SEC_I_RENEGOTIATE, "The context data must be renegotiated with the peer."},
    {SEC_E_INSUFFICIENT_MEMORY, "Not enough memory is available to complete this request."},
    {SEC_E_INVALID_HANDLE, "The handle specified is invalid."},
    {SEC_E_UNSUPPORTED_FUNCTION, "The function requested is not supported."},
    {SEC_E_TARGET_UNKNOWN, "The specified target is unknown or unreachable."},
    {SEC_E_INTERNAL_ERROR, "An internal error occurred in the security package."},
    {SEC_E_SECPKG_NOT_FOUND, "The requested security package does not exist."},
    {SEC_E_INVALID_TOKEN, "The token supplied to the function is invalid."},
    {SEC_E_LOGON_DENIED, "The logon attempt failed."},
    {SEC_E_UNKNOWN_CREDENTIALS, "The credentials supplied to the package were not recognized."},
    {SEC_E_NO_CREDENTIALS, "No credentials are available in the security package."},
    {SEC_E_MESSAGE_ALTERED, "The message or signature supplied for verification has been altered."},
    {SEC_E_CONTEXT_EXPIRED, "The context has expired and can no longer be used."},
    {SEC_E_INCOMPLETE_MESSAGE, "The supplied message is incomplete."},
    {SEC_E_BUFFER_TOO_SMALL, "The buffers supplied to a function was too small."},
    {SEC_E_WRONG_PRINCIPAL, "The target principal name is incorrect."},
    {SEC_E_ILLEGAL_MESSAGE, "The message received was unexpected or badly formatted."},
    {SEC_E_CERT_UNKNOWN, "An unknown error occurred while processing the certificate."},
    {SEC_E_DECRYPT_FAILURE, "The specified data could not be decrypted."},
    {SEC_E_ALGORITHM_MISMATCH,
     "The client and server cannot communicate, because they do not possess a common algorithm."},
    {CERT_E_EXPIRED, "A required certificate is not within its validity period."},
    {CERT_E_UNTRUSTEDROOT, "The certificate chain is not trusted by the trust provider."},
    {TRUST_E_FAIL, "Generic trust failure."},
    {CERT_E_CN_NO_MATCH, "The certificate's name does not match the passed value."},
    {CERT_E_WRONG_USAGE, "The certificate is not valid for the requested usage."},
    {CRYPT_E_REVOKED, "The certificate is revoked."},
    {CRYPT_E_REVOCATION_OFFLINE,
     "The revocation function was unable to check revocation because the revocation server was offline."},
};

std::string SystemText(TkrSecStatus ACode) {
  return KrErrorTextOf(KStatusTexts, ACode);
}

// Strips trailing blanks, control characters and full stops, so that callers can put the text
// inside a longer message: "The logon attempt failed." becomes "The logon attempt failed".
std::string CleanText(std::string AText) {
  // The cast matters where char is signed: a byte such as 0xE9 would be negative there, compare
  // below the space and be cut off.
  while (!AText.empty() && (static_cast<unsigned char>(AText.back()) <= ' ' || AText.back() == '.'))
    AText.pop_back();
  return Trim(AText);
}

// The layer's own codes and their fixed texts.
constexpr TkrErrorText KSspiErrorTexts[] = {
    {20, "Out of memory"},
    {-1, "Could not load the dll (schannel.dll, security.dll or secur32.dll)"},
    {-2, "Could not get security initialization routine"},
    {-3, "Could not initialize the security package"},
    {-4, "AcquireCredentials failed"},
    {-5, "None of needed security package was found"},
    {-6, "Could not query package information"},
    {-9, "Error querying local certificate"},
    {-11, "Error occured when authenticating server credentials"},
    {-12, "Not supported"},
};

// The text of a code, and whether the code is known.
std::string TextOf(int ACode, bool& AKnown) {
  AKnown = true;
  // The layer's own codes come first and ignore any recorded text. An empty string, not a null
  // pointer, marks a code that the table lacks.
  if (const char* Fixed = KrErrorTextOf(KSspiErrorTexts, ACode); *Fixed) return Fixed;
  std::string Text;
  // The recorded text counts only for the very status it was stored with. Code 0 is excluded
  // because the slot starts with status 0, and success should keep its standard text.
  if (GStatusText.Status == ACode && ACode != 0) Text = CleanText(GStatusText.Text);
  if (Text.empty()) Text = CleanText(SystemText(ACode));
  // Reached when neither table nor slot has a usable text. The cast prints the bit pattern: -7,
  // which is in neither table, ends in "fffffff7".
  if (Text.empty()) {
    AKnown = false;
    Text = Format("The unknown error was occured: %x", static_cast<unsigned>(ACode));
  }
  return Text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

TkrSecStatus TkrSecurityPackage::InitializeSecurityContext(TkrSecCredentials*,
                                                           std::shared_ptr<TkrSecContext>&,
                                                           const std::string&, std::uint32_t,
                                                           const TkrSecBufferDesc*, TkrSecBufferDesc*,
                                                           std::uint32_t&) {
  // The base versions let a package override just the operations it has. This answer leaves the
  // context empty and the output untouched.
  return SEC_E_UNSUPPORTED_FUNCTION;
}
TkrSecStatus TkrSecurityPackage::AcceptSecurityContext(TkrSecCredentials*, std::shared_ptr<TkrSecContext>&,
                                                       const TkrSecBufferDesc*, std::uint32_t,
                                                       TkrSecBufferDesc*, std::uint32_t&) {
  return SEC_E_UNSUPPORTED_FUNCTION;
}
TkrSecStatus TkrSecurityPackage::CompleteAuthToken(TkrSecContext*, TkrSecBufferDesc*) {
  // Unlike the other defaults this one succeeds: a package without a separate completion step has
  // nothing left to do, and an error here would make GenerateToken raise.
  return SEC_E_OK;
}
TkrSecStatus TkrSecurityPackage::ApplyControlToken(TkrSecContext*, const TkrSecBufferDesc&) {
  return SEC_E_UNSUPPORTED_FUNCTION;
}
TkrSecStatus TkrSecurityPackage::QueryContextAttributes(TkrSecContext*, std::uint32_t, void*) {
  // ABuffer is not written, so a caller must check the status before reading it.
  return SEC_E_UNSUPPORTED_FUNCTION;
}
TkrSecStatus TkrSecurityPackage::EncryptMessage(TkrSecContext*, std::uint32_t, TkrSecBufferDesc&,
                                                std::uint32_t) {
  return SEC_E_UNSUPPORTED_FUNCTION;
}
TkrSecStatus TkrSecurityPackage::DecryptMessage(TkrSecContext*, TkrSecBufferDesc&, std::uint32_t,
                                                std::uint32_t*) {
  return SEC_E_UNSUPPORTED_FUNCTION;
}

void RegisterSecurityPackage(std::shared_ptr<TkrSecurityPackage> APackage) {
  // A null package is ignored, which keeps the loops over the registry free of null checks.
  if (!APackage) return;
  std::lock_guard<std::mutex> L(RegistryLock());
  auto& R = Registry();
  std::string Name = APackage->Info().Name;
  for (auto& P : R)
    if (P->Info().Name == Name) {
      // Replacing in place keeps the package's position in the enumeration order and keeps names
      // unique, so FindPackage has one candidate at most.
      P = std::move(APackage);
      return;
    }
  R.push_back(std::move(APackage));
}

// ---------------------------------------------------------------------------------------------

TkrSecStatus TkrSecurityFunctionTable::EnumerateSecurityPackagesA(std::vector<TkrSecPkgInfo>& APackages) {
  // The caller's old entries are dropped; the result holds copies in registration order.
  APackages.clear();
  std::lock_guard<std::mutex> L(RegistryLock());
  for (auto& P : Registry()) APackages.push_back(P->Info());
  return SEC_E_OK;
}

TkrSecStatus TkrSecurityFunctionTable::AcquireCredentialsHandleA(const std::string& APackage,
                                                                 std::uint32_t ACredentialUse,
                                                                 const void* AAuthData,
                                                                 TkrCredHandle& ACredential) {
  // Cleared before the lookup, so that whatever the handle held is released and an unknown package
  // name leaves it empty.
  ACredential = TkrCredHandle();
  TkrSecurityPackage* P = FindPackage(APackage);
  if (!P) return SEC_E_SECPKG_NOT_FOUND;
  TkrSecStatus S = P->AcquireCredentialsHandle(ACredentialUse, AAuthData, ACredential.Credentials);
  // Package and Credentials are set together or not at all, because later calls test just the
  // object and then use the package. A status other than SEC_E_OK discards the object even if the
  // package supplied one.
  if (S == SEC_E_OK && ACredential.Credentials)
    ACredential.Package = P;
  else
    ACredential.Credentials.reset();
  return S;
}

TkrSecStatus TkrSecurityFunctionTable::FreeCredentialsHandle(TkrCredHandle& ACredential) {
  if (ACredential.IsEmpty()) return SEC_E_INVALID_HANDLE;
  // Dropping the shared_ptr destroys the object unless something else still shares it. The handle
  // is now empty, so freeing it twice gives SEC_E_INVALID_HANDLE.
  ACredential = TkrCredHandle();
  return SEC_E_OK;
}

TkrSecStatus TkrSecurityFunctionTable::InitializeSecurityContextA(
    TkrCredHandle* ACredential, TkrCtxtHandle& AContext, const std::string& ATargetName,
    std::uint32_t AContextReq, const TkrSecBufferDesc* AInput, TkrSecBufferDesc* AOutput,
    std::uint32_t& AContextAttr) {
  // Set first so that the early returns below also give the caller defined flags.
  AContextAttr = 0;
  // A new context takes its package from the credentials. A continued one stays with the package
  // that made it, and ACredential may then be null.
  TkrSecurityPackage* P =
      AContext.IsEmpty() ? (ACredential ? ACredential->Package : nullptr) : AContext.Package;
  if (!P) return SEC_E_INVALID_HANDLE;
  // Starting a context needs real credentials, not merely a package pointer; continuing one does
  // not.
  if (AContext.IsEmpty() && (!ACredential || ACredential->IsEmpty())) return SEC_E_INVALID_HANDLE;
  TkrSecStatus S =
      P->InitializeSecurityContext(ACredential ? ACredential->Credentials.get() : nullptr, AContext.Context,
                                   ATargetName, AContextReq, AInput, AOutput, AContextAttr);
  // Done whatever the status is: if the package created a context and then failed, the handle is
  // still complete and can be passed to DeleteSecurityContext.
  if (AContext.Context) AContext.Package = P;
  return S;
}

TkrSecStatus TkrSecurityFunctionTable::AcceptSecurityContext(
    TkrCredHandle* ACredential, TkrCtxtHandle& AContext, const TkrSecBufferDesc* AInput,
    std::uint32_t AContextReq, TkrSecBufferDesc* AOutput, std::uint32_t& AContextAttr) {
  AContextAttr = 0;
  // Same choice as on the client side: credentials decide for the first call, the existing context
  // for later ones.
  TkrSecurityPackage* P =
      AContext.IsEmpty() ? (ACredential ? ACredential->Package : nullptr) : AContext.Package;
  if (!P) return SEC_E_INVALID_HANDLE;
  if (AContext.IsEmpty() && (!ACredential || ACredential->IsEmpty())) return SEC_E_INVALID_HANDLE;
  TkrSecStatus S = P->AcceptSecurityContext(ACredential ? ACredential->Credentials.get() : nullptr,
                                            AContext.Context, AInput, AContextReq, AOutput, AContextAttr);
  // The package fills Context through the reference; without this line the next call would find a
  // context with no package.
  if (AContext.Context) AContext.Package = P;
  return S;
}

TkrSecStatus TkrSecurityFunctionTable::CompleteAuthToken(TkrCtxtHandle& AContext, TkrSecBufferDesc* AToken) {
  // This test also protects the use of Package, which is set whenever the calls above leave a
  // context in the handle. The methods below rely on it in the same way.
  if (AContext.IsEmpty()) return SEC_E_INVALID_HANDLE;
  return AContext.Package->CompleteAuthToken(AContext.Context.get(), AToken);
}

TkrSecStatus TkrSecurityFunctionTable::DeleteSecurityContext(TkrCtxtHandle& AContext) {
  if (AContext.IsEmpty()) return SEC_E_INVALID_HANDLE;
  // Also clears Package, so a later InitializeSecurityContextA on this handle starts a new context
  // from the credentials.
  AContext = TkrCtxtHandle();
  return SEC_E_OK;
}

TkrSecStatus TkrSecurityFunctionTable::ApplyControlToken(TkrCtxtHandle& AContext,
                                                         const TkrSecBufferDesc& AInput) {
  if (AContext.IsEmpty()) return SEC_E_INVALID_HANDLE;
  return AContext.Package->ApplyControlToken(AContext.Context.get(), AInput);
}

TkrSecStatus TkrSecurityFunctionTable::QueryContextAttributesA(TkrCtxtHandle& AContext,
                                                               std::uint32_t AAttribute, void* ABuffer) {
  // Nothing here ties ABuffer to AAttribute: the caller must pass the structure that belongs to
  // the attribute.
  if (AContext.IsEmpty()) return SEC_E_INVALID_HANDLE;
  return AContext.Package->QueryContextAttributes(AContext.Context.get(), AAttribute, ABuffer);
}

TkrSecStatus TkrSecurityFunctionTable::FreeContextBuffer(void*) {
  // Any pointer, null included, is accepted and left alone.
  return SEC_E_OK;
}

TkrSecStatus TkrSecurityFunctionTable::EncryptMessage(TkrCtxtHandle& AContext, std::uint32_t AQop,
                                                      TkrSecBufferDesc& AMessage, std::uint32_t ASequence) {
  // The message is passed by reference and the package works on the caller's buffers directly.
  if (AContext.IsEmpty()) return SEC_E_INVALID_HANDLE;
  return AContext.Package->EncryptMessage(AContext.Context.get(), AQop, AMessage, ASequence);
}

TkrSecStatus TkrSecurityFunctionTable::DecryptMessage(TkrCtxtHandle& AContext, TkrSecBufferDesc& AMessage,
                                                      std::uint32_t ASequence, std::uint32_t* AQop) {
  if (AContext.IsEmpty()) return SEC_E_INVALID_HANDLE;
  return AContext.Package->DecryptMessage(AContext.Context.get(), AMessage, ASequence, AQop);
}

// ---------------------------------------------------------------------------------------------

TkrSspi::~TkrSspi() {
  // The table is shared and static, so it is only forgotten here, not freed; registered packages
  // stay for other loaders.
  FFunctionTable = nullptr;
  FLoaded = false;
}

TkrSecurityFunctionTable* TkrSspi::GetFunctionTable() {
  if (!FFunctionTable) {
    // Many loaders may start on different threads, yet the registration runs once per process.
    // Should it throw, call_once lets the next caller try again.
    std::call_once(GLoadOnce, [] {
      RegisterOpenSslSecurityPackage();
      // The function is declared weak: its address is null when no linked unit defines it, and
      // calling it untested would crash.
      if (RegisterNtlmSecurityPackage) RegisterNtlmSecurityPackage();
    });
    FLoaded = true;
    FFunctionTable = &GTable;
  }
  return FFunctionTable;
}

std::string GetSspiErrorText(int ACode) {
  bool Known;
  return TextOf(ACode, Known);
}

void RaiseSspiError(int ACode) {
  RaiseSspiError(ACode, ACode);
}

void RaiseSspiError(int ACode, int AAltCode) {
  // The second code only lends its text; ErrorCode() still gives ACode. RaiseSspiError(-7, -4)
  // throws "AcquireCredentials failed" with code -7. If both are unknown, the text shows AAltCode
  // in hex.
  bool Known;
  std::string Text = TextOf(ACode, Known);
  if (!Known) Text = TextOf(AAltCode, Known);
  throw EkrSSPIError(Text, ACode);
}

void SetSspiStatusText(TkrSecStatus AStatus, const std::string& AText) {
  // Call this just before returning AStatus, on the same thread, since a later record replaces it.
  GStatusText.Status = AStatus;
  GStatusText.Text = AText;
}

}  // namespace krinet
