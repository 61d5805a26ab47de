// SPDX-License-Identifier: MIT
#include "policy/krSpf.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <ctime>
#include <vector>

#include "dns/krDnsMessage.h"

namespace krinet {

namespace {

// Evaluates SPF: fetches the policy of a domain, parses it completely, then tries its terms from
// left to right until one matches the client address. CheckHost normalises the address and the
// sender and creates a TCheck for that single evaluation. Its Run calls itself for include and
// redirect, and all levels share one outcome and so one budget of DNS lookups. Faults are thrown
// from any depth as TPermError or TTempError, which CheckHost turns into results. Macro strings
// are checked before they are expanded, and Expand relies on that when it indexes into the text.
std::string Lower(std::string AText) {
  for (char& C : AText) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  return AText;
}

// APrefix must already be lower case, as only AText is lowered.
bool StartsWithNoCase(const std::string& AText, const std::string& APrefix) {
  return AText.size() >= APrefix.size() && Lower(AText.substr(0, APrefix.size())) == APrefix;
}

// Gives names one form, so that "Example.ORG." and "example.org" compare equal.
std::string WithoutDot(std::string AName) {
  while (!AName.empty() && AName.back() == '.') AName.pop_back();
  return Lower(AName);
}

// The cast matters: isalnum is undefined for the negative values a plain char can have.
bool IsAlnum(char C) {
  return std::isalnum(static_cast<unsigned char>(C)) != 0;
}

// An address as 16 bytes; IPv4 (and IPv4-mapped IPv6) in the first 4.
struct TAddress {
  // Also false for an IPv4-mapped IPv6 address, which is stored and compared as IPv4.
  bool V6 = false;
  std::array<std::uint8_t, 16> Bytes{};
};

// AOut is changed only when the text parses. The bytes stay in network order, so the leading bits
// of a network come first in the array.
bool ParseAddress(const std::string& AText, TAddress& AOut) {
  in6_addr A6{};
  in_addr A4{};
  if (::inet_pton(AF_INET, AText.c_str(), &A4) == 1) {
    AOut.V6 = false;
    std::memcpy(AOut.Bytes.data(), &A4, 4);
    return true;
  }
  if (::inet_pton(AF_INET6, AText.c_str(), &A6) != 1) return false;
  static const std::uint8_t Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(&A6, Mapped, 12) == 0) {
    AOut.V6 = false;
    std::memcpy(AOut.Bytes.data(), reinterpret_cast<std::uint8_t*>(&A6) + 12, 4);
    return true;
  }
  AOut.V6 = true;
  std::memcpy(AOut.Bytes.data(), &A6, 16);
  return true;
}

bool SameNetwork(const TAddress& A, const TAddress& B, int ABits) {
  if (A.V6 != B.V6) return false;
  for (int I = 0; I < ABits / 8; ++I)
    if (A.Bytes[static_cast<std::size_t>(I)] != B.Bytes[static_cast<std::size_t>(I)]) return false;
  const int Rest = ABits % 8;
  // Needed for more than speed: at 128 bits the index below would be 16, one past the end of the
  // array.
  if (Rest == 0) return true;
  const std::uint8_t Mask = static_cast<std::uint8_t>(0xff << (8 - Rest));
  const auto At = static_cast<std::size_t>(ABits / 8);
  return (A.Bytes[At] & Mask) == (B.Bytes[At] & Mask);
}

// A name in a lookup: labels of 1 to 63 bytes, at most 253 in all, more than one label.
bool IsLookupName(const std::string& AName) {
  // Measured without the trailing dot, which is not part of the length limit.
  const std::string N = WithoutDot(AName);
  if (N.empty() || N.size() > 253 || N.find('.') == std::string::npos) return false;
  std::size_t Start = 0;
  for (;;) {
    const std::size_t End = N.find('.', Start);
    const std::size_t Len = (End == std::string::npos ? N.size() : End) - Start;
    // A length of 0 catches a leading dot and two dots in a row.
    if (Len == 0 || Len > 63) return false;
    if (End == std::string::npos) return true;
    Start = End + 1;
  }
}

// toplabel = ( *alphanum ALPHA *alphanum ) / ( 1*alphanum "-" *( alphanum / "-" ) alphanum )
bool IsTopLabel(const std::string& ALabel) {
  if (ALabel.empty()) return false;
  bool Alpha = false, Hyphen = false;
  for (char C : ALabel) {
    if (C == '-')
      Hyphen = true;
    else if (!IsAlnum(C))
      return false;
    else if (std::isalpha(static_cast<unsigned char>(C)))
      Alpha = true;
  }
  if (!Hyphen) return Alpha;
  return IsAlnum(ALabel.front()) && IsAlnum(ALabel.back());
}

// A fault of the published policy, such as bad syntax or an exceeded limit. It ends the whole
// evaluation from any include depth, except inside Explain, which gives up the explanation
// instead.
struct TPermError {
  std::string Why;
};
// A DNS failure that may pass later; kept apart from TPermError so that it ends as srTempError.
struct TTempError {
  std::string Why;
};

enum TQualifier { qPass = '+', qFail = '-', qSoftFail = '~', qNeutral = '?' };

// The default branch covers the plus sign, which is also what a term without a qualifier holds.
TkrSpfResult ResultOf(char AQualifier) {
  switch (AQualifier) {
    case '-':
      return srFail;
    case '~':
      return srSoftFail;
    case '?':
      return srNeutral;
    default:
      return srPass;
  }
}

// One parsed mechanism or modifier. The cidr defaults cover the full address, so a term without a
// length matches a single host.
struct TTerm {
  bool Modifier = false;
  char Qualifier = '+';
  std::string Name;  // lower case
  std::string Spec;  // domain-spec, address or modifier value
  // When false, a, mx and ptr apply to the domain whose record is being evaluated.
  bool HasSpec = false;
  int Cidr4 = 32;
  int Cidr6 = 128;
  std::string Text;  // as written
};

// A cidr length as the grammar writes it: no leading zeros, at most AMax.
bool ParseCidr(const std::string& ADigits, int AMax, int& AOut) {
  // Three digits at most also keeps stoi from overflowing.
  if (ADigits.empty() || ADigits.size() > 3) return false;
  for (char C : ADigits)
    if (!std::isdigit(static_cast<unsigned char>(C))) return false;
  if (ADigits.size() > 1 && ADigits[0] == '0') return false;
  // AOut is already overwritten when the value is too large; the callers throw in that case, so
  // the term is never used.
  AOut = std::stoi(ADigits);
  return AOut <= AMax;
}

// Takes "/n", "//n" or "/n//n" off the end of AText.
void TakeDualCidr(std::string& AText, TTerm& ATerm) {
  // For ":example.org/24//64" the double slash is taken first and sets Cidr6 to 64, then "/24"
  // sets Cidr4 to 24, and ":example.org" remains. The other order would mistake "/64" for an IPv4
  // length.
  const std::size_t Double = AText.rfind("//");
  if (Double != std::string::npos && AText.find('/', Double + 2) == std::string::npos) {
    if (!ParseCidr(AText.substr(Double + 2), 128, ATerm.Cidr6)) throw TPermError{"bad ip6 cidr length"};
    AText.erase(Double);
  }
  const std::size_t Single = AText.rfind('/');
  if (Single != std::string::npos) {
    const std::string Digits = AText.substr(Single + 1);
    bool AllDigits = !Digits.empty();
    for (char C : Digits) AllDigits = AllDigits && std::isdigit(static_cast<unsigned char>(C));
    // A slash followed by anything but digits stays in the text, since it may be a macro
    // delimiter, as in "%{l/}.example.org".
    if (AllDigits) {
      if (!ParseCidr(Digits, 32, ATerm.Cidr4)) throw TPermError{"bad ip4 cidr length"};
      AText.erase(Single);
    }
  }
}

// macro-string syntax; ATarget: the text is a domain-spec, whose end must be a toplabel or a macro.
void CheckMacroString(const std::string& AText, bool ADomainSpec, bool AExplanation) {
  // Tracks whether the last thing read was a braced macro; each further character resets it.
  bool EndsWithMacro = false;
  for (std::size_t I = 0; I < AText.size(); ++I) {
    const char C = AText[I];
    EndsWithMacro = false;
    if (C == '%') {
      if (I + 1 >= AText.size()) throw TPermError{"a lone % in \"" + AText + "\""};
      const char N = AText[I + 1];
      if (N == '%' || N == '_' || N == '-') {
        ++I;
        continue;
      }
      if (N != '{') throw TPermError{"bad macro in \"" + AText + "\""};
      const std::size_t Close = AText.find('}', I + 2);
      if (Close == std::string::npos) throw TPermError{"unclosed macro in \"" + AText + "\""};
      // The part between the braces: in "%{d2r-}" it is "d2r-", which reads as letter d, keep 2
      // labels, reverse, split at hyphens.
      const std::string Body = AText.substr(I + 2, Close - I - 2);
      if (Body.empty()) throw TPermError{"empty macro"};
      const char Letter = static_cast<char>(std::tolower(static_cast<unsigned char>(Body[0])));
      // The letters c, r and t are valid only in explanation text; in a domain-spec they make the
      // record a permanent error.
      if (std::string("slodiphv").find(Letter) == std::string::npos &&
          !(AExplanation && std::string("crt").find(Letter) != std::string::npos))
        throw TPermError{std::string("unknown macro letter ") + Body[0]};
      std::size_t P = 1;
      while (P < Body.size() && std::isdigit(static_cast<unsigned char>(Body[P]))) ++P;
      if (P < Body.size() && (Body[P] == 'r' || Body[P] == 'R')) ++P;
      for (; P < Body.size(); ++P)
        if (std::string(".-+,/_=").find(Body[P]) == std::string::npos)
          throw TPermError{"bad macro delimiter"};
      // Jumps to the closing brace, so the loop goes on after the macro.
      I = Close;
      EndsWithMacro = true;
      continue;
    }
    // explain-string = *( macro-string / SP )
    if (C == ' ' && AExplanation) continue;
    if (static_cast<unsigned char>(C) < 0x21 || static_cast<unsigned char>(C) > 0x7e)
      throw TPermError{"bad character in \"" + AText + "\""};
  }
  // What a closing macro expands to is known only during evaluation, so the top-level label is
  // checked just for literal endings.
  if (!ADomainSpec || EndsWithMacro) return;
  std::string Name = AText;
  if (!Name.empty() && Name.back() == '.') Name.pop_back();
  const std::size_t Dot = Name.rfind('.');
  if (Dot == std::string::npos || !IsTopLabel(Name.substr(Dot + 1)))
    throw TPermError{"\"" + AText + "\" does not end in a top-level label"};
}

// Parses the whole record before any term is evaluated, so a syntax error in the last term is a
// permanent error even if the first term would have matched.
std::vector<TTerm> ParseRecord(const std::string& ARecord) {
  std::vector<TTerm> Terms;
  // After "v=spf1"; terms are separated by spaces.
  std::size_t P = 6;
  bool Redirect = false, Exp = false;
  while (P < ARecord.size()) {
    if (ARecord[P] == ' ') {
      ++P;
      continue;
    }
    // The last term has no space after it; min then takes the end of the record.
    const std::size_t End = std::min(ARecord.find(' ', P), ARecord.size());
    TTerm T;
    T.Text = ARecord.substr(P, End - P);
    P = End;
    std::string Rest = T.Text;
    // A modifier is name "=" value, the name starting with a letter.
    std::size_t NameEnd = 0;
    while (NameEnd < Rest.size() &&
           (IsAlnum(Rest[NameEnd]) || Rest[NameEnd] == '-' || Rest[NameEnd] == '_' || Rest[NameEnd] == '.'))
      ++NameEnd;
    // The character that stopped the scan decides: "redirect=x.org" stops at the equals sign and
    // is a modifier, while "exists:a=b.org" stops at the colon and stays a mechanism.
    if (NameEnd > 0 && NameEnd < Rest.size() && Rest[NameEnd] == '=' &&
        std::isalpha(static_cast<unsigned char>(Rest[0]))) {
      T.Modifier = true;
      T.Name = Lower(Rest.substr(0, NameEnd));
      T.Spec = Rest.substr(NameEnd + 1);
      if (T.Name == "redirect") {
        if (Redirect) throw TPermError{"two redirect modifiers"};
        Redirect = true;
        CheckMacroString(T.Spec, true, false);
      } else if (T.Name == "exp") {
        if (Exp) throw TPermError{"two exp modifiers"};
        Exp = true;
        CheckMacroString(T.Spec, true, false);
      } else {
        // An unknown modifier is no error as long as its macro syntax holds; it is kept as a term
        // that Run passes over.
        CheckMacroString(T.Spec, false, false);
      }
      Terms.push_back(T);
      continue;
    }
    if (!Rest.empty() && std::string("+-~?").find(Rest[0]) != std::string::npos) {
      T.Qualifier = Rest[0];
      Rest.erase(0, 1);
    }
    // The name ends at a colon or a slash, so "a/24" gives the name "a" and the argument "/24".
    std::size_t MechEnd = 0;
    while (MechEnd < Rest.size() && Rest[MechEnd] != ':' && Rest[MechEnd] != '/') ++MechEnd;
    T.Name = Lower(Rest.substr(0, MechEnd));
    std::string Arg = Rest.substr(MechEnd);
    if (T.Name == "all") {
      if (!Arg.empty()) throw TPermError{"bad all: " + T.Text};
    } else if (T.Name == "include" || T.Name == "exists") {
      // A size below 2 refuses a bare colon, so an include or exists always carries a domain.
      if (Arg.size() < 2 || Arg[0] != ':') throw TPermError{T.Name + " needs a domain: " + T.Text};
      T.Spec = Arg.substr(1);
      T.HasSpec = true;
      CheckMacroString(T.Spec, true, false);
    } else if (T.Name == "a" || T.Name == "mx") {
      // The lengths are removed first. "mx/24" then leaves an empty argument and keeps HasSpec
      // false, while "mx:example.org/24" leaves ":example.org".
      TakeDualCidr(Arg, T);
      if (!Arg.empty()) {
        if (Arg.size() < 2 || Arg[0] != ':') throw TPermError{"bad " + T.Name + ": " + T.Text};
        T.Spec = Arg.substr(1);
        T.HasSpec = true;
        CheckMacroString(T.Spec, true, false);
      }
    } else if (T.Name == "ptr") {
      if (!Arg.empty()) {
        if (Arg.size() < 2 || Arg[0] != ':') throw TPermError{"bad ptr: " + T.Text};
        T.Spec = Arg.substr(1);
        T.HasSpec = true;
        CheckMacroString(T.Spec, true, false);
      }
    } else if (T.Name == "ip4" || T.Name == "ip6") {
      if (Arg.size() < 2 || Arg[0] != ':') throw TPermError{T.Name + " needs an address: " + T.Text};
      std::string Address = Arg.substr(1);
      const bool V6 = T.Name == "ip6";
      const std::size_t Slash = Address.find('/');
      if (Slash != std::string::npos) {
        // A reference, so that ParseCidr writes straight into the field of the right family.
        int& Cidr = V6 ? T.Cidr6 : T.Cidr4;
        if (!ParseCidr(Address.substr(Slash + 1), V6 ? 128 : 32, Cidr))
          throw TPermError{"bad cidr: " + T.Text};
        Address.erase(Slash);
      }
      TAddress Parsed;
      in_addr A4{};
      in6_addr A6{};
      // The address must be of the family the mechanism names: ip4 with an IPv6 address is a
      // permanent error, not a term that fails to match.
      if (V6 ? ::inet_pton(AF_INET6, Address.c_str(), &A6) != 1
             : ::inet_pton(AF_INET, Address.c_str(), &A4) != 1)
        throw TPermError{"bad address: " + T.Text};
      T.Spec = Address;
      T.HasSpec = true;
    } else {
      throw TPermError{"unknown mechanism: " + T.Text};
    }
    Terms.push_back(T);
  }
  return Terms;
}

// The SPF record among the TXT records of a name: "v=spf1" alone or followed by a space.
bool IsSpfRecord(const std::string& AText) {
  // In "v=spf10" the character at index 6 is a zero, not a space, so the text is not taken for an
  // SPF record.
  return StartsWithNoCase(AText, "v=spf1") && (AText.size() == 6 || AText[6] == ' ');
}

// The loop variable is unsigned, so that the shift gives an index from 0 to 15 for bytes above 127
// too. An at sign, 0x40, becomes "%40".
std::string UrlEscape(const std::string& AText) {
  static const char* Hex = "0123456789ABCDEF";
  std::string R;
  for (unsigned char C : AText) {
    if (IsAlnum(static_cast<char>(C)) || C == '-' || C == '.' || C == '_' || C == '~') {
      R += static_cast<char>(C);
    } else {
      R += '%';
      R += Hex[C >> 4];
      R += Hex[C & 15];
    }
  }
  return R;
}

// The state of one evaluation, shared by all nested includes and redirects. The owner, the
// resolver and the outcome are held by reference and must outlive it.
class TCheck {
 public:
  TCheck(TkrSpfEvaluator& AOwner, TkrPolicyResolver& AResolver, const TAddress& AIP, std::string AIPText,
         std::string ASender, std::string AHelo, TkrSpfOutcome& AOutcome)
      : FOwner(AOwner),
        FResolver(AResolver),
        FIP(AIP),
        FIPText(std::move(AIPText)),
        FSender(std::move(ASender)),
        FHelo(std::move(AHelo)),
        FOutcome(AOutcome) {
    // CheckHost makes sure that the sender contains an at sign. The last one splits it, as a
    // quoted local part may hold others.
    const std::size_t At = FSender.rfind('@');
    FLocal = FSender.substr(0, At);
    FSenderDomain = FSender.substr(At + 1);
  }

