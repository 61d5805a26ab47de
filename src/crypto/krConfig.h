// SPDX-License-Identifier: MIT
// Objects created by name: the base of every algorithm object and the registry that maps names to
// their classes, with a table of name=value settings beside it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/krClasses.h"

namespace krinet {

/// Base of the classes a TkrConfig registry creates (hashes, signatures, keys, canonicalizers).
class TkrConfigObject : public TkrObject {
 public:
  TkrConfigObject() = default;
  ~TkrConfigObject() override = default;
};

/// A class reference: makes a new instance of the registered class.
using TkrConfigObjectClass = std::unique_ptr<TkrConfigObject> (*)();

/// The class reference of T (T derives from TkrConfigObject and is default-constructible).
template <class T>
TkrConfigObjectClass ConfigClassOf() {
  return []() -> std::unique_ptr<TkrConfigObject> { return std::make_unique<T>(); };
}

/// A registry of algorithm classes by name, with text settings.
class TkrConfig : public TkrObject {
 public:
  TkrConfig() = default;
  ~TkrConfig() override = default;
  TkrConfig(const TkrConfig&) = delete;
  TkrConfig& operator=(const TkrConfig&) = delete;

  /// The value of AName in the settings (empty when absent).
  virtual std::string GetConfig(const std::string& AName);
  /// A new instance of the class registered under AName (names compare without case), or nullptr.
  virtual std::unique_ptr<TkrConfigObject> CreateInstance(const std::string& AName);

  /// Registers AClass under AName (replacing an earlier class); nullptr removes the name.
  void SetType(const std::string& AName, TkrConfigObjectClass AClass);

  /// The settings, one "Name=value" per line (owned by the registry).
  TkrStringList& Settings() { return FSettings; }
  /// The registered names, one per line.
  const TkrStringList& Types() const { return FTypes; }

 private:
  TkrStringList FSettings;
  TkrStringList FTypes;
  std::vector<TkrConfigObjectClass> FClasses;  // parallel to FTypes
};

}  // namespace krinet
