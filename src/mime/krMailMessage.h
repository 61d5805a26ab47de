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

enum TkrMessagePriority { mpLow, mpNormal, mpHigh };
enum TkrMessageFormat { mfNone, mfMIME, mfUUencode };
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

// A handler that supplies the stream of an attachment sets AHandled and hands the stream over in AData
// (the body frees it after use). It may also change the file name.
using TkrGetBodyStreamEvent =
    std::function<void(TkrObject* Sender, TkrMessageBody* ABody, std::string& AFileName,
                       std::unique_ptr<TkrStream>& AData, bool& AHandled)>;
using TkrAttachmentSavedEvent = std::function<void(TkrObject* Sender, TkrMessageBody* ABody,
                                                   const std::string& AFileName, TkrStream& AData)>;
using TkrBodyDataAddedEvent = std::function<void(TkrObject* Sender, TkrMessageBody* ABody, TkrStream& AData)>;
using TkrBodyEncodingProgress = std::function<void(TkrObject* Sender, TkrMessageBody* ABody,
                                                   std::int64_t ABytesProceed, std::int64_t ATotalBytes)>;

// Receives the lines of a message as it is composed, one at a time, each without its line break.
class TkrMessageLineSink {
 public:
  virtual ~TkrMessageLineSink() = default;
  virtual void AddLine(const char* AData, std::size_t ASize) = 0;
  void AddLine(const std::string& ALine) { AddLine(ALine.data(), ALine.size()); }
  // About ACount more lines are coming.
  virtual void ReserveLines(std::int64_t ACount) { (void)ACount; }
  // False for a sink that only measures: base64 data is then not encoded, and AddBase64Lines says
  // how many bytes it would have been made of.
  virtual bool WantsBase64Data() const { return true; }
  virtual void AddBase64Lines(std::int64_t ADataBytes, int ALineChars) {
    (void)ADataBytes;
    (void)ALineChars;
  }
};

// The sink of MessageSource: the lines go into a string list.
class TkrStringListLineSink : public TkrMessageLineSink {
 public:
  explicit TkrStringListLineSink(TkrStringList& ALines) : FLines(ALines) {}
  using TkrMessageLineSink::AddLine;
  void AddLine(const char* AData, std::size_t ASize) override { FLines.Add(std::string(AData, ASize)); }
  void ReserveLines(std::int64_t ACount) override {
    FLines.Reserve(FLines.Count() + static_cast<int>(ACount));
  }

 private:
  TkrStringList& FLines;
};

// What the message calls on a linked signer while it composes: Sign adds the signature field to the
// composed lines. The DKIM component implements it.
class TkrMessageSigner : public TkrComponent {
 public:
  explicit TkrMessageSigner(TkrComponent* AOwner = nullptr) : TkrComponent(AOwner) {}
  ~TkrMessageSigner() override = default;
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

// Transfer-encoding names ("7bit", "quoted-printable", "base64", "", "8bit") by method.
std::string EncodingName(TkrEncodeMethod AMethod);
// The character after the last "\", "/" or ":" of a path, to its end.
std::string ExtractFileNamePart(const std::string& APath);
// Characters that cannot stand in a file name become AReplacement; a trailing space or dot is removed
// and an empty result becomes AReplacement.
std::string GetValidFileName(const std::string& AName, char AReplacement = '_');
// AName + "@" + the current date-time as a number + "." + a random number from 0 to 999.
std::string GenerateContentId(const std::string& AName);

// ---------------------------------------------------------------------------------------------
// Bodies

// The ordered, owned list of the bodies of a message.
class TkrMessageBodies : public TkrPersistent {
 public:
  using TBodyFactory = std::function<std::unique_ptr<TkrMessageBody>(TkrMessageBodies*)>;

  explicit TkrMessageBodies(TkrMailMessage* AOwner);
  ~TkrMessageBodies() override;

  // The message that is notified of changes (for a nested list, the outermost message).
  TkrMailMessage* Owner() const { return FOwner; }
  /// The message whose own list this is (the nested message for a nested list).
  TkrMailMessage* Holder() const { return FHolder; }
  int Count() const { return static_cast<int>(FItems.size()); }
  // Raises EkrListError for an index out of range.
  TkrMessageBody* Items(int AIndex) const;
  int IndexOf(const TkrMessageBody* ABody) const;