  // check_host() of RFC 7208 4; AExplanation receives the exp= text of a fail.
  TkrSpfResult Run(const std::string& ADomain, bool ATop, std::string& AExplanation) {
    // No usable name means no policy. The callers for include and redirect turn this srNone into a
    // permanent error.
    if (!IsLookupName(ADomain)) return srNone;
    std::vector<TkrPolicyRecord> Records;
    const TkrPolicyLookupStatus S = FResolver.Lookup(WithoutDot(ADomain), KR_DNS_TYPE_TXT, Records);
    if (S == plsError) throw TTempError{"the TXT lookup of " + ADomain + " failed: " + FResolver.LastError()};
    std::vector<std::string> Spf;
    for (const TkrPolicyRecord& R : Records)
      if (IsSpfRecord(R.Text)) Spf.push_back(R.Text);
    if (Spf.empty()) return srNone;
    if (Spf.size() > 1)
      throw TPermError{ADomain + " publishes " + std::to_string(Spf.size()) + " SPF records"};
    // Only the record of the domain asked about is reported, not those of included domains.
    if (ATop) FOutcome.Record = Spf[0];
    const std::vector<TTerm> Terms = ParseRecord(Spf[0]);
    const std::string Domain = ADomain;
    // These point into Terms, which is not changed after parsing. ParseRecord has refused
    // duplicates, so there is at most one of each, and they may stand anywhere in the record.
    const TTerm* Redirect = nullptr;
    const TTerm* Exp = nullptr;
    for (const TTerm& T : Terms) {
      if (T.Modifier && T.Name == "redirect") Redirect = &T;
      if (T.Modifier && T.Name == "exp") Exp = &T;
    }
    // The first match ends the evaluation, so the order of the terms in the record is significant.
    for (const TTerm& T : Terms) {
      if (T.Modifier) continue;
      if (!Matches(T, Domain)) continue;
      if (ATop) FOutcome.Decider = T.Text;
      const TkrSpfResult R = ResultOf(T.Qualifier);
      // The explanation comes from the record whose term matched, and is fetched only for a fail.
      if (R == srFail && Exp) AExplanation = Explain(*Exp, Domain);
      return R;
    }
    // Reached only when no mechanism matched. A record with an all term never gets here, so its
    // redirect has no effect.
    if (Redirect) {
      Count();
      const std::string Target = Expand(Redirect->Spec, Domain, false);
      if (ATop) FOutcome.Decider = Redirect->Text;
      // Passing false keeps the record and the decider of the top level, while AExplanation is
      // handed on because the target's verdict becomes this one's.
      const TkrSpfResult R = Run(Target, false, AExplanation);
      if (R == srNone) throw TPermError{"redirect to " + Target + ", which has no SPF record"};
      return R;
    }
    if (ATop) FOutcome.Decider = "default";
    return srNeutral;
  }

