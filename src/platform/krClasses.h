// SPDX-License-Identifier: MIT
// Core object model shared by every unit of the library: the root object, exceptions, components with
// owners and free notification, string lists and owned collections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace krinet {

using TkrByteArray = std::vector<std::uint8_t>;

class TkrObject {
 public:
  TkrObject() = default;
  virtual ~TkrObject() = default;
  TkrObject(const TkrObject&) = default;
  TkrObject& operator=(const TkrObject&) = default;
};

using TkrNotifyEvent = std::function<void(TkrObject* Sender)>;
using TkrProgressEvent =
    std::function<void(TkrObject* Sender, std::int64_t ABytesProceed, std::int64_t ATotalBytes)>;

// Base of every exception the library raises.
class EkrException : public std::exception {
 public:
  explicit EkrException(std::string AMessage) : FMessage(std::move(AMessage)) {}
  const std::string& Message() const noexcept { return FMessage; }
  void SetMessage(std::string AValue) { FMessage = std::move(AValue); }
  const char* what() const noexcept override { return FMessage.c_str(); }

 private:
  std::string FMessage;
};

// Raised by list and collection accessors for an index out of range.
class EkrListError : public EkrException {
 public:
  using EkrException::EkrException;
};

// Raised by text-to-number conversions (StrToInt and friends).
class EkrConvertError : public EkrException {
 public:
  using EkrException::EkrException;
};

// ---------------------------------------------------------------------------------------------
// Lists

/// Iterator for range-for over any list of the library: it walks indexes 0 to Count() - 1 and yields
/// what the list's operator[] yields (a reference to the item).
template <class TList>
class TkrIndexIterator {
 public:
  /// Type of the distance between two iterators.
  using difference_type = std::ptrdiff_t;
  /// Type of the items, without reference and const.
  using value_type = std::remove_cvref_t<decltype(std::declval<const TList&>()[0])>;

  /// An iterator past the end; only for comparing and assigning.
  TkrIndexIterator() = default;
  /// An iterator at AIndex of AList (not owned; it must outlive the iterator).
  TkrIndexIterator(const TList* AList, int AIndex) : FList(AList), FIndex(AIndex) {}

  /// The item at the iterator's index; raises EkrListError when the list has become shorter.
  decltype(auto) operator*() const { return (*FList)[FIndex]; }
  /// Moves to the next index.
  TkrIndexIterator& operator++() {
    ++FIndex;
    return *this;
  }
  /// Moves to the next index and returns the iterator as it was.
  TkrIndexIterator operator++(int) {
    TkrIndexIterator Old = *this;
    ++FIndex;
    return Old;
  }
  /// Whether both iterators stand at the same index of the same list.
  bool operator==(const TkrIndexIterator& AOther) const = default;

 private:
  const TList* FList = nullptr;
  int FIndex = 0;
};

// ---------------------------------------------------------------------------------------------
// Components

enum TkrComponentStateFlag { csLoading, csReading, csWriting, csDestroying, csDesigning };

class TkrComponentState {
 public:
  bool Contains(TkrComponentStateFlag AFlag) const { return (FBits >> AFlag) & 1u; }
  void Include(TkrComponentStateFlag AFlag) { FBits |= 1u << AFlag; }
  void Exclude(TkrComponentStateFlag AFlag) { FBits &= ~(1u << AFlag); }
  bool Empty() const { return FBits == 0; }
  std::uint32_t Bits() const { return FBits; }

 private:
  std::uint32_t FBits = 0;
};

enum TkrOperation { opInsert, opRemove };

// A component may have an owner, which destroys it. Links to components that are not owned are raw
// pointers, kept valid by free notification: a component tells everything that asked for it
// (FreeNotification) through Notification(this, opRemove) before it goes away.
class TkrComponent : public TkrObject {
 public:
  explicit TkrComponent(TkrComponent* AOwner = nullptr);
  ~TkrComponent() override;
  TkrComponent(const TkrComponent&) = delete;
  TkrComponent& operator=(const TkrComponent&) = delete;

  TkrComponent* Owner() const { return FOwner; }
  const std::string& Name() const { return FName; }
  virtual void SetName(const std::string& AValue) { FName = AValue; }

  int ComponentCount() const { return static_cast<int>(FComponents.size()); }
  TkrComponent* Components(int AIndex) const;
  TkrComponent* FindComponent(const std::string& AName) const;

