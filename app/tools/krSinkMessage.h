// SPDX-License-Identifier: MIT
// What krmailsink reads back from a stored message: its header fields and the structure of its parts,
// found in one pass over the file in bounded memory. Bodies stay in the file; a part is decoded only
// when asked for, and then in steps (an attachment never goes into memory whole).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// One leaf part of a message (a multipart's children are listed, not the multipart itself).
struct TkrSinkPart {
  std::string ContentType;     // lower case, "text/plain" when the part names none
  std::string CharSet;         // lower case, empty when not given
  std::string Encoding;        // Content-Transfer-Encoding, lower case ("7bit" when not given)
  std::string FileName;        // decoded, without any folder part; empty when the part names none
  bool Attachment = false;     // Content-Disposition attachment, or a part with a file name
  std::int64_t BodyStart = 0;  // offset of the first body byte in the file
  std::int64_t BodyEnd = 0;    // offset after the last body byte (the line break before a boundary excluded)
};

struct TkrSinkMessageInfo {
  // The top-level fields in order, unfolded, values as they stand (not decoded).
  std::vector<std::pair<std::string, std::string>> Fields;
  std::vector<TkrSinkPart> Parts;
  std::int64_t Size = 0;
  // Set when a limit was reached (header size, number of fields, parts or nesting): what is listed is
  // the beginning.
  bool Truncated = false;

  // The first field of that name (without case), not decoded; empty when there is none.
  std::string Field(const std::string& AName) const;
  // The same with its encoded words decoded and control bytes kept.
  std::string DecodedField(const std::string& AName) const;
};

// Limits of the scan: a receiver's header limit (Postfix keeps 100 KB), and enough parts and levels
// for any real message.
constexpr std::size_t KSinkMaxHeaderBytes = 128 * 1024;
constexpr std::size_t KSinkMaxFields = 1000;
constexpr std::size_t KSinkMaxParts = 1000;
constexpr std::size_t KSinkMaxDepth = 32;

// Reads the header fields and the part structure of the message file APath; raises EkrException when
// the file cannot be read.
TkrSinkMessageInfo ScanSinkMessage(const std::string& APath);

// Hands the decoded bytes of APart (base64 and quoted-printable undone) to AOutput in pieces of at
// most about 64 KiB; stops after AMaxBytes decoded bytes (0: no limit). Returns False when it stopped
// early.
bool DecodeSinkPart(const std::string& APath, const TkrSinkPart& APart,
                    const std::function<void(const char* AData, std::size_t ASize)>& AOutput,
                    std::size_t AMaxBytes = 0);

// A text part decoded and converted to UTF-8, at most AMaxBytes of its decoded bytes.
std::string SinkPartText(const std::string& APath, const TkrSinkPart& APart, std::size_t AMaxBytes,
                         bool& ATruncated);
