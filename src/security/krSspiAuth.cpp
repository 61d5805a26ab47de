// SPDX-License-Identifier: MIT
#include "security/krSspiAuth.h"

#include <cstring>

#include "security/krNtlm.h"

namespace krinet {

namespace {

// Runs the client side of a challenge-response login one token at a time and prepares user, domain
// and password for the security package. GenerateToken reads the server's token from the stream,
// hands it to the package and puts the answer in its place. A stream with nothing left to read
// starts a new exchange; otherwise the context kept from the previous step is continued, so one
// object serves one exchange at a time. TkrAuthIdentity owns the text buffers its identity
// structure points to.
std::unique_ptr<char[]> CopyText(const std::string& AText) {
  auto Copy = std::make_unique<char[]>(AText.size() + 1);
  std::memcpy(Copy.get(), AText.c_str(), AText.size() + 1);
  return Copy;
}

[[noreturn]] void RaiseStatus(TkrSecStatus AStatus) {
  throw EkrSSPIError(GetSspiErrorText(AStatus), AStatus);
}

}  // namespace

TkrAuthIdentity::TkrAuthIdentity(const std::string& AUser, const std::string& APassword) {
  // Without a separator the whole text is the user and the domain stays empty. Only the separator
  // found is removed: CORP\ann gives domain CORP and user ann, while a/b\c gives a/b and c.
  std::string::size_type P = AUser.find('\\');
  if (P == std::string::npos) P = AUser.find('/');
  if (P == std::string::npos) {
    FUser = AUser;
  } else {
    FDomain = AUser.substr(0, P);
    FUser = AUser.substr(P + 1);
  }
  FPassword = APassword;
  ResetIdentity();
}

// The structure is cleared together with the buffers it points to, so no pointer to freed text
// stays in it.
void TkrAuthIdentity::ResetIdentity() {
  FIdentity = TkrSecWinntAuthIdentity{};
  FUserCopy.reset();
  FDomainCopy.reset();
  FPasswordCopy.reset();
}

TkrSecWinntAuthIdentity* TkrAuthIdentity::GetIdentity() {
  ResetIdentity();
  if (!FUser.empty()) {
    FUserCopy = CopyText(FUser);
    FIdentity.User = FUserCopy.get();
    FIdentity.UserLength = static_cast<std::uint32_t>(FUser.size());
  }
  if (!FDomain.empty()) {
    FDomainCopy = CopyText(FDomain);
    FIdentity.Domain = FDomainCopy.get();
    FIdentity.DomainLength = static_cast<std::uint32_t>(FDomain.size());
  }
  if (!FPassword.empty()) {
    FPasswordCopy = CopyText(FPassword);
    FIdentity.Password = FPasswordCopy.get();
    FIdentity.PasswordLength = static_cast<std::uint32_t>(FPassword.size());
  }
  return &FIdentity;
}

TkrNtAuthSspi::~TkrNtAuthSspi() {
  FreeHandles();
}

void TkrNtAuthSspi::FreeHandles() {
  if (FCtxtHandle.IsEmpty() && FCredHandle.IsEmpty()) return;
  TkrSecurityFunctionTable* Table = GetFunctionTable();
  // The context goes before the credentials it was made from. Both handles are then emptied, so a
  // repeated call, such as the one from the destructor, returns early.
  if (!FCtxtHandle.IsEmpty()) Table->DeleteSecurityContext(FCtxtHandle);
  if (!FCredHandle.IsEmpty()) Table->FreeCredentialsHandle(FCredHandle);
  FCtxtHandle = TkrCtxtHandle{};
  FCredHandle = TkrCredHandle{};
}

bool TkrNtAuthSspi::GenerateToken(const std::string& APackage, TkrStream& AStream, TkrAuthIdentity* AIdentity,
                                  const std::string& ATargetName) {
  TkrSecurityFunctionTable* Table = GetFunctionTable();
  EnsureNtlmSecurityPackage();

  TkrSecBufferDesc Output{TkrSecBuffer{SECBUFFER_TOKEN, {}}};
  TkrSecBufferDesc Input;
  const TkrSecBufferDesc* InputPtr = nullptr;

  std::int64_t N = AStream.Size() - AStream.Position();
  if (N < 1) {
    // First step: fresh credentials and a new context.
    FreeHandles();
    TkrSecStatus Status = Table->AcquireCredentialsHandleA(
        APackage, SECPKG_CRED_OUTBOUND, AIdentity ? AIdentity->GetIdentity() : nullptr, FCredHandle);
    if (Status != SEC_E_OK) RaiseStatus(Status);
  } else {
    TkrByteArray Token(static_cast<std::size_t>(N));
    AStream.ReadBuffer(Token.data(), N);
    Input.push_back(TkrSecBuffer{SECBUFFER_TOKEN, std::move(Token)});
    InputPtr = &Input;
  }

  std::uint32_t Attributes = 0;
  TkrSecStatus Status = Table->InitializeSecurityContextA(&FCredHandle, FCtxtHandle, ATargetName,
                                                          ContextRequirements, InputPtr, &Output, Attributes);
  // Must be worked out before CompleteAuthToken overwrites Status: SEC_I_COMPLETE_AND_CONTINUE
  // also ends up as SEC_E_OK there, although the server still has a token to send.
  bool Complete = Status == SEC_E_OK || Status == SEC_I_COMPLETE_NEEDED;
  if (Status == SEC_I_COMPLETE_NEEDED || Status == SEC_I_COMPLETE_AND_CONTINUE) {
    Status = Table->CompleteAuthToken(FCtxtHandle, &Output);
    if (Status != SEC_E_OK) RaiseStatus(Status);
  }
  if (Status != SEC_E_OK && Status != SEC_I_CONTINUE_NEEDED) RaiseStatus(Status);

  const TkrByteArray* Token = nullptr;
  for (const TkrSecBuffer& B : Output)
    if (B.BufferType == SECBUFFER_TOKEN && !B.Data.empty()) Token = &B.Data;
  if (Token) {
    AStream.SetSize(0);
    AStream.WriteBytes(*Token);
    AStream.SetPosition(0);
  } else if (Complete) {
    // Nothing more to send: drop the server's token so that it is never echoed back.
    AStream.SetSize(0);
  }
  return Complete;
}

}  // namespace krinet
