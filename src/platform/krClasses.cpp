// SPDX-License-Identifier: MIT
#include "platform/krClasses.h"

#include <algorithm>

#include "platform/krCommon.h"
#include "platform/krStreams.h"
#include "platform/krSysUtils.h"

namespace krinet {

// ---------------------------------------------------------------------------------------------
// TkrComponent

TkrComponent::TkrComponent(TkrComponent* AOwner) {
  if (AOwner) AOwner->InsertComponent(this);
}

TkrComponent::~TkrComponent() {
  Destroying();
  // Tell everyone holding a link to us; they drop the link (and usually their notification entry).
  while (!FFreeNotifies.empty()) {
    TkrComponent* Other = FFreeNotifies.back();
    // The link is removed on both sides before the call, so a Notification that calls
    // RemoveFreeNotification finds nothing left to erase. The loop rereads the list each time, so
    // it stays valid when the handler changes it.
    FFreeNotifies.pop_back();
    auto It = std::find(Other->FFreeNotifies.begin(), Other->FFreeNotifies.end(), this);
    if (It != Other->FFreeNotifies.end()) Other->FFreeNotifies.erase(It);
    Other->Notification(this, opRemove);
  }
  // Owned children go first, last created first.
  while (!FComponents.empty()) {
    TkrComponent* Child = FComponents.back();
    FComponents.pop_back();
    // Without an owner the child's destructor skips RemoveComponent, whose work pop_back has
    // already done.
    Child->FOwner = nullptr;
    delete Child;
  }
  if (FOwner) FOwner->RemoveComponent(this);
}

TkrComponent* TkrComponent::Components(int AIndex) const {
  KrCheckListIndex(AIndex, ComponentCount());
  return FComponents[static_cast<std::size_t>(AIndex)];
}

TkrComponent* TkrComponent::FindComponent(const std::string& AName) const {
  if (AName.empty()) return nullptr;
  for (TkrComponent* C : FComponents)
    if (SameText(C->Name(), AName)) return C;
  return nullptr;
}

void TkrComponent::BeginLoading() {
  FComponentState.Include(csLoading);
  FComponentState.Include(csReading);
}

// The flags are cleared first, so Loaded already sees a component that is no longer loading. The
// calls are not counted: one EndLoading ends any number of BeginLoading calls.
void TkrComponent::EndLoading() {
  FComponentState.Exclude(csReading);
  FComponentState.Exclude(csLoading);
  Loaded();
}

void TkrComponent::SetDesigning(bool AValue, bool AIncludeChildren) {
  if (AValue)
    FComponentState.Include(csDesigning);
  else
    FComponentState.Exclude(csDesigning);
  if (AIncludeChildren)
    for (TkrComponent* C : FComponents) C->SetDesigning(AValue, true);
}

// The flag also ends the recursion early: when a marked child is deleted later, its own destructor
// calls this again and returns at once.
void TkrComponent::Destroying() {
  if (FComponentState.Contains(csDestroying)) return;
  FComponentState.Include(csDestroying);
  for (TkrComponent* C : FComponents) C->Destroying();
}

// Links the two in both directions, so whichever is destroyed first notifies the other. The
// searches keep one entry per side, so repeated calls still lead to a single notification.
void TkrComponent::FreeNotification(TkrComponent* AComponent) {
  if (!AComponent || AComponent == this) return;
  if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent) == FFreeNotifies.end())
    FFreeNotifies.push_back(AComponent);
  if (std::find(AComponent->FFreeNotifies.begin(), AComponent->FFreeNotifies.end(), this) ==
      AComponent->FFreeNotifies.end())
    AComponent->FFreeNotifies.push_back(this);
}

// The link is not counted, so one call from either side undoes any number of FreeNotification
// calls.
void TkrComponent::RemoveFreeNotification(TkrComponent* AComponent) {
  if (!AComponent) return;
  auto Drop = [](std::vector<TkrComponent*>& V, TkrComponent* C) {
    auto It = std::find(V.begin(), V.end(), C);
    if (It != V.end()) V.erase(It);
  };
  Drop(FFreeNotifies, AComponent);
  Drop(AComponent->FFreeNotifies, this);
}

void TkrComponent::Notification(TkrComponent*, TkrOperation) {}

void TkrComponent::Loaded() {}

// Appending is what gives the destructor its last-created-first order. A child added to a
// component in the designing state takes on that state.
void TkrComponent::InsertComponent(TkrComponent* AComponent) {
  FComponents.push_back(AComponent);
  AComponent->FOwner = this;
  if (IsDesigning()) AComponent->SetDesigning(true);
}

