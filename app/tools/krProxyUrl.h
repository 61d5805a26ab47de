// SPDX-License-Identifier: MIT
// The --proxy value of the command-line tools: a SOCKS or HTTP proxy as a URL.
#pragma once

#include <string>

#include "client/krFirewallUtils.h"

using namespace krinet;

// Fills ASettings from "socks4://", "socks4a://", "socks5://" or "http://" (an HTTP proxy's CONNECT
// tunnel) followed by [user[:password]@]host[:port] (the port is 1080 when absent, 8080 for http; an
// IPv6 host is written in brackets; user and password may be percent-encoded). Raises EkrException saying
// what is wrong; ASettings is changed only on success.
void KrParseProxyUrl(const std::string& AUrl, TkrFirewallSettings& ASettings);

// The tools' --proxy option: AUrl applied to ASettings, with the password read from the environment
// variable APasswordEnv (when given and set) for a URL that names a user. A password written in the URL
// is refused: a command line shows in the process list.
void KrApplyProxyOption(const std::string& AUrl, const char* APasswordEnv, TkrFirewallSettings& ASettings);
