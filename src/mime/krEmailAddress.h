// SPDX-License-Identifier: MIT
// One mailbox (display name and address) and lists of them.
#pragma once

#include <string>

#include "platform/krClasses.h"

namespace krinet {

/// One address of a header field: display name and e-mail address (an item of TkrEmailAddressList).
class TkrEmailAddressItem : public TkrCollectionItem {
 public:
  /// A stand-alone item, without a collection.
  TkrEmailAddressItem();
  /// An item of ACollection (which owns it).
  explicit TkrEmailAddressItem(TkrCollection* ACollection);
  ~TkrEmailAddressItem() override = default;

  /// The display name, unquoted; empty when there is none.
  const std::string& Name() const { return FName; }
  /// Sets Name.
  void SetName(const std::string& AValue);
  /// The e-mail address ("ann@example.com").
  const std::string& Email() const { return FEmail; }
  /// Sets Email.
  void SetEmail(const std::string& AValue);
  /// Name and address put together in a header-safe form; writing parses the text into both.
  std::string FullAddress() const;
  /// Parses AValue ("Ann <ann@example.com>" or a bare address) into Name and Email.
  void SetFullAddress(const std::string& AValue);
  /// The text between the formatted name and "<" (a space by default); not copied by Assign.
  const std::string& Delimiter() const { return FDelimiter; }
  /// Sets Delimiter.
  void SetDelimiter(const std::string& AValue) { FDelimiter = AValue; }

  /// Sets the defaults: Delimiter a space.
  virtual void InitDefaults();
  /// Empties Name and Email.
  virtual void Clear();
  /// Copies Name and Email from another address item; any other source raises EkrConvertError.
  virtual void Assign(const TkrObject* ASource);
  /// The name as FullAddress writes it: quoted and escaped when it needs to be.
  virtual std::string GetDisplayName() const;

  /// The name quoted and escaped as FullAddress writes it.
  static std::string QuoteName(const std::string& AName);
  /// The parts of an address text, as SetFullAddress finds them.
  static std::string ExtractEmail(const std::string& AText);
  /// The display name of AText once the address AEmail is taken out; empty when there is none.
  static std::string ExtractName(const std::string& AText, const std::string& AEmail);

 private:
  std::string FName;
  std::string FEmail;
  std::string FDelimiter = " ";
};

/// The addresses of one header field (To, Cc, Bcc, Reply-To...); owns its items.
class TkrEmailAddressList : public TkrTypedCollection<TkrEmailAddressItem> {
 public:
  TkrEmailAddressList() = default;
  ~TkrEmailAddressList() override = default;

  using TkrTypedCollection<TkrEmailAddressItem>::Add;
  /// Adds an item parsed from AFullAddress and returns it (owned by the list).
  TkrEmailAddressItem* Add(const std::string& AFullAddress);

  /// Clears the list and adds one item per address of a comma- or semicolon-separated text.
  void SetEmailAddresses(const std::string& AText);
  /// Appends the FullAddress of every item to AList (cleared first when AClearList).
  void GetEmailAddresses(TkrStringList& AList, bool AClearList) const;
  /// Replaces the items with copies of ASource's.
  void Assign(const TkrEmailAddressList& ASource);
};

/// AEmail := the address; AName := the display name, or the address when there is none. Returns true
/// when a display name was present.
bool GetEmailAddressParts(const std::string& AFullAddress, std::string& AName, std::string& AEmail);

}  // namespace krinet
