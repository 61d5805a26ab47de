// SPDX-License-Identifier: MIT
// Small mechanisms that every layer writes the same way: restore-on-exit guards, the
// compare-store-notify property setter, list index checks and code-to-text tables.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "platform/krClasses.h"

namespace krinet {

// Runs a callable when the scope ends, whether by return or by exception, unless dismissed.
template <typename F>
class TkrScopeGuard {
 public:
  explicit TkrScopeGuard(F AOnExit) : FOnExit(std::move(AOnExit)) {}
  TkrScopeGuard(const TkrScopeGuard&) = delete;
  TkrScopeGuard& operator=(const TkrScopeGuard&) = delete;
  ~TkrScopeGuard() {
    if (FActive) FOnExit();
  }
  void Dismiss() { FActive = false; }

 private:
  F FOnExit;
  bool FActive = true;
};

// Sets AField to AValue for the rest of the scope and puts the old value back when it ends.
template <typename T>
class TkrValueRestorer {
 public:
  TkrValueRestorer(T& AField, T AValue) : FField(AField), FSaved(std::move(AField)) {
    FField = std::move(AValue);
  }
  TkrValueRestorer(const TkrValueRestorer&) = delete;
  TkrValueRestorer& operator=(const TkrValueRestorer&) = delete;
  ~TkrValueRestorer() { FField = std::move(FSaved); }

 private:
  T& FField;
  T FSaved;
};

// The property writer rule: only a value that differs is stored, and only then is the change
// announced. Returns whether the value changed.
template <typename T, typename U, typename Notify>
bool KrSetProperty(T& AField, U&& AValue, Notify&& ADoChanged) {
  if (AField == AValue) return false;
  AField = std::forward<U>(AValue);
  ADoChanged();
  return true;
}

// Raises EkrListError "List index out of bounds (n)" unless 0 <= AIndex < ACount.
void KrCheckListIndex(int AIndex, int ACount);
[[noreturn]] void KrRaiseListIndexError(int AIndex);

// A fixed table from error codes to their texts, one per layer, so a raise names only the code.
struct TkrErrorText {
  int Code;
  const char* Text;
};

template <std::size_t N>
const char* KrErrorTextOf(const TkrErrorText (&ATable)[N], int ACode) {
  for (const auto& Entry : ATable)
    if (Entry.Code == ACode) return Entry.Text;
  return "";
}

}  // namespace krinet
