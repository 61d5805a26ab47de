// SPDX-License-Identifier: MIT
// Content-transfer encoders of mail: quoted-printable, base64, uuencode and the pass-through methods.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/krClasses.h"
#include "platform/krStreams.h"

namespace krinet {

enum TkrEncodeMethod { cmNone, cmQuotedPrintable, cmBase64, cmUUEncode, cm8Bit };

enum TkrEncodeErrorProcessing { epStop, epContinue };

/// The base64 coders: the scalar one, and vector ones for runs of whole blocks.
enum TkrBase64Path { bpScalar, bpSse41, bpAvx2 };
/// The path base64 encoding and decoding take; at start the fastest one the processor has.
TkrBase64Path Base64CodecPath();
/// Chooses the path (for tests and benchmarks); one the processor lacks gives the best it has.
/// Returns the path now taken.
TkrBase64Path SetBase64CodecPath(TkrBase64Path APath);
/// Decodes the longest run of whole vector blocks of base64 alphabet characters at the start of AIn
/// (ALen characters) to AOut; returns the characters decoded (a multiple of four; 0 on the scalar
/// path). AOut needs room for ALen / 4 * 3 + 8 bytes: a block may write past its output.
std::size_t DecodeBase64Run(const std::uint8_t* AIn, std::size_t ALen, std::uint8_t* AOut);
/// Encodes the longest run of whole vector blocks at the start of AIn (ACount bytes; a block reads
/// four bytes beyond the three it takes, so the run stops short of the end) to AOut; returns the
/// bytes encoded (a multiple of three; 0 on the scalar path), each three giving four characters.
std::size_t EncodeBase64Run(const std::uint8_t* AIn, std::size_t ACount, char* AOut);

class EkrEncoderError : public EkrException {
 public:
  EkrEncoderError(std::string AMessage, int AErrorCode)
      : EkrException(std::move(AMessage)), FErrorCode(AErrorCode) {}
  int ErrorCode() const { return FErrorCode; }

 private:
  int FErrorCode;
};

// Encodes and decodes from a stream's current position to its end, writing at the destination's
// position. The text side of the string operations is converted with CharSet.
class TkrEncoder : public TkrComponent {
 public:
  explicit TkrEncoder(TkrComponent* AOwner = nullptr);
  ~TkrEncoder() override = default;

  int CharsPerLine() const { return FCharsPerLine; }
  void SetCharsPerLine(int AValue) { FCharsPerLine = AValue; }
  TkrEncodeMethod EncodeMethod() const { return FEncodeMethod; }
  void SetEncodeMethod(TkrEncodeMethod AValue) { FEncodeMethod = AValue; }
  bool SuppressCrlf() const { return FSuppressCrlf; }
  void SetSuppressCrlf(bool AValue) { FSuppressCrlf = AValue; }
  int BatchSize() const { return FBatchSize; }
  void SetBatchSize(int AValue) { FBatchSize = AValue; }
  bool AllowESC() const { return FAllowESC; }
  void SetAllowESC(bool AValue) { FAllowESC = AValue; }
  const std::string& CharSet() const { return FCharSet; }
  void SetCharSet(const std::string& AValue) { FCharSet = AValue; }
  TkrEncodeErrorProcessing ErrorProcessing() const { return FErrorProcessing; }
  void SetErrorProcessing(TkrEncodeErrorProcessing AValue) { FErrorProcessing = AValue; }
  // Set when the last base64 decoding ended early at a bad character under epContinue.
  bool Stopped() const { return FStopped; }

  TkrProgressEvent OnProgress;

  void Encode(TkrStream& ASource, TkrStream& ADestination);
  void Decode(TkrStream& ASource, TkrStream& ADestination);
  // cmNone, cmQuotedPrintable or cmBase64 for the bytes after the position; the position is kept.
  TkrEncodeMethod GetPreferredEncoding(TkrStream& ASource);
  TkrEncodeMethod GetPreferredEncoding(const TkrByteArray& ABytes);
  int GetLineLength() const;

  std::string EncodeString(const std::string& AText);
  std::string DecodeString(const std::string& AText);
  std::string EncodeToString(TkrStream& ASource);
  void DecodeToStream(const std::string& AText, TkrStream& ADestination);
  std::string EncodeBytes(const TkrByteArray& ABytes);
  // ACount is cut to what the array holds after the 0-based AIndex.
  std::string EncodeBytes(const TkrByteArray& ABytes, int AIndex, int ACount);
  TkrByteArray DecodeToBytes(const std::string& AText);

  // Shortcuts on a temporary encoder with default settings; EncodeString and EncodeBytes write no
  // line breaks, EncodeBytesToLines does.
  static std::string EncodeString(const std::string& AText, TkrEncodeMethod AMethod);
  static std::string DecodeString(const std::string& AText, TkrEncodeMethod AMethod);
  static std::string EncodeBytes(const TkrByteArray& ABytes, TkrEncodeMethod AMethod);
  static std::string EncodeBytesToLines(const TkrByteArray& ABytes, TkrEncodeMethod AMethod);
  static TkrByteArray DecodeToBytes(const std::string& AText, TkrEncodeMethod AMethod);

 protected:
  virtual void DoProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes);

 private:
  void CheckMethod() const;
  void EncodeQuotedPrintable(TkrStream& ASource, TkrStream& ADestination, std::int64_t ATotal);
  void DecodeQuotedPrintable(TkrStream& ASource, TkrStream& ADestination, std::int64_t ATotal);
  void EncodeBase64(TkrStream& ASource, TkrStream& ADestination, std::int64_t ATotal);
  void DecodeBase64(TkrStream& ASource, TkrStream& ADestination, std::int64_t ATotal);
  void EncodeUU(TkrStream& ASource, TkrStream& ADestination, std::int64_t ATotal);
  void DecodeUU(TkrStream& ASource, TkrStream& ADestination, std::int64_t ATotal);
  void Copy(TkrStream& ASource, TkrStream& ADestination, std::int64_t ATotal);

  int FCharsPerLine = 76;
  TkrEncodeMethod FEncodeMethod = cmBase64;
  bool FSuppressCrlf = false;
  int FBatchSize = 8192;
  bool FAllowESC = false;
  std::string FCharSet;
  TkrEncodeErrorProcessing FErrorProcessing = epStop;
  bool FStopped = false;
};

}  // namespace krinet