  template <class T>
  T* Add() {
    return static_cast<T*>(
        AddBody([](TkrMessageBodies* O) { return std::unique_ptr<TkrMessageBody>(new T(O)); }));
  }
  // A body of a registered class; nullptr when the name is not registered.
  TkrMessageBody* Add(const std::string& AClassName);
  class TkrTextBody* AddText(const std::string& AText);
  class TkrTextBody* AddHtml(const std::string& AHtml);
  class TkrAttachmentBody* AddAttachment(const std::string& AFileName);
  class TkrImageBody* AddImage(const std::string& AFileName);
  class TkrMultipartBody* AddMultipart();

  void Delete(int AIndex);
  void Move(int ACurIndex, int ANewIndex);
  void Clear();

  void Assign(const TkrPersistent& ASource) override;
  void DefineProperties(TkrFiler& AFiler) override;
  std::string ClassName() const override { return "TkrMessageBodies"; }
  virtual void ReadData(TkrReader& AReader);
  virtual void WriteData(TkrWriter& AWriter);

  // The class registry of bodies used when reading form files; the library's body classes are there.
  static void RegisterBodyClass(const std::string& AClassName, TBodyFactory AFactory);
  static TBodyFactory FindBodyClass(const std::string& AClassName);

 private:
  friend class TkrMultipartBody;
  friend class TkrMailMessage;
  TkrMessageBody* AddBody(const TBodyFactory& AFactory);
  void Notify();

  TkrMailMessage* FOwner;
  // The message whose own list this is (the nested message for a nested list).
  TkrMailMessage* FHolder;
  std::vector<std::unique_ptr<TkrMessageBody>> FItems;
};

// One MIME part. Bodies are made only by a body list (TkrMessageBodies::Add...).
class TkrMessageBody : public TkrPersistent {
 public:
  ~TkrMessageBody() override;

  TkrMessageBodies* Owner() const { return FOwner; }
  TkrMailMessage* GetMailMessage() const;

  const std::string& ContentType() const { return FContentType; }
  virtual void SetContentType(const std::string& AValue);
  TkrEncodeMethod Encoding() const { return FEncoding; }
  void SetEncoding(TkrEncodeMethod AValue);
  const std::string& ContentDisposition() const { return FContentDisposition; }
  void SetContentDisposition(const std::string& AValue);
  const TkrEncoder& Encoder() const { return *FEncoder; }
  TkrEncoder& Encoder() { return *FEncoder; }
  const TkrStringList& ExtraFields() const { return *FExtraFields; }
  TkrStringList& ExtraFields() { return *FExtraFields; }
  void SetExtraFields(const TkrStringList& AValue) { FExtraFields->Assign(AValue); }
  const TkrStringList& KnownHeaderFields() const { return *FKnownHeaderFields; }
  TkrStringList& KnownHeaderFields() { return *FKnownHeaderFields; }
  const TkrStringList& RawHeader() const { return *FRawHeader; }
  TkrStringList& RawHeader() { return *FRawHeader; }

  std::uint32_t EncodedSize() const { return FEncodedSize; }
  int EncodedLines() const { return FEncodedLines; }
  int SourceDataIndex() const { return FSourceDataIndex; }
  void SetSourceDataIndex(int AValue) { FSourceDataIndex = AValue; }
  int SourceHeaderIndex() const { return FSourceHeaderIndex; }
  void SetSourceHeaderIndex(int AValue) { FSourceHeaderIndex = AValue; }

  void Assign(const TkrPersistent& ASource) override;
  std::string ClassName() const override { return "TkrMessageBody"; }

  virtual void ReadData(TkrReader& AReader);
  virtual void WriteData(TkrWriter& AWriter);
  virtual bool CanStoreEncodedInfo() const { return true; }
  // The transfer encoding that applies: the message's forced one for a single-part message.
  virtual TkrEncodeMethod GetEncoding() const;
  // Writes the part header; the base writes nothing.
  virtual void AssignBodyHeader(TkrMailHeaderFieldList& AHeaderList);
  virtual void ParseBodyHeader(TkrMailHeaderFieldList& AHeaderList);
  // The raw data to encode; nullptr when there is none.
  virtual std::unique_ptr<TkrStream> GetSourceStream() = 0;
  // Where decoded data goes; nullptr means it is not decoded.
  virtual std::unique_ptr<TkrStream> GetDestinationStream() = 0;
  virtual void BeforeDataAdded(TkrStream& AData);
  virtual void DataAdded(TkrStream& AData);
  virtual void DecodeData(TkrStream& ASource, TkrStream& ADestination);
  virtual void EncodeData(TkrStream& ASource, TkrStream& ADestination);
  virtual void AllocateObjects();
  // Chooses a transfer encoding for the source data while none is chosen or forced.
  virtual void UpdateEncoding();
  virtual void RegisterKnownFields();
  virtual void Clear();

