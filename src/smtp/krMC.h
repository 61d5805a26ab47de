// SPDX-License-Identifier: MIT
// The common base of the mail protocol clients: the SASL switches and the link to a mail message.
#pragma once

#include <string>

#include "client/krTcpCommandClient.h"

namespace krinet {

class TkrMailMessage;

class TkrCustomMail : public TkrTcpCommandClient {
 public:
  explicit TkrCustomMail(TkrComponent* AOwner = nullptr);
  ~TkrCustomMail() override;

  bool UseSasl() const { return FUseSasl; }
  void SetUseSasl(bool AValue);
  bool SaslOnly() const { return FSaslOnly; }
  void SetSaslOnly(bool AValue);
  // Not owned; cleared when the message component goes away.
  TkrMailMessage* MailMessage() const { return FMailMessage; }
  void SetMailMessage(TkrMailMessage* AValue);

  // base64 of "user=" UserName ^A "auth=" Authorization ^A ^A, in one line.
  std::string BuildXOAuth2String() const;

 protected:
  // A token set from outside a form load switches SASL on first.
  void DoSetAuthorization(const std::string& AValue) override;
  void Notification(TkrComponent* AComponent, TkrOperation AOperation) override;

 private:
  bool FUseSasl = false;
  bool FSaslOnly = false;
  TkrMailMessage* FMailMessage = nullptr;
};

}  // namespace krinet
