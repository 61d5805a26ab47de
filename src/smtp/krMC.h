// SPDX-License-Identifier: MIT
// The common base of the mail protocol clients: the SASL switches and the link to a mail message.
#pragma once

#include <string>

#include "client/krTcpCommandClient.h"

namespace krinet {

class TkrMailMessage;

/// The common base of the mail protocol clients: the SASL switches and the linked mail message.
class TkrCustomMail : public TkrTcpCommandClient {
 public:
  /// A client owned by AOwner (may be nullptr), not connected.
  explicit TkrCustomMail(TkrComponent* AOwner = nullptr);
  ~TkrCustomMail() override;

  /// Whether the challenge-response logins (XOAUTH2 and OAUTHBEARER with an Authorization token, NTLM, SCRAM,
  /// CRAM-MD5) are tried first; default false (LOGIN or PLAIN only).
  bool UseSasl() const { return FUseSasl; }
  /// Sets UseSasl.
  void SetUseSasl(bool AValue);
  /// With UseSasl: never fall back to LOGIN or PLAIN, which send the password itself; default false.
  bool SaslOnly() const { return FSaslOnly; }
  /// Sets SaslOnly.
  void SetSaslOnly(bool AValue);
  /// Not owned; cleared when the message component goes away.
  TkrMailMessage* MailMessage() const { return FMailMessage; }
  /// Links AValue (not owned) as the message to send.
  void SetMailMessage(TkrMailMessage* AValue);

  /// base64 of "user=" UserName ^A "auth=" Authorization ^A ^A, in one line.
  std::string BuildXOAuth2String() const;

 protected:
  /// A token set from outside a form load switches SASL on first.
  void DoSetAuthorization(const std::string& AValue) override;
  void Notification(TkrComponent* AComponent, TkrOperation AOperation) override;

 private:
  bool FUseSasl = false;
  bool FSaslOnly = false;
  TkrMailMessage* FMailMessage = nullptr;
};

}  // namespace krinet
