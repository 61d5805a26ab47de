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

enum TkrDkimVerifyStatusKind { vsNone, vsVerified, vsFailed };

class TkrDkimSignatureVerifyStatus : public TkrObject {
 public:
  TkrDkimVerifyStatusKind Status() const { return FStatus; }
  const std::string& StatusText() const { return FStatusText; }
  int StatusCode() const { return FStatusCode; }
  void Reset() { SetState(vsNone, std::string(), 0); }
  void SetVerified() { SetState(vsVerified, std::string(), 0); }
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

class TkrDkimSignature : public TkrObject {
 public:
  TkrDkimSignature();
  ~TkrDkimSignature() override = default;
  TkrDkimSignature(const TkrDkimSignature&) = delete;
  TkrDkimSignature& operator=(const TkrDkimSignature&) = delete;

  int Version() const { return FVersion; }
  void SetVersion(int AValue) { FVersion = AValue; }
  TkrDateTime SignatureTimestamp() const { return FSignatureTimestamp; }
  void SetSignatureTimestamp(TkrDateTime AValue) { FSignatureTimestamp = AValue; }
  const std::string& Domain() const { return FDomain; }
  void SetDomain(const std::string& AValue) { FDomain = AValue; }
  const std::string& UserIdentity() const { return FUserIdentity; }
  void SetUserIdentity(const std::string& AValue) { FUserIdentity = AValue; }
  // Canonical body bytes hashed; 0 = the whole body (unless HasBodyLength, as after reading l=0).
  int BodyLength() const { return FBodyLength; }
  void SetBodyLength(int AValue) { FBodyLength = AValue; }
  // True when the field read had an l= tag.
  bool HasBodyLength() const { return FHasBodyLength; }
  const std::string& BodyHash() const { return FBodyHash; }
  void SetBodyHash(const std::string& AValue) { FBodyHash = AValue; }
  const std::string& PublicKeyLocation() const { return FPublicKeyLocation; }
  void SetPublicKeyLocation(const std::string& AValue) { FPublicKeyLocation = AValue; }
  const std::string& SignatureAlgorithm() const { return FSignatureAlgorithm; }
  void SetSignatureAlgorithm(const std::string& AValue) { FSignatureAlgorithm = AValue; }
  TkrStringList& CopiedHeaderFields() { return FCopiedHeaderFields; }
  const std::string& Signature() const { return FSignature; }
  void SetSignature(const std::string& AValue) { FSignature = AValue; }
  TkrDateTime SignatureExpiration() const { return FSignatureExpiration; }
  void SetSignatureExpiration(TkrDateTime AValue) { FSignatureExpiration = AValue; }
  TkrStringList& SignedHeaderFields() { return FSignedHeaderFields; }
  const std::string& Canonicalization() const { return FCanonicalization; }
  void SetCanonicalization(const std::string& AValue) { FCanonicalization = AValue; }
  const std::string& Selector() const { return FSelector; }
  void SetSelector(const std::string& AValue) { FSelector = AValue; }
  TkrDkimSignatureVerifyStatus& VerifyStatus() { return FVerifyStatus; }

  // Fills the values from the value of a DKIM-Signature field (folded or not).
  virtual void Parse(const std::string& AFieldValue);
  // Inserts a new DKIM-Signature field, with every tag and an empty "b=" on a line of its own, as
  // the first header field of AMessageLines.
  virtual void Build(TkrStringList& AMessageLines, int ACharsPerLine);
  // Writes Signature as the value of "b=" of the first DKIM-Signature field; nothing else in the
  // field changes, so the field stays what was signed.
  virtual void SetSignature(TkrStringList& AMessageLines, int ACharsPerLine);
  virtual void Clear();

  // "sha256" of "rsa-sha256"; raises -12 unless the algorithm is two words joined by "-".
  std::string GetHashAlgorithm() const;
  std::string GetHeaderCanonicalization() const;
  std::string GetBodyCanonicalization() const;

  // The raw field text (lines joined with CR LF) with the value of its "b" tag removed and
  // everything else kept, as the signature covers it.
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

class TkrDkimSignatureList : public TkrObject {
 public:
  TkrDkimSignature* Add();
  void Clear() { FItems.clear(); }
  int Count() const { return static_cast<int>(FItems.size()); }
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