void TkrComponent::RemoveComponent(TkrComponent* AComponent) {
  auto It = std::find(FComponents.begin(), FComponents.end(), AComponent);
  if (It != FComponents.end()) FComponents.erase(It);
  AComponent->FOwner = nullptr;
}

// ---------------------------------------------------------------------------------------------
// TkrStringList

TkrStringList::TkrStringList(const TkrStringList& AOther) : TkrObject(AOther), FItems(AOther.FItems) {}

// Goes through Assign, so this list keeps its own OnChange handler and reports the change.
TkrStringList& TkrStringList::operator=(const TkrStringList& AOther) {
  if (this != &AOther) Assign(AOther);
  return *this;
}

TkrStringList::TkrStringList(std::initializer_list<std::string> ALines) {
  FItems.reserve(ALines.size());
  for (const auto& S : ALines) FItems.push_back({S, 0});
}

void TkrStringList::RaiseIndexError(int AIndex) {
  KrRaiseListIndexError(AIndex);
}

// With three items the valid range is 0 to 2, or 0 to 3 with AAllowEnd, where 3 means inserting at
// the end. In an empty list Limit is -1 without it, so every index raises.
void TkrStringList::CheckIndex(int AIndex, bool AAllowEnd) const {
  const int Limit = AAllowEnd ? Count() : Count() - 1;
  if (AIndex < 0 || AIndex > Limit) RaiseIndexError(AIndex);
}

// Edits made through the reference do not call Changed, and adding or removing items can
// invalidate it.
std::string& TkrStringList::StringRef(int AIndex) {
  CheckIndex(AIndex);
  return FItems[static_cast<std::size_t>(AIndex)].S;
}

void TkrStringList::SetStrings(int AIndex, const std::string& AValue) {
  CheckIndex(AIndex);
  FItems[static_cast<std::size_t>(AIndex)].S = AValue;
  Changed();
}

std::intptr_t TkrStringList::Integers(int AIndex) const {
  CheckIndex(AIndex);
  return FItems[static_cast<std::size_t>(AIndex)].I;
}

void TkrStringList::SetIntegers(int AIndex, std::intptr_t AValue) {
  CheckIndex(AIndex);
  FItems[static_cast<std::size_t>(AIndex)].I = AValue;
  Changed();
}

int TkrStringList::Add(const std::string& AValue) {
  return AddObject(AValue, 0);
}

int TkrStringList::Add(std::string&& AValue) {
  FItems.push_back({std::move(AValue), 0});
  Changed();
  return Count() - 1;
}

int TkrStringList::AddObject(const std::string& AValue, std::intptr_t AInteger) {
  FItems.push_back({AValue, AInteger});
  Changed();
  return Count() - 1;
}

void TkrStringList::Insert(int AIndex, const std::string& AValue) {
  InsertObject(AIndex, AValue, 0);
}

void TkrStringList::InsertObject(int AIndex, const std::string& AValue, std::intptr_t AInteger) {
  CheckIndex(AIndex, true);
  FItems.insert(FItems.begin() + AIndex, TItem{AValue, AInteger});
  Changed();
}

void TkrStringList::Delete(int AIndex) {
  CheckIndex(AIndex);
  FItems.erase(FItems.begin() + AIndex);
  Changed();
}

void TkrStringList::Clear() {
  if (FItems.empty()) return;
  FItems.clear();
  Changed();
}

void TkrStringList::Exchange(int AIndex1, int AIndex2) {
  CheckIndex(AIndex1);
  CheckIndex(AIndex2);
  std::swap(FItems[static_cast<std::size_t>(AIndex1)], FItems[static_cast<std::size_t>(AIndex2)]);
  Changed();
}

// ANewIndex is the final position, counted after the removal: moving 0 to 2 in A, B, C, D first
// leaves B, C, D and then gives B, C, A, D.
void TkrStringList::Move(int ACurIndex, int ANewIndex) {
  if (ACurIndex == ANewIndex) return;
  CheckIndex(ACurIndex);
  CheckIndex(ANewIndex);
  TItem Item = std::move(FItems[static_cast<std::size_t>(ACurIndex)]);
  FItems.erase(FItems.begin() + ACurIndex);
  FItems.insert(FItems.begin() + ANewIndex, std::move(Item));
  Changed();
}

void TkrStringList::AddStrings(const TkrStringList& AStrings) {
  if (AStrings.FItems.empty()) return;
  const auto Copy = AStrings.FItems;  // AStrings may be this list
  FItems.insert(FItems.end(), Copy.begin(), Copy.end());
  Changed();
}

