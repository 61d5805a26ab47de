// SPDX-License-Identifier: MIT
// The login of the SMTP client: the choice of the mechanism and each SASL exchange.
#include <memory>
#include <vector>

#include "crypto/krCryptMac.h"
#include "mime/krEncoder.h"
#include "platform/krStreams.h"
#include "security/krSspiAuth.h"
#include "smtp/krScram.h"
#include "smtp/krSmtp.h"
#include "text/krUtils.h"

namespace krinet {

namespace {

// The text of the reply after its code and separator: what a 334 challenge carries.
std::string ChallengeText(const TkrStringList& AResponse) {
  std::string Text = Trim(AResponse.Text());
  return Text.size() > 4 ? Text.substr(4) : std::string();
}

// The "status" of the error JSON a 334 carries after a refused token login; empty when none is found.
std::string TokenErrorStatus(const TkrStringList& AResponse) {
  const std::string Json = TkrEncoder::DecodeString(ChallengeText(AResponse), cmBase64);
  std::size_t P = Json.find("\"status\"");
  if (P == std::string::npos) return std::string();
  P = Json.find_first_not_of(" \t\r\n", P + 8);
  if (P == std::string::npos || Json[P] != ':') return std::string();
  P = Json.find_first_not_of(" \t\r\n", P + 1);
  if (P == std::string::npos || Json[P] != '"') return std::string();
  const std::size_t End = Json.find('"', P + 1);
  return End == std::string::npos ? std::string() : Json.substr(P + 1, End - P - 1);
}

}  // namespace

void TkrCustomSmtp::Authenticate() {
  if (UserName().empty() && Password().empty() && Authorization().empty() && !OnGetAccessToken) return;
  if (!HasExtension("AUTH")) {
    if (UseSasl() && SaslOnly()) RaiseSmtpError(KR_SMTP_SPA_FAILED);
    if (FLoginRequired) RaiseSmtpError(KR_SMTP_LOGIN_NOT_OFFERED);
    return;
  }
  const bool TokenOffered = FindInStrings(*FAuthMethods, "XOAUTH2", true) >= 0 ||
                            FindInStrings(*FAuthMethods, "OAUTHBEARER", true) >= 0;
  if (OnGetAccessToken && TokenOffered) FetchAccessToken(false);
  RunLogin();
  FLoggedIn = true;
}

void TkrCustomSmtp::RunLogin() {
  auto Offered = [this](const char* AName) { return FindInStrings(*FAuthMethods, AName, true) >= 0; };
  using TStep = void (TkrCustomSmtp::*)();
  std::vector<TStep> Steps;
  // A server that offers PLAIN but not LOGIN (a common SASL back end's default) would refuse LOGIN.
  const TStep PlainText =
      Offered("PLAIN") && !Offered("LOGIN") ? &TkrCustomSmtp::AuthPlain : &TkrCustomSmtp::AuthLogin;
  if (UseSasl()) {
    // The strongest first: a server whose NTLM is weaker (v1 only) refuses it with 535, and the login
    // ends there. SCRAM proves a password, so it needs one: a token login goes on to the token.
    if (!Password().empty()) {
      if (Offered("SCRAM-SHA-256")) Steps.push_back(&TkrCustomSmtp::AuthScramSha256);
      if (Offered("SCRAM-SHA-1")) Steps.push_back(&TkrCustomSmtp::AuthScramSha1);
    }
    if (!Authorization().empty()) {
      if (Offered("XOAUTH2")) Steps.push_back(&TkrCustomSmtp::AuthXOAuth2);
      if (Offered("OAUTHBEARER")) Steps.push_back(&TkrCustomSmtp::AuthOAuthBearer);
    }
    if (Offered("NTLM")) Steps.push_back(&TkrCustomSmtp::AuthNtlm);
    if (Offered("CRAM-MD5")) Steps.push_back(&TkrCustomSmtp::AuthCramMD5);
    if (Steps.empty() && SaslOnly()) RaiseSmtpError(KR_SMTP_SPA_FAILED);
    if (!SaslOnly()) Steps.push_back(PlainText);
  } else {
    Steps.push_back(PlainText);
  }
  // A mechanism the server turns down as not available (504) makes way for the next one offered.
  for (std::size_t I = 0; I < Steps.size(); ++I) {
    try {
      (this->*Steps[I])();
      return;
    } catch (const EkrTcpClientError& E) {
      if (E.ErrorCode() != 504 || I + 1 == Steps.size()) throw;
    }
  }
}

void TkrCustomSmtp::SendAuth(const std::string& AMechanism, const std::string& AInitial,
                             const TkrOkCodes& AOkCodes) {
  // An AUTH line longer than the line limit of 512 octets sends its initial response after a 334.
  const std::string Line = "AUTH " + AMechanism + " " + AInitial;
  if (Line.size() + 2 <= 512) {
    SendCommandSync(Line, AOkCodes);
    return;
  }
  SendCommandSync("AUTH " + AMechanism, {334});
  SendCommandSync(AInitial, AOkCodes);
}

void TkrCustomSmtp::AuthScramSha1() {
  AuthScram(false);
}

void TkrCustomSmtp::AuthScramSha256() {
  AuthScram(true);
}

void TkrCustomSmtp::AuthScram(bool ASha256) {
  const TkrScramHash Hash = ASha256 ? shSha256 : shSha1;
  TkrScramClient Scram(Hash, UserName(), Password());
  const char* Name = TkrScramClient::MechanismName(Hash);
  SendAuth(Name, TkrEncoder::EncodeString(Scram.FirstMessage(), cmBase64), {334});
  const std::string ServerFirst = TkrEncoder::DecodeString(ChallengeText(Response()), cmBase64);
  std::string Final;
  try {
    Final = Scram.FinalMessage(ServerFirst);
  } catch (const EkrSmtpError&) {
    // Ends the exchange before giving up on a server that speaks SCRAM wrongly.
    SendSilentCommand("*", {501});
    throw;
  }
  SendCommandSync(TkrEncoder::EncodeString(Final, cmBase64), {334, 235});
  // The server proves that it knows the password too; a server that cannot is not logged in to,
  // whatever it answers.
  const std::string ServerFinal = TkrEncoder::DecodeString(ChallengeText(Response()), cmBase64);
  const bool Verified = Scram.VerifyServer(ServerFinal);
  if (LastResponseCode() == 235) {
    if (!Verified) RaiseSmtpError(KR_SMTP_SCRAM_SERVER);
    return;
  }
  if (!Verified) {
    SendSilentCommand("*", {501});
    RaiseSmtpError(KR_SMTP_SCRAM_SERVER);
  }
  SendCommandSync("", {235});
}

bool TkrCustomSmtp::FetchAccessToken(bool AExpired) {
  if (!OnGetAccessToken) return false;
  std::string Token;
  OnGetAccessToken(this, AExpired, Token);
  if (Token.empty() || (AExpired && Token == Authorization())) return false;
  SetAuthorization(Token);
  return true;
}

std::string TkrCustomSmtp::OAuthBearerString() const {
  // RFC 7628: gs2 header with the user, then the bearer value, fields ended by ^A.
  std::string Raw = "n,a=" + UserName() + ",";
  Raw += '\x01';
  Raw += "auth=" + Authorization();
  Raw += "\x01\x01";
  return TkrEncoder::EncodeString(Raw, cmBase64);
}

void TkrCustomSmtp::TokenLogin(const char* AMechanism, std::string (TkrCustomSmtp::*AInitial)() const,
                               const std::string& ACancel) {
  for (bool Retried = false;; Retried = true) {
    SendAuth(AMechanism, (this->*AInitial)(), {235, 334});
    if (LastResponseCode() == 235) return;
    // 334 carries the server's error details; ACancel ends the exchange and the final reply, whatever
    // its code, is the failure. A token that expired is asked for again once, on this connection.
    const std::string Status = TokenErrorStatus(Response());
    const bool Expired = Status == "invalid_token" || Status == "401";
    try {
      SendCommandSync(ACancel, {0});
      return;  // only an abort ends the wait without a reply
    } catch (const EkrTcpClientError& E) {
      if (Retried || !Expired || E.ErrorCode() <= 0 || SessionLost() || !FetchAccessToken(true)) throw;
    }
  }
}

void TkrCustomSmtp::AuthOAuthBearer() {
  TokenLogin("OAUTHBEARER", &TkrCustomSmtp::OAuthBearerString, TkrEncoder::EncodeString("\x01", cmBase64));
}

void TkrCustomSmtp::AuthXOAuth2() {
  TokenLogin("XOAUTH2", &TkrCustomSmtp::XOAuth2String, std::string());
}

void TkrCustomSmtp::AuthNtlm() {
  SendCommandSync("AUTH NTLM", {334});
  TkrNtAuthClientSspi Context;
  TkrEncoder Encoder;
  Encoder.SetEncodeMethod(cmBase64);
  Encoder.SetSuppressCrlf(true);
  TkrMemoryStream Token;
  std::unique_ptr<TkrAuthIdentity> Identity;
  if (!UserName().empty()) Identity = std::make_unique<TkrAuthIdentity>(UserName(), Password());

  while (!Context.GenerateToken("NTLM", Token, Identity.get(), Server())) {
    Token.SetPosition(0);
    SendCommandSync(Encoder.EncodeToString(Token), {334});
    Token.SetSize(0);
    Encoder.DecodeToStream(ChallengeText(Response()), Token);
    // An empty challenge would make the context start over and the exchange never end.
    if (Token.Size() == 0) throw EkrSSPIError(GetSspiErrorText(SEC_E_INVALID_TOKEN), SEC_E_INVALID_TOKEN);
    Token.SetPosition(0);
  }
  if (Token.Size() > 0) {
    Token.SetPosition(0);
    SendCommandSync(Encoder.EncodeToString(Token), {235});
  }
}

void TkrCustomSmtp::AuthCramMD5() {
  SendCommandSync("AUTH %s", {"CRAM-MD5"}, {334});
  std::string Challenge = TkrEncoder::DecodeString(ChallengeText(Response()), cmBase64);
  // HmacMd5Hex gives lower-case hex, and the empty text when challenge or password is empty.
  std::string Answer = UserName() + " " + HmacMd5Hex(Challenge, Password());
  SendCommandSync(TkrEncoder::EncodeString(Answer, cmBase64), {235});
}

void TkrCustomSmtp::AuthLogin() {
  SendCommandSync("AUTH %s", {"LOGIN"}, {334});
  SendCommandSync(TkrEncoder::EncodeString(UserName(), cmBase64), {334});
  SendCommandSync(TkrEncoder::EncodeString(Password(), cmBase64), {235});
}

void TkrCustomSmtp::AuthPlain() {
  // RFC 4616: authorization identity (empty: the user's own), user name and password, NUL separated.
  std::string Response = std::string(1, '\0') + UserName() + std::string(1, '\0') + Password();
  SendAuth("PLAIN", TkrEncoder::EncodeString(Response, cmBase64), {235});
}

}  // namespace krinet
