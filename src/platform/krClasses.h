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

/// Bytes, as the binary data of keys, digests and encoded text.
using TkrByteArray = std::vector<std::uint8_t>;

/// Root of the library's class tree; has a virtual destructor so that any object can be deleted through it.
class TkrObject {
 public:
  TkrObject() = default;
  virtual ~TkrObject() = default;
  /// Copies (TkrObject has no state).
  TkrObject(const TkrObject&) = default;
  /// Assigns (TkrObject has no state).
  TkrObject& operator=(const TkrObject&) = default;
};

/// An event with only its sender (the object that raises it).
using TkrNotifyEvent = std::function<void(TkrObject* Sender)>;
/// Progress of a transfer: ABytesProceed of ATotalBytes so far, in bytes (ATotalBytes 0 when unknown).
using TkrProgressEvent =
    std::function<void(TkrObject* Sender, std::int64_t ABytesProceed, std::int64_t ATotalBytes)>;

/// Base of every exception the library raises.
class EkrException : public std::exception {
 public:
  /// An exception with the text AMessage.
  explicit EkrException(std::string AMessage) : FMessage(std::move(AMessage)) {}
  /// The message text.
  const std::string& Message() const noexcept { return FMessage; }
  /// Replaces the message text.
  void SetMessage(std::string AValue) { FMessage = std::move(AValue); }
  /// The message text, for code that catches std::exception.
  const char* what() const noexcept override { return FMessage.c_str(); }

 private:
  std::string FMessage;
};

/// Raised by list and collection accessors for an index out of range.
class EkrListError : public EkrException {
 public:
  /// An EkrListError with the text AMessage.
  using EkrException::EkrException;
};

/// Raised by text-to-number conversions (StrToInt and friends).
class EkrConvertError : public EkrException {
 public:
  /// An EkrConvertError with the text AMessage.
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

/// States of a component: being loaded, read, written, destroyed, or designed.
enum TkrComponentStateFlag { csLoading, csReading, csWriting, csDestroying, csDesigning };

/// A set of TkrComponentStateFlag values (bit n is value n).
class TkrComponentState {
 public:
  /// Whether AFlag is in the set.
  bool Contains(TkrComponentStateFlag AFlag) const { return (FBits >> AFlag) & 1u; }
  /// Adds AFlag.
  void Include(TkrComponentStateFlag AFlag) { FBits |= 1u << AFlag; }
  /// Removes AFlag.
  void Exclude(TkrComponentStateFlag AFlag) { FBits &= ~(1u << AFlag); }
  /// Whether the set is empty.
  bool Empty() const { return FBits == 0; }
  /// The set as bits (bit n is value n).
  std::uint32_t Bits() const { return FBits; }

 private:
  std::uint32_t FBits = 0;
};

/// What Notification reports: a component was inserted or is being removed.
enum TkrOperation { opInsert, opRemove };

/// A component may have an owner, which destroys it. Links to components that are not owned are raw
/// pointers, kept valid by free notification: a component tells everything that asked for it
/// (FreeNotification) through Notification(this, opRemove) before it goes away.
class TkrComponent : public TkrObject {
 public:
  /// A component owned by AOwner (nullptr: none), which then deletes it with itself.
  explicit TkrComponent(TkrComponent* AOwner = nullptr);
  ~TkrComponent() override;
  TkrComponent(const TkrComponent&) = delete;
  TkrComponent& operator=(const TkrComponent&) = delete;

  /// The owner, or nullptr.
  TkrComponent* Owner() const { return FOwner; }
  /// The component's name; empty by default.
  const std::string& Name() const { return FName; }
  /// Sets Name.
  virtual void SetName(const std::string& AValue) { FName = AValue; }

  /// Number of components this one owns.
  int ComponentCount() const { return static_cast<int>(FComponents.size()); }
  /// The owned component at AIndex; raises EkrListError for an index out of range.
  TkrComponent* Components(int AIndex) const;
  /// The owned component named AName (case ignored), or nullptr.
  TkrComponent* FindComponent(const std::string& AName) const;

