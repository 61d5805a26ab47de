// SPDX-License-Identifier: MIT
// Form-file data: a small tagged binary format for the stored properties of persistent objects, with
// the reader and writer that objects use to store data of their own (defined properties).
//
// Layout: a property is its name (a short string) followed by one value; a value starts with a
// one-byte tag (TkrValueType). A list is vaList, its values, then vaNull. A property block of an
// object is its properties, then vaNull.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/krClasses.h"
#include "platform/krStreams.h"

namespace krinet {

enum TkrValueType : std::uint8_t {
  vaNull = 0,
  vaList = 1,
  vaInt8 = 2,
  vaInt16 = 3,
  vaInt32 = 4,
  vaString = 6,
  vaFalse = 8,
  vaTrue = 9,
  vaLString = 12,
  vaInt64 = 16
};

class TkrReader;
class TkrWriter;

using TkrReaderProc = std::function<void(TkrReader& AReader)>;
using TkrWriterProc = std::function<void(TkrWriter& AWriter)>;

// What a persistent object sees while it is stored or loaded: it names the data it keeps itself.
class TkrFiler : public TkrObject {
 public:
  explicit TkrFiler(TkrStream& AStream) : FStream(&AStream) {}
  ~TkrFiler() override = default;
  TkrFiler(const TkrFiler&) = delete;
  TkrFiler& operator=(const TkrFiler&) = delete;

  // Writing: with AHasData the name and the data written by AWriteData are stored.
  // Reading: when the property being read has this name, AReadData reads its value.
  virtual void DefineProperty(const std::string& AName, const TkrReaderProc& AReadData,
                              const TkrWriterProc& AWriteData, bool AHasData) = 0;

  TkrStream& Stream() const { return *FStream; }

 private:
  TkrStream* FStream;
};

// Base of objects that can copy each other and keep data in form files.
class TkrPersistent : public TkrObject {
 public:
  TkrPersistent() = default;
  ~TkrPersistent() override = default;
  TkrPersistent(const TkrPersistent&) = delete;
  TkrPersistent& operator=(const TkrPersistent&) = delete;

  // The base cannot copy anything: raises EkrConvertError "Cannot assign ...".
  virtual void Assign(const TkrPersistent& ASource);
  virtual void DefineProperties(TkrFiler& AFiler);
  // The class name under which form files store the object.
  virtual std::string ClassName() const { return "TkrPersistent"; }
};

class TkrWriter : public TkrFiler {
 public:
  explicit TkrWriter(TkrStream& AStream) : TkrFiler(AStream) {}

  void DefineProperty(const std::string& AName, const TkrReaderProc& AReadData,
                      const TkrWriterProc& AWriteData, bool AHasData) override;

  void WriteValue(TkrValueType AValue);
  void WritePropName(const std::string& AName);
  void WriteInteger(std::int64_t AValue);
  void WriteBoolean(bool AValue);
  void WriteString(const std::string& AValue);
  void WriteListBegin() { WriteValue(vaList); }
  void WriteListEnd() { WriteValue(vaNull); }

  // The object's defined properties, then the end marker of the block.
  void WriteProperties(TkrPersistent& AInstance);
};

// Reading raises EkrReadError for data that does not have the expected form; it never reads past the
// end of the stream.
class TkrReader : public TkrFiler {
 public:
  explicit TkrReader(TkrStream& AStream) : TkrFiler(AStream) {}

  void DefineProperty(const std::string& AName, const TkrReaderProc& AReadData,
                      const TkrWriterProc& AWriteData, bool AHasData) override;

  TkrValueType ReadValue();
  TkrValueType NextValue();
  bool EndOfList() { return NextValue() == vaNull; }
  void ReadListBegin();
  void ReadListEnd();
  std::string ReadPropName();
  std::int64_t ReadInteger();
  int ReadInt32();
  bool ReadBoolean();
  std::string ReadString();

  // Reads a block written by WriteProperties into the object. A property the object does not define
  // raises EkrReadError "Property <name> does not exist".
  void ReadProperties(TkrPersistent& AInstance);

 private:
  void ReadRaw(void* ABuffer, std::int64_t ACount);
  void CheckValue(TkrValueType AExpected);

  std::string FPropName;
  bool FCanHandle = false;
};

}  // namespace krinet
