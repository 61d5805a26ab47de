#include "client/krFirewallUtils.h"

void TkrFirewallSettings::Assign(const TkrObject* ASource) {
  const auto* Source = dynamic_cast<const TkrFirewallSettings*>(ASource);
  if (!Source || Source == this) return;
  FFirewallType = Source->FFirewallType;
  FUserName = Source->FUserName;
  FPassword = Source->FPassword;
  FServer = Source->FServer;
  FPort = Source->FPort;
  FNeedResolveIP = Source->FNeedResolveIP;
}
