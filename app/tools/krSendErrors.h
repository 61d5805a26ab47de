// SPDX-License-Identifier: MIT
// How krsend ends: the exit status of a failure (sysexits.h values, as sendmail callers expect) and
// an error text that says what krsend tried and what to do next.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "smtp/krSmtp.h"

using namespace krinet;

// sysexits.h
constexpr int KExitOk = 0;
constexpr int KExitUsage = 64;        // the command line is wrong
constexpr int KExitDataErr = 65;      // the message or an address in it is unusable
constexpr int KExitNoInput = 66;      // a file to send cannot be read
constexpr int KExitNoUser = 67;       // the server does not know a recipient
constexpr int KExitNoHost = 68;       // the server's name is unknown
constexpr int KExitUnavailable = 69;  // the server refused the message for good
constexpr int KExitSoftware = 70;     // an internal error
constexpr int KExitCantCreate = 73;   // the queue cannot be written
constexpr int KExitTempFail = 75;     // try again later: server away, 4xx reply, time-out
constexpr int KExitProtocol = 76;     // the server broke the protocol, or TLS failed
constexpr int KExitNoPerm = 77;       // the login was refused
constexpr int KExitConfig = 78;       // the configuration is wrong

// What krsend knew when the send failed, for the explanation.
struct TkrSendContext {
  std::string Server;
  int Port = 0;
  int TimeOutSec = 0;
  bool Greeted = false;            // the connection was made (the server's greeting came)
  std::string CertificateProblem;  // the verification result of a certificate that was refused
  std::string From;                // the envelope
  std::vector<std::string> Recipients;
};

// The exit status for a failure; AFailed holds the refused recipients of a send that skipped them.
int KrExitStatusFor(const std::exception& AError, const TkrFailedRecipientList* AFailed);

// The exit status for one SMTP reply code (and enhanced status code) a server refused with.
int KrExitStatusForReply(int ACode, const std::string& AEnhanced = std::string());

// True for a status that a later attempt may cure, so that the message is worth queuing: time-outs,
// refused connections, 4xx replies and name resolution failures.
bool KrIsTemporaryStatus(int AStatus);

// The lines that explain AError to a user: what was tried, the reason in plain words and the next
// step. The library's own text and code are added when AVerbose is set, or when there is no
// explanation of krsend's own.
std::vector<std::string> KrExplainError(const std::exception& AError, const TkrSendContext& AContext,
                                        bool AVerbose);
