// SPDX-License-Identifier: MIT
// The mail message model: the message component with its addresses, header settings and bodies, and
// the bodies themselves (text, attachment, inline image, nested multipart). The message composes itself
// into header and body lines (MessageSource) and keeps them until something changes, and reads
// whole messages back (LoadFrom...; the reader lives beside the model in krMessageParser.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mime/krEmailAddress.h"
#include "mime/krEncoder.h"
#include "mime/krMailHeader.h"
#include "platform/krClasses.h"
#include "platform/krFiler.h"
#include "platform/krStreams.h"
#include "platform/krSysUtils.h"

namespace krinet {

/// The Priority of a message, written as its Importance and X-Priority fields.
enum TkrMessagePriority { mpLow, mpNormal, mpHigh };
/// How the message is composed: MIME, or the old UUencode form for attachments (mfNone: MIME).
enum TkrMessageFormat { mfNone, mfMIME, mfUUencode };
/// What reading does with part data that fail to decode: keep what decodes, keep the data undecoded, or
/// raise.
enum TkrMessageErrorProcessing { meExtractMaximumData, meIgnore, meStop };
/// What reading a message left out because it went beyond a limit; bit n of Defects() is value n.
enum TkrMessageDefect {
  mdHeaderFieldTooLong,   ///< a header field longer than MaxHeaderFieldSize was cut there
  mdHeaderTooLarge,       ///< the fields after MaxHeaderSize bytes of a header were left out
  mdTooManyHeaderFields,  ///< the fields after MaxHeaderFields of a header were left out
  mdTooManyParts          ///< the parts after the 10,000th were kept undecoded as one part
};

class TkrMailMessage;
class TkrMessageBodies;
class TkrMessageBody;
class TkrMessageReader;

/// A handler that supplies the stream of an attachment sets AHandled and hands the stream over in AData
/// (the body frees it after use). It may also change the file name.
using TkrGetBodyStreamEvent =
    std::function<void(TkrObject* Sender, TkrMessageBody* ABody, std::string& AFileName,
                       std::unique_ptr<TkrStream>& AData, bool& AHandled)>;
/// Raised after an attachment's decoded data was delivered to AData, named AFileName.
using TkrAttachmentSavedEvent = std::function<void(TkrObject* Sender, TkrMessageBody* ABody,
                                                   const std::string& AFileName, TkrStream& AData)>;
/// Raised after a body received decoded data AData.
using TkrBodyDataAddedEvent = std::function<void(TkrObject* Sender, TkrMessageBody* ABody, TkrStream& AData)>;
/// Progress of encoding ABody: ABytesProceed of ATotalBytes source bytes.
using TkrBodyEncodingProgress = std::function<void(TkrObject* Sender, TkrMessageBody* ABody,
                                                   std::int64_t ABytesProceed, std::int64_t ATotalBytes)>;

/// Receives the lines of a message as it is composed, one at a time, each without its line break.
class TkrMessageLineSink {
 public:
  virtual ~TkrMessageLineSink() = default;
  /// Takes one line (ASize bytes at AData, no line break).
  virtual void AddLine(const char* AData, std::size_t ASize) = 0;
  /// Takes the line ALine.
  void AddLine(const std::string& ALine) { AddLine(ALine.data(), ALine.size()); }
  /// Takes ASize bytes of base64 text at AData: lines of ALineChars characters, each ended by CR LF
  /// but the last, which may be shorter. Handed on line by line unless the sink takes the block whole.
  virtual void AddBase64Block(const char* AData, std::size_t ASize, std::size_t ALineChars) {
    const std::size_t Step = ALineChars + 2;
    std::size_t P = 0;
    for (; P + Step <= ASize; P += Step) AddLine(AData + P, ALineChars);
    if (P < ASize) AddLine(AData + P, ASize - P < ALineChars ? ASize - P : ALineChars);
  }
  /// About ACount more lines are coming.
  virtual void ReserveLines(std::int64_t ACount) { (void)ACount; }
  /// False for a sink that only measures: base64 data is then not encoded, and AddBase64Lines says
  /// how many bytes it would have been made of.
  virtual bool WantsBase64Data() const { return true; }
  /// Told, by a sink that does not want base64 data, that ADataBytes bytes would make lines of ALineChars.
  virtual void AddBase64Lines(std::int64_t ADataBytes, int ALineChars) {
    (void)ADataBytes;
    (void)ALineChars;
  }
};

/// The sink of MessageSource: the lines go into a string list.
class TkrStringListLineSink : public TkrMessageLineSink {
 public:
  /// A sink that appends to ALines (not owned; it must outlive the sink).
  explicit TkrStringListLineSink(TkrStringList& ALines) : FLines(ALines) {}
  using TkrMessageLineSink::AddLine;
  /// Appends the line to the list.
  void AddLine(const char* AData, std::size_t ASize) override { FLines.Add(std::string(AData, ASize)); }
  void ReserveLines(std::int64_t ACount) override {
    FLines.Reserve(FLines.Count() + static_cast<int>(ACount));
  }

 private:
  TkrStringList& FLines;
};

/// What the message calls on a linked signer while it composes: Sign adds the signature field to the
/// composed lines. The DKIM component implements it.
class TkrMessageSigner : public TkrComponent {
 public:
  /// A signer owned by AOwner (may be nullptr).
  explicit TkrMessageSigner(TkrComponent* AOwner = nullptr) : TkrComponent(AOwner) {}
  ~TkrMessageSigner() override = default;
  /// Adds the signature field to AMessage, the composed message lines.
  virtual void Sign(TkrStringList& AMessage) = 0;
  /// Whether the signer can sign a message that is streamed: it is given the body line by line
  /// (BeginBody, AddBodyLine) and then signs the header alone (SignHeader). False by default: the
  /// message is then composed whole and Sign signs it.
  virtual bool CanSignStreamed() const { return false; }
  /// Starts the body of a streamed signing.
  virtual void BeginBody() {}
  /// One body line, without its line break.
  virtual void AddBodyLine(const char* AData, std::size_t ASize) {
    (void)AData;
    (void)ASize;
  }
  /// Adds the signature to AHeader (the header lines up to the empty line that ends them) for the
  /// body given since BeginBody.
  virtual void SignHeader(TkrStringList& AHeader) { (void)AHeader; }
};

/// Transfer-encoding names ("7bit", "quoted-printable", "base64", "", "8bit") by method.
std::string EncodingName(TkrEncodeMethod AMethod);
/// The character after the last "\", "/" or ":" of a path, to its end.
std::string ExtractFileNamePart(const std::string& APath);
/// Characters that cannot stand in a file name become AReplacement; a trailing space or dot is removed
/// and an empty result becomes AReplacement.
std::string GetValidFileName(const std::string& AName, char AReplacement = '_');
/// AName + "@" + the current date-time as a number + "." + a random number from 0 to 999.
std::string GenerateContentId(const std::string& AName);

// ---------------------------------------------------------------------------------------------
// Bodies

/// The ordered, owned list of the bodies of a message.
class TkrMessageBodies : public TkrPersistent {
 public:
  /// Creates a body for the list it is given.
  using TBodyFactory = std::function<std::unique_ptr<TkrMessageBody>(TkrMessageBodies*)>;