  /// The component's states.
  const TkrComponentState& ComponentState() const { return FComponentState; }
  /// Whether the component is being loaded (between BeginLoading and EndLoading).
  bool IsLoading() const { return FComponentState.Contains(csLoading); }
  /// Whether the component is in design mode.
  bool IsDesigning() const { return FComponentState.Contains(csDesigning); }
  /// Whether the component is being destroyed.
  bool IsDestroying() const { return FComponentState.Contains(csDestroying); }

  /// Loading state as the form reader sets it: Loaded() runs when loading ends.
  void BeginLoading();
  /// Ends loading and calls Loaded.
  void EndLoading();
  /// Sets or clears design mode, for the owned components too when AIncludeChildren.
  void SetDesigning(bool AValue, bool AIncludeChildren = true);

  /// Marks the component as going away; descendants call this first thing in their destructor so
  /// that property writers stay quiet while members are torn down.
  void Destroying();

  /// Asks to be told (Notification with opRemove) before AComponent goes away; AComponent is not owned.
  void FreeNotification(TkrComponent* AComponent);
  /// Withdraws a FreeNotification.
  void RemoveFreeNotification(TkrComponent* AComponent);

 protected:
  /// Called when AComponent is inserted into this one or is going away (AOperation).
  virtual void Notification(TkrComponent* AComponent, TkrOperation AOperation);
  /// Called when loading ends.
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

/// A list of text lines, each with an attached integer (or object pointer). Text joins the lines with
/// CR LF after each line; SetText splits at CR LF, CR or LF. IndexOf compares without ASCII case.
/// OnChange fires after every change, or once at the outermost EndUpdate when something changed.
class TkrStringList : public TkrObject {
 public:
  TkrStringList() = default;
  /// A copy of the lines and attached integers of AOther (OnChange is not copied).
  TkrStringList(const TkrStringList& AOther);
  /// Copies the lines and attached integers of AOther and announces the change.
  TkrStringList& operator=(const TkrStringList& AOther);
  /// A list of the lines ALines.
  TkrStringList(std::initializer_list<std::string> ALines);
  ~TkrStringList() override = default;

  /// Number of lines.
  int Count() const { return static_cast<int>(FItems.size()); }
  /// Whether the list has no line.
  bool Empty() const { return FItems.empty(); }
  /// The line at AIndex; raises EkrListError for an index out of range.
  const std::string& operator[](int AIndex) const { return Strings(AIndex); }
  /// First line, for range-for: for (const std::string& Line : List).
  TkrIndexIterator<TkrStringList> begin() const { return {this, 0}; }
  /// Past the last line.
  TkrIndexIterator<TkrStringList> end() const { return {this, Count()}; }
  /// The line at AIndex; raises EkrListError for an index out of range.
  const std::string& Strings(int AIndex) const {
    if (static_cast<std::size_t>(AIndex) >= FItems.size()) RaiseIndexError(AIndex);
    return FItems[static_cast<std::size_t>(AIndex)].S;
  }
  /// Replaces the line at AIndex; raises EkrListError for an index out of range.
  void SetStrings(int AIndex, const std::string& AValue);
  /// Direct access to a line without change notification, for bulk editing by the owner of the list.
  std::string& StringRef(int AIndex);

  /// The integer attached to the line at AIndex (0 unless set); raises EkrListError for an index out of
  /// range.
  std::intptr_t Integers(int AIndex) const;
  /// Attaches AValue to the line at AIndex.
  void SetIntegers(int AIndex, std::intptr_t AValue);
  /// The object pointer attached to the line at AIndex (not owned by the list), or nullptr.
  TkrObject* Objects(int AIndex) const { return reinterpret_cast<TkrObject*>(Integers(AIndex)); }
  /// Attaches the object pointer AValue (not owned) to the line at AIndex.
  void SetObjects(int AIndex, TkrObject* AValue) {
    SetIntegers(AIndex, reinterpret_cast<std::intptr_t>(AValue));
  }