  const TkrComponentState& ComponentState() const { return FComponentState; }
  bool IsLoading() const { return FComponentState.Contains(csLoading); }
  bool IsDesigning() const { return FComponentState.Contains(csDesigning); }
  bool IsDestroying() const { return FComponentState.Contains(csDestroying); }

  // Loading state as the form reader sets it: Loaded() runs when loading ends.
  void BeginLoading();
  void EndLoading();
  void SetDesigning(bool AValue, bool AIncludeChildren = true);

  // Marks the component as going away; descendants call this first thing in their destructor so
  // that property writers stay quiet while members are torn down.
  void Destroying();

  void FreeNotification(TkrComponent* AComponent);
  void RemoveFreeNotification(TkrComponent* AComponent);

 protected:
  virtual void Notification(TkrComponent* AComponent, TkrOperation AOperation);
  virtual void Loaded();

 private:
  void InsertComponent(TkrComponent* AComponent);
  void RemoveComponent(TkrComponent* AComponent);

  TkrComponent* FOwner = nullptr;
  std::string FName;
  TkrComponentState FComponentState;
  std::vector<TkrComponent*> FComponents;
  std::vector<TkrComponent*> FFreeNotifies;
};

// ---------------------------------------------------------------------------------------------
// String lists

class TkrStream;

// A list of text lines, each with an attached integer (or object pointer). Text joins the lines with
// CR LF after each line; SetText splits at CR LF, CR or LF. IndexOf compares without ASCII case.
// OnChange fires after every change, or once at the outermost EndUpdate when something changed.
class TkrStringList : public TkrObject {
 public:
  TkrStringList() = default;
  TkrStringList(const TkrStringList& AOther);
  TkrStringList& operator=(const TkrStringList& AOther);
  TkrStringList(std::initializer_list<std::string> ALines);
  ~TkrStringList() override = default;

  int Count() const { return static_cast<int>(FItems.size()); }
  bool Empty() const { return FItems.empty(); }
  const std::string& operator[](int AIndex) const { return Strings(AIndex); }
  /// First line, for range-for: for (const std::string& Line : List).
  TkrIndexIterator<TkrStringList> begin() const { return {this, 0}; }
  /// Past the last line.
  TkrIndexIterator<TkrStringList> end() const { return {this, Count()}; }
  const std::string& Strings(int AIndex) const {
    if (static_cast<std::size_t>(AIndex) >= FItems.size()) RaiseIndexError(AIndex);
    return FItems[static_cast<std::size_t>(AIndex)].S;
  }
  void SetStrings(int AIndex, const std::string& AValue);
  // Direct access to a line without change notification, for bulk editing by the owner of the list.
  std::string& StringRef(int AIndex);

  std::intptr_t Integers(int AIndex) const;
  void SetIntegers(int AIndex, std::intptr_t AValue);
  TkrObject* Objects(int AIndex) const { return reinterpret_cast<TkrObject*>(Integers(AIndex)); }
  void SetObjects(int AIndex, TkrObject* AValue) {
    SetIntegers(AIndex, reinterpret_cast<std::intptr_t>(AValue));
  }

  int Add(const std::string& AValue);
  int Add(std::string&& AValue);
  int AddObject(const std::string& AValue, std::intptr_t AInteger);
  void Insert(int AIndex, const std::string& AValue);
  void InsertObject(int AIndex, const std::string& AValue, std::intptr_t AInteger);
  void Delete(int AIndex);
  void Clear();
  void Exchange(int AIndex1, int AIndex2);
  void Move(int ACurIndex, int ANewIndex);
  void AddStrings(const TkrStringList& AStrings);
  void Assign(const TkrStringList& AStrings);
  void Reserve(int ACapacity) { FItems.reserve(static_cast<std::size_t>(ACapacity)); }

  int IndexOf(const std::string& AValue) const;
  // Index of the first line of the form Name=Value whose name equals AName (without case).
  int IndexOfName(const std::string& AName) const;
  std::string Values(const std::string& AName) const;

  std::string Text() const;
  void SetText(const std::string& AValue);
  // Lines joined with ADelimiter between them (no delimiter after the last).
  std::string Join(const std::string& ADelimiter) const;