  /// A list notifying AOwner (not owned) of changes.
  explicit TkrMessageBodies(TkrMailMessage* AOwner);
  ~TkrMessageBodies() override;

  /// The message that is notified of changes (for a nested list, the outermost message).
  TkrMailMessage* Owner() const { return FOwner; }
  /// The message whose own list this is (the nested message for a nested list).
  TkrMailMessage* Holder() const { return FHolder; }
  /// Number of bodies.
  int Count() const { return static_cast<int>(FItems.size()); }
  /// Raises EkrListError for an index out of range.
  TkrMessageBody* Items(int AIndex) const;
  /// The body at AIndex (owned by the list); raises EkrListError for an index out of range.
  TkrMessageBody& operator[](int AIndex) const { return *Items(AIndex); }
  /// First body, for range-for.
  TkrIndexIterator<TkrMessageBodies> begin() const { return {this, 0}; }
  /// Past the last body.
  TkrIndexIterator<TkrMessageBodies> end() const { return {this, Count()}; }
  /// Index of ABody; -1 when it is not in the list.
  int IndexOf(const TkrMessageBody* ABody) const;

  template <class T>
  /// Appends a new body of class T and returns it (owned by the list).
  T* Add() {
    return static_cast<T*>(
        AddBody([](TkrMessageBodies* O) { return std::unique_ptr<TkrMessageBody>(new T(O)); }));
  }
  /// A body of a registered class; nullptr when the name is not registered.
  TkrMessageBody* Add(const std::string& AClassName);
  /// Appends a text/plain body holding AText and returns it (owned by the list).
  class TkrTextBody* AddText(const std::string& AText);
  /// Appends a text/html body holding AHtml and returns it (owned by the list).
  class TkrTextBody* AddHtml(const std::string& AHtml);
  /// Appends an attachment read from the file AFileName when composed, and returns it (owned by the list).
  class TkrAttachmentBody* AddAttachment(const std::string& AFileName);
  /// Appends an inline image read from the file AFileName, with a new ContentID, and returns it (owned by the
  /// list).
  class TkrImageBody* AddImage(const std::string& AFileName);
  /// Appends a multipart body (its parts in its Bodies) and returns it (owned by the list).
  class TkrMultipartBody* AddMultipart();

  /// Deletes the body at AIndex; raises EkrListError for an index out of range.
  void Delete(int AIndex);
  /// Moves the body at ACurIndex to ANewIndex.
  void Move(int ACurIndex, int ANewIndex);
  /// Deletes every body.
  void Clear();

  /// Replaces the bodies with copies of those of ASource (a TkrMessageBodies).
  void Assign(const TkrPersistent& ASource) override;
  /// Declares the bodies to the form filer (stored as binary data).
  void DefineProperties(TkrFiler& AFiler) override;
  /// "TkrMessageBodies".
  std::string ClassName() const override { return "TkrMessageBodies"; }
  /// Reads the bodies as WriteData wrote them.
  virtual void ReadData(TkrReader& AReader);
  /// Writes each body's class name and data.
  virtual void WriteData(TkrWriter& AWriter);

  /// The class registry of bodies used when reading form files; the library's body classes are there.
  static void RegisterBodyClass(const std::string& AClassName, TBodyFactory AFactory);
  /// The factory registered for AClassName; empty when none is.
  static TBodyFactory FindBodyClass(const std::string& AClassName);

 private:
  friend class TkrMultipartBody;
  friend class TkrMailMessage;
  TkrMessageBody* AddBody(const TBodyFactory& AFactory);
  void Notify();

  TkrMailMessage* FOwner;
  /// The message whose own list this is (the nested message for a nested list).
  TkrMailMessage* FHolder;
  std::vector<std::unique_ptr<TkrMessageBody>> FItems;
};

/// One MIME part. Bodies are made only by a body list (TkrMessageBodies::Add...).
class TkrMessageBody : public TkrPersistent {
 public:
  ~TkrMessageBody() override;

  /// The list that owns the body.
  TkrMessageBodies* Owner() const { return FOwner; }
  /// The message the body belongs to (the outermost one), or nullptr.
  TkrMailMessage* GetMailMessage() const;

  /// The MIME type of the part ("text/plain", "application/pdf"); empty lets the body choose.
  const std::string& ContentType() const { return FContentType; }
  /// Sets ContentType.
  virtual void SetContentType(const std::string& AValue);
  /// The transfer encoding; cmNone (the default) lets the body choose one for its data.
  TkrEncodeMethod Encoding() const { return FEncoding; }
  /// Sets Encoding.
  void SetEncoding(TkrEncodeMethod AValue);
  /// "inline" or "attachment"; empty writes no Content-Disposition.
  const std::string& ContentDisposition() const { return FContentDisposition; }
  /// Sets ContentDisposition.
  void SetContentDisposition(const std::string& AValue);
  /// The encoder of the body's transfer encoding (owned by the body).
  const TkrEncoder& Encoder() const { return *FEncoder; }
  /// The encoder of the body's transfer encoding (owned by the body).
  TkrEncoder& Encoder() { return *FEncoder; }
  /// More header fields of the part, one "Name: value" per line.
  const TkrStringList& ExtraFields() const { return *FExtraFields; }
  /// More header fields of the part, one "Name: value" per line.
  TkrStringList& ExtraFields() { return *FExtraFields; }
  /// Copies AValue into ExtraFields.
  void SetExtraFields(const TkrStringList& AValue) { FExtraFields->Assign(AValue); }
  /// Lower-case names of the header fields the body writes and reads itself.
  const TkrStringList& KnownHeaderFields() const { return *FKnownHeaderFields; }
  /// Lower-case names of the header fields the body writes and reads itself.
  TkrStringList& KnownHeaderFields() { return *FKnownHeaderFields; }
  /// The part's header lines as read from a message.
  const TkrStringList& RawHeader() const { return *FRawHeader; }
  /// The part's header lines as read from a message.
  TkrStringList& RawHeader() { return *FRawHeader; }

