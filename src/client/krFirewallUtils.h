// SPDX-License-Identifier: MIT
// Proxy settings of a TCP client: SOCKS 4, 4a and 5, or an HTTP proxy's CONNECT tunnel.
#pragma once

#include <string>

#include "platform/krClasses.h"
#include "platform/krFiler.h"

namespace krinet {

/// The proxy protocol; ftHttpConnect is an HTTP proxy's CONNECT tunnel (Basic login with UserName and
/// Password). The underlying type is fixed, so that any stored value, even one without an enumerator,
/// is a valid value that the client refuses as unsupported.
enum TkrFirewallType : int { ftSocks4 = 0, ftSocks5 = 1, ftSocks4a = 2, ftHttpConnect = 3 };

/// The SOCKS proxy a TCP client goes through; an empty Server means none.
class TkrFirewallSettings : public TkrPersistent {
 public:
  TkrFirewallSettings() = default;

  /// Copies all six values from another settings object; any other source raises EkrConvertError.
  void Assign(const TkrPersistent& ASource) override;
  /// "TkrFirewallSettings".
  std::string ClassName() const override { return "TkrFirewallSettings"; }

  /// The SOCKS protocol; default ftSocks4.
  TkrFirewallType FirewallType() const { return FFirewallType; }
  /// Sets FirewallType.
  void SetFirewallType(TkrFirewallType AValue) { FFirewallType = AValue; }
  /// The user name for the proxy (SOCKS 4 user id, SOCKS 5 login); empty by default.
  const std::string& UserName() const { return FUserName; }
  /// Sets UserName.
  void SetUserName(const std::string& AValue) { FUserName = AValue; }
  /// The SOCKS 5 password (kept in memory only); empty by default.
  const std::string& Password() const { return FPassword; }
  /// Sets Password.
  void SetPassword(const std::string& AValue) { FPassword = AValue; }
  /// Empty: no proxy.
  const std::string& Server() const { return FServer; }
  /// Sets Server.
  void SetServer(const std::string& AValue) { FServer = AValue; }
  /// The proxy's port; default 1080.
  int Port() const { return FPort; }
  /// Sets Port.
  void SetPort(int AValue) { FPort = AValue; }
  /// True: the target host name goes to the proxy as written; False: it is resolved here first.
  bool NeedResolveIP() const { return FNeedResolveIP; }
  /// Sets NeedResolveIP (default true).
  void SetNeedResolveIP(bool AValue) { FNeedResolveIP = AValue; }

 private:
  TkrFirewallType FFirewallType = ftSocks4;
  std::string FUserName;
  std::string FPassword;
  std::string FServer;
  int FPort = 1080;
  bool FNeedResolveIP = true;
};

}  // namespace krinet
