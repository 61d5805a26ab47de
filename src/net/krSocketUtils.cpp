// SPDX-License-Identifier: MIT
#include "net/krSocketUtils.h"

#include <netdb.h>

#include "platform/krCommon.h"
#include "text/krUtils.h"

namespace krinet {

namespace {

constexpr TkrErrorText KSocketErrorTexts[] = {
    {KR_SOCKET_TIMEOUT, "Timeout error occured"},
    {KR_SOCKET_INVALID_ADDRESS, "Invalid host address"},
    {KR_SOCKET_INVALID_PORT, "Invalid port number"},
    {KR_SOCKET_INVALID_BATCH_SIZE, "Invalid Batch Size"},
    {KR_SOCKET_STREAM_REQUIRED, "NetworkStream is required"},
    {KR_SOCKET_NOT_ACTIVE, "The connection to the server is not active"},
    {KR_SOCKET_INVALID_FAMILY, "Invalid address family"},
    {KR_SOCKET_PEER_CLOSED, "The server closed the connection"},
    {KR_SOCKET_LOCAL_CERTIFICATE, "Error querying local certificate"},
};

// Evaluated at compile time for the constants below, so they are set before any dynamic
// initializer can read them. An unlisted code gives an empty text, not a null pointer.
constexpr const char* TextOf(int ACode) {
  for (const TkrErrorText& E : KSocketErrorTexts)
    if (E.Code == ACode) return E.Text;
  return "";
}
}  // namespace

const char* const SkrTimeoutError = TextOf(KR_SOCKET_TIMEOUT);
const char* const SkrInvalidAddress = TextOf(KR_SOCKET_INVALID_ADDRESS);
const char* const SkrInvalidPort = TextOf(KR_SOCKET_INVALID_PORT);
const char* const SkrInvalidBatchSize = TextOf(KR_SOCKET_INVALID_BATCH_SIZE);
const char* const SkrNetworkStreamRequired = TextOf(KR_SOCKET_STREAM_REQUIRED);
const char* const SkrConnectionNotActive = TextOf(KR_SOCKET_NOT_ACTIVE);
const char* const SkrInvalidAddressFamily = TextOf(KR_SOCKET_INVALID_FAMILY);
const char* const SkrPeerClosed = TextOf(KR_SOCKET_PEER_CLOSED);
const char* const SkrLocalCertificateError = TextOf(KR_SOCKET_LOCAL_CERTIFICATE);

namespace {

// The host-error codes of name resolution have no errno text; they carry the resolver's own.
std::string HostErrorText(int ACode) {
  switch (ACode) {
    case 11001:
      return ::gai_strerror(EAI_NONAME);
    case 11002:
      return ::gai_strerror(EAI_AGAIN);
    case 11003:
      return ::gai_strerror(EAI_FAIL);
    case 11004:
#ifdef EAI_NODATA
      return ::gai_strerror(EAI_NODATA);
#else
      return ::gai_strerror(EAI_NONAME);
#endif
    default:
      return std::string();
  }
}

}  // namespace

void RaiseSocketError(int ACode) {
  if (ACode < 0) {
    if (const char* Fixed = KrErrorTextOf(KSocketErrorTexts, ACode); *Fixed)
      throw EkrSocketError(Fixed, ACode);
  }
  // A negative code without a table entry also ends up here. An empty result means ACode is not a
  // host code: 11002 takes the EAI_AGAIN text, while ECONNRESET goes on to GetSystemErrorText.
  std::string Text = HostErrorText(ACode);
  if (Text.empty()) Text = GetSystemErrorText(ACode);
  throw EkrSocketError(std::move(Text), ACode);
}

void RaiseSocketError(const std::string& AMessage, int ACode) {
  throw EkrSocketError(AMessage, ACode);
}

}  // namespace krinet