 private:
  // Counts first, then compares: with a limit of 10 the tenth term still runs and the eleventh
  // throws. As the counter is shared by all levels, it also stops records that include each other
  // in a loop.
  void Count() {
    if (++FOutcome.Lookups > FOwner.MaxLookups())
      throw TPermError{"more than " + std::to_string(FOwner.MaxLookups()) + " DNS-querying terms"};
  }

  // A separate limit for lookups that find nothing, counted across all levels too.
  void Void() {
    if (++FOutcome.VoidLookups > FOwner.MaxVoidLookups())
      throw TPermError{"more than " + std::to_string(FOwner.MaxVoidLookups()) + " void lookups"};
  }

  // A lookup by a mechanism: an error is temperror, no answer counts as void.
  TkrPolicyLookupStatus Query(const std::string& AName, int AType, std::vector<TkrPolicyRecord>& ARecords,
                              bool AErrorsMatter = true) {
    // A name that macros expanded into something unusable is treated as one that does not exist,
    // without asking the resolver.
    if (!IsLookupName(AName)) {
      ARecords.clear();
      return plsNoSuchName;
    }
    const TkrPolicyLookupStatus S = FResolver.Lookup(WithoutDot(AName), AType, ARecords);
    if (S == plsError && AErrorsMatter)
      throw TTempError{"a lookup of " + AName + " failed: " + FResolver.LastError()};
    return S;
  }

