// SPDX-License-Identifier: MIT
// Shared pieces of the DKIM units: the error class with its code table, the header field list that
// finds repeated fields from the bottom up, the tag-list reader and DKIM quoted-printable.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mime/krHeaderFieldList.h"
#include "platform/krClasses.h"

namespace krinet {

/// Error code: the DKIM-Signature field is malformed.
constexpr int KR_DKIM_E_FORMAT = -10;
/// Error code: a signature tag is missing or wrong.
constexpr int KR_DKIM_E_PARAMETERS = -11;
/// Error code: the signature algorithm is unknown.
constexpr int KR_DKIM_E_ALGORITHM = -12;
/// Error code: the body hash does not match the body.
constexpr int KR_DKIM_E_BODY_HASH = -13;
/// Error code: the signature version is unknown.
constexpr int KR_DKIM_E_VERSION = -14;
/// Error code: no key was found for the signature (none supplied, no key record).
constexpr int KR_DKIM_E_NO_KEY = -15;
/// Error code: the key record is revoked (empty p=).
constexpr int KR_DKIM_E_KEY_REVOKED = -18;
/// Error code: the public key is invalid or does not suit the signature.
constexpr int KR_DKIM_E_KEY_INVALID = -19;
/// Conditions that verifiers refuse today (RFC 6376 6.1.1, RFC 8301).
constexpr int KR_DKIM_E_SHA1_REFUSED = -20;
/// Error code: the public key is shorter than 1024 bits.
constexpr int KR_DKIM_E_KEY_TOO_SHORT = -21;
/// Error code: the body is shorter than the signed length (l=).
constexpr int KR_DKIM_E_BODY_TOO_SHORT = -22;
/// Error code: the identity (i=) is not in the signing domain.
constexpr int KR_DKIM_E_IDENTITY_DOMAIN = -23;
/// Error code: the key is not for e-mail (s=).
constexpr int KR_DKIM_E_KEY_SERVICE = -24;
/// Error code: the key does not allow a subdomain identity (t=s).
constexpr int KR_DKIM_E_KEY_STRICT = -25;
/// Error code: the canonicalization is unknown.
constexpr int KR_DKIM_E_CANONICALIZATION = -26;
/// The header signature does not verify with the published key.
constexpr int KR_DKIM_E_SIGNATURE = -27;
/// The signature's x= lies in the past, beyond TkrDkim::ClockSkew.
constexpr int KR_DKIM_E_EXPIRED = -28;

/// Raised by signing and verification; ErrorCode() is a KR_DKIM_E_ code (or a crypto error's code).
class EkrDkimError : public EkrException {
 public:
  /// An error with the message AMessage and the code AErrorCode.
  EkrDkimError(std::string AMessage, int AErrorCode)
      : EkrException(std::move(AMessage)), FErrorCode(AErrorCode) {}
  /// The error with the fixed text of ACode.
  explicit EkrDkimError(int AErrorCode);
  /// The KR_DKIM_E_ code.
  int ErrorCode() const { return FErrorCode; }

 private:
  int FErrorCode;
};

/// The fixed text of a DKIM error code ("" for an unknown code).
const char* DkimErrorText(int ACode);
/// Raises EkrDkimError with the fixed text of ACode.
[[noreturn]] void RaiseDkimError(int ACode);

/// One tag of a tag list (tag=value; ...). Positions are 0-based offsets into the text read; the
/// value runs from ValueStart to ValueEnd without the white space around it.
struct TkrDkimTag {
  /// The tag name, case kept.
  std::string Name;
  /// The value without the white space around it.
  std::string Value;
  /// Offset of the name in the text read.
  std::size_t NameStart = 0;
  /// Offset of the value's first character.
  std::size_t ValueStart = 0;
  /// Offset after the value's last character.
  std::size_t ValueEnd = 0;
};

/// Reads a tag list as RFC 6376 3.2 defines it: names are case-sensitive, a name appears at most
/// once, values are not quoted and run to the next ";". The text may hold folding line breaks.
/// Returns false for a malformed list or a repeated name.
bool ParseDkimTagList(const std::string& AText, std::vector<TkrDkimTag>& ATags);
/// The tag named exactly AName, or nullptr.
const TkrDkimTag* FindDkimTag(const std::vector<TkrDkimTag>& ATags, const std::string& AName);
/// AText cut at every ADelimiter (an empty text gives no piece).
std::vector<std::string> SplitDkimText(const std::string& AText, char ADelimiter);
/// AText without any space, TAB, CR or LF.
std::string RemoveDkimWhitespace(const std::string& AText);

/// A header field list for DKIM: unfolded values as DKIM reads them, repeated fields found from the bottom
/// up.
class TkrDkimHeaderFieldList : public TkrHeaderFieldList {
 public:
  std::string GetParameterDelimiters() const override { return ";"; }
  /// The text after the colon and every continuation line, each trimmed, joined with nothing between.
  std::string GetUnfoldedValue(int AIndex) const override;

  /// The next occurrence of AName upwards from the one returned last for that name (from the last
  /// field at first); -1 when there is none. A name written with white space before its colon is
  /// found too.
  int GetNextFieldIndex(const std::string& AName);
  /// Starts GetNextFieldIndex from the last field again for every name.
  void ResetFieldIndexes();
  /// The line after the header's empty separator line (or HeaderEnd when there is none).
  int BodyStart() const;

 private:
  TkrStringList FLastIndexes;
};

/// DKIM quoted-printable (RFC 6376 2.11), as z= uses it (static members only).
class TkrDkimQuotedPrintableEncoder {
 public:
  TkrDkimQuotedPrintableEncoder() = delete;
  /// Bytes 0x21-0x3A, 0x3C and 0x3E-0x7E stay; every other byte becomes "=XX".
  static std::string Encode(const std::string& AText);
  /// "=XX" becomes its byte; white space (folding) is dropped; a broken escape is kept as text.
  static std::string Decode(const std::string& AText);
};

}  // namespace krinet
