// SPDX-License-Identifier: MIT
#include "platform/krFiler.h"

#include "platform/krSysUtils.h"

namespace krinet {

// ---------------------------------------------------------------------------------------------
// TkrPersistent

void TkrPersistent::Assign(const TkrPersistent& ASource) {
  throw EkrConvertError("Cannot assign a " + ASource.ClassName() + " to a " + ClassName());
}

// Defines nothing by default, so such an object is stored as the end marker alone.
void TkrPersistent::DefineProperties(TkrFiler&) {}

// ---------------------------------------------------------------------------------------------
// TkrWriter

void TkrWriter::DefineProperty(const std::string& AName, const TkrReaderProc&,
                               const TkrWriterProc& AWriteData, bool AHasData) {
  // A property without data leaves no trace in the stream, so loading the block later does not
  // touch that property.
  if (!AHasData || !AWriteData) return;
  WritePropName(AName);
  AWriteData(*this);
}

void TkrWriter::WriteValue(TkrValueType AValue) {
  const std::uint8_t B = AValue;
  Stream().WriteBuffer(&B, 1);
}

void TkrWriter::WritePropName(const std::string& AName) {
  // The length prefix is one byte. A zero there would read as the vaNull that ends the block, and
  // 256 or more would not fit.
  if (AName.empty() || AName.size() > 255) throw EkrWriteError("Invalid property name");
  const std::uint8_t L = static_cast<std::uint8_t>(AName.size());
  Stream().WriteBuffer(&L, 1);
  Stream().WriteBuffer(AName.data(), static_cast<std::int64_t>(AName.size()));
}

void TkrWriter::WriteInteger(std::int64_t AValue) {
  // The smallest tag that holds the value; values are little-endian.
  std::uint8_t Buf[8];
  int N;
  if (AValue >= INT8_MIN && AValue <= INT8_MAX) {
    WriteValue(vaInt8);
    N = 1;
  } else if (AValue >= INT16_MIN && AValue <= INT16_MAX) {
    WriteValue(vaInt16);
    N = 2;
  } else if (AValue >= INT32_MIN && AValue <= INT32_MAX) {
    WriteValue(vaInt32);
    N = 4;
  } else {
    WriteValue(vaInt64);
    N = 8;
  }
  // The unsigned conversion keeps the two's complement bits, so the low N bytes are enough: -2 is
  // stored as vaInt8 and FE, 300 as vaInt16 and 2C 01.
  const auto U = static_cast<std::uint64_t>(AValue);
  for (int I = 0; I < N; ++I) Buf[I] = static_cast<std::uint8_t>(U >> (8 * I));
  Stream().WriteBuffer(Buf, N);
}

void TkrWriter::WriteBoolean(bool AValue) {
  WriteValue(AValue ? vaTrue : vaFalse);
}

void TkrWriter::WriteString(const std::string& AValue) {
  // Up to 255 bytes the length takes one byte; a string of 256 bytes gets vaLString and the length
  // bytes 00 01 00 00.
  if (AValue.size() <= 255) {
    WriteValue(vaString);
    const std::uint8_t L = static_cast<std::uint8_t>(AValue.size());
    Stream().WriteBuffer(&L, 1);
  } else {
    if (AValue.size() > UINT32_MAX) throw EkrWriteError("String too long for a form file");
    WriteValue(vaLString);
    const auto L = static_cast<std::uint32_t>(AValue.size());
    std::uint8_t Buf[4];
    for (int I = 0; I < 4; ++I) Buf[I] = static_cast<std::uint8_t>(L >> (8 * I));
    Stream().WriteBuffer(Buf, 4);
  }
  Stream().WriteBuffer(AValue.data(), static_cast<std::int64_t>(AValue.size()));
}

void TkrWriter::WriteProperties(TkrPersistent& AInstance) {
  AInstance.DefineProperties(*this);
  WriteListEnd();
}

// ---------------------------------------------------------------------------------------------
// TkrReader

void TkrReader::ReadRaw(void* ABuffer, std::int64_t ACount) {
  // An empty string arrives here with a count of 0 and needs no data.
  if (ACount <= 0) return;
  // Check against the remaining size first, so a corrupt length never allocates or waits for data.
  const std::int64_t Remaining = Stream().Size() - Stream().Position();
  if (ACount > Remaining) throw EkrReadError("Stream read error");
  Stream().ReadBuffer(ABuffer, ACount);
}

TkrValueType TkrReader::ReadValue() {
  std::uint8_t B = 0;
  ReadRaw(&B, 1);
  // The byte is not checked against the known tags; callers reject unexpected ones by comparison
  // or in a default branch.
  return static_cast<TkrValueType>(B);
}

TkrValueType TkrReader::NextValue() {
  const TkrValueType V = ReadValue();
  // Stepping back makes this a peek, so the stream has to support seeking.
  Stream().Seek(-1, soCurrent);
  return V;
}

void TkrReader::CheckValue(TkrValueType AExpected) {
  if (ReadValue() != AExpected) throw EkrReadError("Invalid property value");
}

void TkrReader::ReadListBegin() {
  CheckValue(vaList);
}
void TkrReader::ReadListEnd() {
  CheckValue(vaNull);
}

std::string TkrReader::ReadPropName() {
  std::uint8_t L = 0;
  ReadRaw(&L, 1);
  if (L == 0) throw EkrReadError("Invalid property name");
  std::string S(L, '\0');
  ReadRaw(S.data(), L);
  return S;
}

std::int64_t TkrReader::ReadInteger() {
  int N;
  switch (ReadValue()) {
    case vaInt8:
      N = 1;
      break;
    case vaInt16:
      N = 2;
      break;
    case vaInt32:
      N = 4;
      break;
    case vaInt64:
      N = 8;
      break;
    default:
      throw EkrReadError("Invalid property value");
  }
  std::uint8_t Buf[8] = {};
  ReadRaw(Buf, N);
  // Bytes 2C 01 combine to 300. A single FE gives 254, which the sign extension below turns into
  // -2; with 8 bytes it is skipped, as a shift by 64 is undefined.
  std::uint64_t U = 0;
  for (int I = 0; I < N; ++I) U |= static_cast<std::uint64_t>(Buf[I]) << (8 * I);
  // Sign-extend from the stored width.
  if (N < 8 && (Buf[N - 1] & 0x80)) U |= ~std::uint64_t{0} << (8 * N);
  return static_cast<std::int64_t>(U);
}

int TkrReader::ReadInt32() {
  const std::int64_t V = ReadInteger();
  // The range is checked on the value, not the tag, so a small number stored as vaInt64 is
  // accepted.
  if (V < INT32_MIN || V > INT32_MAX) throw EkrReadError("Invalid property value");
  return static_cast<int>(V);
}

bool TkrReader::ReadBoolean() {
  switch (ReadValue()) {
    case vaTrue:
      return true;
    case vaFalse:
      return false;
    default:
      throw EkrReadError("Invalid property value");
  }
}

std::string TkrReader::ReadString() {
  std::uint32_t L = 0;
  switch (ReadValue()) {
    case vaString: {
      std::uint8_t B = 0;
      ReadRaw(&B, 1);
      L = B;
      break;
    }
    case vaLString: {
      std::uint8_t Buf[4];
      ReadRaw(Buf, 4);
      for (int I = 0; I < 4; ++I) L |= static_cast<std::uint32_t>(Buf[I]) << (8 * I);
      break;
    }
    default:
      throw EkrReadError("Invalid property value");
  }
  // ReadRaw checks the size too, but only after the string is allocated; a corrupt length could
  // ask for almost 4 GB.
  const std::int64_t Remaining = Stream().Size() - Stream().Position();
  if (static_cast<std::int64_t>(L) > Remaining) throw EkrReadError("Stream read error");
  std::string S(L, '\0');
  ReadRaw(S.data(), L);
  return S;
}

void TkrReader::DefineProperty(const std::string& AName, const TkrReaderProc& AReadData, const TkrWriterProc&,
                               bool) {
  if (FCanHandle && AReadData && SameText(AName, FPropName)) {
    // Cleared before the callback, so a second definition of the same name in this pass does not
    // read again.
    FCanHandle = false;
    AReadData(*this);
  }
}

void TkrReader::ReadProperties(TkrPersistent& AInstance) {
  while (!EndOfList()) {
    // AReadData may call ReadProperties on this same reader for a nested object, which overwrites
    // FPropName; restoring it keeps the outer name intact.
    const std::string Saved = FPropName;
    FPropName = ReadPropName();
    FCanHandle = true;
    AInstance.DefineProperties(*this);
    const bool Unhandled = FCanHandle;
    FCanHandle = false;
    const std::string Name = FPropName;
    FPropName = Saved;
    // The value is still unread at this point, so the loop could not find the next name.
    if (Unhandled) throw EkrReadError("Property " + Name + " does not exist");
  }
  // EndOfList only peeked at the marker; consuming it leaves the stream just behind the block.
  ReadListEnd();
}

}  // namespace krinet
