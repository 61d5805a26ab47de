// SPDX-License-Identifier: MIT
#include "client/krHttpProxy.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/krCommon.h"

namespace krinet {

namespace {

// Builds the CONNECT request for an HTTP proxy, reads the answer without passing its end and turns
// any status outside 2xx into an exception. The SOCKS base stream drives it: WriteData sends what
// BuildRequest produces, ReadData reads as many bytes as GetReplySize allows and hands the whole
// buffer to ParseReply after each read. ParseReply asks for more until the header ends, then sets
// stNegotiated and calls StreamReady, which opens the tunnel. There is one request and one reply,
// so the SOCKS 5 authentication and connect states are not used.
const TkrErrorText kHttpProxyErrors[] = {
    {KR_HTTP_PROXY_CLOSED,
     "HTTP proxy error: the proxy closed the connection before its answer was complete"},
    {KR_HTTP_PROXY_NOT_HTTP, "HTTP proxy error: the proxy did not answer in HTTP"},
    {KR_HTTP_PROXY_HEADER_TOO_LONG, "HTTP proxy error: the proxy's answer header is too long"},
    {KR_HTTP_PROXY_BAD_FIELD,
     "HTTP proxy error: the target host or the proxy user name contains a character a request cannot carry"},
};

[[noreturn]] void Raise(const std::string& AText, int ACode) {
  throw EkrHttpProxyError(AText, ACode);
}

[[noreturn]] void Raise(int ACode) {
  Raise(GetHttpProxyErrorText(ACode), ACode);
}

// Packs three bytes into 24 bits and emits four 6-bit characters: "a:b" gives the indexes 24, 19,
// 41, 34 and so "YTpi". The unsigned char casts keep bytes from 0x80 up from being sign-extended
// into the neighbouring bits.
std::string Base64(const std::string& AText) {
  static const char* const Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string R;
  std::size_t I = 0;
  for (; I + 2 < AText.size(); I += 3) {
    const unsigned V = static_cast<unsigned char>(AText[I]) << 16 |
                       static_cast<unsigned char>(AText[I + 1]) << 8 |
                       static_cast<unsigned char>(AText[I + 2]);
    R += {Alphabet[V >> 18], Alphabet[V >> 12 & 63], Alphabet[V >> 6 & 63], Alphabet[V & 63]};
  }
  // One byte left over gives two characters and "==", two give three and "=". Empty text meets
  // neither condition and yields an empty string.
  if (I + 1 == AText.size()) {
    const unsigned V = static_cast<unsigned char>(AText[I]) << 16;
    R += {Alphabet[V >> 18], Alphabet[V >> 12 & 63], '=', '='};
  } else if (I + 2 == AText.size()) {
    const unsigned V = static_cast<unsigned char>(AText[I]) << 16 | static_cast<unsigned char>(AText[I + 1])
                                                                        << 8;
    R += {Alphabet[V >> 18], Alphabet[V >> 12 & 63], Alphabet[V >> 6 & 63], '='};
  }
  return R;
}

// The first line of AReply as printable text: the proxy's bytes never reach a terminal raw.
std::string StatusLine(const TkrByteArray& AReply) {
  std::string Line;
  for (std::uint8_t C : AReply) {
    if (C == '\r' || C == '\n') break;
    if (C >= 0x20 && C <= 0x7E) Line.push_back(static_cast<char>(C));
  }
  return Line;
}

bool HasHeaderEnd(const TkrByteArray& AReply) {
  static const std::uint8_t End[] = {'\r', '\n', '\r', '\n'};
  return std::search(AReply.begin(), AReply.end(), End, End + 4) != AReply.end();
}

}  // namespace

std::string GetHttpProxyErrorText(int ACode) {
  const char* Text = KrErrorTextOf(kHttpProxyErrors, ACode);
  return *Text ? Text : "HTTP proxy error";
}

bool TkrHttpConnectNetworkStream::Connect(TkrIPAddress& AAddress, int APort) {
  FHeaderSize = 0;
  return TkrSocksNetworkStream::Connect(AAddress, APort);
}

void TkrHttpConnectNetworkStream::BuildRequest(TkrByteArray& ARequest) {
  // Nothing the request is made of may end its line or its field early.
  auto Unsafe = [](const std::string& AValue) {
    // The cast matters where char is signed: without it bytes from 0x80 up would compare as
    // negative and be refused.
    return std::any_of(AValue.begin(), AValue.end(),
                       [](char C) { return static_cast<unsigned char>(C) <= ' ' || C == 0x7F; });
  };
  // These delimiters would change how the proxy splits host and port, so they are refused along
  // with blanks and control characters.
  if (TargetServer().empty() || Unsafe(TargetServer()) ||
      TargetServer().find_first_of("/@?#") != std::string::npos)
    Raise(KR_HTTP_PROXY_BAD_FIELD);
  // Basic authentication splits at the first colon, so one in the user name would move its tail
  // into the password. The password needs no such check, as Base64 hides its bytes.
  if (UserName().find(':') != std::string::npos || UserName().find_first_of("\r\n") != std::string::npos)
    Raise(KR_HTTP_PROXY_BAD_FIELD);
  // A colon in the host means an IPv6 literal, which needs brackets to keep its colons apart from
  // the port's: ::1 with port 25 becomes [::1]:25.
  const bool IpV6 = TargetServer().find(':') != std::string::npos;
  const std::string Authority =
      (IpV6 ? "[" + TargetServer() + "]" : TargetServer()) + ":" + std::to_string(TargetPort());
  std::string Text = "CONNECT " + Authority + " HTTP/1.1\r\nHost: " + Authority + "\r\n";
  if (!UserName().empty())
    Text += "Proxy-Authorization: Basic " + Base64(UserName() + ":" + Password()) + "\r\n";
  Text += "\r\n";
  ARequest.assign(Text.begin(), Text.end());
  FHeaderSize = 0;
}

int TkrHttpConnectNetworkStream::GetReplySize() {
  // Read at most up to where the header could end: the target's first bytes (a greeting, a TLS
  // record) may follow it in the same segment and belong to the tunnel.
  const TkrByteArray& B = ReadBuffer().Bytes();
  const std::size_t N = B.size();
  auto EndsWith = [&](const char* ATail) {
    const std::size_t L = std::strlen(ATail);
    return N >= L && std::equal(B.end() - static_cast<long>(L), B.end(), ATail);
  };
  // Need is the shortest tail that could still complete the blank line. "HTTP/1.1 200 OK" with its
  // blank line is 19 bytes: full reads of 4, 4, 4 and 4 end on the first CR, then 3 more finish it
  // exactly.
  int Need = 4;
  if (EndsWith("\r\n\r"))
    Need = 1;
  else if (EndsWith("\r\n"))
    Need = 2;
  else if (EndsWith("\r"))
    Need = 3;
  return static_cast<int>(N) + Need;
}

bool TkrHttpConnectNetworkStream::IsForeignReply(const TkrByteArray&) {
  return false;  // told apart by the status line in ParseReply
}

bool TkrHttpConnectNetworkStream::ParseReply(const TkrByteArray& AReply) {
  static const char Http[] = "HTTP/";
  // Compares only the bytes that have arrived, so a short or empty start still counts as possible
  // HTTP.
  const std::size_t Prefix = std::min<std::size_t>(AReply.size(), 5);
  if (!std::equal(AReply.begin(), AReply.begin() + static_cast<long>(Prefix), Http)) {
    // The rest of the first line says what answered.
    if (std::find(AReply.begin(), AReply.end(), '\n') == AReply.end() && !NeedClose() &&
        AReply.size() < 120) {
      SetNextAction(naRead);
      return false;
    }
    std::string What = StatusLine(AReply);
    Raise(GetHttpProxyErrorText(KR_HTTP_PROXY_NOT_HTTP) + (What.empty() ? "" : ": \"" + What + "\""),
          KR_HTTP_PROXY_NOT_HTTP);
  }
  if (AReply.size() > static_cast<std::size_t>(KR_HTTP_PROXY_MAX_HEADER))
    Raise(KR_HTTP_PROXY_HEADER_TOO_LONG);
  const bool Complete = HasHeaderEnd(AReply);
  const bool HasLine = std::find(AReply.begin(), AReply.end(), '\n') != AReply.end();
  // After a close, a finished first line is enough to go on, so that a refusal is reported with
  // its status rather than as a lost connection.
  if (!Complete && !(NeedClose() && HasLine)) {
    if (NeedClose()) Raise(KR_HTTP_PROXY_CLOSED);
    SetNextAction(naRead);
    return false;
  }
  // "HTTP/1.1 200 Connection established": the code is the three digits after the first space.
  const std::string Line = StatusLine(AReply);
  // In "HTTP/1.1 200 OK" the space is at 8 and the digits at 9 to 11. A fourth digit or a letter
  // right behind them leaves Code at 0.
  const std::size_t Space = Line.find(' ');
  int Code = 0;
  if (Space != std::string::npos && Line.size() >= Space + 4 &&
      std::isdigit(static_cast<unsigned char>(Line[Space + 1])) &&
      std::isdigit(static_cast<unsigned char>(Line[Space + 2])) &&
      std::isdigit(static_cast<unsigned char>(Line[Space + 3])) &&
      (Line.size() == Space + 4 || Line[Space + 4] == ' '))
    Code = std::stoi(Line.substr(Space + 1, 3));
  if (Code == 0)
    Raise(GetHttpProxyErrorText(KR_HTTP_PROXY_NOT_HTTP) + ": \"" + Line + "\"", KR_HTTP_PROXY_NOT_HTTP);
  if (Code < 200 || Code > 299) {
    std::string Text = "HTTP proxy error: " + Line;
    // Some proxies answer a wrong login with 401 rather than 407.
    if (Code == 407 || Code == 401)
      Text += UserName().empty() ? " (the proxy asks for a login)" : " (the proxy refused the login)";
    Raise(Text, Code);
  }
  // This has to come before StreamReady: once the tunnel is open, the close check in ReadData no
  // longer raises.
  if (NeedClose()) Raise(KR_HTTP_PROXY_CLOSED);
  SetState(stNegotiated);
  StreamReady();
  return true;
}

}  // namespace krinet
