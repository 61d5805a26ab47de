// SPDX-License-Identifier: MIT
// Helpers shared by the protocol, message, cryptography and DNS units: mail dates and time zones,
// system error texts, owned memory blocks, line splitting into string lists, word and quote helpers,
// big-endian byte array access and hidden message windows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/krClasses.h"
#include "platform/krMessages.h"
#include "platform/krStreams.h"
#include "platform/krSysUtils.h"

namespace krinet {

// ---------------------------------------------------------------------------------------------
// Dates and time

/// 100-nanosecond intervals since 1601-01-01 00:00 UTC.
using TkrFileTime = std::uint64_t;

/// "Mon, 5 Jan 2026 09:03:07 +0100" for a local date-time; the zone is the offset in force at that
/// date-time. A value outside the calendar (before 0001-01-01 or not finite) raises EkrConvertError.
std::string DateTimeToMailTime(TkrDateTime ADateTime);
/// The current local offset from UTC as +hhmm or -hhmm.
std::string TimeZoneBiasString();
/// The offset in force at the given local date-time, as +hhmm or -hhmm.
std::string TimeZoneBiasString(TkrDateTime ALocalDateTime);
/// "+hhmm" / "-hhmm" as a signed fraction of a day; 0 for any other text.
TkrDateTime TimeZoneBiasToDateTime(const std::string& AText);
/// Conversions between UTC and local time, with the offset in force at that date-time.
TkrDateTime GlobalTimeToLocalTime(TkrDateTime ADateTime);
/// The UTC date-time of a local ADateTime.
TkrDateTime LocalTimeToGlobalTime(TkrDateTime ADateTime);
/// A file time (UTC) as local date-time; 0 when it cannot be converted.
TkrDateTime FileTimeToLocalDateTime(TkrFileTime AFileTime);

// ---------------------------------------------------------------------------------------------
// System errors

/// The system's text for an errno value, trimmed; empty when the system has none.
std::string GetSystemErrorText(int AErrorCode);

// ---------------------------------------------------------------------------------------------
// An owned block of raw memory

/// An owned block of raw memory (a buffer handed to the crypto and security layers).
class TkrBinaryData : public TkrObject {
 public:
  TkrBinaryData() = default;
  /// A block of ASize bytes (content undefined).
  explicit TkrBinaryData(int ASize);
  ~TkrBinaryData() override;
  TkrBinaryData(const TkrBinaryData&) = delete;
  TkrBinaryData& operator=(const TkrBinaryData&) = delete;

  /// The block (owned by this object; valid until it is reallocated), or nullptr.
  std::uint8_t* Data() const { return FData; }
  /// The size of the block in bytes.
  int DataSize() const { return FDataSize; }

  /// Frees the old block and obtains one of ASize bytes (none when ASize <= 0); the content is undefined.
  void Allocate(int ASize);
  /// Frees the block.
  void Clear();
  /// Replaces the block with a copy of ABytes.
  void FromBytes(const TkrByteArray& ABytes);
  /// Copies ACount bytes from AIndex, ACount cut to what the array holds there.
  void FromBytes(const TkrByteArray& ABytes, int AIndex, int ACount);
  /// Lowers DataSize when ANewSize is smaller; never raises it and keeps the block.
  void Reduce(int ANewSize);
  /// A copy of the block.
  TkrByteArray ToBytes() const;
  /// The block read as UTF-16 code units; an odd last byte is ignored and one trailing zero unit dropped.
  std::u16string ToWideString() const;

 protected:
  /// A subclass overrides both or neither, and calls Clear() in its own destructor, since the base
  /// destructor can only reach the base versions. The base versions own the block they allocate.
  virtual void FreeMemory(std::uint8_t*& AData);
  /// Allocates ASize bytes for AData.
  virtual void AllocateMemory(std::uint8_t*& AData, int ASize);

 private:
  std::unique_ptr<std::uint8_t[]> FBlock;
  std::uint8_t* FData = nullptr;
  int FDataSize = 0;
};

// ---------------------------------------------------------------------------------------------
// Received text and streams into string lists

/// Adds received text to a string list line by line, converted from a charset.
class TkrStringsUtils : public TkrObject {
 public:
  /// A helper adding to AStrings (not owned), with no charset conversion.
  explicit TkrStringsUtils(TkrStringList& AStrings);
  /// A helper adding to AStrings (not owned), converting from ACharSet.
  TkrStringsUtils(TkrStringList& AStrings, const std::string& ACharSet);
  ~TkrStringsUtils() override = default;

  /// The list the lines go to (not owned).
  TkrStringList& Strings() const { return *FStrings; }
  /// Bytes read from a stream at a time; 0 (the default) reads all at once.
  int BatchSize() const { return FBatchSize; }
  /// Sets BatchSize.
  void SetBatchSize(int AValue) { FBatchSize = AValue; }
  /// The charset of the text read; empty (the default) converts nothing.
  const std::string& CharSet() const { return FCharSet; }
  /// Sets CharSet.
  void SetCharSet(const std::string& AValue) { FCharSet = AValue; }

