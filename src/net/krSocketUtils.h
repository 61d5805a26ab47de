// SPDX-License-Identifier: MIT
// The transport's exception and the two ways of raising it.
#pragma once

#include <string>

#include "platform/krClasses.h"

namespace krinet {

/// Library conditions of the transport; positive codes are errno values (or the host-error codes of
/// name resolution, 11001-11004).
constexpr int KR_SOCKET_TIMEOUT = -1;
/// Error code: an invalid host address.
constexpr int KR_SOCKET_INVALID_ADDRESS = -2;
/// Error code: an invalid port number.
constexpr int KR_SOCKET_INVALID_PORT = -3;
/// Error code: an invalid batch size.
constexpr int KR_SOCKET_INVALID_BATCH_SIZE = -4;
/// Error code: a connection without a network stream.
constexpr int KR_SOCKET_STREAM_REQUIRED = -5;
/// Error code: the connection is not active.
constexpr int KR_SOCKET_NOT_ACTIVE = -6;
/// Error code: an address family other than IPv4 and IPv6.
constexpr int KR_SOCKET_INVALID_FAMILY = -7;
/// Reading or writing after the peer closed the connection (or reset it).
constexpr int KR_SOCKET_PEER_CLOSED = -8;
/// Error code: the local certificate could not be queried.
constexpr int KR_SOCKET_LOCAL_CERTIFICATE = -9;

/// The fixed texts of the conditions above, by name (RaiseSocketError(ACode) finds them by code).
extern const char* const SkrTimeoutError;
/// Text of KR_SOCKET_INVALID_ADDRESS.
extern const char* const SkrInvalidAddress;
/// Text of KR_SOCKET_INVALID_PORT.
extern const char* const SkrInvalidPort;
/// Text of KR_SOCKET_INVALID_BATCH_SIZE.
extern const char* const SkrInvalidBatchSize;
/// Text of KR_SOCKET_STREAM_REQUIRED.
extern const char* const SkrNetworkStreamRequired;
/// Text of KR_SOCKET_NOT_ACTIVE.
extern const char* const SkrConnectionNotActive;
/// Text of KR_SOCKET_INVALID_FAMILY.
extern const char* const SkrInvalidAddressFamily;
/// Text of KR_SOCKET_PEER_CLOSED.
extern const char* const SkrPeerClosed;
/// Text of KR_SOCKET_LOCAL_CERTIFICATE.
extern const char* const SkrLocalCertificateError;

/// Raised by the transport: ErrorCode() is a KR_SOCKET_ code, an errno value or a name-resolution code.
class EkrSocketError : public EkrException {
 public:
  /// An error with the message AMessage and the code AErrorCode.
  EkrSocketError(std::string AMessage, int AErrorCode)
      : EkrException(std::move(AMessage)), FErrorCode(AErrorCode) {}
  /// The error code.
  int ErrorCode() const { return FErrorCode; }

 private:
  int FErrorCode;
};

/// Message = the fixed text of a library condition (a negative code), else the system's text for ACode.
[[noreturn]] void RaiseSocketError(int ACode);
/// Raises EkrSocketError with AMessage and ACode.
[[noreturn]] void RaiseSocketError(const std::string& AMessage, int ACode);

}  // namespace krinet
