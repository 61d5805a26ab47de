// SPDX-License-Identifier: MIT
#include "dkim/krDkimUtils.h"

#include <algorithm>
#include <cctype>

#include "platform/krCommon.h"
#include "platform/krSysUtils.h"
#include "text/krTranslator.h"

namespace krinet {

namespace {

// Supplies the text handling that DKIM signing and checking share: reading tag lists with the
// offsets of their parts, finding and unfolding header fields, converting quoted-printable text
// and turning error codes into exceptions. ParseDkimTagList does its own scanning and asks
// FindDkimTag about repeated names, while SplitDkimText and RemoveDkimWhitespace work on plain
// text. The state kept between calls sits in TkrDkimHeaderFieldList, which remembers for a name
// where its last search stopped until ResetFieldIndexes clears it.
constexpr TkrErrorText kDkimErrors[] = {
    {KR_DKIM_E_FORMAT, "The format of the DKIM-Signature header field is ivalid"},
    {KR_DKIM_E_PARAMETERS, "There are errors in signature parameters"},
    {KR_DKIM_E_ALGORITHM, "The SignatureAlgorithm is invalid"},
    {KR_DKIM_E_BODY_HASH, "Body hash values differ"},
    {KR_DKIM_E_VERSION, "The version of the DKIM-Signature is unknown"},
    {KR_DKIM_E_NO_KEY, "The key is required to complete the operation"},
    {KR_DKIM_E_KEY_REVOKED, "The key is revoked"},
    {KR_DKIM_E_KEY_INVALID, "The publik key is invalid or has wrong parameters"},
    {KR_DKIM_E_SHA1_REFUSED, "Signatures with rsa-sha1 are no longer accepted"},
    {KR_DKIM_E_KEY_TOO_SHORT, "The public key is shorter than 1024 bits"},
    {KR_DKIM_E_BODY_TOO_SHORT, "The body is shorter than the signed body length"},
    {KR_DKIM_E_IDENTITY_DOMAIN, "The identity is not in the signing domain"},
    {KR_DKIM_E_KEY_SERVICE, "The key is not for e-mail"},
    {KR_DKIM_E_KEY_STRICT, "The key does not allow a subdomain identity"},
    {KR_DKIM_E_CANONICALIZATION, "The canonicalization is unknown"},
    {KR_DKIM_E_SIGNATURE, "The signature does not verify with the published key"},
    {KR_DKIM_E_EXPIRED, "The signature has expired"},
};

// CR and LF count as well, so folded text is skipped and trimmed in the same way as plain spaces.
bool IsWsp(char C) {
  return C == ' ' || C == '\t' || C == '\r' || C == '\n';
}

bool IsAlpha(char C) {
  return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z');
}

}  // namespace

EkrDkimError::EkrDkimError(int AErrorCode)
    : EkrException(DkimErrorText(AErrorCode)), FErrorCode(AErrorCode) {}

const char* DkimErrorText(int ACode) {
  return KrErrorTextOf(kDkimErrors, ACode);
}

void RaiseDkimError(int ACode) {
  throw EkrDkimError(ACode);
}

// For "v=1; a=rsa-sha256" the first tag gets NameStart 0, ValueStart 2 and ValueEnd 3, the second
// 5, 7 and 17. When the result is false, ATags still holds the tags read before the fault.
bool ParseDkimTagList(const std::string& AText, std::vector<TkrDkimTag>& ATags) {
  ATags.clear();
  const std::size_t N = AText.size();
  std::size_t P = 0;
  while (P < N) {
    while (P < N && IsWsp(AText[P])) ++P;
    if (P >= N) break;
    if (AText[P] == ';') {
      // An empty tag-spec (";;" or a leading ";") carries nothing; skip it.
      ++P;
      continue;
    }
    TkrDkimTag Tag;
    Tag.NameStart = P;
    if (!IsAlpha(AText[P])) return false;
    while (P < N &&
           (IsAlpha(AText[P]) || std::isdigit(static_cast<unsigned char>(AText[P])) || AText[P] == '_'))
      ++P;
    Tag.Name = AText.substr(Tag.NameStart, P - Tag.NameStart);
    while (P < N && IsWsp(AText[P])) ++P;
    if (P >= N || AText[P] != '=') return false;
    ++P;
    while (P < N && IsWsp(AText[P])) ++P;
    Tag.ValueStart = P;
    // The search starts at the value itself, so "b=;" finds the semicolon at once and yields an
    // empty value whose ValueStart equals its ValueEnd. The last tag needs no semicolon and runs
    // to the end of the text.
    const std::size_t Semi = AText.find(';', P);
    std::size_t End = Semi == std::string::npos ? N : Semi;
    while (End > P && IsWsp(AText[End - 1])) --End;
    Tag.ValueEnd = End;
    Tag.Value = AText.substr(P, End - P);
    if (FindDkimTag(ATags, Tag.Name)) return false;
    ATags.push_back(std::move(Tag));
    P = Semi == std::string::npos ? N : Semi + 1;
  }
  return true;
}

// The pointer leads into ATags, so it must not be used after that vector has grown, been cleared
// or been destroyed.
const TkrDkimTag* FindDkimTag(const std::vector<TkrDkimTag>& ATags, const std::string& AName) {
  for (const TkrDkimTag& T : ATags)
    if (T.Name == AName) return &T;
  return nullptr;
}

// Empty pieces are kept: "a::b:" cut at ":" gives "a", "", "b" and "".
std::vector<std::string> SplitDkimText(const std::string& AText, char ADelimiter) {
  std::vector<std::string> Result;
  if (AText.empty()) return Result;
  for (std::size_t P = 0;;) {
    const std::size_t E = AText.find(ADelimiter, P);
    Result.push_back(AText.substr(P, E == std::string::npos ? std::string::npos : E - P));
    if (E == std::string::npos) break;
    P = E + 1;
  }
  return Result;
}

std::string RemoveDkimWhitespace(const std::string& AText) {
  std::string R;
  R.reserve(AText.size());
  for (char C : AText)
    if (!IsWsp(C)) R += C;
  return R;
}

// ---------------------------------------------------------------------------------------------

std::string TkrDkimHeaderFieldList::GetUnfoldedValue(int AIndex) const {
  const int Start = GetFieldStart(AIndex);
  if (Start < 0) return std::string();
  const std::string& First = (*Source())[Start];
  const std::size_t Colon = First.find(':');
  // Folding white space goes completely: "from:" continued by a line with a TAB and "to" reads
  // "from:to". A space that was the only gap between two words at a fold is lost too.
  std::string Result = Trim(Colon == std::string::npos ? std::string() : First.substr(Colon + 1));
  const int End = GetFieldEnd(AIndex);
  for (int I = Start + 1; I <= End; ++I) Result += Trim((*Source())[I]);
  return Result;
}

// With "received" at 0, 2 and 5, successive calls return 5, 2, 0 and then -1. A failed search
// leaves the remembered index alone, so later calls keep returning -1 until the reset. The
// comparison is exact against the lower-cased AName, so it relies on FieldNames holding lower-case
// names.
int TkrDkimHeaderFieldList::GetNextFieldIndex(const std::string& AName) {
  const std::string Name = LowerCase(Trim(AName));
  const int Remembered = FLastIndexes.IndexOf(Name);
  int I =
      Remembered >= 0 ? static_cast<int>(FLastIndexes.Integers(Remembered)) - 1 : FieldNames().Count() - 1;
  for (; I >= 0; --I) {
    // "Subject :" is stored with its space; it still names the Subject field.
    if (TrimRight(FieldNames()[I]) != Name) continue;
    if (Remembered >= 0)
      FLastIndexes.SetIntegers(Remembered, I);
    else
      FLastIndexes.AddObject(Name, I);
    return I;
  }
  return -1;
}

void TkrDkimHeaderFieldList::ResetFieldIndexes() {
  FLastIndexes.Clear();
}

// When HeaderEnd equals the line count there is no separator to step over, and the result is one
// past the last line: an empty body.
int TkrDkimHeaderFieldList::BodyStart() const {
  if (!Source()) return 0;
  const int End = HeaderEnd();
  return End < Source()->Count() ? End + 1 : End;
}

// ---------------------------------------------------------------------------------------------

std::string TkrDkimQuotedPrintableEncoder::Encode(const std::string& AText) {
  static const char Hex[] = "0123456789ABCDEF";
  const TkrByteArray Bytes = TkrTranslator::GetBytes(AText, "us-ascii");
  std::string R;
  R.reserve(Bytes.size());
  for (std::uint8_t B : Bytes) {
    // The two printable characters left out are ";", which would end the tag, and "=", which
    // starts an escape. "a b;" therefore becomes "a=20b=3B".
    if ((B >= 0x21 && B <= 0x3A) || B == 0x3C || (B >= 0x3E && B <= 0x7E)) {
      R += static_cast<char>(B);
    } else {
      R += '=';
      R += Hex[B >> 4];
      R += Hex[B & 15];
    }
  }
  return R;
}

std::string TkrDkimQuotedPrintableEncoder::Decode(const std::string& AText) {
  auto HexValue = [](char C) -> int {
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
    return -1;
  };
  std::string R;
  R.reserve(AText.size());
  for (std::size_t I = 0; I < AText.size(); ++I) {
    const char C = AText[I];
    // Encode writes a real space as "=20", so bare white space can only come from folding and is
    // dropped without loss.
    if (IsWsp(C)) continue;
    if (C != '=') {
      R += C;
      continue;
    }
    // An escape: two upper-case hex digits.
    if (I + 1 >= AText.size()) break;
    const int H = HexValue(AText[I + 1]);
    if (H < 0) {
      R += '=';
      R += AText[++I];
      continue;
    }
    if (I + 2 >= AText.size()) break;
    const int L = HexValue(AText[I + 2]);
    if (L < 0) {
      R += '=';
      R += AText[I + 2];
      I += 2;
      continue;
    }
    // For "=3B" H is 3 and L is 11, which gives 59, the code of ";".
    R += static_cast<char>(H * 16 + L);
    I += 2;
  }
  return R;
}

}  // namespace krinet
