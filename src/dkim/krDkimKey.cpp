// SPDX-License-Identifier: MIT
#include "dkim/krDkimKey.h"

#include "dkim/krDkimUtils.h"
#include "platform/krCommon.h"
#include "platform/krSysUtils.h"
#include "text/krUtils.h"

namespace krinet {

// Converts a DKIM key record between its DNS text and its fields. Parse starts from Clear, so
// nothing of an earlier record survives, and a malformed tag list leaves the fields empty with
// just the flag set. Build writes the fields back in a fixed order. The key list owns its keys, so
// pointers to them end with Clear or the list.
void TkrDkimKey::Clear() {
  FVersion.clear();
  FHashAlgorithms.Clear();
  FKeyType.clear();
  FNotes.clear();
  FPublicKey.clear();
  FServiceType = {};
  FFlags = {};
  FHasServiceType = false;
  FMalformed = false;
}

void TkrDkimKey::Parse(const std::string& ARecordText) {
  Clear();
  std::vector<TkrDkimTag> Tags;
  if (!ParseDkimTagList(ARecordText, Tags)) {
    FMalformed = true;
    return;
  }
  auto Value = [&](const char* AName) {
    const TkrDkimTag* T = FindDkimTag(Tags, AName);
    return T ? Trim(T->Value) : std::string();
  };
  auto Words = [&](const char* AName, TkrStringList& AList) {
    AList.Clear();
    for (const std::string& Part : SplitDkimText(Value(AName), ':')) AList.Add(Trim(Part));
  };
  FVersion = Value("v");
  Words("h", FHashAlgorithms);
  FKeyType = Value("k");
  FNotes = TkrDkimQuotedPrintableEncoder::Decode(Value("n"));
  // Long keys come split into several TXT strings or folded: the white space is not part of them.
  FPublicKey = RemoveDkimWhitespace(Value("p"));
  TkrStringList W;
  // Kept apart from the set because s=other and a missing s= both give an empty set.
  FHasServiceType = FindDkimTag(Tags, "s") != nullptr;
  Words("s", W);
  for (int I = 0; I < W.Count(); ++I) {
    if (W[I] == "*") FServiceType.Include(ddsAll);
    if (W[I] == "email") FServiceType.Include(ddsEmail);
  }
  Words("t", W);
  for (int I = 0; I < W.Count(); ++I) {
    if (W[I] == "y") FFlags.Include(ddfTestingDomain);
    if (W[I] == "s") FFlags.Include(ddfCheckUserIdentityDomain);
  }
}

std::string TkrDkimKey::Build() {
  std::vector<std::string> Parts;
  auto Add = [&](const char* AName, const std::string& AValue) {
    if (!AValue.empty()) Parts.push_back(std::string(AName) + "=" + AValue);
  };
  Add("v", FVersion);
  Add("h", FHashAlgorithms.Join(":"));
  Add("k", FKeyType);
  Add("n", TkrDkimQuotedPrintableEncoder::Encode(FNotes));
  std::string S;
  if (FServiceType.Contains(ddsAll)) S = "*";
  // Both services together give "*:email"; e-mail alone gives "email".
  if (FServiceType.Contains(ddsEmail)) S += std::string(S.empty() ? "" : ":") + "email";
  Add("s", S);
  std::string T;
  if (FFlags.Contains(ddfTestingDomain)) T = "y";
  if (FFlags.Contains(ddfCheckUserIdentityDomain)) T += std::string(T.empty() ? "" : ":") + "s";
  Add("t", T);
  // Written even when empty, unlike the tags above, because an empty p= marks a revoked key.
  Parts.push_back("p=" + FPublicKey);
  std::string Result;
  for (std::size_t I = 0; I < Parts.size(); ++I) Result += (I ? "; " : "") + Parts[I];
  return Result;
}

TkrDkimKey* TkrDkimKeyList::Add() {
  FItems.push_back(std::make_unique<TkrDkimKey>());
  return FItems.back().get();
}

TkrDkimKey* TkrDkimKeyList::Items(int AIndex) const {
  // Must come before the cast, which would turn a negative index into a huge one.
  KrCheckListIndex(AIndex, Count());
  return FItems[static_cast<std::size_t>(AIndex)].get();
}

}  // namespace krinet
