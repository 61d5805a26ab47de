// SPDX-License-Identifier: MIT
// One DKIM-Signature header field: read from a message, written into a message's header, and given
// its signature value in place.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dkim/krDkimUtils.h"
#include "platform/krClasses.h"
#include "platform/krSysUtils.h"

namespace krinet {

/// The result of checking one signature: not checked yet, verified, or failed.
enum TkrDkimVerifyStatusKind { vsNone, vsVerified, vsFailed };

/// The outcome of checking one DKIM signature: its kind, and for a failure the reason and its code.
class TkrDkimSignatureVerifyStatus : public TkrObject {
 public:
  /// Not checked, verified, or failed.
  TkrDkimVerifyStatusKind Status() const { return FStatus; }
  /// Why the check failed ("The key is revoked"); empty otherwise.
  const std::string& StatusText() const { return FStatusText; }
  /// The KR_DKIM_E_ code of a failure; 0 otherwise.
  int StatusCode() const { return FStatusCode; }
  /// Back to not checked.
  void Reset() { SetState(vsNone, std::string(), 0); }
  /// Marks the signature verified.
  void SetVerified() { SetState(vsVerified, std::string(), 0); }
  /// Marks the signature failed with the reason AText and its code ACode.
  void SetFailed(const std::string& AText, int ACode) { SetState(vsFailed, AText, ACode); }

 private:
  void SetState(TkrDkimVerifyStatusKind AStatus, const std::string& AText, int ACode) {
    FStatus = AStatus;
    FStatusText = AText;
    FStatusCode = ACode;
  }
  TkrDkimVerifyStatusKind FStatus = vsNone;
  std::string FStatusText;
  int FStatusCode = 0;
};

/// The tags of one DKIM-Signature field, read by Parse or written by Build, and its check result.
class TkrDkimSignature : public TkrObject {
 public:
  /// An empty signature (every tag empty, version 0).
  TkrDkimSignature();
  ~TkrDkimSignature() override = default;
  TkrDkimSignature(const TkrDkimSignature&) = delete;
  TkrDkimSignature& operator=(const TkrDkimSignature&) = delete;

  /// The version (v=); 1 in a valid field, 0 when empty.
  int Version() const { return FVersion; }
  /// Sets Version.
  void SetVersion(int AValue) { FVersion = AValue; }
  /// The signature time (t=) as a TkrDateTime; 0 when absent.
  TkrDateTime SignatureTimestamp() const { return FSignatureTimestamp; }
  /// Sets SignatureTimestamp.
  void SetSignatureTimestamp(TkrDateTime AValue) { FSignatureTimestamp = AValue; }
  /// The signing domain (d=).
  const std::string& Domain() const { return FDomain; }
  /// Sets Domain.
  void SetDomain(const std::string& AValue) { FDomain = AValue; }
  /// The agent or user identity (i=); empty when absent.
  const std::string& UserIdentity() const { return FUserIdentity; }
  /// Sets UserIdentity.
  void SetUserIdentity(const std::string& AValue) { FUserIdentity = AValue; }
  /// Canonical body bytes hashed; 0 = the whole body (unless HasBodyLength, as after reading l=0).
  int BodyLength() const { return FBodyLength; }
  /// Sets BodyLength.
  void SetBodyLength(int AValue) { FBodyLength = AValue; }
  /// True when the field read had an l= tag.
  bool HasBodyLength() const { return FHasBodyLength; }
  /// The body hash (bh=), base64.
  const std::string& BodyHash() const { return FBodyHash; }
  /// Sets BodyHash.
  void SetBodyHash(const std::string& AValue) { FBodyHash = AValue; }
  /// The key query method (q=); empty when absent (which means "dns/txt").
  const std::string& PublicKeyLocation() const { return FPublicKeyLocation; }
  /// Sets PublicKeyLocation.
  void SetPublicKeyLocation(const std::string& AValue) { FPublicKeyLocation = AValue; }
  /// The algorithm (a=): "rsa-sha256", "rsa-sha1" or "ed25519-sha256".
  const std::string& SignatureAlgorithm() const { return FSignatureAlgorithm; }
  /// Sets SignatureAlgorithm.
  void SetSignatureAlgorithm(const std::string& AValue) { FSignatureAlgorithm = AValue; }
  /// The copied header fields (z=), one "name:value" per line (owned by the signature).
  TkrStringList& CopiedHeaderFields() { return FCopiedHeaderFields; }
  /// The signature (b=), base64.
  const std::string& Signature() const { return FSignature; }
  /// Sets Signature.
  void SetSignature(const std::string& AValue) { FSignature = AValue; }
  /// The expiry time (x=) as a TkrDateTime; 0 when absent.
  TkrDateTime SignatureExpiration() const { return FSignatureExpiration; }
  /// Sets SignatureExpiration.
  void SetSignatureExpiration(TkrDateTime AValue) { FSignatureExpiration = AValue; }
  /// The names of the signed header fields (h=), one per line (owned by the signature).
  TkrStringList& SignedHeaderFields() { return FSignedHeaderFields; }
  /// The canonicalization (c=) as written ("relaxed/simple"); empty means "simple/simple".
  const std::string& Canonicalization() const { return FCanonicalization; }
  /// Sets Canonicalization.
  void SetCanonicalization(const std::string& AValue) { FCanonicalization = AValue; }
  /// The selector (s=).
  const std::string& Selector() const { return FSelector; }
  /// Sets Selector.
  void SetSelector(const std::string& AValue) { FSelector = AValue; }
  /// The result of Verify for this signature (owned by the signature).
  TkrDkimSignatureVerifyStatus& VerifyStatus() { return FVerifyStatus; }

