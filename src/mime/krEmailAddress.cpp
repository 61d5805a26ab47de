// SPDX-License-Identifier: MIT
#include "mime/krEmailAddress.h"

#include "platform/krCommon.h"

#include <cctype>

#include "platform/krSysUtils.h"
#include "text/krIdnTranslator.h"
#include "text/krUtils.h"

namespace krinet {

namespace {

// Decides, for pure ASCII text, which characters may continue a run in ExtractEmail. The double
// quote is in the set so that a quoted local part stays joined to the "@" after it; space, comma
// and brackets are not, so they end a run.
bool IsAsciiAddressChar(unsigned char C) {
  if (std::isalnum(C)) return true;
  static const std::string kOthers = "!#$%&'*+-/=?_`{}|~^.@\"";
  return C != 0 && kOthers.find(static_cast<char>(C)) != std::string::npos;
}

// Position of the first occurrence of ASub in AText ignoring ASCII case, or npos.
std::size_t FindNoCase(const std::string& AText, const std::string& ASub) {
  // An empty ASub counts as not found, so ExtractName erases nothing for it.
  if (ASub.empty() || ASub.size() > AText.size()) return std::string::npos;
  for (std::size_t I = 0; I + ASub.size() <= AText.size(); ++I) {
    std::size_t K = 0;
    while (K < ASub.size() && std::tolower(static_cast<unsigned char>(AText[I + K])) ==
                                  std::tolower(static_cast<unsigned char>(ASub[K])))
      ++K;
    if (K == ASub.size()) return I;
  }
  return std::string::npos;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TkrEmailAddressItem

TkrEmailAddressItem::TkrEmailAddressItem() : TkrCollectionItem(nullptr) {
  // A virtual call made while this constructor runs resolves to this class's InitDefaults; an
  // override in a derived class is not reached from here.
  InitDefaults();
}

TkrEmailAddressItem::TkrEmailAddressItem(TkrCollection* ACollection) : TkrCollectionItem(ACollection) {
  InitDefaults();
}

void TkrEmailAddressItem::InitDefaults() {
  FDelimiter.assign(1, ' ');
}

void TkrEmailAddressItem::SetName(const std::string& AValue) {
  if (AValue == FName) return;
  FName = AValue;
  Changed();
}

void TkrEmailAddressItem::SetEmail(const std::string& AValue) {
  if (AValue == FEmail) return;
  FEmail = AValue;
  Changed();
}

void TkrEmailAddressItem::Clear() {
  if (FName.empty() && FEmail.empty()) return;
  FName.clear();
  FEmail.clear();
  Changed();
}

// The cast yields null for a null source as well as for another type, so both raise. Both fields
// are set before the single Changed call, so a listener never sees the new name with the old
// address.
void TkrEmailAddressItem::Assign(const TkrObject* ASource) {
  const auto* Item = dynamic_cast<const TkrEmailAddressItem*>(ASource);
  if (!Item) throw EkrConvertError("Cannot assign to a TkrEmailAddressItem");
  if (Item == this) return;
  if (FName == Item->FName && FEmail == Item->FEmail) return;
  FName = Item->FName;
  FEmail = Item->FEmail;
  Changed();
}

// Gives the plain name, without the quoting QuoteName adds, and falls back to the address when
// there is no name.
std::string TkrEmailAddressItem::GetDisplayName() const {
  return FName.empty() ? FEmail : FName;
}

// Escapes first, then decides on the quotes: Ann (Al) Lee becomes "Ann \(Al\) Lee", enclosed
// because something was escaped.
std::string TkrEmailAddressItem::QuoteName(const std::string& AName) {
  std::string Result;
  bool Escaped = false;
  for (char C : AName) {
    if (C == '"' || C == '(' || C == ')' || C == '\\') {
      Result += '\\';
      Escaped = true;
    }
    Result += C;
  }
  // An escaped name is always enclosed: it may itself end with an escaped quote.
  if (Escaped) return '"' + Result + '"';
  // Besides spaces, the characters that would split the mailbox or the list it stands in.
  if (Result.find_first_of(" ,;:<>@[]") != std::string::npos) return GetQuotedString(Result);
  return Result;
}

std::string TkrEmailAddressItem::FullAddress() const {
  if (FName.empty() || FName == FEmail) return FEmail;
  return QuoteName(FName) + FDelimiter + "<" + FEmail + ">";
}

void TkrEmailAddressItem::SetFullAddress(const std::string& AValue) {
  std::string Email = ExtractEmail(AValue);
  std::string Text = AValue;
  // An obsolete source route ("<@relay.example,@hub.example:ann@example.com>") names the relays a
  // reply once had to take; the mailbox is what follows its colon.
  if (!Email.empty() && Email[0] == '@') {
    const std::size_t Colon = Email.find(':');
    if (Colon != std::string::npos) {
      const std::size_t At = Text.find(Email);
      const std::string Mailbox = Email.substr(Colon + 1);
      if (At != std::string::npos) Text.replace(At, Email.size(), Mailbox);
      Email = Mailbox;
    }
  }
  const std::string Name = ExtractName(Text, Email);
  if (Email == FEmail && Name == FName) return;
  FEmail = Email;
  FName = Name;
  Changed();
}

std::string TkrEmailAddressItem::ExtractEmail(const std::string& AText) {
  const bool Wide = !TkrIdnTranslator::IsAscii(AText);
  // A line break never belongs to an address, whatever the character set.
  auto IsAddressChar = [Wide](char AChar) {
    const auto C = static_cast<unsigned char>(AChar);
    if (C == '\r' || C == '\n') return false;
    // In text with non-ASCII characters spaces count as address characters too, so there a run
    // ends only at an angle bracket or a line break.
    return Wide ? (C != '<' && C != '>') : IsAsciiAddressChar(C);
  };
  const std::size_t N = AText.size();
  const std::size_t None = std::string::npos;
  std::size_t S = None;
  bool InQuote = false, InComment = false, InAngle = false, HasAt = false, Found = false;
  std::string Address;
  for (std::size_t I = 0; I < N; ++I) {
    const char C = AText[I];
    const bool NotEscaped = I == 0 || AText[I - 1] != '\\';
    // An "@" counts only between two address characters and outside quotes and comments, so a
    // display name such as "a@b" in quotes is not taken for an address.
    if (!InQuote && !InComment && C == '@' && I > 0 && I + 1 < N && IsAddressChar(AText[I - 1]) &&
        IsAddressChar(AText[I + 1]))
      HasAt = true;
    if (C == '"' && NotEscaped) InQuote = !InQuote;
    if (C == '<' && NotEscaped) {
      S = None;
      InAngle = true;
      continue;
    }
    if (InAngle && C == '>' && NotEscaped) {
      Address = S == None ? AText : AText.substr(S, I - S);
      Found = true;
      // With S reset, the ">" itself, which is no address character, cannot store a second address
      // further down.
      S = None;
      InAngle = false;
    }
    if (!InQuote && C == '(' && NotEscaped)
      InComment = true;
    else if (InComment && C == ')' && NotEscaped)
      InComment = false;
    if (InQuote || InAngle || IsAddressChar(C)) {
      if (S == None) S = I;
    } else {
      if (HasAt && S != None) {
        Address = AText.substr(S, I - S);
        Found = true;
      }
      S = None;
      HasAt = false;
    }
  }
  if ((HasAt || InAngle) && S != None && !Found) Address = AText.substr(S);
  // An address with a line break in it is not an address: it could split a command or a header.
  if (Address.find_first_of("\r\n") != std::string::npos) Address.clear();
  return Address;
}

std::string TkrEmailAddressItem::ExtractName(const std::string& AText, const std::string& AEmail) {
  std::string T = AText;
  if (!AEmail.empty()) {
    std::size_t P = FindNoCase(T, "<" + AEmail + ">");
    if (P != std::string::npos)
      T.erase(P, AEmail.size() + 2);
    else if ((P = FindNoCase(T, AEmail)) != std::string::npos)
      T.erase(P, AEmail.size());
  }
  std::string U;
  U.reserve(T.size());
  for (std::size_t I = 0; I < T.size(); ++I) {
    const char C = T[I];
    if (C == '\\') {
      // The character after a backslash is copied as it is, so an escaped quote survives while a
      // bare one becomes a space below.
      if (I + 1 < T.size()) U += T[++I];
    } else if (C == '"') {
      U += ' ';
    } else {
      U += C;
    }
  }
  U = Trim(U);
  U = ExtractQuotedString(U, '\'');
  U = ExtractQuotedString(U, '(', ')');
  return U;
}

// ---------------------------------------------------------------------------------------------
// TkrEmailAddressList

TkrEmailAddressItem* TkrEmailAddressList::Add(const std::string& AFullAddress) {
  TkrEmailAddressItem* Item = Add();
  Item->SetFullAddress(AFullAddress);
  return Item;
}

void TkrEmailAddressList::SetEmailAddresses(const std::string& AText) {
  BeginUpdate();
  // The guard ends the update even when adding an item throws.
  TkrScopeGuard Update([this] { EndUpdate(); });
  {
    Clear();
    // A separator inside a quoted name, a comment or angle brackets (where an obsolete source route
    // lists its relays with commas) belongs to the item. An apostrophe quotes only when it opens the
    // item ('Ann' <ann@example.com>); inside a word (O'Brien) it is a letter.
    std::size_t Start = 0;
    bool InQuote = false, InApostrophe = false, InAngle = false;
    int Comment = 0;
    // The loop runs one step past the last character, so that the final item, which has no
    // separator after it, is added by the same code.
    for (std::size_t I = 0; I <= AText.size(); ++I) {
      const bool AtEnd = I == AText.size();
      const char C = AtEnd ? '\0' : AText[I];
      const bool Escaped = I > 0 && AText[I - 1] == '\\';
      if (InQuote) {
        if (C == '"' && !Escaped) InQuote = false;
      } else if (InApostrophe) {
        if (C == '\'') InApostrophe = false;
      } else if (C == '"' && !Escaped) {
        InQuote = true;
      } else if (C == '\'' && Trim(AText.substr(Start, I - Start)).empty()) {
        InApostrophe = true;
      } else if (C == '(' && !Escaped) {
        ++Comment;
      } else if (C == ')' && !Escaped && Comment > 0) {
        --Comment;
      } else if (C == '<' && Comment == 0) {
        InAngle = true;
      } else if (C == '>' && Comment == 0) {
        InAngle = false;
      }
      const bool Open = InQuote || InApostrophe || InAngle || Comment > 0;
      // A lone LF does not separate items. A quote or bracket left open swallows the separators
      // after it, so the rest of the text becomes one item.
      if (AtEnd || ((C == ',' || C == ';' || C == '\r') && !Open)) {
        const std::string Item = Trim(AText.substr(Start, I - Start));
        if (!Item.empty()) Add(Item);
        Start = I + 1;
        InQuote = InApostrophe = InAngle = false;
        Comment = 0;
      }
    }
  }
}

void TkrEmailAddressList::GetEmailAddresses(TkrStringList& AList, bool AClearList) const {
  AList.BeginUpdate();
  if (AClearList) AList.Clear();
  for (int I = 0; I < Count(); ++I) AList.Add(Items(I)->FullAddress());
  AList.EndUpdate();
}

void TkrEmailAddressList::Assign(const TkrEmailAddressList& ASource) {
  // Without this test Clear would empty the source before it is copied.
  if (&ASource == this) return;
  BeginUpdate();
  Clear();
  for (int I = 0; I < ASource.Count(); ++I) Add()->Assign(ASource.Items(I));
  EndUpdate();
}

bool GetEmailAddressParts(const std::string& AFullAddress, std::string& AName, std::string& AEmail) {
  TkrEmailAddressItem Item;
  Item.SetFullAddress(AFullAddress);
  AEmail = Item.Email();
  AName = Item.Name().empty() ? Item.Email() : Item.Name();
  return !Item.Name().empty();
}

}  // namespace krinet