  /// Size in bytes of the encoded data as read; 0 for a body that was not read.
  std::uint32_t EncodedSize() const { return FEncodedSize; }
  /// Number of encoded lines as read.
  int EncodedLines() const { return FEncodedLines; }
  /// Index of the part's first data line in the message it was read from.
  int SourceDataIndex() const { return FSourceDataIndex; }
  /// Sets SourceDataIndex.
  void SetSourceDataIndex(int AValue) { FSourceDataIndex = AValue; }
  /// Index of the part's first header line in the message it was read from.
  int SourceHeaderIndex() const { return FSourceHeaderIndex; }
  /// Sets SourceHeaderIndex.
  void SetSourceHeaderIndex(int AValue) { FSourceHeaderIndex = AValue; }

  /// Copies the content of ASource (a body of the same class).
  void Assign(const TkrPersistent& ASource) override;
  /// "TkrMessageBody".
  std::string ClassName() const override { return "TkrMessageBody"; }

  /// Reads the body's properties as WriteData wrote them.
  virtual void ReadData(TkrReader& AReader);
  /// Writes the body's properties for the form filer.
  virtual void WriteData(TkrWriter& AWriter);
  /// Whether EncodedSize and EncodedLines are stored with the body.
  virtual bool CanStoreEncodedInfo() const { return true; }
  /// The transfer encoding that applies: the message's forced one for a single-part message.
  virtual TkrEncodeMethod GetEncoding() const;
  /// Writes the part header; the base writes nothing.
  virtual void AssignBodyHeader(TkrMailHeaderFieldList& AHeaderList);
  /// Reads the part header: type, encoding, disposition and the extra fields.
  virtual void ParseBodyHeader(TkrMailHeaderFieldList& AHeaderList);
  /// The raw data to encode; nullptr when there is none.
  virtual std::unique_ptr<TkrStream> GetSourceStream() = 0;
  /// Where decoded data goes; nullptr means it is not decoded.
  virtual std::unique_ptr<TkrStream> GetDestinationStream() = 0;
  /// Called before decoded data is delivered.
  virtual void BeforeDataAdded(TkrStream& AData);
  /// Called with the decoded data AData of the part.
  virtual void DataAdded(TkrStream& AData);
  /// Decodes ASource with the body's transfer encoding into ADestination.
  virtual void DecodeData(TkrStream& ASource, TkrStream& ADestination);
  /// Encodes ASource with the body's transfer encoding into ADestination.
  virtual void EncodeData(TkrStream& ASource, TkrStream& ADestination);
  /// Creates the objects the body owns.
  virtual void AllocateObjects();
  /// Chooses a transfer encoding for the source data while none is chosen or forced.
  virtual void UpdateEncoding();
  /// Fills KnownHeaderFields.
  virtual void RegisterKnownFields();
  /// Empties the body's content and header.
  virtual void Clear();

  /// The source data encoded with GetEncoding, positioned at 0 (empty when there is no source).
  std::unique_ptr<TkrMemoryStream> GetEncodedData();
  /// Hands encoded part data (read from a message) to the body: decoded and delivered.
  void AddData(TkrStream& AData, int AEncodedLines);
  /// The same in steps, so that a large part is never held whole: BeginData opens the destination,
  /// AddDataStep decodes one piece (cut at a line end; ALast marks the piece that ends the part) and
  /// EndData delivers what was decoded.
  void BeginData();
  /// Decodes one piece AData of the part; ALast marks the piece that ends the part.
  void AddDataStep(TkrStream& AData, bool ALast);
  /// Delivers what was decoded; AEncodedLines is the part's number of encoded lines.
  void EndData(int AEncodedLines);
  /// Whether AddDataStep may be used for this body (the reader cuts base64 between whole groups).
  virtual bool CanDecodeInSteps() const { return false; }

 protected:
  /// A body of the list AOwner (which owns it).
  explicit TkrMessageBody(TkrMessageBodies* AOwner);
  /// Tells the message that this body changed.
  void Changed();
  /// Adds AName to KnownHeaderFields.
  void AddKnownField(const std::string& AName);
  /// Writes ExtraFields as header lines, made safe for one line each.
  void AddExtraFields(TkrMailHeaderFieldList& AHeaderList) const;

  /// Protected store of ContentType.
  std::string FContentType;
  /// Protected store of Encoding.
  TkrEncodeMethod FEncoding = cmNone;
  /// Protected store of ContentDisposition.
  std::string FContentDisposition;
  /// Protected store of EncodedSize.
  std::uint32_t FEncodedSize = 0;
  /// Protected store of EncodedLines.
  int FEncodedLines = 0;
  /// Protected store of SourceDataIndex.
  int FSourceDataIndex = 0;
  /// Protected store of SourceHeaderIndex.
  int FSourceHeaderIndex = 0;

 private:
  friend class TkrMessageBodies;
  friend class TkrMailMessage;
  friend class TkrMessageReader;
  void EncoderProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes);

  TkrMessageBodies* FOwner;
  std::unique_ptr<TkrEncoder> FEncoder;
  std::unique_ptr<TkrStringList> FExtraFields;
  std::unique_ptr<TkrStringList> FKnownHeaderFields;
  std::unique_ptr<TkrStringList> FRawHeader;
  /// Offsets added to the encoder's progress when the data is encoded in pieces.
  std::int64_t FProgressBase = 0;
  std::int64_t FProgressTotal = -1;
  /// State of a decoding in steps.
  std::unique_ptr<TkrStream> FPendingDestination;
  std::int64_t FPendingSize = 0;
  bool FPendingStopped = false;
};

/// A text part (text/plain by default, text/html for AddHtml) holding its lines in Strings.
class TkrTextBody : public TkrMessageBody {
 public:
  /// A text body of the list AOwner (which owns it).
  explicit TkrTextBody(TkrMessageBodies* AOwner);
  ~TkrTextBody() override = default;

