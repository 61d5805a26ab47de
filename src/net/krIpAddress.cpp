// SPDX-License-Identifier: MIT
#include "net/krIpAddress.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "net/krSocketUtils.h"

namespace krinet {

void TkrIPAddress::SetPort(int APort) {
  // A port that does not fit 16 bits is refused, not cut to its low bits (71001 is not port 5465).
  if (APort < 0 || APort > 65535) RaiseSocketError(KR_SOCKET_INVALID_PORT);
}

std::unique_ptr<TkrIPAddress> TkrIPAddress::CreateIpAddress(const std::string& AHost) {
  auto A6 = std::make_unique<TkrIPAddress6>();
  if (A6->Parse(AHost)) return A6;
  auto A4 = std::make_unique<TkrIPAddress4>();
  if (A4->Parse(AHost)) return A4;
  RaiseSocketError(KR_SOCKET_INVALID_ADDRESS);
}

bool TkrIPAddress::IsValidIpAddress(const std::string& AHost) {
  if (AHost.empty()) return false;
  TkrIPAddress6 A6;
  if (A6.Parse(AHost)) return true;
  TkrIPAddress4 A4;
  return A4.Parse(AHost);
}

std::unique_ptr<TkrIPAddress> TkrIPAddress::CreateAnyAddress(int AFamily) {
  std::unique_ptr<TkrIPAddress> Result;
  if (IsIpV6Available())
    Result = std::make_unique<TkrIPAddress6>();
  else
    Result = std::make_unique<TkrIPAddress4>();
  // The class does not follow AFamily: a TkrIPAddress6 set up for AF_INET holds a sockaddr_in, so
  // the buffer length still matches the family asked for.
  Result->InitAny(AFamily);
  return Result;
}

std::unique_ptr<TkrIPAddress> TkrIPAddress::CreateBindingAddress(const std::string& ALocalBinding,
                                                                 int AFamily) {
  // An explicit binding decides the family by its own text; AFamily counts only when the binding
  // is empty.
  if (!ALocalBinding.empty()) return CreateIpAddress(ALocalBinding);
  std::unique_ptr<TkrIPAddress> Result;
  if (IsIpV6Available())
    Result = std::make_unique<TkrIPAddress6>();
  else
    Result = std::make_unique<TkrIPAddress4>();
  Result->InitAnyAddress(AFamily);
  return Result;
}

// ---------------------------------------------------------------------------------------------

TkrIPAddress4::TkrIPAddress4() {
  Clear();
}

int TkrIPAddress4::GetPort() const {
  return ntohs(FAddress.sin_port);
}

void TkrIPAddress4::Clear() {
  std::memset(&FAddress, 0, sizeof FAddress);
}

bool TkrIPAddress4::Parse(const std::string& AText) {
  Clear();
  // inet_addr stops at an embedded NUL or at white space and accepts the prefix ("10.0.0.1 x").
  if (AText.find_first_of(std::string(" \t\n\v\f\r\0", 7)) != std::string::npos) return false;
  const in_addr_t A = ::inet_addr(AText.c_str());
  if (A == INADDR_NONE) return false;
  FAddress.sin_family = AF_INET;
  FAddress.sin_addr.s_addr = A;
  FAddress.sin_port = 0;
  return true;
}

void TkrIPAddress4::InitAny(int AFamily) {
  if (AFamily != AF_INET) RaiseSocketError(KR_SOCKET_INVALID_FAMILY);
  Clear();
  FAddress.sin_family = AF_INET;
}

void TkrIPAddress4::InitAnyAddress(int AFamily) {
  InitAny(AFamily);
  FAddress.sin_addr.s_addr = 0;
}

void TkrIPAddress4::SetPort(int APort) {
  TkrIPAddress::SetPort(APort);
  FAddress.sin_port = htons(static_cast<std::uint16_t>(APort));
}

std::string TkrIPAddress4::ToString() const {
  char Buf[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &FAddress.sin_addr, Buf, sizeof Buf)) return std::string();
  return Buf;
}

// ---------------------------------------------------------------------------------------------

TkrIPAddress6::~TkrIPAddress6() {
  Clear();
}

int TkrIPAddress6::GetPort() const {
  if (!FInfo || !FInfo->ai_addr) return 0;
  if (FInfo->ai_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(FInfo->ai_addr)->sin_port);
  if (FInfo->ai_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(FInfo->ai_addr)->sin6_port);
  return 0;
}

