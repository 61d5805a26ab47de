// SPDX-License-Identifier: MIT
#include "mime/krMailMessage.h"

#include <sys/stat.h>

#include <algorithm>

#include "mime/krMailMessageInternal.h"
#include "mime/krMailUtils.h"
#include "platform/krCommon.h"
#include "text/krIdnTranslator.h"
#include "text/krTranslator.h"
#include "text/krUtils.h"

namespace krinet {

using krmime::OneLine;
using krmime::ReceivedFileName;

namespace {

// A path that stat cannot reach counts as missing, and so does a directory. Anything else with
// that name counts as a file.
bool FileExists(const std::string& AFileName) {
  struct stat St {};
  return ::stat(AFileName.c_str(), &St) == 0 && !S_ISDIR(St.st_mode);
}

// Moves the line positions of parts from their container's own lines to those of the text around
// it. With an offset of 10, a part with its header at 2 and its data at 5 ends up at 12 and 15.
void ShiftSourceIndexes(TkrMessageBodies& ABodies, int AOffset) {
  for (int I = 0; I < ABodies.Count(); ++I) {
    TkrMessageBody* B = ABodies.Items(I);
    B->SetSourceDataIndex(B->SourceDataIndex() + AOffset);
    B->SetSourceHeaderIndex(B->SourceHeaderIndex() + AOffset);
    // Parts inside a nested multipart have to move by the same amount as the multipart itself, or
    // their positions would no longer agree with its own.
    if (auto* M = dynamic_cast<TkrMultipartBody*>(B)) ShiftSourceIndexes(M->Bodies(), AOffset);
  }
}

// Appends the lines of received text. Lines end at LF or CR LF; a lone CR stays in its line, so
// that text full of stray CRs does not turn into as many list entries.
void AppendReceivedLines(TkrStringList& ALines, std::string&& AText) {
  // One line without a break is moved in whole.
  if (!AText.empty() && AText.find('\n') == std::string::npos) {
    ALines.Add(std::move(AText));
    return;
  }
  std::size_t P = 0;
  while (P < AText.size()) {
    std::size_t E = AText.find('\n', P);
    const std::size_t Next = E == std::string::npos ? AText.size() : E + 1;
    if (E == std::string::npos) E = AText.size();
    if (E > P && AText[E - 1] == '\r' && E < AText.size()) --E;
    ALines.Add(AText.substr(P, E - P));
    P = Next;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TkrTextBody

TkrTextBody::TkrTextBody(TkrMessageBodies* AOwner) : TkrMessageBody(AOwner) {}

void TkrTextBody::SetCharSet(const std::string& AValue) {
  KrSetProperty(FCharSet, AValue, [this] { Changed(); });
}

// The part's own charset counts only when it stands alone or sits in a multipart message. In a
// message with a single body the message's charset applies, whatever FCharSet holds.
std::string TkrTextBody::EffectiveCharSet() const {
  const TkrMailMessage* M = GetMailMessage();
  if (!M || M->IsMultipart()) return FCharSet;
  return M->CharSet();
}

// The encoding depends on the text, so it is chosen again before the change is reported; whoever
// reacts to Changed then finds an encoding that fits the new text.
void TkrTextBody::StringsChanged() {
  UpdateEncoding();
  Changed();
}

void TkrTextBody::AllocateObjects() {
  TkrMessageBody::AllocateObjects();
  FStrings = std::make_unique<TkrStringList>();
  // The handler keeps a bare pointer to this body. That holds because the list belongs to the body
  // and goes away with it.
  FStrings->OnChange = [this](TkrObject*) { StringsChanged(); };
}

void TkrTextBody::Clear() {
  TkrMessageBody::Clear();
  FStrings->Clear();
  FContentType = "text/plain";
  const TkrMailMessage* M = GetMailMessage();
  FCharSet = M ? M->CharSet() : std::string();
}

void TkrTextBody::Assign(const TkrPersistent& ASource) {
  TkrMessageBody::Assign(ASource);
  if (const auto* Src = dynamic_cast<const TkrTextBody*>(&ASource)) {
    if (Src == this) return;
    // The charset is copied before the text. Assigning the text can run StringsChanged, which
    // chooses the encoding from bytes that GetSourceStream makes with this charset.
    FCharSet = Src->FCharSet;
    FStrings->Assign(*Src->FStrings);
  }
}

// Reads in the order WriteData writes: text, charset, then the inherited fields. The two methods
// have to change together, as the values carry no names here.
void TkrTextBody::ReadData(TkrReader& AReader) {
  FStrings->SetText(AReader.ReadString());
  FCharSet = AReader.ReadString();
  TkrMessageBody::ReadData(AReader);
}

void TkrTextBody::WriteData(TkrWriter& AWriter) {
  AWriter.WriteString(FStrings->Text());
  // Stores the charset in effect, not FCharSet, so the body of a single-part message keeps its
  // message's charset when it is read back elsewhere.
  AWriter.WriteString(EffectiveCharSet());
  TkrMessageBody::WriteData(AWriter);
}

// Gives the charset for outgoing text: the effective one, or the message's if that is empty,
// passed through CharSetOrUtf8 together with the text. AssignBodyHeader and GetSourceStream both
// ask here, so the charset named in the header is the one the bytes are written in.
std::string TkrTextBody::WrittenCharSet() const {
  std::string Cs = EffectiveCharSet();
  const TkrMailMessage* M = GetMailMessage();
  if (Cs.empty() && M) Cs = M->CharSet();
  return CharSetOrUtf8(FStrings->Text(), Cs, M && M->KeepCharSet());
}

void TkrTextBody::AssignBodyHeader(TkrMailHeaderFieldList& AHeaderList) {
  const std::string Type = OneLine(FContentType);
  AHeaderList.AddField("Content-Type", Type);
  const std::string Cs = OneLine(WrittenCharSet());
  // The charset is a parameter of Content-Type, so without a type there is no field to attach it
  // to.
  if (!Type.empty() && !Cs.empty()) AHeaderList.AddQuotedParameter("Content-Type", "charset", Cs);
  AHeaderList.AddField("Content-Transfer-Encoding", EncodingName(GetEncoding()));
  AddExtraFields(AHeaderList);
}

void TkrTextBody::ParseBodyHeader(TkrMailHeaderFieldList& AHeaderList) {
  TkrMessageBody::ParseBodyHeader(AHeaderList);
  // A part that names no type is plain text, and text that names no charset is US-ASCII.
  if (FContentType.empty()) FContentType = "text/plain";
  FCharSet =
      AHeaderList.GetPlainOrExtendedParameterValue(AHeaderList.GetFieldValue("Content-Type"), "charset");
  if (FCharSet.empty()) FCharSet = "us-ascii";
  // Uses the effective charset instead of the one just parsed, as the two differ when the
  // message's own charset takes precedence.
  AHeaderList.SetCharSet(EffectiveCharSet());
}

std::unique_ptr<TkrStream> TkrTextBody::GetSourceStream() {
  // Every line keeps its CR LF. The line source of composing adds no empty line after a final
  // break, so the 7bit and quoted-printable lines are the same, and base64 keeps the last break (and
  // an empty last line) that a user gave.
  const std::string T = FStrings->Text();
  auto S = std::make_unique<TkrMemoryStream>();
  S->WriteBytes(TkrTranslator::GetBytes(T, WrittenCharSet()));
  S->SetPosition(0);
  return S;
}

std::unique_ptr<TkrStream> TkrTextBody::GetDestinationStream() {
  return std::make_unique<TkrMemoryStream>();
}

void TkrTextBody::DataAdded(TkrStream& AData) {
  const std::int64_t Size = AData.Size();
  // Whatever the charset said, the local text is well-formed UTF-8 (bytes that mean nothing become
  // U+FFFD) and a zero byte does not end it.
  std::string Text;
  if (auto* Memory = dynamic_cast<TkrMemoryStream*>(&AData)) {
    Text = TkrTranslator::GetString(Memory->Memory(), static_cast<int>(Size), EffectiveCharSet());
  } else {
    TkrByteArray Bytes(static_cast<std::size_t>(Size));
    AData.SetPosition(0);
    if (Size > 0) AData.ReadBuffer(Bytes.data(), Size);
    Text = TkrTranslator::GetString(Bytes, EffectiveCharSet());
  }
  // ASCII text (most text, and the large shapes) is well-formed as it stands: no second copy.
  if (!std::all_of(Text.begin(), Text.end(), [](char C) { return static_cast<unsigned char>(C) < 0x80; }))
    Text = TkrTranslator::Utf8Sanitize(Text.data(), Text.size());
  std::replace(Text.begin(), Text.end(), '\0', ' ');
  FStrings->BeginUpdate();
  {
    TkrScopeGuard Update([this] { FStrings->EndUpdate(); });
    const bool EndsWithBreak = !Text.empty() && Text.back() == '\n';
    AppendReceivedLines(*FStrings, std::move(Text));
    // The only body of a message that is not multipart ends with the message, so its last CR LF
    // was its own, not a delimiter's; the reader removed it from line-based data. A break left at
    // the end then stood before an empty last line.
    const TkrMailMessage* Holder = Owner() ? Owner()->Holder() : nullptr;
    const TkrEncodeMethod E = GetEncoding();
    if (Holder && !Holder->IsMultipart() && Holder->MessageFormat() != mfUUencode && E != cmBase64 &&
        E != cmUUEncode && EndsWithBreak)
      FStrings->Add(std::string());
  }
  TkrMessageBody::DataAdded(AData);
}

// ---------------------------------------------------------------------------------------------
// TkrAttachmentBody

TkrAttachmentBody::TkrAttachmentBody(TkrMessageBodies* AOwner) : TkrMessageBody(AOwner) {}

void TkrAttachmentBody::SetContentID(const std::string& AValue) {
  KrSetProperty(FContentID, AValue, [this] { Changed(); });
}

void TkrAttachmentBody::SetFileName(const std::string& AValue) {
  // Setting the same name again does nothing, so a load or save handler that leaves the name alone
  // causes neither a new choice of encoding nor a change report.
  if (FFileName == AValue) return;
  FFileName = AValue;
  // A file that is not there yet leaves the encoding open instead of failing here. A load handler
  // may rename the file from inside, so the flag is restored rather than cleared.
  {
    TkrValueRestorer Checking(FCheckFileExists, true);
    UpdateEncoding();
  }
  Changed();
}

void TkrAttachmentBody::SetDisplayFileName(const std::string& AValue) {
  KrSetProperty(FDisplayFileName, AValue, [this] { Changed(); });
}

// Copies the fields directly instead of calling SetFileName, so the source file is not opened to
// choose an encoding.
void TkrAttachmentBody::Assign(const TkrPersistent& ASource) {
  TkrMessageBody::Assign(ASource);
  if (const auto* Src = dynamic_cast<const TkrAttachmentBody*>(&ASource)) {
    if (Src == this) return;
    FFileName = Src->FFileName;
    FContentID = Src->FContentID;
    FDisplayFileName = Src->FDisplayFileName;
    Changed();
  }
}

void TkrAttachmentBody::ReadData(TkrReader& AReader) {
  FFileName = AReader.ReadString();
  TkrMessageBody::ReadData(AReader);
}

void TkrAttachmentBody::WriteData(TkrWriter& AWriter) {
  AWriter.WriteString(FFileName);
  TkrMessageBody::WriteData(AWriter);
}

// The UUencode message format overrides the stored encoding without altering it, so the part's own
// choice applies again once the message returns to another format.
TkrEncodeMethod TkrAttachmentBody::GetEncoding() const {
  const TkrMailMessage* M = GetMailMessage();
  if (M && M->MessageFormat() == mfUUencode) return cmUUEncode;
  return TkrMessageBody::GetEncoding();
}

void TkrAttachmentBody::UpdateEncoding() {
  // The name a load handler hands back is stored while the source is being opened; choosing the
  // encoding again from inside would open the source once more.
  if (FLoadingSource) return;
  TkrMessageBody::UpdateEncoding();
}

// Only the four listed encodings qualify, and none does while the message ignores errors. As
// GetEncoding is asked and not FEncoding, each attachment of a message in UUencode format answers
// false.
bool TkrAttachmentBody::CanDecodeInSteps() const {
  const TkrMailMessage* M = GetMailMessage();
  if (M && M->ErrorProcessing() == meIgnore) return false;
  const TkrEncodeMethod E = GetEncoding();
  return E == cmNone || E == cm8Bit || E == cmQuotedPrintable || E == cmBase64;
}

void TkrAttachmentBody::RegisterKnownFields() {
  TkrMessageBody::RegisterKnownFields();
  AddKnownField("Content-Description");
  AddKnownField("Content-ID");
}

void TkrAttachmentBody::Clear() {
  TkrMessageBody::Clear();
  FFileName.clear();
  FContentType = "application/octet-stream";
  FContentID.clear();
  FDisplayFileName.clear();
  // A message-wide 8-bit setting (iso-2022-jp sets one for its text) would corrupt file data: an
  // attachment chooses its encoding from its content instead.
  if (FEncoding == cm8Bit) FEncoding = cmNone;
}

void TkrAttachmentBody::AssignBodyHeader(TkrMailHeaderFieldList& AHeaderList) {
  const TkrMailMessage* M = GetMailMessage();
  const bool Extensions = M && M->UseHeaderEncodingExtensions();
  const std::string Type = OneLine(FContentType);
  AHeaderList.AddField("Content-Type", Type);
  // The display name wins if there is one. Otherwise the last part of the file name is used, so
  // the local folder does not go out with the message.
  const std::string Name =
      OneLine(FDisplayFileName.empty() ? ExtractFileNamePart(FFileName) : FDisplayFileName);
  // A name that needs encoding goes in the RFC 2231 form alone, in UTF-8: an encoded word inside a
  // quoted parameter is not allowed, readers show it literally or report it, and some readers store
  // an RFC 2231 name with its bytes as they stand.
  const bool Plain = TkrIdnTranslator::IsAscii(Name);
  const std::string HeaderCharSet = AHeaderList.CharSet();
  // The header list is shared with whoever writes the rest of the header, so its charset is put
  // back on every way out, exceptions included.
  TkrScopeGuard RestoreCharSet([&] { AHeaderList.SetCharSet(HeaderCharSet); });
  if (!Plain && !AHeaderList.KeepCharSet()) AHeaderList.SetCharSet("utf-8");
  if (!Type.empty() && !Name.empty()) {
    // Without extensions exactly one form is written: "a.pdf" gives name, "é.pdf" gives name*.
    // With extensions both are written for either name. The Content-Disposition file name below
    // follows the same rule.
    if (Plain || Extensions) AHeaderList.AddEncodedParameter("Content-Type", "name", Name);
    if (!Plain || Extensions) AHeaderList.AddEncodedParameter("Content-Type", "name*", Name);
  }
  AHeaderList.AddField("Content-Transfer-Encoding", EncodingName(GetEncoding()));
  const std::string Disposition = OneLine(FContentDisposition.empty() ? "attachment" : FContentDisposition);
  AHeaderList.AddField("Content-Disposition", Disposition);
  if (!Name.empty()) {
    if (Plain || Extensions) AHeaderList.AddEncodedParameter("Content-Disposition", "filename", Name);
    if (!Plain || Extensions) AHeaderList.AddEncodedParameter("Content-Disposition", "filename*", Name);
  }
  if (!FContentID.empty()) AHeaderList.AddField("Content-ID", "<" + OneLine(FContentID) + ">");
  AddExtraFields(AHeaderList);
}

void TkrAttachmentBody::ParseContentId(TkrMailHeaderFieldList& AHeaderList) {
  std::string Id = Trim(AHeaderList.GetFieldValue("Content-ID"));
  // Removes one pair of angle brackets, so "<a@b>" is kept as "a@b"; AssignBodyHeader puts them
  // back. The length test comes first because front and back may not be called on an empty string.
  if (Id.size() >= 2 && Id.front() == '<' && Id.back() == '>') Id = Id.substr(1, Id.size() - 2);
  FContentID = Id;
}

// Looks for a file name from the most to the least specific source and stops at the first that is
// not empty: the disposition's filename* and filename, a filename on the type, the description,
// the type's name* and name, and last the subject of an embedded message.
void TkrAttachmentBody::ParseBodyHeader(TkrMailHeaderFieldList& AHeaderList) {
  TkrMessageBody::ParseBodyHeader(AHeaderList);
  const std::string Disp = AHeaderList.GetFieldValue("Content-Disposition");
  const std::string Type = AHeaderList.GetFieldValue("Content-Type");
  std::string Name = ReceivedFileName(AHeaderList.GetDecodedParameterValue(Disp, "filename*"));
  if (Name.empty()) Name = ReceivedFileName(AHeaderList.GetDecodedParameterValue(Disp, "filename"));
  if (Name.empty()) Name = ReceivedFileName(AHeaderList.GetDecodedParameterValue(Type, "filename"));
  if (Name.empty()) {
    Name = AHeaderList.GetDecodedFieldValue("Content-Description");
    if (!Name.empty()) {
      // A description is free text, so it gets an extension unless a dot stands fourth from the
      // end: "Report" becomes "Report.dat" and "scan.pdf" stays. Three characters or fewer are
      // left alone, which also keeps the index in range.
      if (Name.size() > 3 && Name[Name.size() - 4] != '.') Name += ".dat";
      Name = GetValidFileName(Name, '_');
    }
  }
  if (Name.empty()) {
    Name = AHeaderList.GetDecodedParameterValue(Type, "name*");
    if (!Name.empty()) Name = GetValidFileName(Name, '_');
  }
  if (Name.empty()) {
    Name = AHeaderList.GetDecodedParameterValue(Type, "name");
    if (!Name.empty()) Name = GetValidFileName(Name, '_');
  }
  if (Name.empty() && SameText(FContentType, "message/rfc822") && AHeaderList.Source()) {
    // The embedded message's header starts on the line after this part's header.
    TkrMailHeaderFieldList Embedded(AHeaderList.CharSet(), AHeaderList.CharsPerLine(),
                                    AHeaderList.Encoding());
    Embedded.Parse(AHeaderList.HeaderEnd() + 1, *AHeaderList.Source());
    Name = GetValidFileName(Embedded.GetDecodedFieldValue("Subject") + ".eml", '_');
  }
  SetFileName(ReceivedFileName(Name));
  ParseContentId(AHeaderList);
}

// Stores a name that came from a handler. FLoadingSource is set meanwhile, so SetFileName still
// reports the change but UpdateEncoding returns at once and does not open the source again.
void TkrAttachmentBody::TakeHandlerFileName(const std::string& AName) {
  TkrValueRestorer Loading(FLoadingSource, true);
  SetFileName(AName);
}

// A load handler can supply the stream itself or merely point to another file, so its name is
// stored before Handled is looked at. If Handled is set, the handler's stream is returned even
// when it is null. Null also means a missing file while SetFileName is choosing the encoding; at
// other times the file is opened without that check.
std::unique_ptr<TkrStream> TkrAttachmentBody::GetSourceStream() {
  std::string Name = FFileName;
  std::unique_ptr<TkrStream> Data;
  bool Handled = false;
  if (TkrMailMessage* M = GetMailMessage()) M->DoLoadAttachment(this, Name, Data, Handled);
  TakeHandlerFileName(Name);
  if (Handled) return Data;
  if (FCheckFileExists && !FileExists(FFileName)) return nullptr;
  return std::make_unique<TkrFileStream>(FFileName, fmOpenRead);
}

// A stream comes back only if a save handler took charge of the part; without a message or such a
// handler the result is null. A new name from the handler is kept in either case.
std::unique_ptr<TkrStream> TkrAttachmentBody::GetDestinationStream() {
  std::string Name = FFileName;
  std::unique_ptr<TkrStream> Data;
  bool Handled = false;
  if (TkrMailMessage* M = GetMailMessage()) M->DoSaveAttachment(this, Name, Data, Handled);
  TakeHandlerFileName(Name);
  return Handled ? std::move(Data) : nullptr;
}

void TkrAttachmentBody::DataAdded(TkrStream& AData) {
  TkrMessageBody::DataAdded(AData);
  // The stream has been written and perhaps read by now, so it is rewound for the handler to find
  // the data from the start.
  AData.SetPosition(0);
  if (TkrMailMessage* M = GetMailMessage()) M->DoAttachmentSaved(this, FFileName, AData);
}

// ---------------------------------------------------------------------------------------------
// TkrImageBody

TkrImageBody::TkrImageBody(TkrMessageBodies* AOwner) : TkrAttachmentBody(AOwner) {}

void TkrImageBody::Clear() {
  TkrAttachmentBody::Clear();
  // Left empty on purpose, unlike for other attachments: SetFileName fills in a type only where
  // none is set yet.
  FContentType.clear();
  FEncoding = cmBase64;
}

void TkrImageBody::SetFileName(const std::string& AValue) {
  TkrAttachmentBody::SetFileName(AValue);
  if (FFileName.empty()) return;
  const std::string Name = ExtractFileNamePart(FFileName);
  if (FContentID.empty()) SetContentID(GenerateContentId(Name));
  if (FContentType.empty()) {
    // Looking for separators as well as dots keeps a dot in a folder name from passing as an
    // extension. "pics/logo.png" gives "image/png", while in "my.dir/logo" the last match is the
    // slash and the type is just "image/".
    const std::size_t P = FFileName.find_last_of(".\\:/");
    SetContentType("image/" + (P != std::string::npos && FFileName[P] == '.' ? FFileName.substr(P + 1) : ""));
  }
}

// Differs from the attachment header in that the name is written in one form only, comes from
// FFileName alone, and Content-Disposition appears only if one was set.
void TkrImageBody::AssignBodyHeader(TkrMailHeaderFieldList& AHeaderList) {
  const std::string Type = OneLine(FContentType);
  const std::string Name = OneLine(ExtractFileNamePart(FFileName));
  // As for attachments, a name that needs encoding is written in the RFC 2231 form.
  const std::string Param = TkrIdnTranslator::IsAscii(Name) ? "" : "*";
  const std::string HeaderCharSet = AHeaderList.CharSet();
  TkrScopeGuard RestoreCharSet([&] { AHeaderList.SetCharSet(HeaderCharSet); });
  if (!Param.empty() && !AHeaderList.KeepCharSet()) AHeaderList.SetCharSet("utf-8");
  AHeaderList.AddField("Content-Type", Type);
  if (!Type.empty() && !FFileName.empty())
    AHeaderList.AddEncodedParameter("Content-Type", "name" + Param, Name);
  AHeaderList.AddField("Content-Transfer-Encoding", EncodingName(GetEncoding()));
  if (!FContentDisposition.empty()) {
    AHeaderList.AddField("Content-Disposition", OneLine(FContentDisposition));
    if (!FFileName.empty()) AHeaderList.AddEncodedParameter("Content-Disposition", "filename" + Param, Name);
  }
  if (!FContentID.empty()) AHeaderList.AddField("Content-ID", "<" + OneLine(FContentID) + ">");
  AddExtraFields(AHeaderList);
}

void TkrImageBody::ParseBodyHeader(TkrMailHeaderFieldList& AHeaderList) {
  TkrAttachmentBody::ParseBodyHeader(AHeaderList);
  const std::string Type = AHeaderList.GetFieldValue("Content-Type");
  std::string Name = AHeaderList.GetDecodedParameterValue(Type, "name");
  if (Name.empty()) Name = AHeaderList.GetDecodedParameterValue(Type, "name*");
  // The inherited parsing has already set a name, perhaps from Content-Disposition; for images the
  // name on Content-Type replaces it.
  SetFileName(ReceivedFileName(Name));
  FContentType = AHeaderList.GetParameterValue(Type, "");
  // Read again because SetFileName generates an ID when there is none. The received value has to
  // win, so an image that came without a Content-ID ends up with an empty one.
  ParseContentId(AHeaderList);
  Changed();
}

// ---------------------------------------------------------------------------------------------
// TkrMultipartBody

TkrMultipartBody::TkrMultipartBody(TkrMessageBodies* AOwner) : TkrMessageBody(AOwner) {}

// Defined here, where TkrMailMessage is a complete type, which destroying the owned FMessage
// requires.
TkrMultipartBody::~TkrMultipartBody() = default;

const TkrMessageBodies& TkrMultipartBody::Bodies() const {
  return FMessage->Bodies();
}

TkrMessageBodies& TkrMultipartBody::Bodies() {
  return FMessage->Bodies();
}

const std::string& TkrMultipartBody::Boundary() const {
  return FMessage->Boundary();
}

void TkrMultipartBody::SetBoundary(const std::string& AValue) {
  if (FMessage->FBoundary == AValue) return;
  FMessage->FBoundary = AValue;
  Changed();
}

void TkrMultipartBody::SetContentSubType(const std::string& AValue) {
  KrSetProperty(FContentSubType, AValue, [this] { Changed(); });
}

// The nested parts live in a message object of their own, so the parsing and composing code for
// whole messages serves multiparts too. This has to run before the other methods, which use
// FMessage without a check.
void TkrMultipartBody::AllocateObjects() {
  TkrMessageBody::AllocateObjects();
  FMessage = std::make_unique<TkrMailMessage>(nullptr);
  FMessage->FParentBody = this;
  // Changes of the nested parts reach the outermost message.
  TkrMailMessage* Outer = GetMailMessage();
  FMessage->FBodies->FOwner = Outer;
  // Events raised on the inner message are passed to the outer one, so its handlers also see
  // nested attachments. The lambdas hold a bare pointer, so the outer message has to outlive them.
  // A multipart with no message around it gets no handlers.
  if (Outer) {
    FMessage->OnSaveAttachment = [Outer](TkrObject*, TkrMessageBody* B, std::string& N,
                                         std::unique_ptr<TkrStream>& D,
                                         bool& H) { Outer->DoSaveAttachment(B, N, D, H); };
    FMessage->OnLoadAttachment = [Outer](TkrObject*, TkrMessageBody* B, std::string& N,
                                         std::unique_ptr<TkrStream>& D,
                                         bool& H) { Outer->DoLoadAttachment(B, N, D, H); };
    FMessage->OnAttachmentSaved = [Outer](TkrObject*, TkrMessageBody* B, const std::string& N, TkrStream& D) {
      Outer->DoAttachmentSaved(B, N, D);
    };
    FMessage->OnDataAdded = [Outer](TkrObject*, TkrMessageBody* B, TkrStream& D) {
      Outer->DoDataAdded(B, D);
    };
  }
}

void TkrMultipartBody::Clear() {
  TkrMessageBody::Clear();
  FMessage->Bodies().Clear();
  FContentType = "multipart/mixed";
  FContentSubType.clear();
  FEncoding = cmNone;
  FMessage->FBoundary.clear();
}

void TkrMultipartBody::Assign(const TkrPersistent& ASource) {
  TkrMessageBody::Assign(ASource);
  if (const auto* Src = dynamic_cast<const TkrMultipartBody*>(&ASource)) {
    if (Src == this) return;
    FContentSubType = Src->FContentSubType;
    FMessage->Bodies().Assign(Src->Bodies());
    Changed();
  }
}

// The nested parts are stored between the subtype and the inherited fields, and WriteData has to
// keep the same order.
void TkrMultipartBody::ReadData(TkrReader& AReader) {
  FContentSubType = AReader.ReadString();
  FMessage->Bodies().ReadData(AReader);
  TkrMessageBody::ReadData(AReader);
}

void TkrMultipartBody::WriteData(TkrWriter& AWriter) {
  AWriter.WriteString(FContentSubType);
  FMessage->Bodies().WriteData(AWriter);
  TkrMessageBody::WriteData(AWriter);
}

void TkrMultipartBody::AssignBodyHeader(TkrMailHeaderFieldList& AHeaderList) {
  // Every pass over a streamed message writes the same boundaries: a signature and the announced
  // size cover them.
  const TkrMailMessage* Top = GetMailMessage();
  if (!Top || !Top->FKeepNestedBoundaries || FMessage->Boundary().empty()) FMessage->GenerateBoundary();
  const std::string Type = OneLine(FContentType);
  AHeaderList.AddField("Content-Type", Type);
  if (!Type.empty() && !FContentSubType.empty())
    AHeaderList.AddQuotedParameter("Content-Type", "type", OneLine(FContentSubType));
  AHeaderList.AddQuotedParameter("Content-Type", "boundary", FMessage->Boundary());
  AddExtraFields(AHeaderList);
  AHeaderList.AddEndOfHeader();
}

void TkrMultipartBody::ParseBodyHeader(TkrMailHeaderFieldList& AHeaderList) {
  TkrMessageBody::ParseBodyHeader(AHeaderList);
  const std::string Type = AHeaderList.GetFieldValue("Content-Type");
  FMessage->FBoundary = AHeaderList.GetPlainOrExtendedParameterValue(Type, "boundary");
  FContentSubType = AHeaderList.GetParameterValue(Type, "type");
  // Drops whatever encoding the inherited parsing found: the container is handled as plain lines,
  // and each part inside has an encoding of its own.
  FEncoding = cmNone;
}

std::unique_ptr<TkrStream> TkrMultipartBody::GetSourceStream() {
  TkrStringList Lines;
  FMessage->ComposeBodies(Lines);
  auto S = std::make_unique<TkrMemoryStream>();
  S->WriteString(Lines.Text());
  S->SetPosition(0);
  return S;
}

std::unique_ptr<TkrStream> TkrMultipartBody::GetDestinationStream() {
  return std::make_unique<TkrMemoryStream>();
}

// Splits the received data into lines and lets the inner message parse them into parts, using the
// boundary that ParseBodyHeader stored.
void TkrMultipartBody::DataAdded(TkrStream& AData) {
  TkrStringList Lines;
  AData.SetPosition(0);
  AddTextStream(Lines, AData);
  FMessage->ParseBodies(Lines);
  ShiftSourceIndexes(FMessage->Bodies(), SourceDataIndex());
  FEncodedLines = Lines.Count();
}

}  // namespace krinet