void TkrStringList::Assign(const TkrStringList& AStrings) {
  if (this == &AStrings) return;
  FItems = AStrings.FItems;
  Changed();
}

int TkrStringList::IndexOf(const std::string& AValue) const {
  for (int I = 0; I < Count(); ++I)
    if (SameText(FItems[static_cast<std::size_t>(I)].S, AValue)) return I;
  return -1;
}

int TkrStringList::IndexOfName(const std::string& AName) const {
  for (int I = 0; I < Count(); ++I) {
    const std::string& S = FItems[static_cast<std::size_t>(I)].S;
    const auto P = S.find('=');
    if (P != std::string::npos && SameText(S.substr(0, P), AName)) return I;
  }
  return -1;
}

std::string TkrStringList::Values(const std::string& AName) const {
  const int I = IndexOfName(AName);
  if (I < 0) return std::string();
  const std::string& S = FItems[static_cast<std::size_t>(I)].S;
  // Only the first equals sign splits, so Path=a=b has the value a=b. A missing name and an empty
  // value both give an empty string.
  return S.substr(S.find('=') + 1);
}

// Every item, the last included, ends in CR LF, hence the 2 added per item: the items a and b give
// 6 characters.
std::string TkrStringList::Text() const {
  std::size_t Len = 0;
  for (const auto& It : FItems) Len += It.S.size() + 2;
  std::string R;
  R.reserve(Len);
  for (const auto& It : FItems) {
    R += It.S;
    R += "\r\n";
  }
  return R;
}

// CR, LF and CR LF each end one line, and a final break adds no empty item: a CR LF CR LF b LF
// gives a, an empty item and b. The integers of all items become 0.
void TkrStringList::SetText(const std::string& AValue) {
  BeginUpdate();
  FItems.clear();
  std::size_t I = 0;
  const std::size_t N = AValue.size();
  while (I < N) {
    std::size_t J = I;
    while (J < N && AValue[J] != '\r' && AValue[J] != '\n') ++J;
    FItems.push_back({AValue.substr(I, J - I), 0});
    if (J < N && AValue[J] == '\r') ++J;
    if (J < N && AValue[J] == '\n') ++J;
    I = J;
  }
  Changed();
  EndUpdate();
}

std::string TkrStringList::Join(const std::string& ADelimiter) const {
  std::string R;
  for (std::size_t I = 0; I < FItems.size(); ++I) {
    if (I) R += ADelimiter;
    R += FItems[I].S;
  }
  return R;
}

// Reads from the current position to the end, not the whole stream. A position past the end counts
// as zero bytes, which empties the list, and a short read trims the buffer to what arrived.
void TkrStringList::LoadFromStream(TkrStream& AStream) {
  const std::int64_t Rest = AStream.Size() - AStream.Position();
  std::string Data(static_cast<std::size_t>(std::max<std::int64_t>(Rest, 0)), '\0');
  if (!Data.empty()) Data.resize(static_cast<std::size_t>(AStream.Read(Data.data(), Rest)));
  SetText(Data);
}

void TkrStringList::SaveToStream(TkrStream& AStream) const {
  AStream.WriteString(Text());
}

void TkrStringList::LoadFromFile(const std::string& AFileName) {
  TkrFileStream F(AFileName, fmOpenRead);
  LoadFromStream(F);
}

void TkrStringList::SaveToFile(const std::string& AFileName) const {
  TkrFileStream F(AFileName, fmCreate);
  SaveToStream(F);
}

void TkrStringList::BeginUpdate() {
  if (FUpdateCount++ == 0) FChangedInUpdate = false;
}

// Only the call that brings the count to 0 reports, once for all edits in between; a surplus call
// is ignored.
void TkrStringList::EndUpdate() {
  if (FUpdateCount == 0) return;
  if (--FUpdateCount == 0 && FChangedInUpdate) {
    FChangedInUpdate = false;
    Changed();
  }
}

void TkrStringList::Changed() {
  if (FUpdateCount > 0) {
    FChangedInUpdate = true;
    return;
  }
  if (OnChange) OnChange(this);
}

// Compares the exact texts in order and ignores the integers, whereas IndexOf matches with
// SameText.
bool TkrStringList::operator==(const TkrStringList& AOther) const {
  if (FItems.size() != AOther.FItems.size()) return false;
  for (std::size_t I = 0; I < FItems.size(); ++I)
    if (FItems[I].S != AOther.FItems[I].S) return false;
  return true;
}