  // Asks only for the address type of the client's family, since the other could not match.
  // ACountVoid is false for the hosts of an mx term, whose empty answers are not counted.
  bool AddressMatches(const std::string& AName, int ACidr4, int ACidr6, bool ACountVoid) {
    std::vector<TkrPolicyRecord> Records;
    const TkrPolicyLookupStatus S = Query(AName, FIP.V6 ? KR_DNS_TYPE_AAAA : KR_DNS_TYPE_A, Records);
    if (S != plsFound) {
      if (ACountVoid && S != plsError) Void();
      return false;
    }
    for (const TkrPolicyRecord& R : Records) {
      TAddress A;
      if (ParseAddress(R.Text, A) && SameNetwork(FIP, A, FIP.V6 ? ACidr6 : ACidr4)) return true;
    }
    return false;
  }

  // Confirms reverse DNS in both directions: each name found for the address counts only if it
  // resolves back to that address. Whoever controls the reverse zone could otherwise claim any
  // name.
  std::vector<std::string> ValidatedNames() {
    std::vector<TkrPolicyRecord> Ptrs;
    // Errors are not thrown here: a failing reverse lookup gives no names, and the evaluation goes
    // on.
    const TkrPolicyLookupStatus S = Query(ReverseName(), KR_DNS_TYPE_PTR, Ptrs, false);
    std::vector<std::string> Names;
    if (S != plsFound) {
      if (S != plsError) Void();
      return Names;
    }
    // Looks at the first ten names only, which bounds the lookups a long PTR answer can cause.
    for (std::size_t I = 0; I < Ptrs.size() && I < 10; ++I) {
      std::vector<TkrPolicyRecord> Addresses;
      if (Query(Ptrs[I].Text, FIP.V6 ? KR_DNS_TYPE_AAAA : KR_DNS_TYPE_A, Addresses, false) != plsFound)
        continue;
      for (const TkrPolicyRecord& R : Addresses) {
        TAddress A;
        if (ParseAddress(R.Text, A) && SameNetwork(FIP, A, FIP.V6 ? 128 : 32)) {
          Names.push_back(WithoutDot(Ptrs[I].Text));
          break;
        }
      }
    }
    return Names;
  }

