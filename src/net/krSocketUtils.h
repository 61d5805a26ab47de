// SPDX-License-Identifier: MIT
// The transport's exception and the two ways of raising it.
#pragma once

#include <string>

#include "platform/krClasses.h"

namespace krinet {

// Library conditions of the transport; positive codes are errno values (or the host-error codes of
// name resolution, 11001-11004).
constexpr int KR_SOCKET_TIMEOUT = -1;
constexpr int KR_SOCKET_INVALID_ADDRESS = -2;
constexpr int KR_SOCKET_INVALID_PORT = -3;
constexpr int KR_SOCKET_INVALID_BATCH_SIZE = -4;
constexpr int KR_SOCKET_STREAM_REQUIRED = -5;
constexpr int KR_SOCKET_NOT_ACTIVE = -6;
constexpr int KR_SOCKET_INVALID_FAMILY = -7;
// Reading or writing after the peer closed the connection (or reset it).
constexpr int KR_SOCKET_PEER_CLOSED = -8;
constexpr int KR_SOCKET_LOCAL_CERTIFICATE = -9;

// The fixed texts of the conditions above, by name (RaiseSocketError(ACode) finds them by code).
extern const char* const SkrTimeoutError;
extern const char* const SkrInvalidAddress;
extern const char* const SkrInvalidPort;
extern const char* const SkrInvalidBatchSize;
extern const char* const SkrNetworkStreamRequired;
extern const char* const SkrConnectionNotActive;
extern const char* const SkrInvalidAddressFamily;
extern const char* const SkrPeerClosed;
extern const char* const SkrLocalCertificateError;

class EkrSocketError : public EkrException {
 public:
  EkrSocketError(std::string AMessage, int AErrorCode)
      : EkrException(std::move(AMessage)), FErrorCode(AErrorCode) {}
  int ErrorCode() const { return FErrorCode; }

 private:
  int FErrorCode;
};

// Message = the fixed text of a library condition (a negative code), else the system's text for ACode.
[[noreturn]] void RaiseSocketError(int ACode);
[[noreturn]] void RaiseSocketError(const std::string& AMessage, int ACode);

}  // namespace krinet
