#include "net/krSocketUtils.h"

#include <netdb.h>

#include "text/krUtils.h"

const char* const SkrTimeoutError = "Timeout error occured";
const char* const SkrInvalidAddress = "Invalid host address";
const char* const SkrInvalidPort = "Invalid port number";
const char* const SkrInvalidBatchSize = "Invalid Batch Size";
const char* const SkrNetworkStreamRequired = "NetworkStream is required";
const char* const SkrConnectionNotActive = "The connection to the server is not active";
const char* const SkrInvalidAddressFamily = "Invalid address family";
const char* const SkrLocalCertificateError = "Error querying local certificate";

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
  std::string Text = HostErrorText(ACode);
  if (Text.empty()) Text = GetSystemErrorText(ACode);
  throw EkrSocketError(std::move(Text), ACode);
}

void RaiseSocketError(const std::string& AMessage, int ACode) {
  throw EkrSocketError(AMessage, ACode);
}
