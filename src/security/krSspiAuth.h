// SPDX-License-Identifier: MIT
// Client tokens of a challenge-response login (AUTH NTLM) produced by a security package through the
// package function table: the identity handed to the package, and one token step per call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/krStreams.h"
#include "security/krSspi.h"

namespace krinet {

/// Flags value of TkrSecWinntAuthIdentity: the strings are 8-bit text.
constexpr std::uint32_t SEC_WINNT_AUTH_IDENTITY_ANSI = 1;

/// The identity structure a package takes as its authentication data (ANSI form). Lengths are in
/// characters without the terminator; a null pointer with length 0 means "not given".
struct TkrSecWinntAuthIdentity {
  /// The user name (not owned), or nullptr.
  const char* User = nullptr;
  /// Length of User in characters.
  std::uint32_t UserLength = 0;
  /// The domain (not owned), or nullptr.
  const char* Domain = nullptr;
  /// Length of Domain in characters.
  std::uint32_t DomainLength = 0;
  /// The password (not owned), or nullptr.
  const char* Password = nullptr;
  /// Length of Password in characters.
  std::uint32_t PasswordLength = 0;
  /// SEC_WINNT_AUTH_IDENTITY_ANSI.
  std::uint32_t Flags = SEC_WINNT_AUTH_IDENTITY_ANSI;
};

/// A user, domain and password for an NTLM login, split from "DOMAIN\user".
class TkrAuthIdentity : public TkrObject {
 public:
  /// "DOMAIN\user" and "DOMAIN/user" name a domain; the first backslash wins over any slash.
  TkrAuthIdentity(const std::string& AUser, const std::string& APassword);
  ~TkrAuthIdentity() override = default;
  TkrAuthIdentity(const TkrAuthIdentity&) = delete;
  TkrAuthIdentity& operator=(const TkrAuthIdentity&) = delete;

  /// The user name without the domain.
  const std::string& User() const { return FUser; }
  /// The domain; empty when none was given.
  const std::string& Domain() const { return FDomain; }
  /// The password (kept in memory only).
  const std::string& Password() const { return FPassword; }

  /// Valid until the next call or the destruction of this object.
  TkrSecWinntAuthIdentity* GetIdentity();

 private:
  void ResetIdentity();

  std::string FUser;
  std::string FDomain;
  std::string FPassword;
  TkrSecWinntAuthIdentity FIdentity;
  std::unique_ptr<char[]> FUserCopy;
  std::unique_ptr<char[]> FDomainCopy;
  std::unique_ptr<char[]> FPasswordCopy;
};

/// The client side of a challenge-response login (NTLM) through a security package.
class TkrNtAuthSspi : public TkrSspi {
 public:
  /// The context requirements asked of the package: delegate, mutual authentication, replay and
  /// sequence detection, confidentiality, package-allocated memory, connection, integrity.
  static constexpr std::uint32_t ContextRequirements = 0x1091F;

  TkrNtAuthSspi() = default;
  ~TkrNtAuthSspi() override;

  /// One step of the exchange. AStream holds the server's token from its position to its end (nothing
  /// on the first step) and, on return, the client's next token from position 0. AIdentity may be null:
  /// the package then looks for logged-on credentials. True when the context is complete.
  bool GenerateToken(const std::string& APackage, TkrStream& AStream, TkrAuthIdentity* AIdentity,
                     const std::string& ATargetName);
  /// Frees the credentials and the context.
  void FreeHandles();

 private:
  TkrCredHandle FCredHandle;
  TkrCtxtHandle FCtxtHandle;
};

class TkrNtAuthClientSspi : public TkrNtAuthSspi {};

}  // namespace krinet