  // The character before the suffix must be a dot: "mail.example.org" lies in "example.org", but
  // "badexample.org" does not, since a "d" stands there.
  static bool InDomain(const std::string& AName, const std::string& ADomain) {
    const std::string N = WithoutDot(AName), D = WithoutDot(ADomain);
    return N == D || (N.size() > D.size() && N.compare(N.size() - D.size(), D.size(), D) == 0 &&
                      N[N.size() - D.size() - 1] == '.');
  }

  // The mechanisms all, ip4 and ip6 need no DNS and are settled before Count, so they cost nothing
  // of the lookup limit.
  bool Matches(const TTerm& T, const std::string& ADomain) {
    if (T.Name == "all") return true;
    if (T.Name == "ip4" || T.Name == "ip6") {
      TAddress Net;
      if (!ParseAddress(T.Spec, Net)) return false;
      if (T.Name == "ip6" && !Net.V6) return false;  // ::ffff:a.b.c.d written as ip6 never matches IPv4 here
      return Net.V6 == FIP.V6 && SameNetwork(FIP, Net, FIP.V6 ? T.Cidr6 : T.Cidr4);
    }
    Count();
    const std::string Target = T.HasSpec ? Expand(T.Spec, ADomain, false) : ADomain;
    if (T.Name == "include") {
      std::string Ignored;
      // Only a pass of the included policy is a match. Its fail, softfail or neutral means that
      // this term does not match and the next one is tried. The explanation of the included domain
      // is dropped.
      const TkrSpfResult R = Run(Target, false, Ignored);
      if (R == srPass) return true;
      if (R == srNone) throw TPermError{"include of " + Target + ", which has no SPF record"};
      return false;
    }
    if (T.Name == "a") return AddressMatches(Target, T.Cidr4, T.Cidr6, true);
    if (T.Name == "mx") {
      std::vector<TkrPolicyRecord> Mx;
      if (Query(Target, KR_DNS_TYPE_MX, Mx) != plsFound) {
        // Query has already thrown for an error, so what arrives here is an empty answer.
        Void();
        return false;
      }
      if (Mx.size() > 10) throw TPermError{Target + " has more than 10 MX records"};
      for (const TkrPolicyRecord& R : Mx)
        if (AddressMatches(R.Text, T.Cidr4, T.Cidr6, false)) return true;
      return false;
    }
    if (T.Name == "ptr") {
      for (const std::string& N : ValidatedNames())
        if (InDomain(N, Target)) return true;
      return false;
    }
    if (T.Name == "exists") {
      std::vector<TkrPolicyRecord> A;
      // The A type is asked even for an IPv6 client, as exists tests only whether the name
      // resolves, not what it resolves to.
      const TkrPolicyLookupStatus S = Query(Target, KR_DNS_TYPE_A, A);
      if (S != plsFound) Void();
      return S == plsFound;
    }
    return false;
  }