  /// The charset of this part; empty means the message's CharSet.
  const std::string& CharSet() const { return FCharSet; }
  /// Sets CharSet.
  void SetCharSet(const std::string& AValue);
  /// Its own CharSet in a multipart message, the message's in a single-part one.
  std::string EffectiveCharSet() const;
  /// The charset the text is written in: the effective one (the message's when that is empty), or
  /// "utf-8" when that cannot carry the text and the message's KeepCharSet is not set.
  std::string WrittenCharSet() const;
  /// The text, one line per entry (owned by the body).
  const TkrStringList& Strings() const { return *FStrings; }
  /// The text, one line per entry (owned by the body).
  TkrStringList& Strings() { return *FStrings; }
  /// Copies AValue into Strings.
  void SetStrings(const TkrStringList& AValue) { FStrings->Assign(AValue); }

  /// Copies the content of ASource (a TkrTextBody).
  void Assign(const TkrPersistent& ASource) override;
  /// "TkrTextBody".
  std::string ClassName() const override { return "TkrTextBody"; }
  /// Reads the body's properties and text.
  void ReadData(TkrReader& AReader) override;
  /// Writes the body's properties and text.
  void WriteData(TkrWriter& AWriter) override;
  void AssignBodyHeader(TkrMailHeaderFieldList& AHeaderList) override;
  /// Reads the part header and the charset.
  void ParseBodyHeader(TkrMailHeaderFieldList& AHeaderList) override;
  std::unique_ptr<TkrStream> GetSourceStream() override;
  std::unique_ptr<TkrStream> GetDestinationStream() override;
  /// Takes the decoded text into Strings, converted from its charset.
  void DataAdded(TkrStream& AData) override;
  /// Creates Strings.
  void AllocateObjects() override;
  /// Empties the text and the charset.
  void Clear() override;

 private:
  void StringsChanged();

  std::string FCharSet;
  std::unique_ptr<TkrStringList> FStrings;
};

/// A file part: its data come from FileName (or OnLoadAttachment) when composed and go to OnSaveAttachment
/// when read.
class TkrAttachmentBody : public TkrMessageBody {
 public:
  /// An attachment body of the list AOwner (which owns it).
  explicit TkrAttachmentBody(TkrMessageBodies* AOwner);
  ~TkrAttachmentBody() override = default;

  /// The Content-ID without angle brackets, by which HTML refers to the part ("cid:..."); empty writes none.
  const std::string& ContentID() const { return FContentID; }
  /// Sets ContentID.
  void SetContentID(const std::string& AValue);
  /// The file the data are read from when composing, or the file name of a part read (without folder).
  const std::string& FileName() const { return FFileName; }
  /// Sets FileName; the name in the message is its last path part unless DisplayFileName is set.
  virtual void SetFileName(const std::string& AValue);
  /// The file name written in the message; empty uses the name part of FileName.
  const std::string& DisplayFileName() const { return FDisplayFileName; }
  /// Sets DisplayFileName.
  void SetDisplayFileName(const std::string& AValue);

  /// Copies the content of ASource (a TkrAttachmentBody).
  void Assign(const TkrPersistent& ASource) override;
  /// "TkrAttachmentBody".
  std::string ClassName() const override { return "TkrAttachmentBody"; }
  /// Reads the body's properties.
  void ReadData(TkrReader& AReader) override;
  /// Writes the body's properties.
  void WriteData(TkrWriter& AWriter) override;
  TkrEncodeMethod GetEncoding() const override;
  void AssignBodyHeader(TkrMailHeaderFieldList& AHeaderList) override;
  /// Reads the part header, the file name and the Content-ID.
  void ParseBodyHeader(TkrMailHeaderFieldList& AHeaderList) override;
  std::unique_ptr<TkrStream> GetSourceStream() override;
  std::unique_ptr<TkrStream> GetDestinationStream() override;
  /// Hands the decoded data to OnSaveAttachment (or keeps nothing when no handler takes it).
  void DataAdded(TkrStream& AData) override;
  void UpdateEncoding() override;
  /// Fills KnownHeaderFields.
  void RegisterKnownFields() override;
  /// Empties the file names and the Content-ID.
  void Clear() override;
  bool CanDecodeInSteps() const override;

 protected:
  /// ContentID without one pair of enclosing angle brackets, from the part's "Content-ID".
  void ParseContentId(TkrMailHeaderFieldList& AHeaderList);

  /// Protected store of ContentID.
  std::string FContentID;
  /// Protected store of FileName.
  std::string FFileName;
  /// Protected store of DisplayFileName.
  std::string FDisplayFileName;

 private:
  /// Takes the file name a load or save handler chose, without re-running the encoding choice.
  void TakeHandlerFileName(const std::string& AName);

  bool FCheckFileExists = false;
  bool FLoadingSource = false;
};

/// An inline image of an HTML letter: an attachment with an image type and "inline" disposition.
class TkrImageBody : public TkrAttachmentBody {
 public:
  /// An image body of the list AOwner (which owns it).
  explicit TkrImageBody(TkrMessageBodies* AOwner);
  ~TkrImageBody() override = default;

  /// "TkrImageBody".
  std::string ClassName() const override { return "TkrImageBody"; }
  /// Sets FileName and the image type from its extension.
  void SetFileName(const std::string& AValue) override;
  void AssignBodyHeader(TkrMailHeaderFieldList& AHeaderList) override;
  /// Reads the part header.
  void ParseBodyHeader(TkrMailHeaderFieldList& AHeaderList) override;
  /// Empties the body.
  void Clear() override;
};

/// A multipart part (ContentType "multipart/mixed", "multipart/alternative", ...) holding its own parts.
class TkrMultipartBody : public TkrMessageBody {
 public:
  /// A multipart body of the list AOwner (which owns it).
  explicit TkrMultipartBody(TkrMessageBodies* AOwner);
  ~TkrMultipartBody() override;

  /// The nested message whose bodies are the nested parts and whose Boundary is this part's boundary.
  const TkrMailMessage& Message() const { return *FMessage; }
  /// The nested message (owned by the body).
  TkrMailMessage& Message() { return *FMessage; }
  /// The nested parts.
  const TkrMessageBodies& Bodies() const;
  /// The nested parts.
  TkrMessageBodies& Bodies();
  /// The type= parameter of the part (for multipart/related, the type of its root part); empty writes none.
  const std::string& ContentSubType() const { return FContentSubType; }
  /// Sets ContentSubType.
  void SetContentSubType(const std::string& AValue);
  /// The boundary of the nested parts; made up when composed if empty.
  const std::string& Boundary() const;
  /// Sets Boundary.
  void SetBoundary(const std::string& AValue);

