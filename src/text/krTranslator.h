// SPDX-License-Identifier: MIT
// Charset translation between the library's local text (UTF-8) and the bytes of a named charset.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/krClasses.h"
#include "platform/krStreams.h"

namespace krinet {

/// One built-in 8-bit charset. Reading a byte b of the charset gives the local-side byte FromTable[b],
/// which is then read as a character of LocalCharSet; writing maps a character to its LocalCharSet byte
/// l and stores ToTable[l]. For the ordinary rows LocalCharSet is the charset itself and both byte
/// tables are the identity; the two recoding rows ("KOI8-WIN", "WIN-KOI8") use real byte tables.
struct TkrCharSetTable {
  /// The charset name as matched (ASCII case ignored).
  std::string Name;  // the name as it is matched (ASCII case ignored)
  /// The iconv name of what the local-side bytes mean.
  std::string LocalCharSet;  // iconv name of the local-side byte meaning
  /// Charset byte -> local-side byte.
  std::array<std::uint8_t, 256> FromTable{};
  /// Local-side byte -> charset byte.
  std::array<std::uint8_t, 256> ToTable{};

  /// Derived once from the rows above: the UTF-8 text of every charset byte, and the charset byte of
  /// every character that has one (sorted by code point, non-ASCII only).
  std::array<std::string, 256> Decoded;
  /// Character -> charset byte, for the characters that have one (sorted by code point, non-ASCII only).
  std::vector<std::pair<char32_t, std::uint8_t>> Encoded;
};

/// Stateless charset conversions; every operation may be called from any thread.
///
/// Kinds of charset: "utf-8" (any ASCII case), the twelve built-in rows, "us-ascii" and the empty name
/// (bytes unchanged), any other name the system converter knows (transcoded), and unknown names (bytes
/// unchanged). A character the target charset lacks is written as '?'; a byte that means nothing in
/// the charset reads as U+FFFD.
class TkrTranslator {
 public:
  TkrTranslator() = delete;

  /// The number of bytes AText takes in ACharSet.
  static int GetByteCount(const std::string& AText, const std::string& ACharSet);
  /// AText written in ACharSet.
  static TkrByteArray GetBytes(const std::string& AText, const std::string& ACharSet);
  /// The characters of the text as bytes, unchanged.
  static TkrByteArray GetBytes(const std::string& AText);
  /// True when every character of AText survives writing in ACharSet (none would become '?'). For
  /// "us-ascii" that means ASCII only; the empty name and unknown names pass any text.
  static bool CanEncode(const std::string& AText, const std::string& ACharSet);
  /// True for a charset whose bytes are really converted or known: "utf-8", "us-ascii", the built-in
  /// rows and every name the system converter knows. False for the empty name and unknown names,
  /// whose bytes pass unchanged and so would carry UTF-8 under another label.
  static bool IsKnownCharSet(const std::string& ACharSet);

  /// ABytes of ACharSet read as local text (UTF-8).
  static std::string GetString(const TkrByteArray& ABytes, const std::string& ACharSet);
  /// ACount bytes from the 0-based AIndex; ACount <= 0 gives the empty text. The range is cut to the
  /// bytes the array holds.
  static std::string GetString(const TkrByteArray& ABytes, int AIndex, int ACount,
                               const std::string& ACharSet);
  /// ACount bytes at ABuffer of ACharSet read as local text.
  static std::string GetString(const void* ABuffer, int ACount, const std::string& ACharSet);

  /// The built-in row whose name equals ACharSet (ASCII case ignored, no trimming), or nullptr.
  static const TkrCharSetTable* GetCharSetTable(const std::string& ACharSet);
  /// All twelve rows, in the order they are searched.
  static const std::vector<TkrCharSetTable>& CharSetTables();

  /// Local text to charset bytes (TranslateTo) and charset bytes to local text (TranslateFrom) for a
  /// built-in row; without a matching row the data is copied unchanged. The stream forms convert the
  /// whole source from its start and leave the positions of both streams where they were.
  static std::string TranslateTo(const std::string& ACharSet, const std::string& ASource);
  /// Charset bytes ASource of the built-in row ACharSet read as local text.
  static std::string TranslateFrom(const std::string& ACharSet, const std::string& ASource);
  /// The stream form of TranslateTo: the whole of ASource into ADestination.
  static void TranslateTo(const std::string& ACharSet, TkrStream& ASource, TkrStream& ADestination);
  /// The stream form of TranslateFrom: the whole of ASource into ADestination.
  static void TranslateFrom(const std::string& ACharSet, TkrStream& ASource, TkrStream& ADestination);

  /// Local text <-> UTF-16. Malformed UTF-8 reads as U+FFFD; a lone surrogate writes as U+FFFD.
  static std::u16string StringToWide(const std::string& AText);
  /// UTF-16 AWideText as local text (UTF-8).
  static std::string WideToString(const std::u16string& AWideText);
  /// UTF-16 -> UTF-8 bytes; a surrogate pair becomes one four-byte sequence.
  static TkrByteArray Utf8Encode(const std::u16string& AWideText);
  /// Lenient UTF-8 -> UTF-16: never fails, repairs malformed input like GetString does.
  static std::u16string Utf8Decode(const TkrByteArray& ABytes);

  /// Well-formed UTF-8 copied, malformed bytes each replaced by U+FFFD.
  static std::string Utf8Sanitize(const char* AData, std::size_t ALength);
  /// Lenient UTF-8 decoding into well-formed UTF-8 text: a malformed sequence gives U+0080, or a
  /// space when the byte that broke it is a space; a sequence cut off by the end gives U+0080.
  static std::string Utf8Repair(const char* AData, std::size_t ALength);
};

}  // namespace krinet