  // Cannot change the verdict: a missing record, several records, a failed lookup or bad macro
  // syntax just give an empty explanation. That is why it asks FResolver directly and not through
  // Query, which would throw.
  std::string Explain(const TTerm& AExp, const std::string& ADomain) {
    try {
      const std::string Target = Expand(AExp.Spec, ADomain, false);
      std::vector<TkrPolicyRecord> Records;
      if (!IsLookupName(Target) ||
          FResolver.Lookup(WithoutDot(Target), KR_DNS_TYPE_TXT, Records) != plsFound || Records.size() != 1)
        return std::string();
      CheckMacroString(Records[0].Text, false, true);
      return Expand(Records[0].Text, ADomain, true);
    } catch (const TPermError&) {
      return std::string();
    }
  }

  std::string ReverseName() const {
    std::string R;
    if (!FIP.V6) {
      for (int I = 3; I >= 0; --I) R += std::to_string(FIP.Bytes[static_cast<std::size_t>(I)]) + ".";
      return R + "in-addr.arpa";
    }
    static const char* Hex = "0123456789abcdef";
    for (int I = 15; I >= 0; --I) {
      const std::uint8_t B = FIP.Bytes[static_cast<std::size_t>(I)];
      // The low half of each byte goes first, because the whole address is written backwards by
      // hex digit.
      R += Hex[B & 15];
      R += '.';
      R += Hex[B >> 4];
      R += '.';
    }
    return R + "ip6.arpa";
  }

