// SPDX-License-Identifier: MIT
// krsend's configuration file with several accounts: the settings outside any section apply to
// every account, an "[account NAME]" section adds or overrides its own; the account is the one
// named, or else the one whose from matches the sender, or else "default". Also where secrets and
// the proxy come from: password-command, ALL_PROXY and NO_PROXY.
#pragma once

#include <string>
#include <vector>

#include "krSendmail.h"

struct TkrSendAccounts {
  std::string FileName;
  TkrSendmailConfig Defaults;               // the settings outside any section
  std::vector<TkrSendmailConfig> Accounts;  // the sections, each with the defaults filled in
};

// Reads AFileName. Raises EkrException (with file and line) for a syntax error, an unknown key, a
// section twice, a password in a file others can read, or a password-command in a file others can
// change.
TkrSendAccounts LoadSendAccounts(const std::string& AFileName);

// The account to send with: AName when given (raises EkrException for an unknown one), else the
// account whose from is AFrom's address (or "*@domain" of it), else the "default" account, else
// the settings outside any section. Raises EkrException when the choice names no server.
TkrSendmailConfig ChooseAccount(const TkrSendAccounts& AAccounts, const std::string& AName,
                                const std::string& AFrom);

// Runs ACommand with /bin/sh (it comes from the user's own configuration) and returns the first
// line it prints. Raises EkrException when it cannot run, fails or prints nothing.
std::string RunPasswordCommand(const std::string& ACommand);

// The proxy for AHost as curl reads the environment: ALL_PROXY (or all_proxy) unless NO_PROXY (or
// no_proxy) names the host ("*", host names matching whole labels from the end, addresses).
// Empty when no proxy applies.
std::string ProxyFromEnvironment(const std::string& AHost);

// Seconds from a lifetime such as "5d", "12h", "30m", "90s" or "3600". Raises EkrException.
long long ParseLifetime(const std::string& AText);
