// SPDX-License-Identifier: MIT
// The public-key record a signer publishes in DNS (RFC 6376 3.6.1).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/krClasses.h"

namespace krinet {

/// The services of a key record (s=): all ("*") or e-mail.
enum TkrDkimKeyServiceType { ddsAll, ddsEmail };
/// The flags of a key record (t=): y (the domain is testing DKIM) and s (i= must be the domain itself, no
/// subdomain).
enum TkrDkimKeyFlag { ddfTestingDomain, ddfCheckUserIdentityDomain };

/// A small set over an enumeration: bit n is value n.
template <typename E>
class TkrDkimSet {
 public:
  TkrDkimSet() = default;
  /// A set of AValues.
  TkrDkimSet(std::initializer_list<E> AValues) {
    for (E V : AValues) Include(V);
  }
  /// Whether AValue is in the set.
  bool Contains(E AValue) const { return (FBits >> AValue) & 1u; }
  /// Adds AValue.
  void Include(E AValue) { FBits |= 1u << AValue; }
  /// Whether the set is empty.
  bool Empty() const { return FBits == 0; }
  /// The set as bits (bit n is value n).
  unsigned Bits() const { return FBits; }
  /// Whether both sets hold the same values.
  bool operator==(const TkrDkimSet&) const = default;

 private:
  unsigned FBits = 0;
};
/// The services of a key record.
using TkrDkimKeyServiceTypes = TkrDkimSet<TkrDkimKeyServiceType>;
/// The flags of a key record.
using TkrDkimKeyFlags = TkrDkimSet<TkrDkimKeyFlag>;

/// A DKIM key record (TXT at selector._domainkey.domain): its tags, read by Parse or written by Build.
class TkrDkimKey : public TkrObject {
 public:
  TkrDkimKey() = default;
  ~TkrDkimKey() override = default;

  /// The version (v=); "DKIM1" or empty.
  const std::string& Version() const { return FVersion; }
  /// Sets Version.
  void SetVersion(const std::string& AValue) { FVersion = AValue; }
  /// The hash algorithms allowed (h=), one per line; empty allows all (owned by the key).
  TkrStringList& HashAlgorithms() { return FHashAlgorithms; }
  /// The key type (k=): "rsa" (meant when empty) or "ed25519".
  const std::string& KeyType() const { return FKeyType; }
  /// Sets KeyType.
  void SetKeyType(const std::string& AValue) { FKeyType = AValue; }
  /// Notes for people (n=).
  const std::string& Notes() const { return FNotes; }
  /// Sets Notes.
  void SetNotes(const std::string& AValue) { FNotes = AValue; }
  /// The public key (p=), base64: SubjectPublicKeyInfo for rsa, the raw 32 bytes for ed25519; empty: revoked.
  const std::string& PublicKey() const { return FPublicKey; }
  /// Sets PublicKey.
  void SetPublicKey(const std::string& AValue) { FPublicKey = AValue; }
  /// The services the key may be used for (s=).
  TkrDkimKeyServiceTypes ServiceType() const { return FServiceType; }
  /// Sets ServiceType.
  void SetServiceType(TkrDkimKeyServiceTypes AValue) { FServiceType = AValue; }
  /// The flags (t=).
  TkrDkimKeyFlags Flags() const { return FFlags; }
  /// Sets Flags.
  void SetFlags(TkrDkimKeyFlags AValue) { FFlags = AValue; }
  /// The record had an s= tag (so an empty ServiceType means "not for e-mail").
  bool HasServiceType() const { return FHasServiceType; }
  /// The record text was not a valid tag list (a repeated tag, a tag without "=").
  bool Malformed() const { return FMalformed; }

  /// Reads the tags of the record text ARecordText; a text that is not a tag list sets Malformed.
  virtual void Parse(const std::string& ARecordText);
  /// The record text ("v=DKIM1; k=rsa; p=...").
  virtual std::string Build();
  /// Empties every tag.
  virtual void Clear();

 private:
  std::string FVersion;
  TkrStringList FHashAlgorithms;
  std::string FKeyType;
  std::string FNotes;
  std::string FPublicKey;
  TkrDkimKeyServiceTypes FServiceType;
  TkrDkimKeyFlags FFlags;
  bool FHasServiceType = false;
  bool FMalformed = false;
};

/// The keys found for a signature; owns them.
class TkrDkimKeyList : public TkrObject {
 public:
  /// Appends a new empty key and returns it (owned by the list).
  TkrDkimKey* Add();
  /// Removes every key.
  void Clear() { FItems.clear(); }
  /// Number of keys.
  int Count() const { return static_cast<int>(FItems.size()); }
  /// The key at AIndex (owned by the list); raises EkrListError for an index out of range.
  TkrDkimKey* Items(int AIndex) const;
  /// The item at AIndex (owned by the list); raises EkrListError for an index out of range.
  TkrDkimKey& operator[](int AIndex) const { return *Items(AIndex); }
  /// First item, for range-for.
  TkrIndexIterator<TkrDkimKeyList> begin() const { return {this, 0}; }
  /// Past the last item.
  TkrIndexIterator<TkrDkimKeyList> end() const { return {this, Count()}; }

 private:
  std::vector<std::unique_ptr<TkrDkimKey>> FItems;
};

}  // namespace krinet