void TkrIPAddress6::Clear() {
  if (FInfo) ::freeaddrinfo(FInfo);
  FInfo = nullptr;
}

bool TkrIPAddress6::Parse(const std::string& AText) {
  // Frees the previous result first, so pointers taken from GetAddress end here, and each failure
  // below leaves the object empty.
  Clear();
  if (!IsIpV6Available()) return false;
  if (AText.find('\0') != std::string::npos) return false;
  addrinfo Hints{};
  Hints.ai_flags = AI_NUMERICHOST;
  Hints.ai_family = AF_UNSPEC;
  addrinfo* Info = nullptr;
  if (::getaddrinfo(AText.c_str(), nullptr, &Hints, &Info) != 0 || !Info) return false;
  FInfo = Info;
  return true;
}

void TkrIPAddress6::InitAny(int AFamily) {
  if (AFamily != AF_INET && AFamily != AF_INET6) RaiseSocketError(KR_SOCKET_INVALID_FAMILY);
  if (!Parse(AFamily == AF_INET6 ? "::" : "0.0.0.0")) RaiseSocketError(KR_SOCKET_INVALID_ADDRESS);
}

void TkrIPAddress6::InitAnyAddress(int AFamily) {
  InitAny(AFamily);
  if (AFamily == AF_INET && FInfo && FInfo->ai_addr)
    reinterpret_cast<sockaddr_in*>(FInfo->ai_addr)->sin_addr.s_addr = 0;
}

void TkrIPAddress6::SetPort(int APort) {
  TkrIPAddress::SetPort(APort);
  const int Family = GetFamily();
  // GetFamily gives 0 when FInfo is null, so the family test must come before FInfo is
  // dereferenced.
  if ((Family != AF_INET && Family != AF_INET6) || !FInfo->ai_addr)
    RaiseSocketError(KR_SOCKET_INVALID_ADDRESS);
  const std::uint16_t P = htons(static_cast<std::uint16_t>(APort));
  if (Family == AF_INET)
    reinterpret_cast<sockaddr_in*>(FInfo->ai_addr)->sin_port = P;
  else
    reinterpret_cast<sockaddr_in6*>(FInfo->ai_addr)->sin6_port = P;
}

std::string TkrIPAddress6::ToString() const {
  if (!FInfo || !FInfo->ai_addr) return std::string();
  if (FInfo->ai_family != AF_INET && FInfo->ai_family != AF_INET6) return std::string();
  return SockAddrToString(FInfo->ai_addr);
}

std::string IPv6ToString(const in6_addr& AAddress) {
  std::string Text;
  int Pending = 0;
  bool CanCompress = true;
  char Hex[8];
  for (int I = 0; I < 8; ++I) {
    const unsigned Group =
        (static_cast<unsigned>(AAddress.s6_addr[2 * I]) << 8) | AAddress.s6_addr[2 * I + 1];
    if (Group == 0 && CanCompress) {
      ++Pending;
      continue;
    }
    std::snprintf(Hex, sizeof Hex, "%X", Group);
    // A run of one is written out as 0: groups 1, 0, 2 give "1:0:2".
    if (Pending == 1) {
      if (!Text.empty()) Text += ':';
      Text += "0:";
      Text += Hex;
    } else if (Pending >= 2) {
      Text += "::";
      Text += Hex;
    } else {
      if (!Text.empty()) Text += ':';
      Text += Hex;
    }
    if (Pending >= 1) {
      // Only the first zero run is ever compressed.
      CanCompress = false;
      Pending = 0;
    }
  }
  // A run that reaches the last group has no later group to flush it; eight zero groups end here
  // as "::".
  if (Pending == 1) {
    if (!Text.empty()) Text += ':';
    Text += '0';
  } else if (Pending >= 2) {
    Text += "::";
  }
  return Text;
}

// Only the address is printed: port and IPv6 scope id are dropped, and families other than IPv4
// and IPv6 give empty text.
std::string SockAddrToString(const sockaddr* AAddress) {
  if (!AAddress) return std::string();
  if (AAddress->sa_family == AF_INET) {
    char Buf[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(AAddress)->sin_addr, Buf, sizeof Buf))
      return std::string();
    return Buf;
  }
  if (AAddress->sa_family == AF_INET6)
    return IPv6ToString(reinterpret_cast<const sockaddr_in6*>(AAddress)->sin6_addr);
  return std::string();
}

}  // namespace krinet
