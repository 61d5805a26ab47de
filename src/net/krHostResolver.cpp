// SPDX-License-Identifier: MIT
#include "net/krSocket.h"

#include <netdb.h>

#include <cstring>
#include <memory>

#include "net/krSocketInternal.h"

namespace krinet {

namespace {

// Host-error codes of name resolution.
int MapGaiError(int ARc) {
  switch (ARc) {
    case EAI_NONAME:
      return 11001;
    case EAI_AGAIN:
      return 11002;
#ifdef EAI_NODATA
    case EAI_NODATA:
      return 11004;
#endif
    // Every other resolver error shares this code; the text raised with it still tells them apart.
    default:
      return 11003;
  }
}

addrinfo* ResolveAll(const std::string& AHost) {
  // c_str() ends at the first NUL, so "a\0b" would otherwise be looked up as "a".
  if (AHost.find('\0') != std::string::npos) RaiseSocketError(::gai_strerror(EAI_NONAME), 11001);
  // Zeroed hints leave the family open, so IPv4 and IPv6 results can both appear.
  addrinfo Hints{};
  addrinfo* Info = nullptr;
  const int Rc = ::getaddrinfo(AHost.c_str(), nullptr, &Hints, &Info);
  if (Rc != 0) {
    if (Info) ::freeaddrinfo(Info);
    RaiseSocketError(::gai_strerror(Rc), MapGaiError(Rc));
  }
  // The caller owns the list and must free it; both callers hand it to TAddrInfoPtr, which also
  // frees it when an exception passes.
  return Info;
}

struct TAddrInfoFree {
  void operator()(addrinfo* AInfo) const { ::freeaddrinfo(AInfo); }
};
using TAddrInfoPtr = std::unique_ptr<addrinfo, TAddrInfoFree>;

}  // namespace

void TkrHostResolver::GetIPAddress(const std::string& AHost, bool AUseIpV6, std::string& AIP) {
  TkrHostResolver6 Resolver(AUseIpV6);
  Resolver.GetIPAddress(AHost, AIP);
}

std::string TkrHostResolver::GetIPAddress(const std::string& AHost, bool AUseIpV6) {
  std::string Result;
  GetIPAddress(AHost, AUseIpV6, Result);
  return Result;
}

void TkrHostResolver::GetIPList(const std::string& AHost, bool AUseIpV6, TkrStringList& AList) {
  TkrHostResolver6 Resolver(AUseIpV6);
  Resolver.GetIPList(AHost, AList);
}

std::string TkrHostResolver::GetLocalHost() {
  char Buf[256] = {};
  // One byte is held back from a zeroed buffer, so even a cut-off name stays terminated. Failure
  // gives an empty string.
  if (::gethostname(Buf, sizeof Buf - 1) != 0) return std::string();
  return std::string(Buf, ::strnlen(Buf, sizeof Buf));
}

void TkrHostResolver6::GetIPAddress(const std::string& AHost, std::string& AIP) {
  AIP = AHost;
  // An address literal is returned unchanged, whichever family is preferred.
  if (TkrIPAddress::IsValidIpAddress(AHost)) return;
  const TAddrInfoPtr Info(ResolveAll(AHost));
  const int Preferred = FPreferIpV6 ? AF_INET6 : AF_INET;
  const addrinfo* Chosen = nullptr;
  for (const addrinfo* P = Info.get(); P; P = P->ai_next)
    if (P->ai_family == Preferred) {
      Chosen = P;
      break;
    }
  // Without a match the first entry serves if it is an IP address: a host with only IPv4 addresses
  // still resolves when IPv6 is preferred. Otherwise the result is empty.
  if (!Chosen && Info && (Info->ai_family == AF_INET || Info->ai_family == AF_INET6)) Chosen = Info.get();
  AIP = Chosen ? SockAddrToString(Chosen->ai_addr) : std::string();
}

void TkrHostResolver6::GetIPList(const std::string& AHost, TkrStringList& AList) {
  // Cleared before the lookup, so a failure leaves no old entries behind.
  AList.Clear();
  const TAddrInfoPtr Info(ResolveAll(AHost));
  for (const addrinfo* P = Info.get(); P; P = P->ai_next)
    if (P->ai_family == AF_INET6 || P->ai_family == AF_INET) {
      // getaddrinfo lists each address once per socket type.
      const std::string Text = SockAddrToString(P->ai_addr);
      if (AList.IndexOf(Text) < 0) AList.Add(Text);
    }
}

}  // namespace krinet
