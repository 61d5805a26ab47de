// SPDX-License-Identifier: MIT
// Messages that arrive already composed: an .eml file for `krsend --message`, or what a program that
// calls sendmail writes on standard input. They are sent as they are, except that Bcc fields go.
#pragma once

#include <string>
#include <vector>

#include "platform/krClasses.h"

using namespace krinet;

struct TkrPreparedMessage {
  TkrStringList Lines;                  // header and body, one line each, without line ends
  std::string From;                     // the address of the From field (of Sender when From is absent)
  std::vector<std::string> Recipients;  // the addresses of every To, Cc and Bcc field, each once
  std::string MessageId;                // the value of its Message-ID field; empty without one
};

// Splits AText into lines (CR LF, LF or a lone CR ends one), reads the header, collects the
// addresses and removes every Bcc field. With ADotEnds a line holding only "." ends the message, as
// sendmail reads standard input without -i. Raises EkrException for a message without a header.
TkrPreparedMessage ReadPreparedMessage(const std::string& AText, bool ADotEnds);

// Adds the fields a message must have and lacks, after the last field of its header: From (with
// AFrom), Date (now) and Message-ID (at AHost). Fields that are present are not touched. Returns
// the names of the fields added.
std::vector<std::string> AddMissingHeaders(TkrPreparedMessage& AMessage, const std::string& AFrom,
                                           const std::string& AHost);

// This machine's name as the mail knows it: the fully qualified name when the resolver gives one.
std::string LocalMailHostName();

// user@host for the user running krsend.
std::string LocalSenderAddress();
