// SPDX-License-Identifier: MIT
// The public-key record a signer publishes in DNS (RFC 6376 3.6.1).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/krClasses.h"

namespace krinet {

enum TkrDkimKeyServiceType { ddsAll, ddsEmail };
enum TkrDkimKeyFlag { ddfTestingDomain, ddfCheckUserIdentityDomain };

// A small set over an enumeration: bit n is value n.
template <typename E>
class TkrDkimSet {
 public:
  TkrDkimSet() = default;
  TkrDkimSet(std::initializer_list<E> AValues) {
    for (E V : AValues) Include(V);
  }
  bool Contains(E AValue) const { return (FBits >> AValue) & 1u; }
  void Include(E AValue) { FBits |= 1u << AValue; }
  bool Empty() const { return FBits == 0; }
  unsigned Bits() const { return FBits; }
  bool operator==(const TkrDkimSet&) const = default;

 private:
  unsigned FBits = 0;
};
using TkrDkimKeyServiceTypes = TkrDkimSet<TkrDkimKeyServiceType>;
using TkrDkimKeyFlags = TkrDkimSet<TkrDkimKeyFlag>;

class TkrDkimKey : public TkrObject {
 public:
  TkrDkimKey() = default;
  ~TkrDkimKey() override = default;

  const std::string& Version() const { return FVersion; }
  void SetVersion(const std::string& AValue) { FVersion = AValue; }
  TkrStringList& HashAlgorithms() { return FHashAlgorithms; }
  const std::string& KeyType() const { return FKeyType; }
  void SetKeyType(const std::string& AValue) { FKeyType = AValue; }
  const std::string& Notes() const { return FNotes; }
  void SetNotes(const std::string& AValue) { FNotes = AValue; }
  const std::string& PublicKey() const { return FPublicKey; }
  void SetPublicKey(const std::string& AValue) { FPublicKey = AValue; }
  TkrDkimKeyServiceTypes ServiceType() const { return FServiceType; }
  void SetServiceType(TkrDkimKeyServiceTypes AValue) { FServiceType = AValue; }
  TkrDkimKeyFlags Flags() const { return FFlags; }
  void SetFlags(TkrDkimKeyFlags AValue) { FFlags = AValue; }
  // The record had an s= tag (so an empty ServiceType means "not for e-mail").
  bool HasServiceType() const { return FHasServiceType; }
  // The record text was not a valid tag list (a repeated tag, a tag without "=").
  bool Malformed() const { return FMalformed; }

  virtual void Parse(const std::string& ARecordText);
  virtual std::string Build();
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

class TkrDkimKeyList : public TkrObject {
 public:
  TkrDkimKey* Add();
  void Clear() { FItems.clear(); }
  int Count() const { return static_cast<int>(FItems.size()); }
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