  /// Appends AValue and returns its index.
  int Add(const std::string& AValue);
  /// Appends AValue (moved) and returns its index.
  int Add(std::string&& AValue);
  /// Appends AValue with the integer AInteger attached and returns its index.
  int AddObject(const std::string& AValue, std::intptr_t AInteger);
  /// Inserts AValue at AIndex (0 to Count); raises EkrListError otherwise.
  void Insert(int AIndex, const std::string& AValue);
  /// Inserts AValue with the integer AInteger attached at AIndex.
  void InsertObject(int AIndex, const std::string& AValue, std::intptr_t AInteger);
  /// Removes the line at AIndex; raises EkrListError for an index out of range.
  void Delete(int AIndex);
  /// Removes every line.
  void Clear();
  /// Swaps the lines at AIndex1 and AIndex2.
  void Exchange(int AIndex1, int AIndex2);
  /// Moves the line at ACurIndex to ANewIndex.
  void Move(int ACurIndex, int ANewIndex);
  /// Appends the lines of AStrings.
  void AddStrings(const TkrStringList& AStrings);
  /// Replaces the lines with those of AStrings.
  void Assign(const TkrStringList& AStrings);
  /// Reserves room for ACapacity lines.
  void Reserve(int ACapacity) { FItems.reserve(static_cast<std::size_t>(ACapacity)); }

  /// Index of the first line equal to AValue without ASCII case; -1 when there is none.
  int IndexOf(const std::string& AValue) const;
  /// Index of the first line of the form Name=Value whose name equals AName (without case).
  int IndexOfName(const std::string& AName) const;
  /// The value of the first line "AName=value" (name without case); empty when there is none.
  std::string Values(const std::string& AName) const;

  /// The lines, each followed by CR LF.
  std::string Text() const;
  /// Replaces the lines with those of AValue, split at CR LF, CR or LF.
  void SetText(const std::string& AValue);
  /// Lines joined with ADelimiter between them (no delimiter after the last).
  std::string Join(const std::string& ADelimiter) const;

  /// Replaces the lines with the text read from AStream's position to its end.
  void LoadFromStream(TkrStream& AStream);
  /// Writes Text to AStream.
  void SaveToStream(TkrStream& AStream) const;
  /// Replaces the lines with the text of the file AFileName; raises EkrFileStreamError when it cannot be
  /// read.
  void LoadFromFile(const std::string& AFileName);
  /// Writes Text to the file AFileName; raises EkrFileStreamError when it cannot be written.
  void SaveToFile(const std::string& AFileName) const;

  /// Starts a batch of changes: OnChange waits until the matching EndUpdate.
  void BeginUpdate();
  /// Ends a batch; the outermost EndUpdate raises OnChange once when something changed.
  void EndUpdate();
  /// Depth of BeginUpdate calls not yet ended.
  int UpdateCount() const { return FUpdateCount; }

  /// Raised after a change (or once after a batch of changes).
  TkrNotifyEvent OnChange;

  /// Whether both lists have the same lines (attached integers are not compared).
  bool operator==(const TkrStringList& AOther) const;
  /// The lines as a vector.
  std::vector<std::string> ToVector() const;

 protected:
  /// Raises OnChange, or marks the change for the end of the batch.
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

/// An item owned by a TkrCollection.
class TkrCollectionItem : public TkrObject {
 public:
  /// An item of ACollection (which owns it once added).
  explicit TkrCollectionItem(TkrCollection* ACollection) : FCollection(ACollection) {}
  ~TkrCollectionItem() override = default;
  /// The collection that owns the item.
  TkrCollection* Collection() const { return FCollection; }
  /// The item's index in its collection.
  int Index() const;
  /// Moves the item to index AValue of its collection.
  void SetIndex(int AValue);

 protected:
  /// Tells the collection that this item changed.
  void Changed();

