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

/// The type markers of a form file's values.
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

/// Reads one property's value from AReader.
using TkrReaderProc = std::function<void(TkrReader& AReader)>;
/// Writes one property's value to AWriter.
using TkrWriterProc = std::function<void(TkrWriter& AWriter)>;

/// What a persistent object sees while it is stored or loaded: it names the data it keeps itself.
class TkrFiler : public TkrObject {
 public:
  /// A filer over AStream (not owned; it must outlive the filer).
  explicit TkrFiler(TkrStream& AStream) : FStream(&AStream) {}
  ~TkrFiler() override = default;
  TkrFiler(const TkrFiler&) = delete;
  TkrFiler& operator=(const TkrFiler&) = delete;

  /// Writing: with AHasData the name and the data written by AWriteData are stored.
  /// Reading: when the property being read has this name, AReadData reads its value.
  virtual void DefineProperty(const std::string& AName, const TkrReaderProc& AReadData,
                              const TkrWriterProc& AWriteData, bool AHasData) = 0;

  /// The stream read or written (not owned).
  TkrStream& Stream() const { return *FStream; }

 private:
  TkrStream* FStream;
};

/// Base of objects that can copy each other and keep data in form files.
class TkrPersistent : public TkrObject {
 public:
  TkrPersistent() = default;
  ~TkrPersistent() override = default;
  TkrPersistent(const TkrPersistent&) = delete;
  TkrPersistent& operator=(const TkrPersistent&) = delete;

  /// The base cannot copy anything: raises EkrConvertError "Cannot assign ...".
  virtual void Assign(const TkrPersistent& ASource);
  /// Declares the properties the object keeps itself; nothing in the base.
  virtual void DefineProperties(TkrFiler& AFiler);
  /// The class name under which form files store the object.
  virtual std::string ClassName() const { return "TkrPersistent"; }
};

/// Writes a persistent object's properties to a stream in the binary form-file format.
class TkrWriter : public TkrFiler {
 public:
  /// A writer onto AStream (not owned).
  explicit TkrWriter(TkrStream& AStream) : TkrFiler(AStream) {}

  void DefineProperty(const std::string& AName, const TkrReaderProc& AReadData,
                      const TkrWriterProc& AWriteData, bool AHasData) override;

  /// Writes the type marker AValue.
  void WriteValue(TkrValueType AValue);
  /// Writes a property name.
  void WritePropName(const std::string& AName);
  /// Writes an integer in the smallest type that holds it.
  void WriteInteger(std::int64_t AValue);
  /// Writes a boolean.
  void WriteBoolean(bool AValue);
  /// Writes a string (short or long form by its length).
  void WriteString(const std::string& AValue);
  /// Starts a list.
  void WriteListBegin() { WriteValue(vaList); }
  /// Ends a list (or a block of properties).
  void WriteListEnd() { WriteValue(vaNull); }

  /// The object's defined properties, then the end marker of the block.
  void WriteProperties(TkrPersistent& AInstance);
};

/// Reading raises EkrReadError for data that does not have the expected form; it never reads past the
/// end of the stream.
class TkrReader : public TkrFiler {
 public:
  /// A reader of AStream (not owned).
  explicit TkrReader(TkrStream& AStream) : TkrFiler(AStream) {}

  void DefineProperty(const std::string& AName, const TkrReaderProc& AReadData,
                      const TkrWriterProc& AWriteData, bool AHasData) override;

  /// Reads a type marker.
  TkrValueType ReadValue();
  /// The next type marker, without reading it.
  TkrValueType NextValue();
  /// Whether the next value is the end of a list.
  bool EndOfList() { return NextValue() == vaNull; }
  /// Reads the start of a list; raises EkrReadError when the next value is no list.
  void ReadListBegin();
  /// Reads the end of a list; raises EkrReadError when the next value is no end marker.
  void ReadListEnd();
  /// Reads a property name.
  std::string ReadPropName();
  /// Reads an integer of any integer type.
  std::int64_t ReadInteger();
  /// Reads an integer that fits 32 bits; raises EkrReadError otherwise.
  int ReadInt32();
  /// Reads a boolean.
  bool ReadBoolean();
  /// Reads a string.
  std::string ReadString();

  /// Reads a block written by WriteProperties into the object. A property the object does not define
  /// raises EkrReadError "Property <name> does not exist".
  void ReadProperties(TkrPersistent& AInstance);

 private:
  void ReadRaw(void* ABuffer, std::int64_t ACount);
  void CheckValue(TkrValueType AExpected);

  std::string FPropName;
  bool FCanHandle = false;
};

}  // namespace krinet
