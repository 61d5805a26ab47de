// Address translation for the SMTP envelope and message identifiers.
#pragma once

#include <string>

#include "platform/krSysUtils.h"

// The local part as one IDN label and the domain label by label, joined with "@" again; a text
// without "@" is returned unchanged. Raises EkrIdnError for names the translator cannot encode.
std::string EmailToAscii(const std::string& AEmail);

// A new message identifier "<...@AHostName>", unique within the process (atomic counter).
std::string GenerateMessageId(const std::string& AHostName);

// Reads a mail date (RFC 5322, with the obsolete forms: no day of the week, two- or three-digit years,
// zone names, missing seconds, comments) into local time. False when the text holds no valid date.
bool TryMailTimeToDateTime(const std::string& AText, TkrDateTime& ADateTime);