  void LoadFromStream(TkrStream& AStream);
  void SaveToStream(TkrStream& AStream) const;
  void LoadFromFile(const std::string& AFileName);
  void SaveToFile(const std::string& AFileName) const;

  void BeginUpdate();
  void EndUpdate();
  int UpdateCount() const { return FUpdateCount; }

  TkrNotifyEvent OnChange;

  bool operator==(const TkrStringList& AOther) const;
  std::vector<std::string> ToVector() const;

 protected:
  virtual void Changed();

 private:
  struct TItem {
    std::string S;
    std::intptr_t I = 0;
  };
  void CheckIndex(int AIndex, bool AAllowEnd = false) const;
  [[noreturn]] static void RaiseIndexError(int AIndex);

  std::vector<TItem> FItems;
  int FUpdateCount = 0;
  bool FChangedInUpdate = false;
};

// ---------------------------------------------------------------------------------------------
// Collections of owned items

class TkrCollection;

class TkrCollectionItem : public TkrObject {
 public:
  explicit TkrCollectionItem(TkrCollection* ACollection) : FCollection(ACollection) {}
  ~TkrCollectionItem() override = default;
  TkrCollection* Collection() const { return FCollection; }
  int Index() const;
  void SetIndex(int AValue);

 protected:
  // Tells the collection that this item changed.
  void Changed();

 private:
  friend class TkrCollection;
  TkrCollection* FCollection;
};

// Owns its items. A collection creates items through its factory (the item class of the collection).
class TkrCollection : public TkrObject {
 public:
  using TItemFactory = std::function<std::unique_ptr<TkrCollectionItem>(TkrCollection*)>;
  explicit TkrCollection(TItemFactory AFactory) : FFactory(std::move(AFactory)) {}
  ~TkrCollection() override;
  TkrCollection(const TkrCollection&) = delete;
  TkrCollection& operator=(const TkrCollection&) = delete;

  int Count() const { return static_cast<int>(FItems.size()); }
  TkrCollectionItem* Items(int AIndex) const;
  /// The item at AIndex (owned by the collection); raises EkrListError for an index out of range.
  TkrCollectionItem& operator[](int AIndex) const { return *Items(AIndex); }
  /// First item, for range-for.
  TkrIndexIterator<TkrCollection> begin() const { return {this, 0}; }
  /// Past the last item.
  TkrIndexIterator<TkrCollection> end() const { return {this, Count()}; }
  TkrCollectionItem* Add();
  TkrCollectionItem* Insert(int AIndex);
  void AddItem(std::unique_ptr<TkrCollectionItem> AItem);
  void Delete(int AIndex);
  void Clear();
  int IndexOf(const TkrCollectionItem* AItem) const;
  void MoveItem(int ACurIndex, int ANewIndex);

  void BeginUpdate();
  void EndUpdate();
  int UpdateCount() const { return FUpdateCount; }

  TkrNotifyEvent OnChange;

 protected:
  // Called after a change; AItem is the changed item or nullptr for a change of the whole list.
  virtual void Update(TkrCollectionItem* AItem);

 private:
  friend class TkrCollectionItem;
  void Changed(TkrCollectionItem* AItem);

  TItemFactory FFactory;
  std::vector<std::unique_ptr<TkrCollectionItem>> FItems;
  int FUpdateCount = 0;
};

// A collection whose items are all of class T (T derives from TkrCollectionItem and has a constructor
// taking the collection).
template <class T>
class TkrTypedCollection : public TkrCollection {
 public:
  TkrTypedCollection()
      : TkrCollection(
            [](TkrCollection* C) -> std::unique_ptr<TkrCollectionItem> { return std::make_unique<T>(C); }) {}
  T* Items(int AIndex) const { return static_cast<T*>(TkrCollection::Items(AIndex)); }
  /// The item at AIndex (owned by the collection); raises EkrListError for an index out of range.
  T& operator[](int AIndex) const { return *Items(AIndex); }
  /// First item, for range-for: for (T& Item : List).
  TkrIndexIterator<TkrTypedCollection> begin() const { return {this, 0}; }
  /// Past the last item.
  TkrIndexIterator<TkrTypedCollection> end() const { return {this, Count()}; }
  T* Add() { return static_cast<T*>(TkrCollection::Add()); }
  T* Insert(int AIndex) { return static_cast<T*>(TkrCollection::Insert(AIndex)); }
};

}  // namespace krinet