  // The source data encoded with GetEncoding, positioned at 0 (empty when there is no source).
  std::unique_ptr<TkrMemoryStream> GetEncodedData();
  // Hands encoded part data (read from a message) to the body: decoded and delivered.
  void AddData(TkrStream& AData, int AEncodedLines);
  // The same in steps, so that a large part is never held whole: BeginData opens the destination,
  // AddDataStep decodes one piece (cut at a line end; ALast marks the piece that ends the part) and
  // EndData delivers what was decoded.
  void BeginData();
  void AddDataStep(TkrStream& AData, bool ALast);
  void EndData(int AEncodedLines);
  // Whether AddDataStep may be used for this body (the reader cuts base64 between whole groups).
  virtual bool CanDecodeInSteps() const { return false; }

 protected:
  explicit TkrMessageBody(TkrMessageBodies* AOwner);
  // Tells the message that this body changed.
  void Changed();
  void AddKnownField(const std::string& AName);
  // Writes ExtraFields as header lines, made safe for one line each.
  void AddExtraFields(TkrMailHeaderFieldList& AHeaderList) const;

  std::string FContentType;
  TkrEncodeMethod FEncoding = cmNone;
  std::string FContentDisposition;
  std::uint32_t FEncodedSize = 0;
  int FEncodedLines = 0;
  int FSourceDataIndex = 0;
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
  // Offsets added to the encoder's progress when the data is encoded in pieces.
  std::int64_t FProgressBase = 0;
  std::int64_t FProgressTotal = -1;
  // State of a decoding in steps.
  std::unique_ptr<TkrStream> FPendingDestination;
  std::int64_t FPendingSize = 0;
  bool FPendingStopped = false;
};

class TkrTextBody : public TkrMessageBody {
 public:
  explicit TkrTextBody(TkrMessageBodies* AOwner);
  ~TkrTextBody() override = default;

  const std::string& CharSet() const { return FCharSet; }
  void SetCharSet(const std::string& AValue);
  // Its own CharSet in a multipart message, the message's in a single-part one.
  std::string EffectiveCharSet() const;
  // The charset the text is written in: the effective one (the message's when that is empty), or
  // "utf-8" when that cannot carry the text and the message's KeepCharSet is not set.
  std::string WrittenCharSet() const;
  const TkrStringList& Strings() const { return *FStrings; }
  TkrStringList& Strings() { return *FStrings; }
  void SetStrings(const TkrStringList& AValue) { FStrings->Assign(AValue); }

  void Assign(const TkrPersistent& ASource) override;
  std::string ClassName() const override { return "TkrTextBody"; }
  void ReadData(TkrReader& AReader) override;
  void WriteData(TkrWriter& AWriter) override;
  void AssignBodyHeader(TkrMailHeaderFieldList& AHeaderList) override;
  void ParseBodyHeader(TkrMailHeaderFieldList& AHeaderList) override;
  std::unique_ptr<TkrStream> GetSourceStream() override;
  std::unique_ptr<TkrStream> GetDestinationStream() override;
  void DataAdded(TkrStream& AData) override;
  void AllocateObjects() override;
  void Clear() override;

 private:
  void StringsChanged();

  std::string FCharSet;
  std::unique_ptr<TkrStringList> FStrings;
};

class TkrAttachmentBody : public TkrMessageBody {
 public:
  explicit TkrAttachmentBody(TkrMessageBodies* AOwner);
  ~TkrAttachmentBody() override = default;

  const std::string& ContentID() const { return FContentID; }
  void SetContentID(const std::string& AValue);
  const std::string& FileName() const { return FFileName; }
  virtual void SetFileName(const std::string& AValue);
  const std::string& DisplayFileName() const { return FDisplayFileName; }
  void SetDisplayFileName(const std::string& AValue);

