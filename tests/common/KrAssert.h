// SPDX-License-Identifier: MIT
// Assertions the unit tests of every layer share.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "platform/krClasses.h"

using namespace krinet;

namespace krtest {

// What a raise must carry; a field left unset is not checked.
struct TRaise {
  std::optional<int> Code = std::nullopt;          // ErrorCode(), for the exceptions that have one
  std::optional<std::string> Text = std::nullopt;  // the whole message
  std::string Containing = "";                     // a part of the message
};

// AAction must raise E (or a descendant of it) carrying AExpected. Returns the caught exception for
// further checks, or nothing when AAction raised nothing or something else.
//   ExpectRaise<EkrSocketError>([&] { C.ReadData(&Data); }, {.Code = -1, .Text = "Timeout error occured"});
template <class E, class F>
std::optional<E> ExpectRaise(F&& AAction, const TRaise& AExpected = {}) {
  try {
    std::forward<F>(AAction)();
  } catch (const E& Error) {
    if (AExpected.Code) {
      if constexpr (requires { Error.ErrorCode(); }) {
        EXPECT_EQ(Error.ErrorCode(), *AExpected.Code) << Error.Message();
      } else {
        ADD_FAILURE() << "this exception class carries no error code";
      }
    }
    if (AExpected.Text) {
      EXPECT_EQ(Error.Message(), *AExpected.Text);
    }
    if (!AExpected.Containing.empty()) {
      EXPECT_NE(Error.Message().find(AExpected.Containing), std::string::npos)
          << '"' << Error.Message() << "\" lacks \"" << AExpected.Containing << '"';
    }
    return Error;
  } catch (const std::exception& Other) {
    ADD_FAILURE() << "raised another kind of exception: " << Other.what();
    return std::nullopt;
  }
  ADD_FAILURE() << "nothing raised";
  return std::nullopt;
}

}  // namespace krtest
