// SPDX-License-Identifier: MIT
// Proxy answers fed to the HTTP CONNECT stream in pieces of one to four bytes (the first input byte
// picks the size and the login). A refusal is an EkrHttpProxyError; nothing else may escape, and an
// answer longer than the header limit must have been refused.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "client/krHttpProxy.h"

using namespace krinet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  if (ASize < 1) return 0;
  const std::uint8_t Mode = AData[0];
  TkrHttpConnectNetworkStream S(nullptr);
  S.SetTargetServer("mail.example");
  S.SetTargetPort(25);
  if (Mode & 4) {
    S.SetUserName("user");
    S.SetPassword("secret");
  }
  const std::size_t Piece = (Mode & 3) + 1;
  TkrByteArray Request;
  S.BuildRequest(Request);
  TkrByteArray Reply;
  try {
    for (std::size_t Pos = 1; Pos < ASize && S.State() < TkrSocksNetworkStream::stNegotiated;) {
      const std::size_t Take = std::min(Piece, ASize - Pos);
      Reply.insert(Reply.end(), AData + Pos, AData + Pos + Take);
      Pos += Take;
      if (S.ParseReply(Reply)) break;
      if (Reply.size() > static_cast<std::size_t>(KR_HTTP_PROXY_MAX_HEADER) + 4) std::abort();
    }
  } catch (const EkrHttpProxyError&) {
  }
  return 0;
}