  // The form for the i macro. An IPv6 address becomes 32 hex digits separated by dots, high half
  // first, so that each digit is a label that a macro can reverse or cut.
  std::string DottedIP() const {
    if (!FIP.V6) return FIPDotted4();
    static const char* Hex = "0123456789abcdef";
    std::string R;
    for (std::size_t I = 0; I < 16; ++I) {
      if (I) R += '.';
      R += Hex[FIP.Bytes[I] >> 4];
      R += '.';
      R += Hex[FIP.Bytes[I] & 15];
    }
    return R;
  }

  std::string FIPDotted4() const {
    return std::to_string(FIP.Bytes[0]) + "." + std::to_string(FIP.Bytes[1]) + "." +
           std::to_string(FIP.Bytes[2]) + "." + std::to_string(FIP.Bytes[3]);
  }

  std::string ReadableIP() const {
    if (!FIP.V6) return FIPDotted4();
    char Buffer[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, FIP.Bytes.data(), Buffer, sizeof Buffer);
    return Buffer;
  }

  // Expects a lower-case letter; Expand lowers it and handles the upper-case meaning itself.
  std::string MacroValue(char ALetter, const std::string& ADomain) {
    switch (ALetter) {
      case 's':
        return FSender;
      case 'l':
        return FLocal;
      case 'o':
        return FSenderDomain;
      case 'd':
        return ADomain;
      case 'i':
        return DottedIP();
      case 'p': {
        if (!FValidatedName.empty()) return FValidatedName;
        std::string Best = "unknown";
        for (const std::string& N : ValidatedNames()) {
          if (InDomain(N, ADomain)) {
            Best = N;
            break;
          }
          if (Best == "unknown") Best = N;
        }
        FValidatedName = Best;
        return Best;
      }
      // Chosen to fit "%{ir}.%{v}.arpa", which gives the reverse name for both families.
      case 'v':
        return FIP.V6 ? "ip6" : "in-addr";
      case 'h':
        return FHelo;
      case 'c':
        return ReadableIP();
      case 'r':
        return FOwner.ReceiverName();
      case 't':
        // A timestamp of 0 means the current time; any other value fixes the result.
        return std::to_string(FOwner.Timestamp() ? FOwner.Timestamp()
                                                 : static_cast<std::int64_t>(std::time(nullptr)));
      default:
        return std::string();
    }
  }