 private:
  friend class TkrCollection;
  TkrCollection* FCollection;
};

/// Owns its items. A collection creates items through its factory (the item class of the collection).
class TkrCollection : public TkrObject {
 public:
  /// Creates an item for the collection it is given.
  using TItemFactory = std::function<std::unique_ptr<TkrCollectionItem>(TkrCollection*)>;
  /// An empty collection whose items AFactory creates.
  explicit TkrCollection(TItemFactory AFactory) : FFactory(std::move(AFactory)) {}
  ~TkrCollection() override;
  TkrCollection(const TkrCollection&) = delete;
  TkrCollection& operator=(const TkrCollection&) = delete;

  /// Number of items.
  int Count() const { return static_cast<int>(FItems.size()); }
  /// The item at AIndex (owned by the collection); raises EkrListError for an index out of range.
  TkrCollectionItem* Items(int AIndex) const;
  /// The item at AIndex (owned by the collection); raises EkrListError for an index out of range.
  TkrCollectionItem& operator[](int AIndex) const { return *Items(AIndex); }
  /// First item, for range-for.
  TkrIndexIterator<TkrCollection> begin() const { return {this, 0}; }
  /// Past the last item.
  TkrIndexIterator<TkrCollection> end() const { return {this, Count()}; }
  /// Appends a new item made by the factory and returns it (owned by the collection).
  TkrCollectionItem* Add();
  /// Inserts a new item at AIndex and returns it.
  TkrCollectionItem* Insert(int AIndex);
  /// Appends AItem (the collection takes ownership).
  void AddItem(std::unique_ptr<TkrCollectionItem> AItem);
  /// Deletes the item at AIndex.
  void Delete(int AIndex);
  /// Deletes every item.
  void Clear();
  /// Index of AItem; -1 when it is not in the collection.
  int IndexOf(const TkrCollectionItem* AItem) const;
  /// Moves the item at ACurIndex to ANewIndex.
  void MoveItem(int ACurIndex, int ANewIndex);

  /// Starts a batch of changes: OnChange waits until the matching EndUpdate.
  void BeginUpdate();
  /// Ends a batch; the outermost EndUpdate raises OnChange once.
  void EndUpdate();
  /// Depth of BeginUpdate calls not yet ended.
  int UpdateCount() const { return FUpdateCount; }

  /// Raised after a change (or once after a batch of changes).
  TkrNotifyEvent OnChange;

 protected:
  /// Called after a change; AItem is the changed item or nullptr for a change of the whole list.
  virtual void Update(TkrCollectionItem* AItem);

 private:
  friend class TkrCollectionItem;
  void Changed(TkrCollectionItem* AItem);

  TItemFactory FFactory;
  std::vector<std::unique_ptr<TkrCollectionItem>> FItems;
  int FUpdateCount = 0;
};

/// A collection whose items are all of class T (T derives from TkrCollectionItem and has a constructor
/// taking the collection).
template <class T>
class TkrTypedCollection : public TkrCollection {
 public:
  TkrTypedCollection()
      : TkrCollection(
            [](TkrCollection* C) -> std::unique_ptr<TkrCollectionItem> { return std::make_unique<T>(C); }) {}
  /// The item at AIndex as a T (owned by the collection); raises EkrListError for an index out of range.
  T* Items(int AIndex) const { return static_cast<T*>(TkrCollection::Items(AIndex)); }
  /// The item at AIndex (owned by the collection); raises EkrListError for an index out of range.
  T& operator[](int AIndex) const { return *Items(AIndex); }
  /// First item, for range-for: for (T& Item : List).
  TkrIndexIterator<TkrTypedCollection> begin() const { return {this, 0}; }
  /// Past the last item.
  TkrIndexIterator<TkrTypedCollection> end() const { return {this, Count()}; }
  /// Appends a new T and returns it (owned by the collection).
  T* Add() { return static_cast<T*>(TkrCollection::Add()); }
  /// Inserts a new T at AIndex and returns it.
  T* Insert(int AIndex) { return static_cast<T*>(TkrCollection::Insert(AIndex)); }
};

}  // namespace krinet
