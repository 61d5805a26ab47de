// SPDX-License-Identifier: MIT
// Scratch files for tests of every kind: a folder removed with its object, whole files read and written.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace krtest {

inline std::string ReadFile(const std::filesystem::path& APath) {
  std::ifstream F(APath, std::ios::binary);
  std::stringstream S;
  S << F.rdbuf();
  return S.str();
}

inline void WriteFile(const std::filesystem::path& APath, const std::string& AData) {
  std::ofstream F(APath, std::ios::binary);
  F << AData;
}

// A fresh folder below the system's temporary folder, removed with the object.
class TTempDir {
 public:
  TTempDir() {
    std::string Pattern = (std::filesystem::temp_directory_path() / "krapp-XXXXXX").string();
    // Without a folder of its own there is nothing the destructor may remove.
    const char* P = ::mkdtemp(Pattern.data());
    if (!P) throw std::runtime_error("cannot make a temporary folder");
    FPath = P;
  }
  ~TTempDir() {
    std::error_code E;
    std::filesystem::remove_all(FPath, E);
  }
  const std::filesystem::path& Path() const { return FPath; }

 private:
  std::filesystem::path FPath;
};

}  // namespace krtest
