// SPDX-License-Identifier: MIT
// Content-transfer encoders of mail: quoted-printable, base64, uuencode and the pass-through methods.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/krClasses.h"
#include "platform/krStreams.h"

namespace krinet {

/// A content-transfer encoding: none ("7bit"), quoted-printable, base64, uuencode, or 8bit (passed through).
enum TkrEncodeMethod { cmNone, cmQuotedPrintable, cmBase64, cmUUEncode, cm8Bit };

/// What decoding does with bad input: raise EkrEncoderError, or keep what decodes and go on.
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

/// Raised for input an encoding cannot take (under epStop) or an encoding method that is not known.
class EkrEncoderError : public EkrException {
 public:
  /// An error with the message AMessage and the code AErrorCode.
  EkrEncoderError(std::string AMessage, int AErrorCode)
      : EkrException(std::move(AMessage)), FErrorCode(AErrorCode) {}
  /// The error code.
  int ErrorCode() const { return FErrorCode; }

 private:
  int FErrorCode;
};

/// Encodes and decodes from a stream's current position to its end, writing at the destination's
/// position. The text side of the string operations is converted with CharSet.
class TkrEncoder : public TkrComponent {
 public:
  /// An encoder owned by AOwner (may be nullptr): base64, 76 characters per line.
  explicit TkrEncoder(TkrComponent* AOwner = nullptr);
  ~TkrEncoder() override = default;

  /// Longest encoded line in characters, line break excluded; default 76.
  int CharsPerLine() const { return FCharsPerLine; }
  /// Sets CharsPerLine.
  void SetCharsPerLine(int AValue) { FCharsPerLine = AValue; }
  /// The encoding Encode and Decode use; default cmBase64.
  TkrEncodeMethod EncodeMethod() const { return FEncodeMethod; }
  /// Sets EncodeMethod.
  void SetEncodeMethod(TkrEncodeMethod AValue) { FEncodeMethod = AValue; }
  /// Whether Encode writes no line breaks (one long line); default false.
  bool SuppressCrlf() const { return FSuppressCrlf; }
  /// Sets SuppressCrlf.
  void SetSuppressCrlf(bool AValue) { FSuppressCrlf = AValue; }
  /// Bytes read from the source at a time; default 8192.
  int BatchSize() const { return FBatchSize; }
  /// Sets BatchSize.
  void SetBatchSize(int AValue) { FBatchSize = AValue; }
  /// Whether data holding ESC may be called fine for no encoding by GetPreferredEncoding; default false.
  bool AllowESC() const { return FAllowESC; }
  /// Sets AllowESC.
  void SetAllowESC(bool AValue) { FAllowESC = AValue; }
  /// The charset the text of the string operations is converted to before encoding and from after decoding;
  /// empty (the default) converts nothing.
  const std::string& CharSet() const { return FCharSet; }
  /// Sets CharSet.
  void SetCharSet(const std::string& AValue) { FCharSet = AValue; }
  /// What decoding does with bad input; default epStop (raise).
  TkrEncodeErrorProcessing ErrorProcessing() const { return FErrorProcessing; }
  /// Sets ErrorProcessing.
  void SetErrorProcessing(TkrEncodeErrorProcessing AValue) { FErrorProcessing = AValue; }
  /// Set when the last base64 decoding ended early at a bad character under epContinue.
  bool Stopped() const { return FStopped; }

  /// Progress of Encode and Decode in source bytes.
  TkrProgressEvent OnProgress;

  /// Encodes ASource from its position to its end into ADestination at its position.
  void Encode(TkrStream& ASource, TkrStream& ADestination);
  /// Decodes ASource from its position to its end into ADestination; raises EkrEncoderError for bad input
  /// under epStop.
  void Decode(TkrStream& ASource, TkrStream& ADestination);
  /// cmNone, cmQuotedPrintable or cmBase64 for the bytes after the position; the position is kept.
  TkrEncodeMethod GetPreferredEncoding(TkrStream& ASource);
  /// cmNone, cmQuotedPrintable or cmBase64 for ABytes.
  TkrEncodeMethod GetPreferredEncoding(const TkrByteArray& ABytes);
  /// The line length Encode writes: CharsPerLine as the method allows.
  int GetLineLength() const;

  /// AText (converted to CharSet) encoded.
  std::string EncodeString(const std::string& AText);
  /// AText decoded (and converted from CharSet).
  std::string DecodeString(const std::string& AText);
  /// ASource from its position to its end, encoded.
  std::string EncodeToString(TkrStream& ASource);
  /// Decodes AText into ADestination.
  void DecodeToStream(const std::string& AText, TkrStream& ADestination);
  /// ABytes encoded.
  std::string EncodeBytes(const TkrByteArray& ABytes);
  /// ACount is cut to what the array holds after the 0-based AIndex.
  std::string EncodeBytes(const TkrByteArray& ABytes, int AIndex, int ACount);
  /// AText decoded to bytes.
  TkrByteArray DecodeToBytes(const std::string& AText);

  /// Shortcuts on a temporary encoder with default settings; EncodeString and EncodeBytes write no
  /// line breaks, EncodeBytesToLines does.
  static std::string EncodeString(const std::string& AText, TkrEncodeMethod AMethod);
  /// AText decoded with AMethod.
  static std::string DecodeString(const std::string& AText, TkrEncodeMethod AMethod);
  /// ABytes encoded with AMethod, on one line.
  static std::string EncodeBytes(const TkrByteArray& ABytes, TkrEncodeMethod AMethod);
  /// ABytes encoded with AMethod, in lines of 76 characters joined with CR LF.
  static std::string EncodeBytesToLines(const TkrByteArray& ABytes, TkrEncodeMethod AMethod);
  /// AText decoded with AMethod to bytes.
  static TkrByteArray DecodeToBytes(const std::string& AText, TkrEncodeMethod AMethod);

 protected:
  /// Raises OnProgress.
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
