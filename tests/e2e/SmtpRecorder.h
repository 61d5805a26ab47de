// SPDX-License-Identifier: MIT
// The commands a client sends, kept for a test to look at afterwards.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "smtp/krSmtp.h"

namespace krtest {

// Every command ASmtp sends from now on, without its CR LF.
inline std::shared_ptr<std::vector<std::string>> RecordCommands(krinet::TkrSmtp& ASmtp) {
  auto Sent = std::make_shared<std::vector<std::string>>();
  ASmtp.OnSendCommand = [Sent](krinet::TkrObject*, const std::string& AText) {
    Sent->push_back(AText.substr(0, AText.size() - 2));
  };
  return Sent;
}

}  // namespace krtest
