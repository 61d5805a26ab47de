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
};

// Splits AText into lines (CR LF, LF or a lone CR ends one), reads the header, collects the
// addresses and removes every Bcc field. With ADotEnds a line holding only "." ends the message, as
// sendmail reads standard input without -i. Raises EkrException for a message without a header.
TkrPreparedMessage ReadPreparedMessage(const std::string& AText, bool ADotEnds);
