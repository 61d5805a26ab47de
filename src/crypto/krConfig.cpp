// SPDX-License-Identifier: MIT
#include "crypto/krConfig.h"

namespace krinet {

// Reads text settings and makes objects through a name lookup in one list, whose index picks the
// factory in a second list; an unknown name gives nullptr.
std::string TkrConfig::GetConfig(const std::string& AName) {
  return FSettings.Values(AName);
}

std::unique_ptr<TkrConfigObject> TkrConfig::CreateInstance(const std::string& AName) {
  int I = FTypes.IndexOf(AName);
  if (I < 0 || !FClasses[static_cast<std::size_t>(I)]) return nullptr;
  return FClasses[static_cast<std::size_t>(I)]();
}

void TkrConfig::SetType(const std::string& AName, TkrConfigObjectClass AClass) {
  int I = FTypes.IndexOf(AName);
  if (!AClass) {
    if (I >= 0) {
      // Both lists must lose the same index, or later names would select their neighbours'
      // classes.
      FTypes.Delete(I);
      FClasses.erase(FClasses.begin() + I);
    }
    return;
  }
  if (I < 0) {
    FTypes.Add(AName);
    FClasses.push_back(AClass);
  } else {
    FClasses[static_cast<std::size_t>(I)] = AClass;
  }
}

}  // namespace krinet
