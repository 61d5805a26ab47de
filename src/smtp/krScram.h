// SPDX-License-Identifier: MIT
// The client side of SCRAM (SCRAM-SHA-1, SCRAM-SHA-256): the two messages it sends and the check of
// the server's signature, which proves that the server knows the password too.
#pragma once

#include <string>

namespace krinet {

/// The hash of a SCRAM mechanism: SHA-1 or SHA-256.
enum TkrScramHash { shSha1, shSha256 };

/// One SCRAM login of the client side: its two messages and the check of the server's proof.
class TkrScramClient {
 public:
  /// A login of AUserName with APassword (kept in memory only) over the hash AHash.
  TkrScramClient(TkrScramHash AHash, std::string AUserName, std::string APassword);

  /// The client-first message (with its "n,," header); the nonce is random unless given.
  std::string FirstMessage(const std::string& ANonce = std::string());
  /// The client-final message for AServerFirst; raises EkrSmtpError when that message is malformed,
  /// does not continue our nonce or asks for an unreasonable iteration count.
  std::string FinalMessage(const std::string& AServerFirst);
  /// True when AServerFinal ("v=...") carries the signature that the password gives.
  bool VerifyServer(const std::string& AServerFinal) const;

  /// "SCRAM-SHA-1" or "SCRAM-SHA-256".
  static const char* MechanismName(TkrScramHash AHash);

 private:
  TkrScramHash FHash;
  std::string FUserName;
  std::string FPassword;
  std::string FNonce;
  std::string FClientFirstBare;
  std::string FServerSignature;
};

}  // namespace krinet
