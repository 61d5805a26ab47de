#include "net/krSocketUtils.h"

#include "text/krUtils.h"

const char* const SkrTimeoutError = "Timeout error occured";
const char* const SkrInvalidAddress = "Invalid host address";
const char* const SkrInvalidPort = "Invalid port number";
const char* const SkrInvalidBatchSize = "Invalid Batch Size";
const char* const SkrNetworkStreamRequired = "NetworkStream is required";
const char* const SkrConnectionNotActive = "The connection to the server is not active";
const char* const SkrInvalidAddressFamily = "Invalid address family";
const char* const SkrLocalCertificateError = "Error querying local certificate";

void RaiseSocketError(int ACode) { throw EkrSocketError(GetSystemErrorText(ACode), ACode); }

void RaiseSocketError(const std::string& AMessage, int ACode) { throw EkrSocketError(AMessage, ACode); }