  /// Copies the content of ASource (a TkrMultipartBody), nested parts included.
  void Assign(const TkrPersistent& ASource) override;
  /// "TkrMultipartBody".
  std::string ClassName() const override { return "TkrMultipartBody"; }
  /// Reads the body's properties and nested parts.
  void ReadData(TkrReader& AReader) override;
  /// Writes the body's properties and nested parts.
  void WriteData(TkrWriter& AWriter) override;
  /// False: a multipart body stores no encoded size.
  bool CanStoreEncodedInfo() const override { return false; }
  void AssignBodyHeader(TkrMailHeaderFieldList& AHeaderList) override;
  /// Reads the part header and the boundary.
  void ParseBodyHeader(TkrMailHeaderFieldList& AHeaderList) override;
  std::unique_ptr<TkrStream> GetSourceStream() override;
  std::unique_ptr<TkrStream> GetDestinationStream() override;
  /// Parses the decoded data as the nested parts.
  void DataAdded(TkrStream& AData) override;
  /// Creates the nested message.
  void AllocateObjects() override;
  /// Empties the nested parts.
  void Clear() override;

 private:
  std::unique_ptr<TkrMailMessage> FMessage;
  std::string FContentSubType;
};

// ---------------------------------------------------------------------------------------------
// The message

/// A mail message: its header as properties and its parts as bodies; composes itself (MessageSource) and
/// reads a message (LoadFrom...).
class TkrMailMessage : public TkrComponent {
 public:
  /// An empty message owned by AOwner (may be nullptr): charset "iso-8859-1", type "text/plain", Date now.
  explicit TkrMailMessage(TkrComponent* AOwner = nullptr);
  ~TkrMailMessage() override;