std::vector<std::string> TkrStringList::ToVector() const {
  std::vector<std::string> R;
  R.reserve(FItems.size());
  for (const auto& It : FItems) R.push_back(It.S);
  return R;
}

// ---------------------------------------------------------------------------------------------
// Collections

int TkrCollectionItem::Index() const {
  return FCollection ? FCollection->IndexOf(this) : -1;
}

void TkrCollectionItem::SetIndex(int AValue) {
  if (!FCollection) return;
  const int Cur = Index();
  if (Cur >= 0 && Cur != AValue) FCollection->MoveItem(Cur, AValue);
}

void TkrCollectionItem::Changed() {
  if (FCollection) FCollection->Changed(this);
}

TkrCollection::~TkrCollection() {
  // Items may look at their collection while they go away; keep it consistent.
  while (!FItems.empty()) FItems.pop_back();
}

TkrCollectionItem* TkrCollection::Items(int AIndex) const {
  KrCheckListIndex(AIndex, Count());
  return FItems[static_cast<std::size_t>(AIndex)].get();
}

TkrCollectionItem* TkrCollection::Add() {
  return Insert(Count());
}

// Count() + 1 lets AIndex equal Count(), the append position that Add passes.
TkrCollectionItem* TkrCollection::Insert(int AIndex) {
  KrCheckListIndex(AIndex, Count() + 1);
  auto Item = FFactory(this);
  TkrCollectionItem* Raw = Item.get();
  Raw->FCollection = this;
  FItems.insert(FItems.begin() + AIndex, std::move(Item));
  Changed(nullptr);
  return Raw;
}

void TkrCollection::AddItem(std::unique_ptr<TkrCollectionItem> AItem) {
  if (!AItem) return;
  AItem->FCollection = this;
  FItems.push_back(std::move(AItem));
  Changed(nullptr);
}

void TkrCollection::Delete(int AIndex) {
  KrCheckListIndex(AIndex, Count());
  auto Item = std::move(FItems[static_cast<std::size_t>(AIndex)]);
  // The item leaves the list before it is destroyed, so its destructor finds a collection that no
  // longer contains it.
  FItems.erase(FItems.begin() + AIndex);
  Item.reset();
  Changed(nullptr);
}

// The open update keeps items that call Changed while being destroyed from firing OnChange; the
// outermost EndUpdate then reports once.
void TkrCollection::Clear() {
  if (FItems.empty()) return;
  BeginUpdate();
  while (!FItems.empty()) FItems.pop_back();
  Changed(nullptr);
  EndUpdate();
}

int TkrCollection::IndexOf(const TkrCollectionItem* AItem) const {
  for (std::size_t I = 0; I < FItems.size(); ++I)
    if (FItems[I].get() == AItem) return static_cast<int>(I);
  return -1;
}

void TkrCollection::MoveItem(int ACurIndex, int ANewIndex) {
  if (ACurIndex < 0 || ACurIndex >= Count()) return;
  // The check above guarantees at least one item, so the upper bound cannot fall below 0 here. In
  // a collection of 3, a target of 10 becomes 2.
  ANewIndex = std::clamp(ANewIndex, 0, Count() - 1);
  if (ACurIndex == ANewIndex) return;
  auto Item = std::move(FItems[static_cast<std::size_t>(ACurIndex)]);
  FItems.erase(FItems.begin() + ACurIndex);
  FItems.insert(FItems.begin() + ANewIndex, std::move(Item));
  Changed(nullptr);
}

void TkrCollection::BeginUpdate() {
  ++FUpdateCount;
}

void TkrCollection::EndUpdate() {
  if (FUpdateCount == 0) return;
  if (--FUpdateCount == 0) Changed(nullptr);
}

void TkrCollection::Update(TkrCollectionItem*) {
  if (OnChange) OnChange(this);
}

// AItem is the item that changed, or null for a change to the list itself. Calls during an update
// need no record, as the last EndUpdate reports anyway.
void TkrCollection::Changed(TkrCollectionItem* AItem) {
  if (FUpdateCount == 0) Update(AItem);
}

void KrRaiseListIndexError(int AIndex) {
  throw EkrListError(Format("List index out of bounds (%d)", AIndex));
}

// Valid indexes run from 0 to ACount - 1, so a count of 0 rejects every index.
void KrCheckListIndex(int AIndex, int ACount) {
  if (AIndex < 0 || AIndex >= ACount) KrRaiseListIndexError(AIndex);
}

}  // namespace krinet
