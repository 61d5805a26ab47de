// SPDX-License-Identifier: MIT
// Byte streams: the abstract stream with position and size, and the memory, file and string streams.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/krClasses.h"

namespace krinet {

enum TkrSeekOrigin { soBeginning, soCurrent, soEnd };

class EkrStreamError : public EkrException {
 public:
  using EkrException::EkrException;
};
// "Cannot open file \"name\". reason" / "Cannot create file \"name\". reason"
class EkrFileStreamError : public EkrStreamError {
 public:
  EkrFileStreamError(std::string AMessage, int AErrorCode)
      : EkrStreamError(std::move(AMessage)), FErrorCode(AErrorCode) {}
  int ErrorCode() const { return FErrorCode; }

 private:
  int FErrorCode;
};
class EkrReadError : public EkrStreamError {
 public:
  using EkrStreamError::EkrStreamError;
};
class EkrWriteError : public EkrStreamError {
 public:
  using EkrStreamError::EkrStreamError;
};

class TkrStream : public TkrObject {
 public:
  ~TkrStream() override = default;

  // Moves up to ACount bytes; returns how many moved (0 at the end of the stream).
  virtual std::int64_t Read(void* ABuffer, std::int64_t ACount) = 0;
  virtual std::int64_t Write(const void* ABuffer, std::int64_t ACount) = 0;
  virtual std::int64_t Seek(std::int64_t AOffset, TkrSeekOrigin AOrigin) = 0;

  std::int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(std::int64_t AValue) { Seek(AValue, soBeginning); }
  virtual std::int64_t Size();
  virtual void SetSize(std::int64_t ANewSize);

  // Read or write exactly ACount bytes, or raise EkrReadError "Stream read error" /
  // EkrWriteError "Stream write error".
  void ReadBuffer(void* ABuffer, std::int64_t ACount);
  void WriteBuffer(const void* ABuffer, std::int64_t ACount);
  void WriteBytes(const TkrByteArray& ABytes) {
    WriteBuffer(ABytes.data(), static_cast<std::int64_t>(ABytes.size()));
  }
  void WriteString(const std::string& AText) {
    WriteBuffer(AText.data(), static_cast<std::int64_t>(AText.size()));
  }

  // Copies ACount bytes from ASource's current position; ACount 0 copies the whole of ASource from
  // its start. Returns the number of bytes copied.
  std::int64_t CopyFrom(TkrStream& ASource, std::int64_t ACount);
};

// A stream over a growable block of memory.
class TkrMemoryStream : public TkrStream {
 public:
  TkrMemoryStream() = default;
  std::int64_t Read(void* ABuffer, std::int64_t ACount) override;
  std::int64_t Write(const void* ABuffer, std::int64_t ACount) override;
  std::int64_t Seek(std::int64_t AOffset, TkrSeekOrigin AOrigin) override;
  std::int64_t Size() override { return static_cast<std::int64_t>(FData.size()); }
  void SetSize(std::int64_t ANewSize) override;

  std::uint8_t* Memory() { return FData.data(); }
  const std::uint8_t* Memory() const { return FData.data(); }
  void Clear();
  TkrByteArray Bytes() const { return FData; }
  void LoadFromStream(TkrStream& AStream);
  void SaveToStream(TkrStream& AStream);
  void LoadFromFile(const std::string& AFileName);
  void SaveToFile(const std::string& AFileName);

 private:
  TkrByteArray FData;
  std::int64_t FPosition = 0;
};

enum TkrFileMode { fmOpenRead, fmOpenWrite, fmOpenReadWrite, fmCreate };

// A stream over a file. Opening fails with EkrFileStreamError naming the file and the system's reason.
class TkrFileStream : public TkrStream {
 public:
  TkrFileStream(const std::string& AFileName, TkrFileMode AMode);
  ~TkrFileStream() override;
  std::int64_t Read(void* ABuffer, std::int64_t ACount) override;
  std::int64_t Write(const void* ABuffer, std::int64_t ACount) override;
  std::int64_t Seek(std::int64_t AOffset, TkrSeekOrigin AOrigin) override;
  void SetSize(std::int64_t ANewSize) override;
  const std::string& FileName() const { return FFileName; }
  int Handle() const { return FHandle; }

 private:
  std::string FFileName;
  int FHandle = -1;
};

// A stream over a std::string.
class TkrStringStream : public TkrStream {
 public:
  explicit TkrStringStream(std::string AData = std::string()) : FData(std::move(AData)) {}
  std::int64_t Read(void* ABuffer, std::int64_t ACount) override;
  std::int64_t Write(const void* ABuffer, std::int64_t ACount) override;
  std::int64_t Seek(std::int64_t AOffset, TkrSeekOrigin AOrigin) override;
  std::int64_t Size() override { return static_cast<std::int64_t>(FData.size()); }
  void SetSize(std::int64_t ANewSize) override;
  const std::string& DataString() const { return FData; }

 private:
  std::string FData;
  std::int64_t FPosition = 0;
};

}  // namespace krinet