  /// Splits AValue into lines at CR LF, CR, LF (a zero character ends it) and adds them; with
  /// AAddToLastString the first piece is appended to the last line. Returns the length of AValue when
  /// it does not end in a line break, else 0: pass (result > 0) as AAddToLastString for the next chunk.
  int AddTextStr(const std::string& AValue, bool AAddToLastString);
  /// Reads the stream from its position (at most ACount bytes when ACount > 0), decoded in CharSet,
  /// in steps of BatchSize, and adds its lines. Returns the last AddTextStr result.
  int AddTextStream(TkrStream& AStream);
  /// AddTextStream continuing the last line when AAddToLastString.
  int AddTextStream(TkrStream& AStream, bool AAddToLastString);
  /// AddTextStream of at most ACount bytes (all when ACount <= 0), continuing the last line when
  /// AAddToLastString.
  int AddTextStream(TkrStream& AStream, bool AAddToLastString, std::int64_t ACount);
  /// Size of the list as CR LF terminated text.
  std::int64_t GetStringsSize() const;
  /// Index of the first line equal to AValue (ignoring case) or, without AExactMatch, containing it; -1.
  int FindInStrings(const std::string& AValue, bool AExactMatch) const;

  /// Progress of AddTextStream in bytes.
  TkrProgressEvent OnProgress;

 protected:
  /// Raises OnProgress.
  virtual void DoProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes);

 private:
  TkrStringList* FStrings;
  int FBatchSize = 0;
  std::string FCharSet;
};

/// TkrStringsUtils(AList).AddTextStr.
int AddTextStr(TkrStringList& AList, const std::string& AValue, bool AAddToLastString);
/// TkrStringsUtils(AList).AddTextStream.
int AddTextStream(TkrStringList& AList, TkrStream& AStream);
/// The size of AList as CR LF terminated text.
std::int64_t GetStringsSize(const TkrStringList& AList);
/// Index of the first line equal to AValue (ignoring case) or, without AExactMatch, containing it; -1.
int FindInStrings(const TkrStringList& AList, const std::string& AValue, bool AExactMatch);

// ---------------------------------------------------------------------------------------------
// Text helpers. Positions are 1-based; a delimiter set is given as the string of its characters.

/// Replaces AList with the pieces of AText cut at ADelimiter.
void SplitText(const std::string& AText, TkrStringList& AList, char ADelimiter);
/// Replaces AList with the pieces of AText cut at any character of ADelimiters.
void SplitText(const std::string& AText, TkrStringList& AList, const std::string& ADelimiters);

/// Number of words of AText between delimiters.
int WordCount(const std::string& AText, const std::string& ADelimiters);
/// Position of word AN (1-based) of AText; 0 when there is none.
int WordPosition(int AN, const std::string& AText, const std::string& ADelimiters);
/// Word AN (1-based) of AText; empty when there is none.
std::string ExtractWord(int AN, const std::string& AText, const std::string& ADelimiters);

/// First position >= AStartPos of ASubStr (case-sensitive); 0 if none, AStartPos <= 0 or ASubStr empty.
int TextPos(const std::string& ASubStr, const std::string& AText, int AStartPos = 1);
/// Last position <= AStartPos of ASubStr ignoring ASCII case; -1 searches from the end; 0 if none.
int ReverseTextPos(const std::string& ASubStr, const std::string& AText, int AStartPos = -1);

/// AS without one pair of enclosing double quotes.
std::string ExtractQuotedString(const std::string& AS);
/// AS without one pair of enclosing AQuote characters.
std::string ExtractQuotedString(const std::string& AS, char AQuote);
/// AS without an enclosing AStartQuote ... AEndQuote pair.
std::string ExtractQuotedString(const std::string& AS, char AStartQuote, char AEndQuote);
/// AS in double quotes unless it starts or ends with one already.
std::string GetQuotedString(const std::string& AS);
/// AS between AStartQuote and AEndQuote unless it starts or ends with them already.
std::string GetQuotedString(const std::string& AS, char AStartQuote, char AEndQuote);

// ---------------------------------------------------------------------------------------------
// Byte helpers. Indexes are 0-based; an access outside the array raises EkrListError.

/// ABytes in reverse order.
TkrByteArray ReverseBytes(const TkrByteArray& ABytes);
/// ABytes as upper-case hex.
std::string BytesToHex(const TkrByteArray& ABytes);
/// ABytes as upper-case hex, ADelimiter between the bytes.
std::string BytesToHex(const TkrByteArray& ABytes, const std::string& ADelimiter);
/// ACount bytes at ABuffer as upper-case hex.
std::string BytesToHex(const void* ABuffer, int ACount);
/// Writes AValue big-endian at AIndex and moves AIndex on by 2.
void ByteArrayWriteWord(std::uint16_t AValue, TkrByteArray& ABytes, int& AIndex);
/// Writes AValue big-endian at AIndex and moves AIndex on by 4.
void ByteArrayWriteDWord(std::uint32_t AValue, TkrByteArray& ABytes, int& AIndex);
/// Reads a big-endian 16-bit value at AIndex and moves AIndex on by 2.
std::uint16_t ByteArrayReadWord(const TkrByteArray& ABytes, int& AIndex);
/// Reads a big-endian 32-bit value at AIndex and moves AIndex on by 4.
std::uint32_t ByteArrayReadDWord(const TkrByteArray& ABytes, int& AIndex);
/// Whether A and B hold the same bytes.
bool ByteArrayEquals(const TkrByteArray& A, const TkrByteArray& B);
/// The 16-bit value AHigh * 256 + ALow.
constexpr std::uint16_t MakeWord(std::uint8_t AHigh, std::uint8_t ALow) {
  return static_cast<std::uint16_t>((AHigh << 8) | ALow);
}

// ---------------------------------------------------------------------------------------------
// Hidden message windows, created and destroyed under one process-wide lock.

/// Creates a hidden message target for AMethod on the calling thread.
TkrWindowHandle AllocateWindow(TkrWindowMethod AMethod);
/// Destroys a message target made by AllocateWindow.
void DeallocateWindow(TkrWindowHandle AHandle);

}  // namespace krinet
