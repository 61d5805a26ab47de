// SPDX-License-Identifier: MIT
// A client of the tests that talks to a scripted peer one text line at a time.
#pragma once

#include <string>

#include "platform/krStreams.h"

using namespace krinet;

namespace krtest {

template <class TBase>
class TLineClient : public TBase {
 public:
  using TBase::TBase;
  // What arrived up to the first line end (a bounded number of reads, so a silent peer ends the test).
  std::string ReadLine() {
    TkrMemoryStream In;
    auto Text = [&] { return std::string(In.Memory(), In.Memory() + In.Size()); };
    for (int I = 0; I < 100 && Text().find('\n') == std::string::npos && this->Active(); ++I)
      this->Connection().ReadData(&In);
    return Text();
  }
  void WriteLine(const std::string& ALine) { this->Connection().WriteString(ALine + "\r\n", ""); }
};

}  // namespace krtest