  void Assign(const TkrPersistent& ASource) override;
  std::string ClassName() const override { return "TkrAttachmentBody"; }
  void ReadData(TkrReader& AReader) override;
  void WriteData(TkrWriter& AWriter) override;
  TkrEncodeMethod GetEncoding() const override;
  void AssignBodyHeader(TkrMailHeaderFieldList& AHeaderList) override;
  void ParseBodyHeader(TkrMailHeaderFieldList& AHeaderList) override;
  std::unique_ptr<TkrStream> GetSourceStream() override;
  std::unique_ptr<TkrStream> GetDestinationStream() override;
  void DataAdded(TkrStream& AData) override;
  void UpdateEncoding() override;
  void RegisterKnownFields() override;
  void Clear() override;
  bool CanDecodeInSteps() const override;

 protected:
  // ContentID without one pair of enclosing angle brackets, from the part's "Content-ID".
  void ParseContentId(TkrMailHeaderFieldList& AHeaderList);

  std::string FContentID;
  std::string FFileName;
  std::string FDisplayFileName;

 private:
  // Takes the file name a load or save handler chose, without re-running the encoding choice.
  void TakeHandlerFileName(const std::string& AName);

  bool FCheckFileExists = false;
  bool FLoadingSource = false;
};

class TkrImageBody : public TkrAttachmentBody {
 public:
  explicit TkrImageBody(TkrMessageBodies* AOwner);
  ~TkrImageBody() override = default;

  std::string ClassName() const override { return "TkrImageBody"; }
  void SetFileName(const std::string& AValue) override;
  void AssignBodyHeader(TkrMailHeaderFieldList& AHeaderList) override;
  void ParseBodyHeader(TkrMailHeaderFieldList& AHeaderList) override;
  void Clear() override;
};

class TkrMultipartBody : public TkrMessageBody {
 public:
  explicit TkrMultipartBody(TkrMessageBodies* AOwner);
  ~TkrMultipartBody() override;

  // The nested message whose bodies are the nested parts and whose Boundary is this part's boundary.
  const TkrMailMessage& Message() const { return *FMessage; }
  TkrMailMessage& Message() { return *FMessage; }
  const TkrMessageBodies& Bodies() const;
  TkrMessageBodies& Bodies();
  const std::string& ContentSubType() const { return FContentSubType; }
  void SetContentSubType(const std::string& AValue);
  const std::string& Boundary() const;
  void SetBoundary(const std::string& AValue);

  void Assign(const TkrPersistent& ASource) override;
  std::string ClassName() const override { return "TkrMultipartBody"; }
  void ReadData(TkrReader& AReader) override;
  void WriteData(TkrWriter& AWriter) override;
  bool CanStoreEncodedInfo() const override { return false; }
  void AssignBodyHeader(TkrMailHeaderFieldList& AHeaderList) override;
  void ParseBodyHeader(TkrMailHeaderFieldList& AHeaderList) override;
  std::unique_ptr<TkrStream> GetSourceStream() override;
  std::unique_ptr<TkrStream> GetDestinationStream() override;
  void DataAdded(TkrStream& AData) override;
  void AllocateObjects() override;
  void Clear() override;

 private:
  std::unique_ptr<TkrMailMessage> FMessage;
  std::string FContentSubType;
};

// ---------------------------------------------------------------------------------------------
// The message

class TkrMailMessage : public TkrComponent {
 public:
  explicit TkrMailMessage(TkrComponent* AOwner = nullptr);
  ~TkrMailMessage() override;

