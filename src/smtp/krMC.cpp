// SPDX-License-Identifier: MIT
#include "smtp/krMC.h"

#include "mime/krEncoder.h"
#include "mime/krMailMessage.h"
#include "platform/krCommon.h"

namespace krinet {

TkrCustomMail::TkrCustomMail(TkrComponent* AOwner) : TkrTcpCommandClient(AOwner) {
  FUseSasl = false;
  FSaslOnly = false;
}

// Unregisters from the linked message before this object goes, so the message keeps no pointer to
// a destroyed client. The message itself is not deleted.
TkrCustomMail::~TkrCustomMail() {
  Destroying();
  if (FMailMessage) FMailMessage->RemoveFreeNotification(this);
  FMailMessage = nullptr;
}

void TkrCustomMail::SetUseSasl(bool AValue) {
  KrSetProperty(FUseSasl, AValue, [this] { DoChanged(); });
}

void TkrCustomMail::SetSaslOnly(bool AValue) {
  KrSetProperty(FSaslOnly, AValue, [this] { DoChanged(); });
}

// The early return keeps the same message from being registered twice. The old link is
// unregistered while FMailMessage still points to it; nullptr just unlinks.
void TkrCustomMail::SetMailMessage(TkrMailMessage* AValue) {
  if (FMailMessage == AValue) return;
  if (FMailMessage) FMailMessage->RemoveFreeNotification(this);
  FMailMessage = AValue;
  if (FMailMessage) FMailMessage->FreeNotification(this);
  DoChanged();
}

void TkrCustomMail::DoSetAuthorization(const std::string& AValue) {
  if (Authorization() == AValue) return;
  // Clearing the token leaves UseSasl as it was.
  if (!IsLoading() && !AValue.empty()) SetUseSasl(true);
  TkrTcpCommandClient::DoSetAuthorization(AValue);
}

void TkrCustomMail::Notification(TkrComponent* AComponent, TkrOperation AOperation) {
  TkrTcpCommandClient::Notification(AComponent, AOperation);
  // Only the pointers are compared; the message being removed is not called.
  if (AOperation == opRemove && AComponent == static_cast<TkrComponent*>(FMailMessage))
    FMailMessage = nullptr;
}

std::string TkrCustomMail::BuildXOAuth2String() const {
  std::string Raw = "user=" + UserName();
  // Appended on its own because a hex escape takes every hex digit after it: "\x01auth" would read
  // as the character 0x1A followed by "uth".
  Raw += '\x01';
  Raw += "auth=" + Authorization();
  Raw += "\x01\x01";
  return TkrEncoder::EncodeString(Raw, cmBase64);
}

}  // namespace krinet