  /// The parts of the message (owned by it).
  const TkrMessageBodies& Bodies() const { return *FBodies; }
  /// The parts of the message (owned by it).
  TkrMessageBodies& Bodies() { return *FBodies; }
  /// Replaces the bodies with copies of AValue's.
  void SetBodies(const TkrMessageBodies& AValue) { FBodies->Assign(AValue); }
  /// The Subject, as text (encoded for the header as needed); empty by default.
  const std::string& Subject() const { return FSubject; }
  /// Sets Subject.
  void SetSubject(const std::string& AValue);
  /// The From address (owned by the message).
  const TkrEmailAddressItem& From() const { return *FFrom; }
  /// The From address (owned by the message).
  TkrEmailAddressItem& From() { return *FFrom; }
  /// Copies the name and address of AValue into From.
  void SetFrom(const TkrEmailAddressItem& AValue);
  /// The To addresses (owned by the message).
  const TkrEmailAddressList& ToList() const { return *FToList; }
  /// The To addresses (owned by the message).
  TkrEmailAddressList& ToList() { return *FToList; }
  /// Replaces the To addresses with copies of AValue's.
  void SetToList(const TkrEmailAddressList& AValue);
  /// The Cc addresses (owned by the message).
  const TkrEmailAddressList& CCList() const { return *FCCList; }
  /// The Cc addresses (owned by the message).
  TkrEmailAddressList& CCList() { return *FCCList; }
  /// Replaces the Cc addresses with copies of AValue's.
  void SetCCList(const TkrEmailAddressList& AValue);
  /// The Bcc addresses (owned by the message; the SMTP client sends to them and drops the field).
  const TkrEmailAddressList& BCCList() const { return *FBCCList; }
  /// The Bcc addresses (owned by the message).
  TkrEmailAddressList& BCCList() { return *FBCCList; }
  /// Replaces the Bcc addresses with copies of AValue's.
  void SetBCCList(const TkrEmailAddressList& AValue);
  /// The priority; default mpNormal.
  TkrMessagePriority Priority() const { return FPriority; }
  /// Sets Priority.
  void SetPriority(TkrMessagePriority AValue);
  /// The Date field as a TkrDateTime in local time; the time the message was made, by default.
  TkrDateTime Date() const { return FDate; }
  /// Sets Date.
  void SetDate(TkrDateTime AValue);
  /// The charset of the header and of the text bodies that name none; default "iso-8859-1" (see KeepCharSet).
  const std::string& CharSet() const { return FCharSet; }
  /// Sets CharSet.
  void SetCharSet(const std::string& AValue);
  /// The top-level Content-Type; default "text/plain" (multipart types are chosen by BuildMessage).
  const std::string& ContentType() const { return FContentType; }
  /// Sets ContentType.
  void SetContentType(const std::string& AValue);
  /// The type= parameter of a multipart/related message (the type of its root part); empty writes none.
  const std::string& ContentSubType() const { return FContentSubType; }
  /// Sets ContentSubType.
  void SetContentSubType(const std::string& AValue);
  /// The top-level Content-Disposition; empty (the default) writes none.
  const std::string& ContentDisposition() const { return FContentDisposition; }
  /// Sets ContentDisposition.
  void SetContentDisposition(const std::string& AValue);
  /// MIME (mfNone, the default, and mfMIME) or the old UUencode form.
  TkrMessageFormat MessageFormat() const { return FMessageFormat; }
  /// Sets MessageFormat.
  void SetMessageFormat(TkrMessageFormat AValue);
  /// The transfer encoding of a single-part message; cmNone (the default) lets its body choose.
  TkrEncodeMethod Encoding() const { return FEncoding; }
  /// Sets Encoding.
  void SetEncoding(TkrEncodeMethod AValue);
  /// How header text that needs encoding is encoded (cmBase64 or cmQuotedPrintable); cmNone (the default)
  /// chooses by charset.
  TkrEncodeMethod HeaderEncoding() const { return FHeaderEncoding; }
  /// Sets HeaderEncoding.
  void SetHeaderEncoding(TkrEncodeMethod AValue);
  /// The X-MimeOLE field; empty (the default) writes none.
  const std::string& MimeOLE() const { return FMimeOLE; }
  /// Sets MimeOLE.
  void SetMimeOLE(const std::string& AValue);
  /// The X-Mailer field; empty (the default) writes none.
  const std::string& Mailer() const { return FMailer; }
  /// Sets Mailer.
  void SetMailer(const std::string& AValue);
  /// The Reply-To field, an address list as text; empty (the default) writes none.
  const std::string& ReplyTo() const { return FReplyTo; }
  /// Sets ReplyTo.
  void SetReplyTo(const std::string& AValue);
  /// The References field, one message identifier per line (owned by the message).
  const TkrStringList& References() const { return *FReferences; }
  /// The References field, one message identifier per line (owned by the message).
  TkrStringList& References() { return *FReferences; }
  /// Copies AValue into References.
  void SetReferences(const TkrStringList& AValue) { FReferences->Assign(AValue); }
  /// The Newsgroups field, one group per line (owned by the message).
  const TkrStringList& NewsGroups() const { return *FNewsGroups; }
  /// The Newsgroups field, one group per line (owned by the message).
  TkrStringList& NewsGroups() { return *FNewsGroups; }
  /// Copies AValue into NewsGroups.
  void SetNewsGroups(const TkrStringList& AValue) { FNewsGroups->Assign(AValue); }
  /// Other header fields, one "Name: value" per line (owned by the message); reading puts unknown fields
  /// here.
  const TkrStringList& ExtraFields() const { return *FExtraFields; }
  /// Other header fields, one "Name: value" per line (owned by the message).
  TkrStringList& ExtraFields() { return *FExtraFields; }
  /// Copies AValue into ExtraFields.
  void SetExtraFields(const TkrStringList& AValue) { FExtraFields->Assign(AValue); }
  /// The Disposition-Notification-To address (asks for a read receipt); empty (the default) writes none.
  const std::string& ReadReceiptTo() const { return FReadReceiptTo; }
  /// Sets ReadReceiptTo.
  void SetReadReceiptTo(const std::string& AValue);
  /// The Message-ID value; empty (the default) lets the SMTP client make one when sending.
  const std::string& MessageID() const { return FMessageID; }
  /// A new identifier replaces the Message-ID field of composed lines in place (an unsigned message is
  /// not composed again); it notifies like every setter.
  void SetMessageID(const std::string& AValue);
  /// The In-Reply-To field; empty (the default) writes none.
  const std::string& InReplyTo() const { return FInReplyTo; }
  /// Sets InReplyTo.
  void SetInReplyTo(const std::string& AValue);
  /// The List-Unsubscribe field; empty (the default) writes none.
  const std::string& ListUnsubscribe() const { return FListUnsubscribe; }
  /// Sets ListUnsubscribe.
  void SetListUnsubscribe(const std::string& AValue);
  /// Width in characters that header lines are folded to and quoted-printable lines wrapped at; default 76.
  int CharsPerLine() const { return FCharsPerLine; }
  /// Sets CharsPerLine.
  void SetCharsPerLine(int AValue);
  /// Whether text holding ESC (ISO-2022 charsets) may go without base64; default false.
  bool AllowESC() const { return FAllowESC; }
  /// Sets AllowESC.
  void SetAllowESC(bool AValue);
  /// Whether attachment names go in both forms, name= and RFC 2231 name*=; default false (a name that needs
  /// encoding gets name*= only).
  bool UseHeaderEncodingExtensions() const { return FUseHeaderEncodingExtensions; }
  /// Sets UseHeaderEncodingExtensions.
  void SetUseHeaderEncodingExtensions(bool AValue);
  /// Keep CharSet for text it cannot carry, accepting "?" for the characters it lacks. By default a
  /// text, subject, name or file name that CharSet cannot carry is written in UTF-8 and labelled so.
  bool KeepCharSet() const { return FKeepCharSet; }
  /// Sets KeepCharSet (default false).
  void SetKeepCharSet(bool AValue);
  /// Set when the message goes to a server that offers SMTPUTF8: address fields then keep their UTF-8
  /// form. Otherwise the domain of every header address is written in ACE form.
  bool SmtpUtf8() const { return FSmtpUtf8; }
  /// Sets SmtpUtf8 (default false).
  void SetSmtpUtf8(bool AValue);
  /// True when the message can only be sent with SMTPUTF8: an address has a non-ASCII local part, or
  /// SmtpUtf8 is set and a header address is written with UTF-8 characters.
  bool NeedsSmtpUtf8() const;
  /// Without SMTPUTF8 (AServerOffersSmtpUtf8 false), raises EkrIdnError naming the first sender or
  /// recipient address that has a non-ASCII local part; such a message must not be sent at all.
  void CheckSmtpUtf8(bool AServerOffersSmtpUtf8) const;
  /// What reading does with part data that fail to decode; default meExtractMaximumData.
  TkrMessageErrorProcessing ErrorProcessing() const { return FErrorProcessing; }
  /// Sets ErrorProcessing.
  void SetErrorProcessing(TkrMessageErrorProcessing AValue);
  /// The largest header field kept when reading, in bytes with its line ends (default 102400, as a
  /// receiver's header_size_limit); the rest of a longer field is left out and flagged.
  int MaxHeaderFieldSize() const { return FMaxHeaderFieldSize; }
  /// Sets MaxHeaderFieldSize.
  void SetMaxHeaderFieldSize(int AValue) { FMaxHeaderFieldSize = AValue; }
  /// The most bytes of one header (the message's or a part's) kept when reading (default 1 MiB).
  int MaxHeaderSize() const { return FMaxHeaderSize; }
  /// Sets MaxHeaderSize.
  void SetMaxHeaderSize(int AValue) { FMaxHeaderSize = AValue; }
  /// The most fields of one header kept when reading (default 10,000).
  int MaxHeaderFields() const { return FMaxHeaderFields; }
  /// Sets MaxHeaderFields.
  void SetMaxHeaderFields(int AValue) { FMaxHeaderFields = AValue; }
  /// What the last read left out at a limit: bit n set for TkrMessageDefect n; 0 when nothing was.
  std::uint32_t Defects() const { return FDefects; }
  /// Whether the last read left out something for ADefect.
  bool HasDefect(TkrMessageDefect ADefect) const { return (FDefects >> ADefect) & 1u; }
  /// Records ADefect on the message (the reader calls it when it hits a limit).
  void AddDefect(TkrMessageDefect ADefect) { FDefects |= 1u << ADefect; }
  /// The linked signer (a TkrDkim) that signs the composed message; not owned, nullptr (the default) for
  /// none.
  TkrMessageSigner* Dkim() const { return FDkim; }
  /// Links AValue (not owned; cleared when it goes away).
  void SetDkim(TkrMessageSigner* AValue);