  const TkrMessageBodies& Bodies() const { return *FBodies; }
  TkrMessageBodies& Bodies() { return *FBodies; }
  void SetBodies(const TkrMessageBodies& AValue) { FBodies->Assign(AValue); }
  const std::string& Subject() const { return FSubject; }
  void SetSubject(const std::string& AValue);
  const TkrEmailAddressItem& From() const { return *FFrom; }
  TkrEmailAddressItem& From() { return *FFrom; }
  void SetFrom(const TkrEmailAddressItem& AValue);
  const TkrEmailAddressList& ToList() const { return *FToList; }
  TkrEmailAddressList& ToList() { return *FToList; }
  void SetToList(const TkrEmailAddressList& AValue);
  const TkrEmailAddressList& CCList() const { return *FCCList; }
  TkrEmailAddressList& CCList() { return *FCCList; }
  void SetCCList(const TkrEmailAddressList& AValue);
  const TkrEmailAddressList& BCCList() const { return *FBCCList; }
  TkrEmailAddressList& BCCList() { return *FBCCList; }
  void SetBCCList(const TkrEmailAddressList& AValue);
  TkrMessagePriority Priority() const { return FPriority; }
  void SetPriority(TkrMessagePriority AValue);
  TkrDateTime Date() const { return FDate; }
  void SetDate(TkrDateTime AValue);
  const std::string& CharSet() const { return FCharSet; }
  void SetCharSet(const std::string& AValue);
  const std::string& ContentType() const { return FContentType; }
  void SetContentType(const std::string& AValue);
  const std::string& ContentSubType() const { return FContentSubType; }
  void SetContentSubType(const std::string& AValue);
  const std::string& ContentDisposition() const { return FContentDisposition; }
  void SetContentDisposition(const std::string& AValue);
  TkrMessageFormat MessageFormat() const { return FMessageFormat; }
  void SetMessageFormat(TkrMessageFormat AValue);
  TkrEncodeMethod Encoding() const { return FEncoding; }
  void SetEncoding(TkrEncodeMethod AValue);
  TkrEncodeMethod HeaderEncoding() const { return FHeaderEncoding; }
  void SetHeaderEncoding(TkrEncodeMethod AValue);
  const std::string& MimeOLE() const { return FMimeOLE; }
  void SetMimeOLE(const std::string& AValue);
  const std::string& Mailer() const { return FMailer; }
  void SetMailer(const std::string& AValue);
  const std::string& ReplyTo() const { return FReplyTo; }
  void SetReplyTo(const std::string& AValue);
  const TkrStringList& References() const { return *FReferences; }
  TkrStringList& References() { return *FReferences; }
  void SetReferences(const TkrStringList& AValue) { FReferences->Assign(AValue); }
  const TkrStringList& NewsGroups() const { return *FNewsGroups; }
  TkrStringList& NewsGroups() { return *FNewsGroups; }
  void SetNewsGroups(const TkrStringList& AValue) { FNewsGroups->Assign(AValue); }
  const TkrStringList& ExtraFields() const { return *FExtraFields; }
  TkrStringList& ExtraFields() { return *FExtraFields; }
  void SetExtraFields(const TkrStringList& AValue) { FExtraFields->Assign(AValue); }
  const std::string& ReadReceiptTo() const { return FReadReceiptTo; }
  void SetReadReceiptTo(const std::string& AValue);
  const std::string& MessageID() const { return FMessageID; }
  // A new identifier replaces the Message-ID field of composed lines in place (an unsigned message is
  // not composed again); it notifies like every setter.
  void SetMessageID(const std::string& AValue);
  const std::string& InReplyTo() const { return FInReplyTo; }
  void SetInReplyTo(const std::string& AValue);
  const std::string& ListUnsubscribe() const { return FListUnsubscribe; }
  void SetListUnsubscribe(const std::string& AValue);
  int CharsPerLine() const { return FCharsPerLine; }
  void SetCharsPerLine(int AValue);
  bool AllowESC() const { return FAllowESC; }
  void SetAllowESC(bool AValue);
  bool UseHeaderEncodingExtensions() const { return FUseHeaderEncodingExtensions; }
  void SetUseHeaderEncodingExtensions(bool AValue);
  // Keep CharSet for text it cannot carry, accepting "?" for the characters it lacks. By default a
  // text, subject, name or file name that CharSet cannot carry is written in UTF-8 and labelled so.
  bool KeepCharSet() const { return FKeepCharSet; }
  void SetKeepCharSet(bool AValue);
  // Set when the message goes to a server that offers SMTPUTF8: address fields then keep their UTF-8
  // form. Otherwise the domain of every header address is written in ACE form.
  bool SmtpUtf8() const { return FSmtpUtf8; }
  void SetSmtpUtf8(bool AValue);
  // True when the message can only be sent with SMTPUTF8: an address has a non-ASCII local part, or
  // SmtpUtf8 is set and a header address is written with UTF-8 characters.
  bool NeedsSmtpUtf8() const;
  // Without SMTPUTF8 (AServerOffersSmtpUtf8 false), raises EkrIdnError naming the first sender or
  // recipient address that has a non-ASCII local part; such a message must not be sent at all.
  void CheckSmtpUtf8(bool AServerOffersSmtpUtf8) const;
  TkrMessageErrorProcessing ErrorProcessing() const { return FErrorProcessing; }
  void SetErrorProcessing(TkrMessageErrorProcessing AValue);
  /// The largest header field kept when reading, in bytes with its line ends (default 102400, as a
  /// receiver's header_size_limit); the rest of a longer field is left out and flagged.
  int MaxHeaderFieldSize() const { return FMaxHeaderFieldSize; }
  void SetMaxHeaderFieldSize(int AValue) { FMaxHeaderFieldSize = AValue; }
  /// The most bytes of one header (the message's or a part's) kept when reading (default 1 MiB).
  int MaxHeaderSize() const { return FMaxHeaderSize; }
  void SetMaxHeaderSize(int AValue) { FMaxHeaderSize = AValue; }
  /// The most fields of one header kept when reading (default 10,000).
  int MaxHeaderFields() const { return FMaxHeaderFields; }
  void SetMaxHeaderFields(int AValue) { FMaxHeaderFields = AValue; }
  /// What the last read left out at a limit: bit n set for TkrMessageDefect n; 0 when nothing was.
  std::uint32_t Defects() const { return FDefects; }
  /// Whether the last read left out something for ADefect.
  bool HasDefect(TkrMessageDefect ADefect) const { return (FDefects >> ADefect) & 1u; }
  /// Records ADefect on the message (the reader calls it when it hits a limit).
  void AddDefect(TkrMessageDefect ADefect) { FDefects |= 1u << ADefect; }
  TkrMessageSigner* Dkim() const { return FDkim; }
  void SetDkim(TkrMessageSigner* AValue);

