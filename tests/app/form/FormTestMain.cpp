// SPDX-License-Identifier: MIT
// The form tests run on Qt's offscreen platform with settings in a folder of their own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "krDemoApplication.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  std::string Config = (std::filesystem::temp_directory_path() / "krform-XXXXXX").string();
  ::setenv("XDG_CONFIG_HOME", ::mkdtemp(Config.data()), 1);
  int Result;
  {
    TkrDemoApplication Application(argc, argv);
    Application.setOrganizationName("krinet-tests");
    Application.setApplicationName("krsample-tests");
    Result = RUN_ALL_TESTS();
  }
  std::error_code E;
  std::filesystem::remove_all(Config, E);
  return Result;
}
