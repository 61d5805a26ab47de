// SPDX-License-Identifier: MIT
// Proxy replies fed to the SOCKS 4 and 5 streams the way the connection hands them over: each read
// brings at most the bytes the stream awaits. The first input byte picks the version, the login and
// whether replies come in single bytes. A refusal is an EkrSocksFirewallError; nothing else may
// escape, and the awaited size must stay within what one reply can be.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "client/krSocks.h"

using namespace krinet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  if (ASize < 1) return 0;
  const std::uint8_t Mode = AData[0];
  std::unique_ptr<TkrSocksNetworkStream> S;
  if (Mode & 1)
    S = std::make_unique<TkrSocks5NetworkStream>(nullptr);
  else if (Mode & 8)
    S = std::make_unique<TkrSocks4aNetworkStream>(nullptr);
  else
    S = std::make_unique<TkrSocks4NetworkStream>(nullptr);
  // SOCKS 4 resolves its target: a numeric one keeps the fuzzer off the resolver.
  S->SetTargetServer((Mode & 1) || (Mode & 8) ? "mail.example" : "127.0.0.1");
  S->SetTargetPort(25);
  if (Mode & 2) {
    S->SetUserName("user");
    S->SetPassword("secret");
  }
  const bool Single = Mode & 4;
  std::size_t Pos = 1;
  TkrByteArray Reply;
  try {
    for (int Round = 0; Round < 64 && S->State() < TkrSocksNetworkStream::stNegotiated; ++Round) {
      if (S->NextAction() == naWrite) {
        TkrByteArray Request;
        S->BuildRequest(Request);
        S->ClearNextAction();
        S->SetNextAction(naRead);
      }
      const int Awaited = S->GetReplySize();
      if (Awaited < 0 || Awaited > 4 + 1 + 255 + 2) std::abort();
      const std::size_t Missing =
          Reply.size() < static_cast<std::size_t>(Awaited) ? Awaited - Reply.size() : 0;
      std::size_t Take = Single ? std::min<std::size_t>(Missing, 1) : Missing;
      Take = std::min(Take, ASize - Pos);
      if (Take == 0 && Missing > 0) break;  // the input ended inside a reply
      Reply.insert(Reply.end(), AData + Pos, AData + Pos + Take);
      Pos += Take;
      S->ClearNextAction();
      if (S->ParseReply(Reply)) Reply.clear();
    }
  } catch (const EkrSocksFirewallError&) {
  }
  return 0;
}