  // The multipart boundary; replaced by GenerateBoundary each time the header is composed.
  const std::string& Boundary() const { return FBoundary; }
  void SetBoundary(const std::string& AValue);
  int UpdateCount() const { return FUpdateCount; }
  int ParseCount() const { return FParseCount; }
  const TkrStringList& KnownHeaderFields() const { return *FKnownHeaderFields; }

  TkrNotifyEvent OnChanged;
  TkrGetBodyStreamEvent OnSaveAttachment;
  TkrGetBodyStreamEvent OnLoadAttachment;
  TkrAttachmentSavedEvent OnAttachmentSaved;
  TkrBodyDataAddedEvent OnDataAdded;
  TkrBodyEncodingProgress OnEncodingProgress;

  void BuildMessage(const std::string& AText, const std::string& AHtml);
  // AImages and AAttachments are file names; nullptr counts as empty.
  void BuildMessage(const std::string& AText, const std::string& AHtml, const TkrStringList* AImages,
                    const TkrStringList* AAttachments);
  // The composed message (header, empty line, bodies), composed on first use and kept until the next
  // change (a new MessageID edits it). The caller may edit it in place. When composing fails nothing is
  // kept.
  TkrStringList& MessageSource();

  void BeginUpdate();
  void EndUpdate();
  void Changed();
  TkrEncodeMethod GetHeaderEncoding() const;
  void GenerateBoundary();

  void ComposeHeader(TkrStringList& ALines);
  void ComposeBodies(TkrStringList& ALines);
  void ComposeBodies(TkrMessageLineSink& ASink);
  void ComposeBodyData(TkrMessageLineSink& ASink, TkrMessageBody& ABody);

  // Whether MessageSource holds composed lines (kept until the next change).
  bool HasComposedSource() const { return FSource->Count() > 0; }
  // Whether the message can be composed line by line into a sink (ComposeStreamHeader, then
  // ComposeStreamBodies) with the lines MessageSource would hold: not with a linked signer that
  // needs the whole message (one that signs streamed is fine), nor with newsgroups, whose Lines
  // field counts the body lines first.
  bool CanComposeStreamed() const;
  // The header of a streamed composition, with the preamble of a multipart message after it; a new
  // boundary is drawn. A linked signer that signs streamed is given the body in a pass of its own
  // here and adds its signature to the header. The caller may edit the lines before they go.
  void ComposeStreamHeader(TkrStringList& ALines);
  // The bodies under the header ComposeStreamHeader made; may run more than once (a measuring pass,
  // then the real one), each time with the same lines: the boundaries of nested parts are drawn on
  // the first pass after ComposeStreamHeader and kept. Nothing is kept after that.
  void ComposeStreamBodies(TkrMessageLineSink& ASink);

