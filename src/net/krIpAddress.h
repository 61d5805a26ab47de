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

/// getaddrinfo is always present here, so the address class that uses it is always available.
constexpr bool IsIpV6Available() {
  return true;
}

/// A socket address (IPv4 or IPv6 with its port), made from numeric text only.
class TkrIPAddress : public TkrObject {
 public:
  ~TkrIPAddress() override = default;

  /// Whether the address is IPv6.
  virtual bool IsIpV6() const = 0;
  /// The socket address, or nullptr when there is none.
  virtual sockaddr* GetAddress() = 0;
  /// The address family (AF_INET, AF_INET6; 0 when empty).
  virtual int GetFamily() const = 0;
  /// The size of the socket address in bytes.
  virtual int GetAddressLength() const = 0;
  /// The port; 0 when none is set.
  virtual int GetPort() const = 0;
  /// Empties the address.
  virtual void Clear() = 0;
  /// Numeric text only; host names are never looked up here.
  virtual bool Parse(const std::string& AText) = 0;
  /// The unspecified address of AFamily (AF_INET or AF_INET6); raises EkrSocketError for another family.
  virtual void InitAny(int AFamily) = 0;
  /// The same as InitAny: the unspecified address of AFamily.
  virtual void InitAnyAddress(int AFamily) = 0;
  /// Negative ports raise "Invalid port number"; larger ones keep their low 16 bits.
  virtual void SetPort(int APort);
  /// The address as text (without the port).
  virtual std::string ToString() const = 0;

  /// A TkrIPAddress6 when it parses AHost, else a TkrIPAddress4 when that parses it, else raises
  /// "Invalid host address" (-2).
  static std::unique_ptr<TkrIPAddress> CreateIpAddress(const std::string& AHost);
  /// Whether AHost is a numeric IPv4 or IPv6 address.
  static bool IsValidIpAddress(const std::string& AHost);
  /// An address of AFamily with the unspecified address, used as a buffer for getsockname, accept and
  /// recvfrom.
  static std::unique_ptr<TkrIPAddress> CreateAnyAddress(int AFamily);
  /// The address of the local binding ALocalBinding, or the unspecified address of AFamily when it is empty.
  static std::unique_ptr<TkrIPAddress> CreateBindingAddress(const std::string& ALocalBinding, int AFamily);
};

/// An IPv4 socket address.
class TkrIPAddress4 : public TkrIPAddress {
 public:
  TkrIPAddress4();
  /// False.
  bool IsIpV6() const override { return false; }
  sockaddr* GetAddress() override { return reinterpret_cast<sockaddr*>(&FAddress); }
  /// AF_INET once set.
  int GetFamily() const override { return FAddress.sin_family; }
  /// The size of sockaddr_in.
  int GetAddressLength() const override { return sizeof(sockaddr_in); }
  /// The port.
  int GetPort() const override;
  /// Empties the address.
  void Clear() override;
  /// Dotted text as inet_addr reads it; 255.255.255.255 is refused (it reads as INADDR_NONE).
  bool Parse(const std::string& AText) override;
  /// The unspecified IPv4 address; raises EkrSocketError unless AFamily is AF_INET.
  void InitAny(int AFamily) override;
  /// The unspecified IPv4 address (0.0.0.0).
  void InitAnyAddress(int AFamily) override;
  void SetPort(int APort) override;
  /// Dotted decimal.
  std::string ToString() const override;

 private:
  sockaddr_in FAddress{};
};

/// Holds the first entry of a numeric getaddrinfo result: IPv6 and IPv4 addresses alike.
class TkrIPAddress6 : public TkrIPAddress {
 public:
  TkrIPAddress6() = default;
  ~TkrIPAddress6() override;
  TkrIPAddress6(const TkrIPAddress6&) = delete;
  TkrIPAddress6& operator=(const TkrIPAddress6&) = delete;

  /// Whether the address is IPv6.
  bool IsIpV6() const override { return GetFamily() == AF_INET6; }
  sockaddr* GetAddress() override { return FInfo ? FInfo->ai_addr : nullptr; }
  /// The family of the address; 0 when empty.
  int GetFamily() const override { return FInfo ? FInfo->ai_family : 0; }
  /// The size of the socket address in bytes; 0 when empty.
  int GetAddressLength() const override { return FInfo ? static_cast<int>(FInfo->ai_addrlen) : 0; }
  /// The port.
  int GetPort() const override;
  /// Empties the address.
  void Clear() override;
  bool Parse(const std::string& AText) override;
  /// The unspecified address of AFamily ("::" or "0.0.0.0").
  void InitAny(int AFamily) override;
  /// The same as InitAny.
  void InitAnyAddress(int AFamily) override;
  void SetPort(int APort) override;
  /// IPv6 as eight upper-case hexadecimal groups with the first run of two or more zero groups
  /// compressed ("FE80::1"); IPv4 in dotted decimal.
  std::string ToString() const override;

 private:
  addrinfo* FInfo = nullptr;
};

/// Address text of a socket address (IPv4 dotted, IPv6 in the form of TkrIPAddress6::ToString).
std::string SockAddrToString(const sockaddr* AAddress);
/// The text of the 16 bytes of an IPv6 address.
std::string IPv6ToString(const in6_addr& AAddress);

}  // namespace krinet