  /// The multipart boundary; replaced by GenerateBoundary each time the header is composed.
  const std::string& Boundary() const { return FBoundary; }
  /// Sets Boundary.
  void SetBoundary(const std::string& AValue);
  /// Depth of BeginUpdate calls not yet ended.
  int UpdateCount() const { return FUpdateCount; }
  /// Depth of the reads under way (nonzero while a message is being read).
  int ParseCount() const { return FParseCount; }
  /// Lower-case names of the header fields the message writes and reads itself.
  const TkrStringList& KnownHeaderFields() const { return *FKnownHeaderFields; }

  /// Raised after a change of the message.
  TkrNotifyEvent OnChanged;
  /// Asks where a received attachment's data go (see TkrGetBodyStreamEvent).
  TkrGetBodyStreamEvent OnSaveAttachment;
  /// Asks for the data of an attachment being composed (see TkrGetBodyStreamEvent); not handled, FileName is
  /// read.
  TkrGetBodyStreamEvent OnLoadAttachment;
  /// Raised after an attachment's data were delivered.
  TkrAttachmentSavedEvent OnAttachmentSaved;
  /// Raised after a body received decoded data.
  TkrBodyDataAddedEvent OnDataAdded;
  /// Raised while a body is encoded.
  TkrBodyEncodingProgress OnEncodingProgress;

  /// Replaces the bodies with a letter: AText as text/plain, AHtml as text/html (either may be empty; both:
  /// multipart/alternative).
  void BuildMessage(const std::string& AText, const std::string& AHtml);
  /// AImages and AAttachments are file names; nullptr counts as empty.
  void BuildMessage(const std::string& AText, const std::string& AHtml, const TkrStringList* AImages,
                    const TkrStringList* AAttachments);
  /// The composed message (header, empty line, bodies), composed on first use and kept until the next
  /// change (a new MessageID edits it). The caller may edit it in place. When composing fails nothing is
  /// kept.
  TkrStringList& MessageSource();

  /// Starts a batch of changes: OnChanged waits until the matching EndUpdate.
  void BeginUpdate();
  /// Ends a batch; the outermost EndUpdate announces a change once.
  void EndUpdate();
  /// Announces a change: the composed lines are dropped and OnChanged is raised (after the batch).
  void Changed();
  /// The header encoding that applies: HeaderEncoding, or the one CharSet calls for.
  TkrEncodeMethod GetHeaderEncoding() const;
  /// Draws a new multipart boundary that clashes with no enclosing one.
  void GenerateBoundary();

  /// Appends the composed header lines to ALines.
  void ComposeHeader(TkrStringList& ALines);
  /// Appends the composed bodies to ALines.
  void ComposeBodies(TkrStringList& ALines);
  /// Sends the composed bodies to ASink, line by line.
  void ComposeBodies(TkrMessageLineSink& ASink);
  /// Sends the encoded data of ABody to ASink, line by line.
  void ComposeBodyData(TkrMessageLineSink& ASink, TkrMessageBody& ABody);

  /// Whether MessageSource holds composed lines (kept until the next change).
  bool HasComposedSource() const { return FSource->Count() > 0; }
  /// Whether the message can be composed line by line into a sink (ComposeStreamHeader, then
  /// ComposeStreamBodies) with the lines MessageSource would hold: not with a linked signer that
  /// needs the whole message (one that signs streamed is fine), nor with newsgroups, whose Lines
  /// field counts the body lines first.
  bool CanComposeStreamed() const;
  /// The header of a streamed composition, with the preamble of a multipart message after it; a new
  /// boundary is drawn. A linked signer that signs streamed is given the body in a pass of its own
  /// here and adds its signature to the header. The caller may edit the lines before they go.
  void ComposeStreamHeader(TkrStringList& ALines);
  /// The bodies under the header ComposeStreamHeader made; may run more than once (a measuring pass,
  /// then the real one), each time with the same lines: the boundaries of nested parts are drawn on
  /// the first pass after ComposeStreamHeader and kept. Nothing is kept after that.
  void ComposeStreamBodies(TkrMessageLineSink& ASink);

  /// Reads a whole message (everything the model held before is replaced): the header fields into the
  /// properties and the parts into bodies. Line ends may be CR LF or LF; a stream or file is read in
  /// blocks, and attachment data is decoded in steps as it comes.
  void LoadFromLines(const TkrStringList& ALines);
  /// Reads a message from AStream (from its position to its end); raises EkrMailMessageError for malformed
  /// input when ErrorProcessing is meStop.
  void LoadFromStream(TkrStream& AStream);
  /// Reads the message file AFileName; raises EkrFileStreamError when it cannot be read.
  void LoadFromFile(const std::string& AFileName);
  /// The bytes of a message.
  void LoadFromString(const std::string& AData);
  /// The top-level header fields into the properties: addresses, subject, date, priority, the
  /// identifiers and lists, and every other field into ExtraFields.
  void ParseHeaderFields(TkrMailHeaderFieldList& AHeaderList);

  /// Rebuilds the bodies from message lines whose header has been read.
  void ParseBodies(TkrStringList& ALines);
  /// Reads the part header at line AIndex of ALines and creates the body it calls for; nullptr for none.
  TkrMessageBody* ParsePartHeader(int AIndex, TkrStringList& ALines);
  /// Copies the header lines from AStartIndex into ARawHeader; returns the index of the empty line that
  /// ends them (the last index when none does).
  static int CollectRawHeader(int AStartIndex, const TkrStringList& ALines, TkrStringList& ARawHeader);
  /// The fields of ARawHeader that are not in AKnownFields, one "Name: value" line each.
  void ExtractExtraFields(TkrStringList& ARawHeader, const TkrStringList& AKnownFields,
                          TkrStringList& AExtraFields) const;
  /// Adds a line of part data being read.
  void AddDataLine(const std::string& AText);
  /// Hands the part data read so far to ABody.
  void FlushBodyData(TkrMessageBody* ABody, int AEncodedLines);
  /// Whether ALine starts a UUencoded file ("begin 644 name"); AFileName gets its name.
  static bool IsUUBegin(const std::string& ALine, std::string& AFileName);
  /// Whether ALine ends a UUencoded file ("end").
  static bool IsUUEnd(const std::string& ALine);
  /// Removes text bodies that hold no text.
  void RemoveEmptyTextBodies();

