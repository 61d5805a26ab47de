// SPDX-License-Identifier: MIT
#include "dkim/krDkimSignature.h"

#include <algorithm>
#include <climits>

#include "mime/krMailUtils.h"
#include "platform/krCommon.h"
#include "text/krIdnTranslator.h"
#include "text/krUtils.h"

namespace krinet {

namespace {

// Reads, writes and completes DKIM-Signature header fields. For signing, Build inserts a folded
// field with an empty b= at the top of the message, and SetSignature later puts FSignature into
// the first such field, so FSignature has to be set between the two calls. For verifying, Parse
// fills the members from a received field value, and ClearSignatureValue gives the field text with
// b= emptied, the form a signature is computed over. Both ways of emptying or filling b= rely on
// the offsets that ParseDkimTagList records for each tag.
std::int64_t ReadSeconds(const std::string& AValue) {
  // Twelve digits at most keep stoll within the range of 64 bits.
  const std::string Digits = Trim(AValue).substr(0, 12);
  // Missing or non-numeric text gives 0, which SecondsToLocal passes on as "no time set".
  if (Digits.empty() ||
      !std::all_of(Digits.begin(), Digits.end(), [](char C) { return C >= '0' && C <= '9'; }))
    return 0;
  return std::stoll(Digits);
}

TkrDateTime SecondsToLocal(std::int64_t ASeconds) {
  return ASeconds > 0 ? GlobalTimeToLocalTime(UnixToDateTime(ASeconds)) : 0;
}

// The reverse of SecondsToLocal; Build calls it just for times above 0, since 0 stands for an
// absent tag.
std::string LocalToSeconds(TkrDateTime AValue) {
  return IntToStr(DateTimeToUnix(LocalTimeToGlobalTime(AValue)));
}

// A piece of a tag as placed on the field's lines; a new tag is preceded by a space, a piece that
// continues a tag is not (a break before it is folding white space inside the value).
struct TAtom {
  std::string Text;
  bool NewTag;
};

// Pieces of at most AWidth characters; an "=XX" escape is never split.
void SplitValue(const std::string& AText, std::size_t AWidth, std::vector<TAtom>& AAtoms) {
  for (std::size_t P = 0; P < AText.size();) {
    std::size_t N = std::min(AWidth, AText.size() - P);
    // The last piece is taken as it is. Otherwise an "=" in one of the last two places moves to
    // the next piece with what follows it: at width 8, "z=abcde=7Cx" becomes "z=abcde" and "=7Cx".
    // The test on N keeps at least two characters in a shortened piece, so the loop advances.
    if (P + N < AText.size())
      for (std::size_t K : {1u, 2u})
        if (N > K + 1 && AText[P + N - K] == '=') {
          N -= K;
          break;
        }
    AAtoms.push_back({AText.substr(P, N), P == 0});
    P += N;
  }
}

std::string JoinCopiedFields(const TkrStringList& ALines) {
  // Each field with its continuation lines; "|" inside a field is escaped so it cannot end it.
  std::vector<std::string> Fields;
  for (int I = 0; I < ALines.Count(); ++I) {
    const std::string& L = ALines[I];
    // A continuation line at the very start of the list has no field to join and becomes an entry
    // of its own.
    if (!Fields.empty() && !L.empty() && (L[0] == ' ' || L[0] == '\t'))
      Fields.back() += "\r\n" + L;
    else
      Fields.push_back(L);
  }
  std::string Result;
  for (std::size_t I = 0; I < Fields.size(); ++I) {
    std::string E = TkrDkimQuotedPrintableEncoder::Encode(Fields[I]);
    // The search resumes three characters on, just past the escape put in: "a|b" becomes "a=7Cb".
    for (std::size_t P = E.find('|'); P != std::string::npos; P = E.find('|', P + 3)) E.replace(P, 1, "=7C");
    if (I) Result += '|';
    Result += E;
  }
  return Result;
}

// The first DKIM-Signature field of the header: its line range, or -1.
int FirstSignatureField(TkrStringList& AMessageLines, TkrDkimHeaderFieldList& AList) {
  // AList stays filled for the caller, because the result is an index into it from which the first
  // and last line are then asked.
  AList.Parse(0, AMessageLines);
  for (int I = 0; I < AList.FieldNames().Count(); ++I)
    if (TrimRight(AList.FieldNames()[I]) == "dkim-signature") return I;
  return -1;
}

}  // namespace

TkrDkimSignature::TkrDkimSignature() {
  Clear();
}

void TkrDkimSignature::Clear() {
  FVersion = 0;
  FSignatureTimestamp = 0;
  FDomain.clear();
  FUserIdentity.clear();
  FBodyLength = 0;
  FHasBodyLength = false;
  FBodyHash.clear();
  FPublicKeyLocation.clear();
  FSignatureAlgorithm.clear();
  FCopiedHeaderFields.Clear();
  FSignature.clear();
  FSignatureExpiration = 0;
  FSignedHeaderFields.Clear();
  FCanonicalization.clear();
  FSelector.clear();
  FVerifyStatus.Reset();
}

std::string TkrDkimSignature::GetHashAlgorithm() const {
  // Exactly two words are needed, so "rsa-sha256" gives "sha256", while a name without a dash or
  // with a doubled one is refused.
  if (WordCount(FSignatureAlgorithm, "-") != 2 || FSignatureAlgorithm.find("--") != std::string::npos)
    RaiseDkimError(KR_DKIM_E_ALGORITHM);
  return ExtractWord(2, FSignatureAlgorithm, "-");
}

std::string TkrDkimSignature::GetHeaderCanonicalization() const {
  const int N = WordCount(FCanonicalization, "/");
  if (N > 2) RaiseDkimError(KR_DKIM_E_FORMAT);
  // A single word names the header method alone: "relaxed" means relaxed for the header and simple
  // for the body, as GetBodyCanonicalization falls back below two words.
  return N == 0 ? "simple" : Trim(ExtractWord(1, FCanonicalization, "/"));
}

std::string TkrDkimSignature::GetBodyCanonicalization() const {
  const int N = WordCount(FCanonicalization, "/");
  if (N > 2) RaiseDkimError(KR_DKIM_E_FORMAT);
  return N < 2 ? "simple" : Trim(ExtractWord(2, FCanonicalization, "/"));
}

// Members are set while the tags are checked, so after an error the object holds a partial result
// and must not be used. The verify status is left as it was.
void TkrDkimSignature::Parse(const std::string& AFieldValue) {
  std::vector<TkrDkimTag> Tags;
  if (!ParseDkimTagList(AFieldValue, Tags)) RaiseDkimError(KR_DKIM_E_FORMAT);
  auto Value = [&](const char* AName) {
    const TkrDkimTag* T = FindDkimTag(Tags, AName);
    return T ? T->Value : std::string();
  };
  auto Required = [&](const char* AName) {
    const TkrDkimTag* T = FindDkimTag(Tags, AName);
    if (!T || Trim(T->Value).empty()) RaiseDkimError(KR_DKIM_E_FORMAT);
    return Trim(T->Value);
  };

  FVersion = StrToIntDef(Trim(Value("v")), 0);
  // A missing or non-numeric version also arrives here as 0.
  if (FVersion == 0) RaiseDkimError(KR_DKIM_E_FORMAT);
  FSignatureAlgorithm = Required("a");
  FDomain = Required("d");
  FSelector = Required("s");
  FCanonicalization = RemoveDkimWhitespace(Value("c"));
  if (WordCount(FCanonicalization, "/") > 2) RaiseDkimError(KR_DKIM_E_FORMAT);
  FPublicKeyLocation = Value("q");

  FSignedHeaderFields.Clear();
  bool HasFrom = false;
  // Order and repeats are kept, because CanonicalizeHeader depends on both.
  for (const std::string& Name : SplitDkimText(Required("h"), ':')) {
    const std::string N = Trim(Name);
    if (N.empty()) RaiseDkimError(KR_DKIM_E_FORMAT);
    HasFrom = HasFrom || SameText(N, "from");
    FSignedHeaderFields.Add(N);
  }
  // A signature that does not cover From says nothing about the author (RFC 6376 5.4).
  if (!HasFrom) RaiseDkimError(KR_DKIM_E_FORMAT);

  // Tells l=0, which covers none of the body, from a missing l=, which covers all of it.
  FHasBodyLength = FindDkimTag(Tags, "l") != nullptr;
  FBodyLength = 0;
  if (FHasBodyLength) {
    const std::string L = Trim(Value("l"));
    if (!std::all_of(L.begin(), L.end(), [](char C) { return C >= '0' && C <= '9'; }))
      RaiseDkimError(KR_DKIM_E_FORMAT);
    // A length beyond any body this library holds stays too large, so verification fails on it.
    const std::string Digits = L.substr(std::min(L.find_first_not_of('0'), L.size()));
    // With leading zeros gone, ten digits compare as text just as they do as numbers: 2147483647
    // is converted, while 2147483648 and longer values become INT_MAX.
    FBodyLength = Digits.size() > 10 || (Digits.size() == 10 && Digits > "2147483647")
                      ? INT_MAX
                      : StrToIntDef(Digits.empty() ? "0" : Digits, 0);
  }

  FUserIdentity = TkrDkimQuotedPrintableEncoder::Decode(Value("i"));
  FSignatureTimestamp = SecondsToLocal(ReadSeconds(Value("t")));
  FSignatureExpiration = SecondsToLocal(ReadSeconds(Value("x")));

  FCopiedHeaderFields.Clear();
  if (const TkrDkimTag* Z = FindDkimTag(Tags, "z")) {
    // Splitting comes before decoding, so an escaped "=7C" stays inside its field instead of
    // separating two.
    for (const std::string& Part : SplitDkimText(RemoveDkimWhitespace(Z->Value), '|'))
      AddTextStr(FCopiedHeaderFields, TkrDkimQuotedPrintableEncoder::Decode(Part), false);
  }

  FBodyHash = RemoveDkimWhitespace(Required("bh"));
  const TkrDkimTag* B = FindDkimTag(Tags, "b");
  // An empty b= is refused, so a field from Build can be parsed only once SetSignature has filled
  // it.
  if (!B || RemoveDkimWhitespace(B->Value).empty()) RaiseDkimError(KR_DKIM_E_FORMAT);
  FSignature = RemoveDkimWhitespace(B->Value);
}

// All checks run before the first Insert, so an error leaves the message unchanged. A width of 0
// or less turns folding off; b= still gets its own line.
void TkrDkimSignature::Build(TkrStringList& AMessageLines, int ACharsPerLine) {
  auto Required = [](const std::string& AValue) {
    if (Trim(AValue).empty()) RaiseDkimError(KR_DKIM_E_PARAMETERS);
    return AValue;
  };
  if (FVersion < 0) RaiseDkimError(KR_DKIM_E_PARAMETERS);
  // A header that starts with a continuation line would join the new field and be lost from it.
  if (AMessageLines.Count() > 0 && !AMessageLines[0].empty() &&
      (AMessageLines[0][0] == ' ' || AMessageLines[0][0] == '\t'))
    RaiseDkimError(KR_DKIM_E_FORMAT);
  std::vector<std::pair<std::string, std::string>> Tags;
  Tags.emplace_back("v", IntToStr(FVersion));
  Tags.emplace_back("a", Required(FSignatureAlgorithm));
  Tags.emplace_back("d",
                    Required(Trim(FDomain).empty() ? FDomain : TkrIdnTranslator::GetAscii(Trim(FDomain))));
  Tags.emplace_back("s", Required(FSelector));
  if (!FCanonicalization.empty()) {
    // Called for its check alone: it raises when c= has more than two parts.
    GetBodyCanonicalization();
    Tags.emplace_back("c", FCanonicalization);
  }
  if (FBodyLength > 0) Tags.emplace_back("l", IntToStr(FBodyLength));
  if (!FPublicKeyLocation.empty()) Tags.emplace_back("q", FPublicKeyLocation);
  if (!Trim(FUserIdentity).empty())
    Tags.emplace_back("i", TkrDkimQuotedPrintableEncoder::Encode(EmailToAscii(Trim(FUserIdentity))));
  // Compared only when both times are set; equal times are refused too.
  if (FSignatureTimestamp > 0 && FSignatureExpiration > 0 && FSignatureTimestamp >= FSignatureExpiration)
    RaiseDkimError(KR_DKIM_E_PARAMETERS);
  if (FSignatureTimestamp > 0) Tags.emplace_back("t", LocalToSeconds(FSignatureTimestamp));
  if (FSignatureExpiration > 0) Tags.emplace_back("x", LocalToSeconds(FSignatureExpiration));
  std::string Names;
  bool HasFrom = false;
  for (int I = 0; I < FSignedHeaderFields.Count(); ++I) {
    const std::string N = Trim(FSignedHeaderFields[I]);
    // A name with a colon, a line break or a space would change what h= says.
    if (N.empty() || N.find_first_of(":; \t\r\n") != std::string::npos) RaiseDkimError(KR_DKIM_E_PARAMETERS);
    HasFrom = HasFrom || SameText(N, "from");
    Names += (I ? ":" : "") + N;
  }
  // An empty list of names fails here as a parameter error, before the test for From reports a
  // format error.
  Required(Names);
  if (!HasFrom) RaiseDkimError(KR_DKIM_E_FORMAT);
  Tags.emplace_back("h", Names);
  if (FCopiedHeaderFields.Count() > 0) {
    const std::string Z = JoinCopiedFields(FCopiedHeaderFields);
    if (!Trim(Z).empty()) Tags.emplace_back("z", Z);
  }
  Tags.emplace_back("bh", Required(FBodyHash));
  // A ";" would end its tag early and a line break would start a new header line, so values taken
  // over as they stand, such as s= or q=, are stopped here.
  for (const auto& T : Tags)
    if (T.second.find_first_of(";\r\n") != std::string::npos) RaiseDkimError(KR_DKIM_E_PARAMETERS);

  // Tags are placed whole where they fit; h= may break after a ":", z= and bh= anywhere outside
  // an escape (folding white space is allowed there and ignored by readers).
  const std::size_t Width = ACharsPerLine > 0 ? static_cast<std::size_t>(ACharsPerLine) : SIZE_MAX;
  // Leaves room for the space that starts a continuation line: width 72 gives pieces of 68. The
  // floor of 8 wins over very narrow widths.
  const std::size_t Piece = std::max<std::size_t>(Width > 4 ? Width - 4 : 8, 8);
  std::vector<TAtom> Atoms;
  for (const auto& [Name, Value] : Tags) {
    const std::string Text = Name + "=" + Value + ";";
    // The extra 1 is the space before the tag.
    if (Text.size() + 1 <= Width || Width == SIZE_MAX) {
      Atoms.push_back({Text, true});
    } else if (Name == "h") {
      const std::vector<std::string> Parts = SplitDkimText(Value, ':');
      // The colon stays with the name before it, so "from:to:subject" gives "h=from:", "to:" and
      // "subject;".
      for (std::size_t I = 0; I < Parts.size(); ++I)
        Atoms.push_back({(I ? "" : "h=") + Parts[I] + (I + 1 < Parts.size() ? ":" : ";"), I == 0});
    } else if (Name == "bh" || Name == "z") {
      SplitValue(Text, Piece, Atoms);
    } else {
      // Other tags are never broken, so a long d= or i= may run past the width.
      Atoms.push_back({Text, true});
    }
  }
  std::vector<std::string> Lines;
  std::string Line = "DKIM-Signature:";
  for (const TAtom& A : Atoms) {
    const std::size_t Need = Line.size() + (A.NewTag ? 1 : 0) + A.Text.size();
    // A line holding just the field name is not closed, so an overlong first piece follows it
    // directly. A piece that moves to a new line gets a leading space even inside a value, which
    // makes the line a continuation.
    if (Need > Width && Line.find_first_not_of(' ') != std::string::npos && Line != "DKIM-Signature:") {
      Lines.push_back(Line);
      Line = " " + A.Text;
    } else {
      Line += (A.NewTag ? " " : "") + A.Text;
    }
  }
  Lines.push_back(Line);
  // Last, empty and without a ";", so that filling in the signature later changes nothing else in
  // the field.
  Lines.push_back(" b=");
  // Inserting at rising positions keeps the lines in order and puts this field above older
  // signatures, where FirstSignatureField finds it first.
  for (std::size_t I = 0; I < Lines.size(); ++I) AMessageLines.Insert(static_cast<int>(I), Lines[I]);
}

void TkrDkimSignature::SetSignature(TkrStringList& AMessageLines, int ACharsPerLine) {
  const std::string Value = RemoveDkimWhitespace(FSignature);
  if (Value.empty()) RaiseDkimError(KR_DKIM_E_PARAMETERS);
  TkrDkimHeaderFieldList List;
  const int Field = FirstSignatureField(AMessageLines, List);
  if (Field < 0) RaiseDkimError(KR_DKIM_E_PARAMETERS);
  const int Start = List.GetFieldStart(Field), End = List.GetFieldEnd(Field);
  std::string Text;
  for (int I = Start; I <= End; ++I) Text += (I > Start ? "\r\n" : "") + AMessageLines[I];

  const std::size_t Colon = Text.find(':');
  std::vector<TkrDkimTag> Tags;
  if (!ParseDkimTagList(Text.substr(Colon + 1), Tags)) RaiseDkimError(KR_DKIM_E_FORMAT);
  const TkrDkimTag* B = FindDkimTag(Tags, "b");
  std::size_t At;
  if (B) {
    // Tag offsets count from behind the colon, hence Colon + 1. Searching for "=" from the name
    // allows white space between the two, and the erase removes everything from there to the end
    // of the old value.
    const std::size_t Eq = Text.find('=', Colon + 1 + B->NameStart);
    Text.erase(Eq + 1, Colon + 1 + B->ValueEnd - (Eq + 1));
    At = Eq + 1;
  } else {
    while (!Text.empty() && (Text.back() == ' ' || Text.back() == '\t')) Text.pop_back();
    // A ";" is added only when the text does not already end in one, which avoids an empty tag.
    Text += Text.back() == ';' ? "\r\n b=" : ";\r\n b=";
    At = Text.size();
  }
  // The value goes where the empty one was, split over continuation lines of its own.
  const std::size_t LineStart = Text.rfind('\n', At) == std::string::npos ? 0 : Text.rfind('\n', At) + 1;
  const std::size_t Width = ACharsPerLine > 0 ? static_cast<std::size_t>(ACharsPerLine) : SIZE_MAX;
  // What is left on the line of b=: at width 72, " b=" takes 3, so the first piece has 69
  // characters and later ones 71 after their space. The minimum of 1 keeps the loop moving at tiny
  // widths.
  std::size_t Room = Width > At - LineStart ? Width - (At - LineStart) : 1;
  std::string Folded;
  for (std::size_t P = 0; P < Value.size();) {
    const std::size_t N = std::min(Room, Value.size() - P);
    if (P) Folded += "\r\n ";
    Folded.append(Value, P, N);
    P += N;
    Room = Width > 1 ? Width - 1 : 1;
  }
  Text.insert(At, Folded);

  TkrStringList NewLines;
  for (std::size_t P = 0;;) {
    const std::size_t E = Text.find("\r\n", P);
    // The rest after the last break is added before the loop ends, so text without a break still
    // gives one line.
    NewLines.Add(Text.substr(P, E == std::string::npos ? std::string::npos : E - P));
    if (E == std::string::npos) break;
    P = E + 2;
  }
  // Deleting from the end keeps the lower indexes valid. The new lines may differ in number from
  // the old, so they are inserted rather than assigned.
  for (int I = End; I >= Start; --I) AMessageLines.Delete(I);
  for (int I = 0; I < NewLines.Count(); ++I) AMessageLines.Insert(Start + I, NewLines[I]);
}

std::string TkrDkimSignature::ClearSignatureValue(const std::string& AFieldText) {
  const std::size_t Colon = AFieldText.find(':');
  // Text without a colon, with a malformed tag list or without b= comes back unchanged.
  if (Colon == std::string::npos) return AFieldText;
  std::vector<TkrDkimTag> Tags;
  if (!ParseDkimTagList(AFieldText.substr(Colon + 1), Tags)) return AFieldText;
  const TkrDkimTag* B = FindDkimTag(Tags, "b");
  if (!B) return AFieldText;
  const std::size_t Eq = AFieldText.find('=', Colon + 1 + B->NameStart);
  std::string Result = AFieldText;
  // Name and "=" stay: "a=x; b=AbC; d=y" becomes "a=x; b=; d=y".
  Result.erase(Eq + 1, Colon + 1 + B->ValueEnd - (Eq + 1));
  return Result;
}

TkrDkimSignature* TkrDkimSignatureList::Add() {
  // Each signature is allocated on its own, so pointers returned earlier stay valid when the
  // vector grows.
  FItems.push_back(std::make_unique<TkrDkimSignature>());
  return FItems.back().get();
}

TkrDkimSignature* TkrDkimSignatureList::Items(int AIndex) const {
  KrCheckListIndex(AIndex, Count());
  return FItems[static_cast<std::size_t>(AIndex)].get();
}

}  // namespace krinet
