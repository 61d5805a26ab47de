// SPDX-License-Identifier: MIT
// Byte streams: the abstract stream with position and size, and the memory, file and string streams.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/krClasses.h"

namespace krinet {

/// Where Seek counts from: the start, the current position or the end.
enum TkrSeekOrigin { soBeginning, soCurrent, soEnd };

/// Base of the stream errors.
class EkrStreamError : public EkrException {
 public:
  using EkrException::EkrException;
};
/// "Cannot open file \"name\". reason" / "Cannot create file \"name\". reason"
class EkrFileStreamError : public EkrStreamError {
 public:
  /// An error with the message AMessage and the system's error number AErrorCode.
  EkrFileStreamError(std::string AMessage, int AErrorCode)
      : EkrStreamError(std::move(AMessage)), FErrorCode(AErrorCode) {}
  /// The system's error number (errno).
  int ErrorCode() const { return FErrorCode; }

 private:
  int FErrorCode;
};
/// Raised when ReadBuffer gets fewer bytes than asked for.
class EkrReadError : public EkrStreamError {
 public:
  using EkrStreamError::EkrStreamError;
};
/// Raised when WriteBuffer writes fewer bytes than asked for.
class EkrWriteError : public EkrStreamError {
 public:
  using EkrStreamError::EkrStreamError;
};

/// A byte stream with a position and a size; Read and Write move the position.
class TkrStream : public TkrObject {
 public:
  ~TkrStream() override = default;

  /// Moves up to ACount bytes; returns how many moved (0 at the end of the stream).
  virtual std::int64_t Read(void* ABuffer, std::int64_t ACount) = 0;
  /// Writes up to ACount bytes from ABuffer at the position; returns how many were written.
  virtual std::int64_t Write(const void* ABuffer, std::int64_t ACount) = 0;
  /// Moves the position to AOffset counted from AOrigin; returns the new position.
  virtual std::int64_t Seek(std::int64_t AOffset, TkrSeekOrigin AOrigin) = 0;

  /// The position in bytes from the start.
  std::int64_t Position() { return Seek(0, soCurrent); }
  /// Moves the position to AValue.
  void SetPosition(std::int64_t AValue) { Seek(AValue, soBeginning); }
  /// The size in bytes.
  virtual std::int64_t Size();
  /// Cuts or extends the stream to ANewSize bytes; raises EkrStreamError for a stream that cannot.
  virtual void SetSize(std::int64_t ANewSize);

  /// Read or write exactly ACount bytes, or raise EkrReadError "Stream read error" /
  /// EkrWriteError "Stream write error".
  void ReadBuffer(void* ABuffer, std::int64_t ACount);
  /// Writes exactly ACount bytes or raises EkrWriteError.
  void WriteBuffer(const void* ABuffer, std::int64_t ACount);
  /// Writes the bytes of ABytes or raises EkrWriteError.
  void WriteBytes(const TkrByteArray& ABytes) {
    WriteBuffer(ABytes.data(), static_cast<std::int64_t>(ABytes.size()));
  }
  /// Writes the bytes of AText or raises EkrWriteError.
  void WriteString(const std::string& AText) {
    WriteBuffer(AText.data(), static_cast<std::int64_t>(AText.size()));
  }

  /// Copies ACount bytes from ASource's current position; ACount 0 copies the whole of ASource from
  /// its start. Returns the number of bytes copied.
  std::int64_t CopyFrom(TkrStream& ASource, std::int64_t ACount);
};

/// A stream over a growable block of memory.
class TkrMemoryStream : public TkrStream {
 public:
  TkrMemoryStream() = default;
  std::int64_t Read(void* ABuffer, std::int64_t ACount) override;
  /// Writes ACount bytes at the position, growing the block as needed; returns ACount.
  std::int64_t Write(const void* ABuffer, std::int64_t ACount) override;
  /// Moves the position; returns the new position.
  std::int64_t Seek(std::int64_t AOffset, TkrSeekOrigin AOrigin) override;
  /// The size of the block in bytes.
  std::int64_t Size() override { return static_cast<std::int64_t>(FData.size()); }
  /// Cuts or extends the block to ANewSize bytes.
  void SetSize(std::int64_t ANewSize) override;

  /// The block's bytes (owned by the stream; valid until it changes size).
  std::uint8_t* Memory() { return FData.data(); }
  /// The block's bytes (owned by the stream; valid until it changes size).
  const std::uint8_t* Memory() const { return FData.data(); }
  /// Empties the block and moves the position to 0.
  void Clear();
  /// A copy of the block's bytes.
  TkrByteArray Bytes() const { return FData; }
  /// Replaces the block with the whole of AStream.
  void LoadFromStream(TkrStream& AStream);
  /// Writes the whole block to AStream.
  void SaveToStream(TkrStream& AStream);
  /// Replaces the block with the file AFileName; raises EkrFileStreamError when it cannot be read.
  void LoadFromFile(const std::string& AFileName);
  /// Writes the block to the file AFileName; raises EkrFileStreamError when it cannot be written.
  void SaveToFile(const std::string& AFileName);

 private:
  TkrByteArray FData;
  std::int64_t FPosition = 0;
};

/// How TkrFileStream opens its file: read, write, both, or create (or empty) it for writing.
enum TkrFileMode { fmOpenRead, fmOpenWrite, fmOpenReadWrite, fmCreate };

/// A stream over a file. Opening fails with EkrFileStreamError naming the file and the system's reason.
class TkrFileStream : public TkrStream {
 public:
  /// Opens AFileName as AMode says; raises EkrFileStreamError naming the file and the reason.
  TkrFileStream(const std::string& AFileName, TkrFileMode AMode);
  ~TkrFileStream() override;
  std::int64_t Read(void* ABuffer, std::int64_t ACount) override;
  /// Writes up to ACount bytes at the position; returns how many were written.
  std::int64_t Write(const void* ABuffer, std::int64_t ACount) override;
  /// Moves the file position; returns the new position.
  std::int64_t Seek(std::int64_t AOffset, TkrSeekOrigin AOrigin) override;
  /// Cuts or extends the file to ANewSize bytes.
  void SetSize(std::int64_t ANewSize) override;
  /// The name the file was opened with.
  const std::string& FileName() const { return FFileName; }
  /// The file descriptor (owned by the stream; closed with it).
  int Handle() const { return FHandle; }

 private:
  std::string FFileName;
  int FHandle = -1;
};

/// A stream over a std::string.
class TkrStringStream : public TkrStream {
 public:
  /// A stream over the bytes of AData.
  explicit TkrStringStream(std::string AData = std::string()) : FData(std::move(AData)) {}
  std::int64_t Read(void* ABuffer, std::int64_t ACount) override;
  /// Writes ACount bytes at the position, growing the string as needed.
  std::int64_t Write(const void* ABuffer, std::int64_t ACount) override;
  /// Moves the position.
  std::int64_t Seek(std::int64_t AOffset, TkrSeekOrigin AOrigin) override;
  /// The size of the string in bytes.
  std::int64_t Size() override { return static_cast<std::int64_t>(FData.size()); }
  /// Cuts or extends the string to ANewSize bytes.
  void SetSize(std::int64_t ANewSize) override;
  /// The bytes as a string.
  const std::string& DataString() const { return FData; }

 private:
  std::string FData;
  std::int64_t FPosition = 0;
};

}  // namespace krinet
