// SPDX-License-Identifier: MIT
#include "mime/krMailMessage.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <random>

#include "mime/krMailMessageInternal.h"
#include "mime/krMailUtils.h"
#include "platform/krCommon.h"
#include "platform/krSysUtils.h"
#include "text/krUtils.h"

namespace krinet {

using krmime::OneLine;
using krmime::RandomBelow;

namespace krmime {

// Turns each run of CR and LF into a single space, so that a value written into a header cannot
// begin a new header line: "a\r\n\r\nb" becomes "a b".
std::string OneLine(const std::string& AValue) {
  if (AValue.find_first_of("\r\n") == std::string::npos) return AValue;
  std::string R;
  R.reserve(AValue.size());
  bool InBreak = false;
  for (char C : AValue) {
    if (C == '\r' || C == '\n') {
      if (!InBreak) R += ' ';
      InBreak = true;
    } else {
      R += C;
      InBreak = false;
    }
  }
  return R;
}

// Gives a number from 0 to AUpper - 1, so AUpper must be at least 1. Each thread has its own
// generator, which makes a lock unnecessary.
int RandomBelow(int AUpper) {
  thread_local std::mt19937 Gen{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, AUpper - 1)(Gen);
}

}  // namespace krmime

namespace {

// The range is checked before the cast because the value comes from stored data.
TkrEncodeMethod CheckedEncoding(int AValue) {
  if (AValue < cmNone || AValue > cm8Bit) throw EkrReadError("Invalid property value");
  return static_cast<TkrEncodeMethod>(AValue);
}

struct TBodyRegistry {
  std::mutex Lock;
  std::map<std::string, TkrMessageBodies::TBodyFactory> Classes;
};

// Built on the first call with the four body classes already in place. The object is not destroyed
// at exit, so static destructors can still look up a class.
TBodyRegistry& BodyRegistry() {
  static TBodyRegistry* R = [] {
    auto* Reg = new TBodyRegistry;
    Reg->Classes["TkrTextBody"] = [](TkrMessageBodies* O) { return std::make_unique<TkrTextBody>(O); };
    Reg->Classes["TkrAttachmentBody"] = [](TkrMessageBodies* O) {
      return std::make_unique<TkrAttachmentBody>(O);
    };
    Reg->Classes["TkrImageBody"] = [](TkrMessageBodies* O) { return std::make_unique<TkrImageBody>(O); };
    Reg->Classes["TkrMultipartBody"] = [](TkrMessageBodies* O) {
      return std::make_unique<TkrMultipartBody>(O);
    };
    return Reg;
  }();
  return *R;
}

// Indexed directly by the TkrEncodeMethod value, so the order must follow the enumeration. The
// empty entry makes EncodingName return an empty text for its method.
const char* const kEncodingNames[] = {"7bit", "quoted-printable", "base64", "", "8bit"};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Unit functions

std::string EncodingName(TkrEncodeMethod AMethod) {
  if (AMethod < cmNone || AMethod > cm8Bit) return std::string();
  return kEncodingNames[AMethod];
}

// Cuts after the last backslash, slash or colon, so "C:\docs\a.txt" gives "a.txt". A path that
// ends in a separator gives an empty name.
std::string ExtractFileNamePart(const std::string& APath) {
  const std::size_t P = APath.find_last_of("\\/:");
  return P == std::string::npos ? APath : APath.substr(P + 1);
}

std::string GetValidFileName(const std::string& AName, char AReplacement) {
  std::string R = AName;
  for (char& C : R)
    if (C == '\0' || C == '"' || C == '*' || C == '/' || C == ':' || C == '<' || C == '>' || C == '?' ||
        C == '\\' || C == '|')
      C = AReplacement;
  if (!R.empty() && (R.back() == ' ' || R.back() == '.')) R.pop_back();
  // The result is never empty: both "" and "." end up as the replacement character alone.
  if (R.empty()) R = std::string(1, AReplacement);
  return R;
}

std::string GenerateContentId(const std::string& AName) {
  // The identifier goes into a msg-id and a cid: URL, so the name keeps only the characters of a
  // dot-atom; the date is written without locale (no decimal comma).
  std::string Left = AName;
  for (char& C : Left) {
    const auto U = static_cast<unsigned char>(C);
    // Bytes from 0x7F up are replaced one by one, so a character of two UTF-8 bytes leaves two
    // underscores.
    if (U <= 0x20 || U >= 0x7F || std::string("()<>[]:;@\\,\"").find(C) != std::string::npos) C = '_';
  }
  char Buf[64];
  const auto Res = std::to_chars(Buf, Buf + sizeof Buf, Now(), std::chars_format::general, 15);
  return Left + "@" + std::string(Buf, Res.ptr) + "." + IntToStr(RandomBelow(1000));
}

// ---------------------------------------------------------------------------------------------
// TkrMessageBodies

TkrMessageBodies::TkrMessageBodies(TkrMailMessage* AOwner) : FOwner(AOwner), FHolder(AOwner) {}

TkrMessageBodies::~TkrMessageBodies() {
  // Bodies go without telling the message: it is going away or replacing this list.
  FOwner = nullptr;
  while (!FItems.empty()) FItems.pop_back();
}

// FOwner is null while the list is being destroyed, and for a nested list without an outer
// message.
void TkrMessageBodies::Notify() {
  if (FOwner) FOwner->Changed();
}

TkrMessageBody* TkrMessageBodies::Items(int AIndex) const {
  KrCheckListIndex(AIndex, Count());
  return FItems[static_cast<std::size_t>(AIndex)].get();
}

int TkrMessageBodies::IndexOf(const TkrMessageBody* ABody) const {
  for (int I = 0; I < Count(); ++I)
    if (FItems[static_cast<std::size_t>(I)].get() == ABody) return I;
  return -1;
}

// Common path for bodies made from a registered factory. The body joins the list first, then gets
// its objects, and only then is the message told.
TkrMessageBody* TkrMessageBodies::AddBody(const TBodyFactory& AFactory) {
  std::unique_ptr<TkrMessageBody> B = AFactory(this);
  TkrMessageBody* Result = B.get();
  FItems.push_back(std::move(B));
  // Until Dismiss, an exception from AllocateObjects, a change handler or Clear takes the
  // unfinished body off the list again.
  TkrScopeGuard Undo([this] { FItems.pop_back(); });
  // The body's objects exist before anyone is told of it: a change handler may compose at once.
  Result->AllocateObjects();
  Notify();
  // Clear sets the defaults of the body's type, such as "text/plain" for text. It empties lists
  // that AllocateObjects creates, so it cannot come earlier.
  Result->Clear();
  Undo.Dismiss();
  return Result;
}

// An unregistered class name gives null here, whereas Assign and ReadData raise an exception for
// it.
TkrMessageBody* TkrMessageBodies::Add(const std::string& AClassName) {
  const TBodyFactory F = FindBodyClass(AClassName);
  return F ? AddBody(F) : nullptr;
}

TkrTextBody* TkrMessageBodies::AddText(const std::string& AText) {
  TkrTextBody* B = Add<TkrTextBody>();
  // The change handler of the strings runs StringsChanged, which also chooses an encoding when
  // none is in effect.
  B->Strings().SetText(AText);
  return B;
}

TkrTextBody* TkrMessageBodies::AddHtml(const std::string& AHtml) {
  TkrTextBody* B = AddText(AHtml);
  B->SetContentType("text/html");
  return B;
}

TkrAttachmentBody* TkrMessageBodies::AddAttachment(const std::string& AFileName) {
  TkrAttachmentBody* B = Add<TkrAttachmentBody>();
  // The file name is set before the type because SetFileName also chooses the encoding from the
  // content, and the message/rfc822 test below depends on that choice.
  B->SetFileName(AFileName);
  // The type the system's media types give the name, when it has one. A message/rfc822 part may
  // only be 7bit, 8bit or binary (RFC 2046): a message file that needs encoding stays a plain file.
  const std::string Type = GetMimeTypeOf(AFileName);
  if (!Type.empty() && (!SameText(Type, "message/rfc822") || B->Encoding() == cmNone))
    B->SetContentType(Type);
  return B;
}

TkrImageBody* TkrMessageBodies::AddImage(const std::string& AFileName) {
  TkrImageBody* B = Add<TkrImageBody>();
  // For an image this also fills in a content ID and a type taken from the extension: "logo.png"
  // gives "image/png".
  B->SetFileName(AFileName);
  return B;
}

TkrMultipartBody* TkrMessageBodies::AddMultipart() {
  return Add<TkrMultipartBody>();
}

void TkrMessageBodies::Delete(int AIndex) {
  // Called for its index check alone, before erase uses the index.
  Items(AIndex);
  FItems.erase(FItems.begin() + AIndex);
  Notify();
}

// ANewIndex is the place in the finished list, since the body is taken out before it is inserted:
// with A, B, C, D, Move(0, 2) gives B, C, A, D.
void TkrMessageBodies::Move(int ACurIndex, int ANewIndex) {
  Items(ACurIndex);
  Items(ANewIndex);
  if (ACurIndex == ANewIndex) return;
  auto B = std::move(FItems[static_cast<std::size_t>(ACurIndex)]);
  FItems.erase(FItems.begin() + ACurIndex);
  FItems.insert(FItems.begin() + ANewIndex, std::move(B));
  Notify();
}

void TkrMessageBodies::Clear() {
  FItems.clear();
  Notify();
}

void TkrMessageBodies::Assign(const TkrPersistent& ASource) {
  const auto* Src = dynamic_cast<const TkrMessageBodies*>(&ASource);
  if (!Src) {
    TkrPersistent::Assign(ASource);
    return;
  }
  // Assigning a list to itself must stop here, because Clear below would destroy the bodies to be
  // copied.
  if (Src == this) return;
  if (FOwner) FOwner->BeginUpdate();
  // The guard ends the update on an exception too. Bodies copied before an unregistered class is
  // met stay in the list.
  TkrScopeGuard Update([this] {
    if (FOwner) FOwner->EndUpdate();
  });
  Clear();
  for (const auto& SrcBody : Src->FItems) {
    const TBodyFactory F = FindBodyClass(SrcBody->ClassName());
    if (!F) throw EkrConvertError("Cannot assign a " + SrcBody->ClassName());
    AddBody(F)->Assign(*SrcBody);
  }
}

void TkrMessageBodies::DefineProperties(TkrFiler& AFiler) {
  AFiler.DefineProperty(
      "Items", [this](TkrReader& R) { ReadData(R); }, [this](TkrWriter& W) { WriteData(W); }, Count() > 0);
}

// Reads what WriteData wrote: for each body its class name, then the fields of that class. An
// unknown class has to fail, since the length of its fields is not known and they cannot be
// skipped.
void TkrMessageBodies::ReadData(TkrReader& AReader) {
  Clear();
  AReader.ReadListBegin();
  while (!AReader.EndOfList()) {
    const std::string Name = AReader.ReadString();
    const TBodyFactory F = FindBodyClass(Name);
    if (!F) throw EkrReadError("Class " + Name + " not found");
    AddBody(F)->ReadData(AReader);
  }
  AReader.ReadListEnd();
}

void TkrMessageBodies::WriteData(TkrWriter& AWriter) {
  AWriter.WriteListBegin();
  for (const auto& B : FItems) {
    AWriter.WriteString(B->ClassName());
    B->WriteData(AWriter);
  }
  AWriter.WriteListEnd();
}

// A second registration under the same name replaces the first; an empty factory removes the name.
void TkrMessageBodies::RegisterBodyClass(const std::string& AClassName, TBodyFactory AFactory) {
  TBodyRegistry& R = BodyRegistry();
  std::lock_guard<std::mutex> G(R.Lock);
  if (AFactory)
    R.Classes[AClassName] = std::move(AFactory);
  else
    R.Classes.erase(AClassName);
}

// Returns a copy, so the factory runs after the lock is released and may itself use the registry
// without a deadlock. The result is empty for an unknown name, so callers test it before the call.
TkrMessageBodies::TBodyFactory TkrMessageBodies::FindBodyClass(const std::string& AClassName) {
  TBodyRegistry& R = BodyRegistry();
  std::lock_guard<std::mutex> G(R.Lock);
  const auto It = R.Classes.find(AClassName);
  return It == R.Classes.end() ? TBodyFactory() : It->second;
}

// ---------------------------------------------------------------------------------------------
// TkrMessageBody

TkrMessageBody::TkrMessageBody(TkrMessageBodies* AOwner) : FOwner(AOwner) {}

TkrMessageBody::~TkrMessageBody() {
  // The handler captures this body, so it is detached before the list goes. The pointer is null
  // when AllocateObjects has not run.
  if (FExtraFields) FExtraFields->OnChange = nullptr;
}

TkrMailMessage* TkrMessageBody::GetMailMessage() const {
  return FOwner ? FOwner->Owner() : nullptr;
}

void TkrMessageBody::Changed() {
  if (TkrMailMessage* M = GetMailMessage()) M->Changed();
}

void TkrMessageBody::SetContentType(const std::string& AValue) {
  KrSetProperty(FContentType, AValue, [this] { Changed(); });
}

// Sets the body's own value. GetEncoding may still return the message's encoding instead.
void TkrMessageBody::SetEncoding(TkrEncodeMethod AValue) {
  KrSetProperty(FEncoding, AValue, [this] { Changed(); });
}

void TkrMessageBody::SetContentDisposition(const std::string& AValue) {
  KrSetProperty(FContentDisposition, AValue, [this] { Changed(); });
}

void TkrMessageBody::AddKnownField(const std::string& AName) {
  if (FKnownHeaderFields->IndexOf(AName) < 0) FKnownHeaderFields->Add(AName);
}

// Works on a copy with each entry reduced to one line, so a break inside an extra field cannot add
// another header field.
void TkrMessageBody::AddExtraFields(TkrMailHeaderFieldList& AHeaderList) const {
  TkrStringList Safe;
  for (int I = 0; I < FExtraFields->Count(); ++I) Safe.Add(OneLine((*FExtraFields)[I]));
  AHeaderList.AddFields(Safe);
}

void TkrMessageBody::EncoderProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes) {
  TkrMailMessage* M = GetMailMessage();
  if (!M) return;
  // A total of zero or more means that the encoder's run is part of a larger one. With base 1000
  // and total 5000, a report of 200 out of 800 is passed on as 1200 out of 5000.
  if (FProgressTotal >= 0)
    M->DoEncodingProgress(this, FProgressBase + ABytesProceed, FProgressTotal);
  else
    M->DoEncodingProgress(this, ABytesProceed, ATotalBytes);
}

// Copies the header settings only; derived types add their content after calling this. The raw
// header, encoded sizes and source positions stay those of the target.
void TkrMessageBody::Assign(const TkrPersistent& ASource) {
  const auto* Src = dynamic_cast<const TkrMessageBody*>(&ASource);
  if (!Src) {
    TkrPersistent::Assign(ASource);
    return;
  }
  if (Src == this) return;
  FExtraFields->Assign(*Src->FExtraFields);
  FContentType = Src->FContentType;
  FEncoding = Src->FEncoding;
  FContentDisposition = Src->FContentDisposition;
  Changed();
}

// The order of the reads must match WriteData. An encoding out of range raises EkrReadError after
// the first two values have been stored.
void TkrMessageBody::ReadData(TkrReader& AReader) {
  FExtraFields->SetText(AReader.ReadString());
  FContentType = AReader.ReadString();
  FEncoding = CheckedEncoding(AReader.ReadInt32());
  FContentDisposition = AReader.ReadString();
  Changed();
}

void TkrMessageBody::WriteData(TkrWriter& AWriter) {
  AWriter.WriteString(FExtraFields->Text());
  AWriter.WriteString(FContentType);
  // Stores the encoding in effect, so one set for the whole message becomes the body's own when
  // read back.
  AWriter.WriteInteger(GetEncoding());
  AWriter.WriteString(FContentDisposition);
}

// In a message that is not multipart, the message's encoding wins unless it is cmNone: base64
// there overrides quoted-printable here. Parts of a multipart message use their own.
TkrEncodeMethod TkrMessageBody::GetEncoding() const {
  const TkrMailMessage* M = GetMailMessage();
  if (M && !M->IsMultipart() && M->Encoding() != cmNone) return M->Encoding();
  return FEncoding;
}

void TkrMessageBody::AssignBodyHeader(TkrMailHeaderFieldList&) {}

void TkrMessageBody::ParseBodyHeader(TkrMailHeaderFieldList& AHeaderList) {
  const TkrMailMessage* M = GetMailMessage();
  FContentType = AHeaderList.GetParameterValue(AHeaderList.GetFieldValue("Content-Type"), "");
  // The starting value remains when the field is missing or names something other than the two
  // encodings tested below, such as "7bit".
  FEncoding = M ? M->Encoding() : cmNone;
  const std::string Cte =
      LowerCase(AHeaderList.GetParameterValue(AHeaderList.GetFieldValue("Content-Transfer-Encoding"), ""));
  if (Cte == "quoted-printable")
    FEncoding = cmQuotedPrintable;
  else if (Cte == "base64")
    FEncoding = cmBase64;
  AHeaderList.SetEncoding(GetEncoding());
  FContentDisposition = AHeaderList.GetParameterValue(AHeaderList.GetFieldValue("Content-Disposition"), "");
  Changed();
}

// Removes one final CR LF, which in a multipart message belongs to the delimiter that follows: the
// 5 bytes "abc\r\n" become 3. The position is left changed, and AddDataStep rewinds afterwards.
void TkrMessageBody::BeforeDataAdded(TkrStream& AData) {
  const std::int64_t Size = AData.Size();
  if (Size <= 1) return;
  std::uint8_t Tail[2] = {};
  AData.SetPosition(Size - 2);
  AData.ReadBuffer(Tail, 2);
  if (Tail[0] == '\r' && Tail[1] == '\n') AData.SetSize(Size - 2);
}

void TkrMessageBody::DataAdded(TkrStream& AData) {
  AData.SetPosition(0);
  if (TkrMailMessage* M = GetMailMessage()) M->DoDataAdded(this, AData);
}

// The message's policy decides what bad input does: meStop passes the exception on, meIgnore
// delivers the source undecoded, and otherwise whatever was decoded is kept. Without a message the
// last of these applies.
void TkrMessageBody::DecodeData(TkrStream& ASource, TkrStream& ADestination) {
  const TkrMailMessage* M = GetMailMessage();
  const TkrMessageErrorProcessing Policy = M ? M->ErrorProcessing() : meExtractMaximumData;
  FEncoder->SetErrorProcessing(Policy == meExtractMaximumData ? epContinue : epStop);
  FEncoder->SetEncodeMethod(GetEncoding());
  try {
    FEncoder->Decode(ASource, ADestination);
  } catch (const EkrException&) {
    if (Policy == meStop) throw;
    if (Policy == meIgnore) {
      // Emptying the destination also drops the output of earlier steps, so this policy needs the
      // whole source in one call; TkrAttachmentBody::CanDecodeInSteps refuses steps for it.
      ADestination.SetSize(0);
      ADestination.SetPosition(0);
      ASource.SetPosition(0);
      FEncoder->SetEncodeMethod(cmNone);
      FEncoder->Decode(ASource, ADestination);
    }
  }
}

void TkrMessageBody::EncodeData(TkrStream& ASource, TkrStream& ADestination) {
  if (const TkrMailMessage* M = GetMailMessage()) {
    FEncoder->SetAllowESC(M->AllowESC());
    FEncoder->SetCharsPerLine(M->CharsPerLine());
  }
  // Set on every call, because the encoder is shared with DecodeData and the encoding in effect
  // may have changed.
  FEncoder->SetEncodeMethod(GetEncoding());
  FEncoder->Encode(ASource, ADestination);
}

void TkrMessageBody::AllocateObjects() {
  FEncoder = std::make_unique<TkrEncoder>(nullptr);
  FEncoder->SetSuppressCrlf(false);
  // Parts are decoded a megabyte at a time; larger batches cost fewer passes through the stream.
  FEncoder->SetBatchSize(64 * 1024);
  FEncoder->OnProgress = [this](TkrObject*, std::int64_t P, std::int64_t T) { EncoderProgress(P, T); };
  FExtraFields = std::make_unique<TkrStringList>();
  FExtraFields->OnChange = [this](TkrObject*) { Changed(); };
  FKnownHeaderFields = std::make_unique<TkrStringList>();
  // The list must exist by now, as derived types add their own names to it in this call.
  RegisterKnownFields();
  FRawHeader = std::make_unique<TkrStringList>();
}

// Chooses an encoding from the content only when none is in effect, so an explicit choice stands.
// A choice other than cmNone also stays when the content changes later.
void TkrMessageBody::UpdateEncoding() {
  if (GetEncoding() != cmNone) return;
  const TkrMailMessage* M = GetMailMessage();
  if (M && M->ParseCount() > 0) return;
  std::unique_ptr<TkrStream> S = GetSourceStream();
  // No source, as for an attachment whose file does not exist yet, leaves the encoding open.
  if (!S) return;
  if (M) {
    // The same settings as in EncodeData, so the choice is made under the limits that will apply
    // when the data is written.
    FEncoder->SetAllowESC(M->AllowESC());
    FEncoder->SetCharsPerLine(M->CharsPerLine());
  }
  FEncoding = FEncoder->GetPreferredEncoding(*S);
}

void TkrMessageBody::RegisterKnownFields() {
  AddKnownField("Content-Type");
  AddKnownField("Content-Transfer-Encoding");
  AddKnownField("Content-Disposition");
}

void TkrMessageBody::Clear() {
  const TkrMailMessage* M = GetMailMessage();
  FExtraFields->Clear();
  FContentType.clear();
  FContentDisposition.clear();
  FEncoding = M ? M->Encoding() : cmNone;
  FRawHeader->Clear();
  FEncodedSize = 0;
  FEncodedLines = 0;
  FSourceDataIndex = 0;
  FSourceHeaderIndex = 0;
  Changed();
}

// The caller owns the stream, which is rewound. A body without a source gives an empty stream, not
// null.
std::unique_ptr<TkrMemoryStream> TkrMessageBody::GetEncodedData() {
  auto Result = std::make_unique<TkrMemoryStream>();
  std::unique_ptr<TkrStream> S = GetSourceStream();
  if (S) EncodeData(*S, *Result);
  Result->SetPosition(0);
  return Result;
}

void TkrMessageBody::AddData(TkrStream& AData, int AEncodedLines) {
  BeginData();
  AddDataStep(AData, true);
  EndData(AEncodedLines);
}

// Starts a delivery in pieces: BeginData, then AddDataStep for each piece, then EndData. The
// destination is asked for once, and null means that the data is counted but not decoded.
void TkrMessageBody::BeginData() {
  FPendingDestination = GetDestinationStream();
  FPendingSize = 0;
  FPendingStopped = false;
}

void TkrMessageBody::AddDataStep(TkrStream& AData, bool ALast) {
  // Counted before the final CR LF is cut, so the encoded size includes that break.
  FPendingSize += AData.Size();
  if (ALast) BeforeDataAdded(AData);
  AData.SetPosition(0);
  // Base64 decoding that stopped at a bad character ignores the rest, as it would in one piece.
  if (!FPendingDestination || FPendingStopped) return;
  DecodeData(AData, *FPendingDestination);
  FPendingStopped = GetEncoding() == cmBase64 && FEncoder->Stopped();
}

void TkrMessageBody::EndData(int AEncodedLines) {
  // Moved out first, so the member is already null when the handlers called from DataAdded run.
  std::unique_ptr<TkrStream> D = std::move(FPendingDestination);
  if (CanStoreEncodedInfo() && FPendingSize > 0 && AEncodedLines > 0) {
    // The field has 32 bits: a larger size is stored as 4294967295 instead of wrapping round.
    FEncodedSize = static_cast<std::uint32_t>(std::min<std::int64_t>(FPendingSize, UINT32_MAX));
    FEncodedLines = AEncodedLines;
  }
  FPendingSize = 0;
  if (D) DataAdded(*D);
}

}  // namespace krinet