  /// The attachment bodies (image bodies excluded) and image bodies, nested ones included; kept until
  /// the next change.
  const std::vector<TkrAttachmentBody*>& Attachments();
  /// The image bodies, nested ones included; kept until the next change.
  const std::vector<TkrImageBody*>& Images();

  /// Resets the message to the defaults (SetDefaults).
  virtual void Clear();
  /// Creates the body for a part of type AContentType and disposition ADisposition in ABodies (owned by it).
  virtual TkrMessageBody* CreateBody(TkrMessageBodies& ABodies, const std::string& AContentType,
                                     const std::string& ADisposition);
  /// Creates the one body of a single-part message from its lines.
  virtual TkrMessageBody* CreateSingleBody(TkrStringList& ALines, TkrMessageBodies& ABodies);
  /// Creates an attachment for a UUencoded file AFileName in ABodies (owned by it).
  virtual TkrAttachmentBody* CreateUUEncodedAttachment(TkrMessageBodies& ABodies,
                                                       const std::string& AFileName);
  /// Raises OnChanged.
  virtual void DoChanged();
  /// Raises OnSaveAttachment.
  virtual void DoSaveAttachment(TkrMessageBody* ABody, std::string& AFileName,
                                std::unique_ptr<TkrStream>& AData, bool& AHandled);
  /// Raises OnLoadAttachment.
  virtual void DoLoadAttachment(TkrMessageBody* ABody, std::string& AFileName,
                                std::unique_ptr<TkrStream>& AData, bool& AHandled);
  /// Raises OnAttachmentSaved.
  virtual void DoAttachmentSaved(TkrMessageBody* ABody, const std::string& AFileName, TkrStream& AData);
  /// Raises OnDataAdded.
  virtual void DoDataAdded(TkrMessageBody* ABody, TkrStream& AData);
  /// Raises OnEncodingProgress.
  virtual void DoEncodingProgress(TkrMessageBody* ABody, std::int64_t ABytesProceed,
                                  std::int64_t ATotalBytes);
  /// Reads the top-level content settings (format, type, subtype, boundary, charset) from a header.
  virtual void ParseContentType(TkrMailHeaderFieldList& AHeaderList);
  /// Writes the top-level Content-Type (with its charset, boundary and type parameters).
  virtual void AssignContentType(TkrMailHeaderFieldList& AHeaderList);
  /// Whether the message has more than one body or a multipart content type.
  virtual bool IsMultipart() const;
  /// Fills KnownHeaderFields.
  virtual void RegisterKnownFields();
  /// Sets every property to its default and removes the bodies.
  virtual void SetDefaults();

 protected:
  void Loaded() override;
  void Notification(TkrComponent* AComponent, TkrOperation AOperation) override;

 private:
  friend class TkrMultipartBody;
  void AddTextBodies(TkrMessageBodies& ABodies, const std::string& AText, const std::string& AHtml,
                     std::string& AReportedType);
  void AddRelatedPart(TkrMessageBodies& ABodies, const std::string& AText, const std::string& AHtml,
                      const TkrStringList& AImages, std::string& ARootType);
  void StringListChanged();
  /// True when ABoundary equals, or is a prefix of, or starts with, a boundary of an enclosing message.
  bool BoundaryClashes(const std::string& ABoundary) const;
  /// The number of multipart parts this message is nested in (0 for a top-level message).
  int NestingDepth() const;

  friend class TkrMessageReader;
  void LoadFrom(const std::function<void(TkrMessageReader&)>& ARead);

  std::unique_ptr<TkrMessageBodies> FBodies;
  std::string FSubject;
  std::unique_ptr<TkrEmailAddressItem> FFrom;
  std::unique_ptr<TkrEmailAddressList> FToList;
  std::unique_ptr<TkrEmailAddressList> FCCList;
  std::unique_ptr<TkrEmailAddressList> FBCCList;
  TkrMessagePriority FPriority = mpNormal;
  TkrDateTime FDate = 0;
  std::string FCharSet;
  std::string FContentType;
  std::string FContentSubType;
  std::string FContentDisposition;
  TkrMessageFormat FMessageFormat = mfNone;
  TkrEncodeMethod FEncoding = cmNone;
  TkrEncodeMethod FHeaderEncoding = cmNone;
  std::string FMimeOLE;
  std::string FMailer;
  std::string FReplyTo;
  std::unique_ptr<TkrStringList> FReferences;
  std::unique_ptr<TkrStringList> FNewsGroups;
  std::unique_ptr<TkrStringList> FExtraFields;
  std::string FReadReceiptTo;
  std::string FMessageID;
  std::string FInReplyTo;
  std::string FListUnsubscribe;
  int FCharsPerLine = 76;
  bool FAllowESC = false;
  bool FUseHeaderEncodingExtensions = false;
  bool FKeepCharSet = false;
  bool FSmtpUtf8 = false;
  TkrMessageErrorProcessing FErrorProcessing = meExtractMaximumData;
  TkrMessageSigner* FDkim = nullptr;
  int FMaxHeaderFieldSize = 102400;
  int FMaxHeaderSize = 1 << 20;
  int FMaxHeaderFields = 10000;
  std::uint32_t FDefects = 0;

  std::string FBoundary;
  std::unique_ptr<TkrStringList> FSource;
  int FUpdateCount = 0;
  int FParseCount = 0;
  std::unique_ptr<TkrStringList> FKnownHeaderFields;
  int FLinesInsertIndex = 0;
  std::unique_ptr<TkrMemoryStream> FDataStream;
  bool FCachesValid = false;
  std::vector<TkrAttachmentBody*> FAttachmentList;
  std::vector<TkrImageBody*> FImageList;
  /// Set on the nested message of a multipart body.
  TkrMultipartBody* FParentBody = nullptr;
  /// A change reported while composing (an attachment handler may rename its file) makes the
  /// composition run again instead of dropping half-composed lines.
  bool FComposing = false;
  bool FChangedWhileComposing = false;
  // Set after the first streamed pass over the bodies: nested parts keep the boundaries drawn then.
  bool FKeepNestedBoundaries = false;
  // Set while MessageSource composes: the whole message is signed by Sign, not streamed.
  bool FComposingWhole = false;
};

}  // namespace krinet