  // Reads a whole message (everything the model held before is replaced): the header fields into the
  // properties and the parts into bodies. Line ends may be CR LF or LF; a stream or file is read in
  // blocks, and attachment data is decoded in steps as it comes.
  void LoadFromLines(const TkrStringList& ALines);
  void LoadFromStream(TkrStream& AStream);
  void LoadFromFile(const std::string& AFileName);
  // The bytes of a message.
  void LoadFromString(const std::string& AData);
  // The top-level header fields into the properties: addresses, subject, date, priority, the
  // identifiers and lists, and every other field into ExtraFields.
  void ParseHeaderFields(TkrMailHeaderFieldList& AHeaderList);

  // Rebuilds the bodies from message lines whose header has been read.
  void ParseBodies(TkrStringList& ALines);
  TkrMessageBody* ParsePartHeader(int AIndex, TkrStringList& ALines);
  // Copies the header lines from AStartIndex into ARawHeader; returns the index of the empty line that
  // ends them (the last index when none does).
  static int CollectRawHeader(int AStartIndex, const TkrStringList& ALines, TkrStringList& ARawHeader);
  // The fields of ARawHeader that are not in AKnownFields, one "Name: value" line each.
  void ExtractExtraFields(TkrStringList& ARawHeader, const TkrStringList& AKnownFields,
                          TkrStringList& AExtraFields) const;
  void AddDataLine(const std::string& AText);
  void FlushBodyData(TkrMessageBody* ABody, int AEncodedLines);
  static bool IsUUBegin(const std::string& ALine, std::string& AFileName);
  static bool IsUUEnd(const std::string& ALine);
  void RemoveEmptyTextBodies();

  // The attachment bodies (image bodies excluded) and image bodies, nested ones included; kept until
  // the next change.
  const std::vector<TkrAttachmentBody*>& Attachments();
  const std::vector<TkrImageBody*>& Images();

  virtual void Clear();
  virtual TkrMessageBody* CreateBody(TkrMessageBodies& ABodies, const std::string& AContentType,
                                     const std::string& ADisposition);
  virtual TkrMessageBody* CreateSingleBody(TkrStringList& ALines, TkrMessageBodies& ABodies);
  virtual TkrAttachmentBody* CreateUUEncodedAttachment(TkrMessageBodies& ABodies,
                                                       const std::string& AFileName);
  virtual void DoChanged();
  virtual void DoSaveAttachment(TkrMessageBody* ABody, std::string& AFileName,
                                std::unique_ptr<TkrStream>& AData, bool& AHandled);
  virtual void DoLoadAttachment(TkrMessageBody* ABody, std::string& AFileName,
                                std::unique_ptr<TkrStream>& AData, bool& AHandled);
  virtual void DoAttachmentSaved(TkrMessageBody* ABody, const std::string& AFileName, TkrStream& AData);
  virtual void DoDataAdded(TkrMessageBody* ABody, TkrStream& AData);
  virtual void DoEncodingProgress(TkrMessageBody* ABody, std::int64_t ABytesProceed,
                                  std::int64_t ATotalBytes);
  // Reads the top-level content settings (format, type, subtype, boundary, charset) from a header.
  virtual void ParseContentType(TkrMailHeaderFieldList& AHeaderList);
  virtual void AssignContentType(TkrMailHeaderFieldList& AHeaderList);
  virtual bool IsMultipart() const;
  virtual void RegisterKnownFields();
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
  // True when ABoundary equals, or is a prefix of, or starts with, a boundary of an enclosing message.
  bool BoundaryClashes(const std::string& ABoundary) const;
  // The number of multipart parts this message is nested in (0 for a top-level message).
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
  // Set on the nested message of a multipart body.
  TkrMultipartBody* FParentBody = nullptr;
  // A change reported while composing (an attachment handler may rename its file) makes the
  // composition run again instead of dropping half-composed lines.
  bool FComposing = false;
  bool FChangedWhileComposing = false;
  // Set after the first streamed pass over the bodies: nested parts keep the boundaries drawn then.
  bool FKeepNestedBoundaries = false;
  // Set while MessageSource composes: the whole message is signed by Sign, not streamed.
  bool FComposingWhole = false;
};

}  // namespace krinet
