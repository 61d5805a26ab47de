// SPDX-License-Identifier: MIT
#include "platform/krStreams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/krSysUtils.h"

namespace krinet {

namespace {

// Shared by the memory and string streams: both keep their bytes in one contiguous, growable buffer.
template <class TBuffer>
std::int64_t BufferRead(const TBuffer& AData, std::int64_t& APosition, void* ABuffer, std::int64_t ACount) {
  // Avail is zero or negative when a seek has moved the position to or past the end, and both
  // cases read as end of stream.
  const std::int64_t Avail = static_cast<std::int64_t>(AData.size()) - APosition;
  if (ACount <= 0 || Avail <= 0) return 0;
  const std::int64_t N = std::min(ACount, Avail);
  std::memcpy(ABuffer, AData.data() + APosition, static_cast<std::size_t>(N));
  APosition += N;
  return N;
}

template <class TBuffer>
std::int64_t BufferWrite(TBuffer& AData, std::int64_t& APosition, const void* ABuffer, std::int64_t ACount) {
  // A position past the end is allowed: the resize below fills the gap with zero bytes before the
  // data is copied. With 4 bytes stored and the position at 6, writing 2 bytes gives a size of 8,
  // with bytes 4 and 5 zero.
  if (ACount <= 0 || APosition < 0) return 0;
  const std::int64_t End = APosition + ACount;
  if (End > static_cast<std::int64_t>(AData.size())) {
    // At least doubling the capacity keeps a run of small appends from reallocating on each call.
    // With size and capacity both 100, a 10-byte append reserves 200, not 110.
    if (static_cast<std::size_t>(End) > AData.capacity())
      AData.reserve(std::max<std::size_t>(static_cast<std::size_t>(End), AData.capacity() * 2));
    AData.resize(static_cast<std::size_t>(End));
  }
  std::memcpy(AData.data() + APosition, ABuffer, static_cast<std::size_t>(ACount));
  APosition = End;
  return ACount;
}

// A target before the start is clamped to 0, while one past the end is kept as it is. With a size
// of 10, an offset of -3 from soEnd gives 7 and an offset of -20 gives 0.
std::int64_t BufferSeek(std::int64_t& APosition, std::int64_t ASize, std::int64_t AOffset,
                        TkrSeekOrigin AOrigin) {
  switch (AOrigin) {
    case soBeginning:
      APosition = AOffset;
      break;
    case soCurrent:
      APosition += AOffset;
      break;
    case soEnd:
      APosition = ASize + AOffset;
      break;
  }
  if (APosition < 0) APosition = 0;
  return APosition;
}

// Growing adds zero bytes and leaves the position alone; shrinking pulls the position back to the
// new end if it lay beyond it.
template <class TBuffer>
void BufferSetSize(TBuffer& AData, std::int64_t& APosition, std::int64_t ANewSize) {
  if (ANewSize < 0) ANewSize = 0;
  AData.resize(static_cast<std::size_t>(ANewSize));
  if (APosition > ANewSize) APosition = ANewSize;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TkrStream

std::int64_t TkrStream::Size() {
  // The size is found by seeking to the end, so the old position is saved first and restored
  // afterwards.
  const std::int64_t Pos = Seek(0, soCurrent);
  const std::int64_t Result = Seek(0, soEnd);
  Seek(Pos, soBeginning);
  return Result;
}

// Default for streams of fixed size; the memory, file and string streams each override it.
void TkrStream::SetSize(std::int64_t) {
  throw EkrStreamError("Stream size cannot be changed");
}

// Loops because Read may return less than asked. Bytes read before a failure stay in ABuffer, and
// the stream position stays advanced past them.
void TkrStream::ReadBuffer(void* ABuffer, std::int64_t ACount) {
  auto* P = static_cast<std::uint8_t*>(ABuffer);
  while (ACount > 0) {
    const std::int64_t N = Read(P, ACount);
    if (N <= 0) throw EkrReadError("Stream read error");
    P += N;
    ACount -= N;
  }
}

void TkrStream::WriteBuffer(const void* ABuffer, std::int64_t ACount) {
  const auto* P = static_cast<const std::uint8_t*>(ABuffer);
  while (ACount > 0) {
    const std::int64_t N = Write(P, ACount);
    if (N <= 0) throw EkrWriteError("Stream write error");
    P += N;
    ACount -= N;
  }
}

std::int64_t TkrStream::CopyFrom(TkrStream& ASource, std::int64_t ACount) {
  // Zero means the whole source, so it is rewound before being measured. An empty source then
  // leaves ACount at 0, and nothing is copied.
  if (ACount == 0) {
    ASource.SetPosition(0);
    ACount = ASource.Size();
  }
  const std::int64_t Result = ACount;
  constexpr std::int64_t kBufSize = 1 << 16;
  // The buffer is no larger than the copy needs, up to 64 KiB. A copy of 150000 bytes runs in
  // chunks of 65536, 65536 and 18928.
  std::vector<std::uint8_t> Buf(static_cast<std::size_t>(std::min(ACount, kBufSize)));
  while (ACount > 0) {
    const std::int64_t N = std::min(ACount, kBufSize);
    ASource.ReadBuffer(Buf.data(), N);
    WriteBuffer(Buf.data(), N);
    ACount -= N;
  }
  return Result;
}

// ---------------------------------------------------------------------------------------------
// TkrMemoryStream

std::int64_t TkrMemoryStream::Read(void* ABuffer, std::int64_t ACount) {
  return BufferRead(FData, FPosition, ABuffer, ACount);
}

std::int64_t TkrMemoryStream::Write(const void* ABuffer, std::int64_t ACount) {
  return BufferWrite(FData, FPosition, ABuffer, ACount);
}

std::int64_t TkrMemoryStream::Seek(std::int64_t AOffset, TkrSeekOrigin AOrigin) {
  return BufferSeek(FPosition, Size(), AOffset, AOrigin);
}

void TkrMemoryStream::SetSize(std::int64_t ANewSize) {
  BufferSetSize(FData, FPosition, ANewSize);
}

// Unlike SetSize(0), which keeps the capacity, this also asks the container to give its memory
// back.
void TkrMemoryStream::Clear() {
  FData.clear();
  FData.shrink_to_fit();
  FPosition = 0;
}

// Replaces the whole content, whatever the source's position was, and leaves this stream at its
// start, ready for reading.
void TkrMemoryStream::LoadFromStream(TkrStream& AStream) {
  AStream.SetPosition(0);
  const std::int64_t N = AStream.Size();
  SetSize(N);
  if (N > 0) AStream.ReadBuffer(FData.data(), N);
  FPosition = 0;
}

// Saves from the first byte regardless of FPosition, which stays unchanged. The bytes land at the
// target's current position.
void TkrMemoryStream::SaveToStream(TkrStream& AStream) {
  if (!FData.empty()) AStream.WriteBuffer(FData.data(), Size());
}

void TkrMemoryStream::LoadFromFile(const std::string& AFileName) {
  TkrFileStream F(AFileName, fmOpenRead);
  LoadFromStream(F);
}

// fmCreate empties an existing file before the first byte is written, so a failed write leaves a
// partial file rather than the old content.
void TkrMemoryStream::SaveToFile(const std::string& AFileName) {
  TkrFileStream F(AFileName, fmCreate);
  SaveToStream(F);
}

// ---------------------------------------------------------------------------------------------
// TkrFileStream

TkrFileStream::TkrFileStream(const std::string& AFileName, TkrFileMode AMode) : FFileName(AFileName) {
  // O_CLOEXEC keeps the descriptor from leaking into programs started through exec.
  int Flags = O_CLOEXEC;
  switch (AMode) {
    case fmOpenRead:
      Flags |= O_RDONLY;
      break;
    case fmOpenWrite:
      Flags |= O_WRONLY;
      break;
    case fmOpenReadWrite:
      Flags |= O_RDWR;
      break;
    case fmCreate:
      Flags |= O_RDWR | O_CREAT | O_TRUNC;
      break;
  }
  FHandle = ::open(AFileName.c_str(), Flags, 0644);
  // A directory can be opened read-only without error, so it is rejected here. Setting errno to
  // EISDIR sends it through the same error report as a failed open.
  if (FHandle >= 0 && AMode != fmCreate) {
    struct stat St {};
    if (::fstat(FHandle, &St) == 0 && S_ISDIR(St.st_mode)) {
      ::close(FHandle);
      FHandle = -1;
      errno = EISDIR;
    }
  }
  if (FHandle < 0) {
    // errno is saved at once because later library calls may overwrite it. The destructor does not
    // run when a constructor throws, but no descriptor is open at this point.
    const int Err = errno;
    const char* Fmt = AMode == fmCreate ? "Cannot create file \"%s\". %s" : "Cannot open file \"%s\". %s";
    throw EkrFileStreamError(Format(Fmt, AFileName.c_str(), std::strerror(Err)), Err);
  }
}

TkrFileStream::~TkrFileStream() {
  if (FHandle >= 0) ::close(FHandle);
}

std::int64_t TkrFileStream::Read(void* ABuffer, std::int64_t ACount) {
  if (ACount <= 0) return 0;
  // A call interrupted by a signal before moving data fails with EINTR and is simply repeated.
  for (;;) {
    const ssize_t N = ::read(FHandle, ABuffer, static_cast<std::size_t>(ACount));
    if (N >= 0) return N;
    // A failing read is an error, never a short file.
    if (errno != EINTR)
      throw EkrReadError(Format("Cannot read file \"%s\". %s", FFileName.c_str(), std::strerror(errno)));
  }
}

std::int64_t TkrFileStream::Write(const void* ABuffer, std::int64_t ACount) {
  if (ACount <= 0) return 0;
  for (;;) {
    const ssize_t N = ::write(FHandle, ABuffer, static_cast<std::size_t>(ACount));
    // A short count is returned as it is; WriteBuffer issues further writes for the remainder.
    if (N >= 0) return N;
    if (errno != EINTR)
      throw EkrWriteError(Format("Cannot write file \"%s\". %s", FFileName.c_str(), std::strerror(errno)));
  }
}

// Returns -1 when the system refuses the seek, for instance to a negative target, and the offset
// then stays where it was. The memory and string streams clamp to 0 instead.
std::int64_t TkrFileStream::Seek(std::int64_t AOffset, TkrSeekOrigin AOrigin) {
  const int Whence = AOrigin == soBeginning ? SEEK_SET : AOrigin == soCurrent ? SEEK_CUR : SEEK_END;
  const off_t R = ::lseek(FHandle, static_cast<off_t>(AOffset), Whence);
  return R < 0 ? -1 : static_cast<std::int64_t>(R);
}

void TkrFileStream::SetSize(std::int64_t ANewSize) {
  if (::ftruncate(FHandle, static_cast<off_t>(ANewSize)) != 0)
    throw EkrStreamError(
        Format("Cannot set the size of \"%s\". %s", FFileName.c_str(), std::strerror(errno)));
  // ftruncate does not move the file offset, so it is pulled back here to match the buffer-based
  // streams.
  if (Position() > ANewSize) SetPosition(ANewSize);
}

// ---------------------------------------------------------------------------------------------
// TkrStringStream

std::int64_t TkrStringStream::Read(void* ABuffer, std::int64_t ACount) {
  return BufferRead(FData, FPosition, ABuffer, ACount);
}

std::int64_t TkrStringStream::Write(const void* ABuffer, std::int64_t ACount) {
  return BufferWrite(FData, FPosition, ABuffer, ACount);
}

std::int64_t TkrStringStream::Seek(std::int64_t AOffset, TkrSeekOrigin AOrigin) {
  return BufferSeek(FPosition, Size(), AOffset, AOrigin);
}

void TkrStringStream::SetSize(std::int64_t ANewSize) {
  BufferSetSize(FData, FPosition, ANewSize);
}

}  // namespace krinet
