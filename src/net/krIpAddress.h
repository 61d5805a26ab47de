// SPDX-License-Identifier: MIT
// Numeric IP addresses: text to socket address and back.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <string>

#include "platform/krClasses.h"

namespace krinet {

// getaddrinfo is always present here, so the address class that uses it is always available.
constexpr bool IsIpV6Available() {
  return true;
}

class TkrIPAddress : public TkrObject {
 public:
  ~TkrIPAddress() override = default;

  virtual bool IsIpV6() const = 0;
  // The socket address, or nullptr when there is none.
  virtual sockaddr* GetAddress() = 0;
  virtual int GetFamily() const = 0;
  virtual int GetAddressLength() const = 0;
  virtual int GetPort() const = 0;
  virtual void Clear() = 0;
  // Numeric text only; host names are never looked up here.
  virtual bool Parse(const std::string& AText) = 0;
  virtual void InitAny(int AFamily) = 0;
  virtual void InitAnyAddress(int AFamily) = 0;
  // Negative ports raise "Invalid port number"; larger ones keep their low 16 bits.
  virtual void SetPort(int APort);
  virtual std::string ToString() const = 0;

  // A TkrIPAddress6 when it parses AHost, else a TkrIPAddress4 when that parses it, else raises
  // "Invalid host address" (-2).
  static std::unique_ptr<TkrIPAddress> CreateIpAddress(const std::string& AHost);
  static bool IsValidIpAddress(const std::string& AHost);
  // An address of AFamily with the unspecified address, used as a buffer for getsockname, accept and
  // recvfrom.
  static std::unique_ptr<TkrIPAddress> CreateAnyAddress(int AFamily);
  static std::unique_ptr<TkrIPAddress> CreateBindingAddress(const std::string& ALocalBinding, int AFamily);
};

class TkrIPAddress4 : public TkrIPAddress {
 public:
  TkrIPAddress4();
  bool IsIpV6() const override { return false; }
  sockaddr* GetAddress() override { return reinterpret_cast<sockaddr*>(&FAddress); }
  int GetFamily() const override { return FAddress.sin_family; }
  int GetAddressLength() const override { return sizeof(sockaddr_in); }
  int GetPort() const override;
  void Clear() override;
  // Dotted text as inet_addr reads it; 255.255.255.255 is refused (it reads as INADDR_NONE).
  bool Parse(const std::string& AText) override;
  void InitAny(int AFamily) override;
  void InitAnyAddress(int AFamily) override;
  void SetPort(int APort) override;
  std::string ToString() const override;

 private:
  sockaddr_in FAddress{};
};

// Holds the first entry of a numeric getaddrinfo result: IPv6 and IPv4 addresses alike.
class TkrIPAddress6 : public TkrIPAddress {
 public:
  TkrIPAddress6() = default;
  ~TkrIPAddress6() override;
  TkrIPAddress6(const TkrIPAddress6&) = delete;
  TkrIPAddress6& operator=(const TkrIPAddress6&) = delete;

  bool IsIpV6() const override { return GetFamily() == AF_INET6; }
  sockaddr* GetAddress() override { return FInfo ? FInfo->ai_addr : nullptr; }
  int GetFamily() const override { return FInfo ? FInfo->ai_family : 0; }
  int GetAddressLength() const override { return FInfo ? static_cast<int>(FInfo->ai_addrlen) : 0; }
  int GetPort() const override;
  void Clear() override;
  bool Parse(const std::string& AText) override;
  void InitAny(int AFamily) override;
  void InitAnyAddress(int AFamily) override;
  void SetPort(int APort) override;
  // IPv6 as eight upper-case hexadecimal groups with the first run of two or more zero groups
  // compressed ("FE80::1"); IPv4 in dotted decimal.
  std::string ToString() const override;

 private:
  addrinfo* FInfo = nullptr;
};

// Address text of a socket address (IPv4 dotted, IPv6 in the form of TkrIPAddress6::ToString).
std::string SockAddrToString(const sockaddr* AAddress);
// The text of the 16 bytes of an IPv6 address.
std::string IPv6ToString(const in6_addr& AAddress);

}  // namespace krinet