  /// Fills the values from the value of a DKIM-Signature field (folded or not).
  virtual void Parse(const std::string& AFieldValue);
  /// Inserts a new DKIM-Signature field, with every tag and an empty "b=" on a line of its own, as
  /// the first header field of AMessageLines.
  virtual void Build(TkrStringList& AMessageLines, int ACharsPerLine);
  /// Writes Signature as the value of "b=" of the first DKIM-Signature field; nothing else in the
  /// field changes, so the field stays what was signed.
  virtual void SetSignature(TkrStringList& AMessageLines, int ACharsPerLine);
  /// Empties every tag and the check result.
  virtual void Clear();

  /// "sha256" of "rsa-sha256"; raises -12 unless the algorithm is two words joined by "-".
  std::string GetHashAlgorithm() const;
  /// "simple" or "relaxed": the header part of Canonicalization.
  std::string GetHeaderCanonicalization() const;
  /// "simple" or "relaxed": the body part of Canonicalization (simple when it has none).
  std::string GetBodyCanonicalization() const;

  /// The raw field text (lines joined with CR LF) with the value of its "b" tag removed and
  /// everything else kept, as the signature covers it.
  static std::string ClearSignatureValue(const std::string& AFieldText);

 private:
  int FVersion = 0;
  TkrDateTime FSignatureTimestamp = 0;
  std::string FDomain;
  std::string FUserIdentity;
  int FBodyLength = 0;
  bool FHasBodyLength = false;
  std::string FBodyHash;
  std::string FPublicKeyLocation;
  std::string FSignatureAlgorithm;
  TkrStringList FCopiedHeaderFields;
  std::string FSignature;
  TkrDateTime FSignatureExpiration = 0;
  TkrStringList FSignedHeaderFields;
  std::string FCanonicalization;
  std::string FSelector;
  TkrDkimSignatureVerifyStatus FVerifyStatus;
};

/// The signatures of the last Sign or Verify of a TkrDkim; owns them.
class TkrDkimSignatureList : public TkrObject {
 public:
  /// Appends a new empty signature and returns it (owned by the list).
  TkrDkimSignature* Add();
  /// Removes every signature.
  void Clear() { FItems.clear(); }
  /// Number of signatures.
  int Count() const { return static_cast<int>(FItems.size()); }
  /// The signature at AIndex (owned by the list); raises EkrListError for an index out of range.
  TkrDkimSignature* Items(int AIndex) const;
  /// The item at AIndex (owned by the list); raises EkrListError for an index out of range.
  TkrDkimSignature& operator[](int AIndex) const { return *Items(AIndex); }
  /// First item, for range-for.
  TkrIndexIterator<TkrDkimSignatureList> begin() const { return {this, 0}; }
  /// Past the last item.
  TkrIndexIterator<TkrDkimSignatureList> end() const { return {this, Count()}; }

 private:
  std::vector<std::unique_ptr<TkrDkimSignature>> FItems;
};

}  // namespace krinet