  // Expands the macros of a checked macro-string (RFC 7208 7).
  std::string Expand(const std::string& AText, const std::string& ADomain, bool AExplanation) {
    // Guarantees what the loop relies on: a character follows each percent sign, each brace is
    // closed and no macro body is empty.
    CheckMacroString(AText, !AExplanation, AExplanation);
    std::string R;
    for (std::size_t I = 0; I < AText.size(); ++I) {
      if (AText[I] != '%') {
        R += AText[I];
        continue;
      }
      const char N = AText[++I];
      if (N == '%') {
        R += '%';
        continue;
      }
      if (N == '_') {
        R += ' ';
        continue;
      }
      if (N == '-') {
        R += "%20";
        continue;
      }
      const std::size_t Close = AText.find('}', I);
      const std::string Body = AText.substr(I + 1, Close - I - 1);
      I = Close;
      // An upper-case letter selects the same value as the lower-case one but has the result
      // escaped for use in a URL.
      const bool Upper = std::isupper(static_cast<unsigned char>(Body[0])) != 0;
      const std::string Value =
          MacroValue(static_cast<char>(std::tolower(static_cast<unsigned char>(Body[0]))), ADomain);
      std::size_t P = 1;
      int Keep = 0;
      bool HasDigits = false;
      while (P < Body.size() && std::isdigit(static_cast<unsigned char>(Body[P]))) {
        HasDigits = true;
        // Capped at 1000 so that a long run of digits cannot overflow the int.
        Keep = std::min(Keep * 10 + (Body[P] - '0'), 1000);
        ++P;
      }
      // The syntax check lets a zero through, so it is refused here, during evaluation.
      if (HasDigits && Keep == 0) throw TPermError{"a macro that keeps no labels"};
      bool Reverse = false;
      if (P < Body.size() && (Body[P] == 'r' || Body[P] == 'R')) {
        Reverse = true;
        ++P;
      }
      std::string Delimiters = Body.substr(P);
      if (Delimiters.empty()) Delimiters = ".";
      std::vector<std::string> Parts;
      std::string Part;
      // Splits at any of the delimiters and keeps empty parts, so two delimiters in a row give an
      // empty label.
      for (char C : Value) {
        if (Delimiters.find(C) != std::string::npos) {
          Parts.push_back(Part);
          Part.clear();
        } else {
          Part += C;
        }
      }
      Parts.push_back(Part);
      // Reversing comes before cutting: "%{d1r}" for mail.example.org keeps "mail", not "org".
      if (Reverse) std::reverse(Parts.begin(), Parts.end());
      // Keeps the rightmost parts: "%{d2}" for mail.eu.example.org has four parts, drops two and
      // gives example.org. The size test prevents a step before the beginning when fewer parts
      // exist than asked for.
      if (HasDigits && static_cast<std::size_t>(Keep) < Parts.size())
        Parts.erase(Parts.begin(), Parts.end() - Keep);
      std::string Joined;
      // The parts are joined by dots whatever delimiter split them: "%{l-}" turns the local part
      // "a-b" into "a.b".
      for (std::size_t K = 0; K < Parts.size(); ++K) Joined += (K ? "." : "") + Parts[K];
      R += Upper ? UrlEscape(Joined) : Joined;
    }
    // A domain longer than 253 bytes loses labels on the left.
    if (!AExplanation)
      while (R.size() > 253 && R.find('.') != std::string::npos) R.erase(0, R.find('.') + 1);
    return R;
  }

  TkrSpfEvaluator& FOwner;
  TkrPolicyResolver& FResolver;
  TAddress FIP;
  std::string FIPText;
  std::string FSender, FLocal, FSenderDomain, FHelo;
  std::string FValidatedName;
  TkrSpfOutcome& FOutcome;
};

}  // namespace

const char* SpfResultName(TkrSpfResult AResult) {
  switch (AResult) {
    case srNone:
      return "none";
    case srNeutral:
      return "neutral";
    case srPass:
      return "pass";
    case srFail:
      return "fail";
    case srSoftFail:
      return "softfail";
    case srTempError:
      return "temperror";
    case srPermError:
      return "permerror";
  }
  return "none";
}

TkrSpfOutcome TkrSpfEvaluator::CheckHost(const std::string& AIP, const std::string& ADomain,
                                         const std::string& ASender, const std::string& AHelo) {
  TkrSpfOutcome Outcome;
  TAddress IP;
  // Without a valid address no term could be evaluated, so the check ends before any lookup.
  if (!ParseAddress(AIP, IP)) {
    Outcome.Result = srPermError;
    Outcome.Problem = "\"" + AIP + "\" is not an IP address";
    return Outcome;
  }
  // RFC 7208 4.3: no local part means "postmaster"; no sender at all means the HELO identity.
  std::string Sender = ASender;
  if (Sender.empty()) Sender = "postmaster@" + AHelo;
  if (Sender.find('@') == std::string::npos) Sender = "postmaster@" + Sender;
  if (Sender.front() == '@') Sender = "postmaster" + Sender;
  TCheck Check(*this, FResolver, IP, AIP, Sender, AHelo, Outcome);
  try {
    // Check writes the record, the decider and the counters into Outcome as it goes, so they are
    // still there for the caller when an exception ends the run.
    Outcome.Result = Check.Run(ADomain, true, Outcome.Explanation);
  } catch (const TPermError& E) {
    Outcome.Result = srPermError;
    Outcome.Problem = E.Why;
  } catch (const TTempError& E) {
    Outcome.Result = srTempError;
    Outcome.Problem = E.Why;
  }
  if (Outcome.Result != srFail) Outcome.Explanation.clear();
  return Outcome;
}

}  // namespace krinet
