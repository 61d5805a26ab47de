// SPDX-License-Identifier: MIT
// The client under test wired to a scripted server.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/KrAssert.h"
#include "smtp/SmtpTestServer.h"
#include "smtp/krSmtp.h"

using namespace krinet;

class SmtpFixture : public ::testing::Test {
 protected:
  void Start(smtptest::TServerConfig AConfig = smtptest::TServerConfig()) {
    Smtp.reset();
    Server = std::make_unique<smtptest::TSmtpTestServer>(std::move(AConfig));
    Smtp = std::make_unique<TkrSmtp>();
    Smtp->SetServer("127.0.0.1");
    Smtp->SetPort(Server->Port());
    Smtp->SetTimeOut(5000);
    Smtp->SetHostName("client.example");
  }
  void TearDown() override {
    Smtp.reset();
    if (Server) Server->Stop();
  }
  // Closes the client, lets the server finish and returns every line it received.
  std::vector<std::string> Finish() {
    Smtp->Close();
    Server->Stop();
    return Server->Commands();
  }
  // The lines the client sent, with the greeting's EHLO and the closing QUIT left out.
  std::vector<std::string> Between(const std::vector<std::string>& ACommands) {
    std::vector<std::string> R;
    for (const auto& C : ACommands)
      if (!smtptest::StartsWithNoCase(C, "EHLO ") && C != "QUIT") R.push_back(C);
    return R;
  }

  std::unique_ptr<smtptest::TSmtpTestServer> Server;
  std::unique_ptr<TkrSmtp> Smtp;
};

// Runs AAction and returns the ErrorCode of the EkrSocketError (or descendant) it raised; fails the
// test when nothing or something else was raised.
template <class E = EkrSocketError, class F>
int ErrorCodeOf(F&& AAction, std::string* AMessage = nullptr) {
  const auto Error = krtest::ExpectRaise<E>(std::forward<F>(AAction));
  if (!Error) return 0;
  if (AMessage) *AMessage = Error->Message();
  return Error->ErrorCode();
}
