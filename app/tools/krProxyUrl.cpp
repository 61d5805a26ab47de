// SPDX-License-Identifier: MIT
#include "krProxyUrl.h"

#include <cctype>
#include <cstdlib>

#include "platform/krClasses.h"

using namespace krinet;

namespace {

[[noreturn]] void Refuse(const std::string& AWhy) {
  throw EkrException("invalid proxy URL: " + AWhy);
}

int HexValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  const char L = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  if (L >= 'a' && L <= 'f') return L - 'a' + 10;
  return -1;
}

std::string PercentDecode(const std::string& AText, const char* AWhat) {
  std::string R;
  for (std::size_t I = 0; I < AText.size(); ++I) {
    if (AText[I] != '%') {
      R += AText[I];
      continue;
    }
    // Both digits must lie inside the text, so a cut-off escape such as "ab%4" gives -1 and is
    // refused. "%40" gives 4 and 0, hence 64, which is '@'.
    const int Hi = I + 2 < AText.size() ? HexValue(AText[I + 1]) : -1;
    const int Lo = I + 2 < AText.size() ? HexValue(AText[I + 2]) : -1;
    if (Hi < 0 || Lo < 0) Refuse(std::string("a bad percent escape in the ") + AWhat);
    R += static_cast<char>(Hi * 16 + Lo);
    I += 2;
  }
  return R;
}

}  // namespace

void KrParseProxyUrl(const std::string& AUrl, TkrFirewallSettings& ASettings) {
  const std::size_t SchemeEnd = AUrl.find("://");
  if (SchemeEnd == std::string::npos)
    Refuse("it must start with socks4://, socks4a://, socks5:// or http://");
  std::string Scheme = AUrl.substr(0, SchemeEnd);
  for (char& C : Scheme) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  TkrFirewallType Type;
  if (Scheme == "socks4")
    Type = ftSocks4;
  else if (Scheme == "socks4a")
    Type = ftSocks4a;
  else if (Scheme == "socks5")
    Type = ftSocks5;
  else if (Scheme == "http")
    Type = ftHttpConnect;
  else
    Refuse("unknown scheme \"" + Scheme + "\" (socks4, socks4a, socks5 or http)");

  std::string Rest = AUrl.substr(SchemeEnd + 3);
  if (!Rest.empty() && Rest.back() == '/') Rest.pop_back();
  if (Rest.find_first_of("/?#") != std::string::npos) Refuse("a proxy URL has no path");

  std::string User, Password;
  // The last '@' ends the login, so an unencoded '@' in a password still works.
  const std::size_t At = Rest.rfind('@');
  if (At != std::string::npos) {
    const std::string Login = Rest.substr(0, At);
    Rest = Rest.substr(At + 1);
    const std::size_t Colon = Login.find(':');
    User = PercentDecode(Login.substr(0, Colon), "user name");
    if (Colon != std::string::npos) Password = PercentDecode(Login.substr(Colon + 1), "password");
    if (User.empty()) Refuse("the user name before '@' is empty");
  }

  std::string Host;
  std::string PortText;
  if (!Rest.empty() && Rest[0] == '[') {
    const std::size_t Close = Rest.find(']');
    if (Close == std::string::npos) Refuse("an IPv6 address without its closing ']'");
    Host = Rest.substr(1, Close - 1);
    const std::string After = Rest.substr(Close + 1);
    if (!After.empty()) {
      if (After[0] != ':') Refuse("unexpected text after the IPv6 address");
      PortText = After.substr(1);
      if (PortText.empty()) Refuse("an empty port");
    }
  } else {
    const std::size_t Colon = Rest.find(':');
    Host = Rest.substr(0, Colon);
    if (Colon != std::string::npos) {
      PortText = Rest.substr(Colon + 1);
      if (PortText.empty()) Refuse("an empty port");
    }
  }
  if (Host.empty()) Refuse("no proxy host");
  int Port = Type == ftHttpConnect ? 8080 : 1080;
  if (!PortText.empty()) {
    Port = 0;
    for (char C : PortText) {
      if (!std::isdigit(static_cast<unsigned char>(C)) || Port > 65535)
        Refuse("invalid port \"" + PortText + "\"");
      Port = Port * 10 + (C - '0');
    }
    if (Port < 1 || Port > 65535) Refuse("invalid port \"" + PortText + "\"");
  }
  for (const std::string* Field : {&User, &Password, &Host})
    if (Field->find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
      Refuse("a line break or NUL byte in the user name, password or host");
  // Basic authentication joins user and password with a colon, so the user cannot carry one.
  if (Type == ftHttpConnect && User.find(':') != std::string::npos) Refuse("a colon in the user name");

  ASettings.SetFirewallType(Type);
  ASettings.SetServer(Host);
  ASettings.SetPort(Port);
  ASettings.SetUserName(User);
  ASettings.SetPassword(Password);
}

void KrApplyProxyOption(const std::string& AUrl, const char* APasswordEnv, TkrFirewallSettings& ASettings) {
  TkrFirewallSettings Parsed;
  KrParseProxyUrl(AUrl, Parsed);
  if (!Parsed.Password().empty())
    Refuse("it must not carry the password (it would show in the process list); set " +
           std::string(APasswordEnv ? APasswordEnv : "the password variable") + " instead");
  if (APasswordEnv && !Parsed.UserName().empty())
    if (const char* Password = std::getenv(APasswordEnv)) Parsed.SetPassword(Password);
  ASettings.Assign(Parsed);
}
