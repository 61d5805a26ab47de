// SPDX-License-Identifier: MIT
// The CONNECT tunnel of an HTTP proxy (RFC 9110 9.3.6), beside the SOCKS streams: one request, one
// reply header read to its end and not a byte further, then every operation goes to the wrapped
// stream, so TLS (implicit or after STARTTLS) runs end to end through the tunnel.
#pragma once

#include <string>

#include "client/krSocks.h"

namespace krinet {

/// A refusal or a malformed answer of an HTTP proxy. ErrorCode is the proxy's status code (407, 403,
/// 502, ...) or one of the negative codes below; the text quotes the proxy's status line.
class EkrHttpProxyError : public EkrSocksFirewallError {
 public:
  using EkrSocksFirewallError::EkrSocksFirewallError;
};

/// The proxy closed the connection before the end of its reply header.
constexpr int KR_HTTP_PROXY_CLOSED = -120;
/// The reply does not start with an HTTP status line.
constexpr int KR_HTTP_PROXY_NOT_HTTP = -121;
/// The reply header is longer than KR_HTTP_PROXY_MAX_HEADER bytes.
constexpr int KR_HTTP_PROXY_HEADER_TOO_LONG = -122;
/// The target host or the user name cannot be written into the request (a line break, a space, a
/// NUL byte, or a colon in the user name).
constexpr int KR_HTTP_PROXY_BAD_FIELD = -123;

/// The longest reply header read from a proxy, in bytes.
constexpr int KR_HTTP_PROXY_MAX_HEADER = 16384;

/// The text of one of the negative codes above.
std::string GetHttpProxyErrorText(int ACode);

/// A tunnel through an HTTP proxy: "CONNECT host:port", with Basic proxy authentication when
/// UserName is not empty. A 2xx reply opens the tunnel; any other raises EkrHttpProxyError with the
/// status line.
class TkrHttpConnectNetworkStream : public TkrSocksNetworkStream {
 public:
  using TkrSocksNetworkStream::TkrSocksNetworkStream;

  bool Connect(TkrIPAddress& AAddress, int APort) override;
  /// The request: the CONNECT line, Host and (with a user name) Proxy-Authorization.
  void BuildRequest(TkrByteArray& ARequest) override;
  /// True once the whole reply header is in and the status is 2xx; raises EkrHttpProxyError otherwise.
  bool ParseReply(const TkrByteArray& AReply) override;
  /// The bytes that may still belong to the header: never more than would reach its end.
  int GetReplySize() override;

 protected:
  /// False: an HTTP proxy's answer is text, and the status line says what it means.
  bool IsForeignReply(const TkrByteArray& AReply) override;

 private:
  int FHeaderSize = 0;  // bytes of the reply header received so far
};

}  // namespace krinet
