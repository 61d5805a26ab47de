// SPDX-License-Identifier: MIT
// Address translation for the SMTP envelope and message identifiers.
#pragma once

#include <string>

#include "platform/krSysUtils.h"

namespace krinet {

/// The address with its domain in ACE form, label by label; a text without "@" is returned unchanged.
/// A local part is never translated: Punycode names domains, and a translated local part would be
/// another mailbox. Raises EkrIdnError naming the address when the local part is not ASCII (such an
/// address can only be sent with SMTPUTF8), and for names the translator cannot encode.
std::string EmailToAscii(const std::string& AEmail);
/// The address with its domain in ACE form and its local part as it stands.
std::string EmailDomainToAscii(const std::string& AEmail);
/// True when the part before the last "@" (the whole text without one) holds a non-ASCII character.
bool HasNonAsciiLocalPart(const std::string& AEmail);

/// True when text written in ACharSet reads back unchanged: every character has a place in a known
/// charset. An empty or unknown charset carries only ASCII (its bytes would be UTF-8 under its label).
bool CharSetCarries(const std::string& AText, const std::string& ACharSet);
/// The charset AText is written in: ACharSet when AKeep is set or ACharSet carries it, else "utf-8"
/// (rather than "?" in place of characters).
std::string CharSetOrUtf8(const std::string& AText, const std::string& ACharSet, bool AKeep);

/// The media type of a file name by its extension, from the system's /etc/mime.types (read once);
/// ".eml" is "message/rfc822". Empty when the extension is unknown or the file name has none.
std::string GetMimeTypeOf(const std::string& AFileName);

/// A new message identifier "<...@AHostName>", unique within the process (atomic counter).
std::string GenerateMessageId(const std::string& AHostName);

/// Reads a mail date (RFC 5322, with the obsolete forms: no day of the week, two- or three-digit years,
/// zone names, missing seconds, comments) into local time. False when the text holds no valid date.
bool TryMailTimeToDateTime(const std::string& AText, TkrDateTime& ADateTime);

}  // namespace krinet
