// SPDX-License-Identifier: MIT
#include "client/krFirewallUtils.h"

namespace krinet {

void TkrFirewallSettings::Assign(const TkrPersistent& ASource) {
  // The pointer form of dynamic_cast yields null for a source of another type instead of throwing,
  // which leaves that case to the base class's Assign.
  const auto* Source = dynamic_cast<const TkrFirewallSettings*>(&ASource);
  if (!Source) {
    TkrPersistent::Assign(ASource);
    return;
  }
  if (Source == this) return;
  FFirewallType = Source->FFirewallType;
  FUserName = Source->FUserName;
  FPassword = Source->FPassword;
  FServer = Source->FServer;
  FPort = Source->FPort;
  FNeedResolveIP = Source->FNeedResolveIP;
}

}  // namespace krinet
