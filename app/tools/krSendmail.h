// SPDX-License-Identifier: MIT
// krsend as a sendmail replacement: sendmail's command line and a small config file with the server
// and the login become an ordinary krsend command line that sends the message read on standard input.
#pragma once

#include <string>
#include <vector>

struct TkrSendmailConfig {
  std::string Server;
  std::string Port;
  std::string Tls;  // auto, none, implicit or explicit
  std::string User;
  std::string Password;      // allowed only in a file that others cannot read
  std::string PasswordFile;  // a file whose first line is the password
  std::string From;          // envelope sender when neither -f nor a From field gives one
  std::string TimeOut;
  std::string Unverified;  // what to do with a certificate that did not verify (default refuse)
  bool Sasl = false;
  // Added with accounts (krSendAccounts.h); empty values keep krsend's defaults.
  std::string Name;             // the account's name; empty for the settings outside any section
  std::string PasswordCommand;  // a program whose first output line is the password
  std::string TlsCert, TlsKey, TlsFingerprint, CaFile;
  std::string Ehlo, SourceIp;
  std::string DsnNotify, DsnReturn;
  std::string Proxy;
  std::string AddMissingHeaders;  // on or off (default on)
  // Of the whole file (the settings outside any section): the queue and the log.
  std::string Queue;          // auto (default) or never
  std::string QueueDir;       // default TkrMailQueue::DefaultDirectory()
  std::string QueueLifetime;  // how long a message may wait: seconds, or with s, m, h, d (default 5d)
  std::string LogFile;
  bool Syslog = false;
};

struct TkrSendmailRequest {
  std::string ConfigFile;  // -C, or empty for the usual places
  std::string From;        // -f / -r
  std::vector<std::string> Recipients;
  bool RecipientsFromHeader = false;  // -t
  bool DotEnds = true;                // cleared by -i / -oi
  bool Verbose = false;               // -v
  std::string Account;                // --account NAME (or -a NAME)
};

// Reads sendmail's options (raises EkrException for one krsend cannot honour, such as -bs or -q).
TkrSendmailRequest ParseSendmailArgs(const std::vector<std::string>& AArgs);

// -C's file, else $XDG_CONFIG_HOME/krsend/config (~/.config/krsend/config), else /etc/krsend.conf.
std::string FindSendmailConfig(const std::string& AExplicit);

// "key = value" lines; '#' starts a comment. Raises EkrException for an unknown key, a missing
// server, or a password in a file that other users can read. With [account NAME] sections: the
// account named "default", or else the settings outside any section (see krSendAccounts.h).
TkrSendmailConfig LoadSendmailConfig(const std::string& AFileName);

// The krsend command line (without the program name) for the request. A password from the config
// is handed over in the environment variable APasswordVariable, never on the command line.
std::vector<std::string> KrsendArgsForSendmail(const TkrSendmailRequest& ARequest,
                                               const TkrSendmailConfig& AConfig,
                                               const std::string& APasswordVariable);

// True when krsend runs as "sendmail" (a link of that name) or was given --sendmail first.
bool IsSendmailInvocation(int argc, char** argv);
