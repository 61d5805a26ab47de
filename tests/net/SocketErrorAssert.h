// The one assertion the transport tests share: an action raises EkrSocketError with a code (and,
// when given, exactly this message).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "net/krSocketUtils.h"

namespace krtest {

template <class F>
void ExpectSocketError(F AFunc, int ACode, const std::string& AMessage = std::string()) {
  try {
    AFunc();
    ADD_FAILURE() << "no EkrSocketError, expected code " << ACode;
  } catch (const EkrSocketError& E) {
    EXPECT_EQ(E.ErrorCode(), ACode) << E.Message();
    if (!AMessage.empty()) {
      EXPECT_EQ(E.Message(), AMessage);
    }
  }
}

}  // namespace krtest
