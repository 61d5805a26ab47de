#include "mime/krMailMessage.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <random>

#include "platform/krSysUtils.h"
#include "text/krTranslator.h"
#include "text/krUtils.h"

namespace {

int RandomBelow(int AUpper) {
  thread_local std::mt19937 Gen{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, AUpper - 1)(Gen);
}

// A value that goes into one header line: every run of CR and LF becomes one space, so that outside
// text can never start a header field or line of its own.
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

// A copy of an address list whose texts are made safe for one header line.
void CopySafeAddresses(const TkrEmailAddressList& ASource, TkrEmailAddressList& ADest) {
  for (int I = 0; I < ASource.Count(); ++I) {
    TkrEmailAddressItem* Src = ASource.Items(I);
    TkrEmailAddressItem* Item = ADest.Add();
    Item->SetName(OneLine(Src->Name()));
    Item->SetEmail(OneLine(Src->Email()));
  }
}

bool FileExists(const std::string& AFileName) {
  struct stat St {};
  return ::stat(AFileName.c_str(), &St) == 0 && !S_ISDIR(St.st_mode);
}

bool StartsWith(const std::string& AText, const std::string& APrefix) {
  return AText.compare(0, APrefix.size(), APrefix) == 0;
}

// Every occurrence of AFrom in AText (ASCII case ignored) replaced by ATo.
std::string ReplaceTextIgnoreCase(const std::string& AText, const std::string& AFrom,
                                  const std::string& ATo) {
  if (AFrom.empty()) return AText;
  const std::string LText = LowerCase(AText);
  const std::string LFrom = LowerCase(AFrom);
  std::string R;
  std::size_t I = 0;
  for (;;) {
    const std::size_t P = LText.find(LFrom, I);
    if (P == std::string::npos) break;
    R.append(AText, I, P - I);
    R += ATo;
    I = P + AFrom.size();
  }
  R.append(AText, I, std::string::npos);
  return R;
}

// Appends the lines of a block of text: breaks at CR LF, CR or LF, no empty line after a final break,
// zero characters read as spaces.
void AppendTextLines(TkrStringList& ALines, const char* AData, std::size_t ASize) {
  std::size_t I = 0;
  while (I < ASize) {
    std::size_t J = I;
    while (J < ASize && AData[J] != '\r' && AData[J] != '\n') ++J;
    std::string Line(AData + I, J - I);
    std::replace(Line.begin(), Line.end(), '\0', ' ');
    ALines.Add(std::move(Line));
    if (J < ASize && AData[J] == '\r') ++J;
    if (J < ASize && AData[J] == '\n') ++J;
    I = J;
  }
}

// Reads up to ACount bytes, going on after short reads.
std::int64_t ReadFull(TkrStream& AStream, std::uint8_t* ABuffer, std::int64_t ACount) {
  std::int64_t Done = 0;
  while (Done < ACount) {
    const std::int64_t N = AStream.Read(ABuffer + Done, ACount - Done);
    if (N <= 0) break;
    Done += N;
  }
  return Done;
}

void ShiftSourceIndexes(TkrMessageBodies& ABodies, int AOffset) {
  for (int I = 0; I < ABodies.Count(); ++I) {
    TkrMessageBody* B = ABodies.Items(I);
    B->SetSourceDataIndex(B->SourceDataIndex() + AOffset);
    B->SetSourceHeaderIndex(B->SourceHeaderIndex() + AOffset);
    if (auto* M = dynamic_cast<TkrMultipartBody*>(B)) ShiftSourceIndexes(M->Bodies(), AOffset);
  }
}

// A received file name without its directory part: the sender does not choose where it is stored.
std::string ReceivedFileName(const std::string& AName) {
  std::string R = ExtractFileNamePart(AName);
  if (R == "." || R == "..") R = "_";
  return R;
}

// Multipart parts nested deeper than this are kept as opaque attachment parts. Every level holds
// its own copy of the part's lines while the levels below it are parsed, so unbounded nesting
// would let a small message take quadratic memory and time.
constexpr int kMaxMultipartNesting = 16;

TkrEncodeMethod CheckedEncoding(int AValue) {
  if (AValue < cmNone || AValue > cm8Bit) throw EkrReadError("Invalid property value");
  return static_cast<TkrEncodeMethod>(AValue);
}

struct TBodyRegistry {
  std::mutex Lock;
  std::map<std::string, TkrMessageBodies::TBodyFactory> Classes;
};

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

const char* const kEncodingNames[] = {"7bit", "quoted-printable", "base64", "", "8bit"};
const char* const kImportance[] = {"Low", "", "High"};
const char* const kXPriority[] = {"5", "", "1"};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Unit functions

std::string EncodingName(TkrEncodeMethod AMethod) {
  if (AMethod < cmNone || AMethod > cm8Bit) return std::string();
  return kEncodingNames[AMethod];
}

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
  if (R.empty()) R = std::string(1, AReplacement);
  return R;
}

std::string GenerateContentId(const std::string& AName) {
  // The identifier goes into a msg-id and a cid: URL, so the name keeps only the characters of a
  // dot-atom; the date is written without locale (no decimal comma).
  std::string Left = AName;
  for (char& C : Left) {
    const auto U = static_cast<unsigned char>(C);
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

void TkrMessageBodies::Notify() {
  if (FOwner) FOwner->Changed();
}

TkrMessageBody* TkrMessageBodies::Items(int AIndex) const {
  if (AIndex < 0 || AIndex >= Count()) throw EkrListError(Format("List index out of bounds (%d)", AIndex));
  return FItems[static_cast<std::size_t>(AIndex)].get();
}

int TkrMessageBodies::IndexOf(const TkrMessageBody* ABody) const {
  for (int I = 0; I < Count(); ++I)
    if (FItems[static_cast<std::size_t>(I)].get() == ABody) return I;
  return -1;
}

TkrMessageBody* TkrMessageBodies::AddBody(const TBodyFactory& AFactory) {
  std::unique_ptr<TkrMessageBody> B = AFactory(this);
  TkrMessageBody* Result = B.get();
  FItems.push_back(std::move(B));
  try {
    // The body's objects exist before anyone is told of it: a change handler may compose at once.
    Result->AllocateObjects();
    Notify();
    Result->Clear();
  } catch (...) {
    FItems.pop_back();
    throw;
  }
  return Result;
}

TkrMessageBody* TkrMessageBodies::Add(const std::string& AClassName) {
  const TBodyFactory F = FindBodyClass(AClassName);
  return F ? AddBody(F) : nullptr;
}

TkrTextBody* TkrMessageBodies::AddText(const std::string& AText) {
  TkrTextBody* B = Add<TkrTextBody>();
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
  B->SetFileName(AFileName);
  return B;
}

TkrImageBody* TkrMessageBodies::AddImage(const std::string& AFileName) {
  TkrImageBody* B = Add<TkrImageBody>();
  B->SetFileName(AFileName);
  return B;
}

TkrMultipartBody* TkrMessageBodies::AddMultipart() {
  return Add<TkrMultipartBody>();
}

void TkrMessageBodies::Delete(int AIndex) {
  Items(AIndex);
  FItems.erase(FItems.begin() + AIndex);
  Notify();
}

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
  if (Src == this) return;
  if (FOwner) FOwner->BeginUpdate();
  try {
    Clear();
    for (const auto& SrcBody : Src->FItems) {
      const TBodyFactory F = FindBodyClass(SrcBody->ClassName());
      if (!F) throw EkrConvertError("Cannot assign a " + SrcBody->ClassName());
      AddBody(F)->Assign(*SrcBody);
    }
  } catch (...) {
    if (FOwner) FOwner->EndUpdate();
    throw;
  }
  if (FOwner) FOwner->EndUpdate();
}

void TkrMessageBodies::DefineProperties(TkrFiler& AFiler) {
  AFiler.DefineProperty(
      "Items", [this](TkrReader& R) { ReadData(R); }, [this](TkrWriter& W) { WriteData(W); }, Count() > 0);
}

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

void TkrMessageBodies::RegisterBodyClass(const std::string& AClassName, TBodyFactory AFactory) {
  TBodyRegistry& R = BodyRegistry();
  std::lock_guard<std::mutex> G(R.Lock);
  if (AFactory)
    R.Classes[AClassName] = std::move(AFactory);
  else
    R.Classes.erase(AClassName);
}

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
  if (FExtraFields) FExtraFields->OnChange = nullptr;
}

TkrMailMessage* TkrMessageBody::GetMailMessage() const {
  return FOwner ? FOwner->Owner() : nullptr;
}

void TkrMessageBody::Changed() {
  if (TkrMailMessage* M = GetMailMessage()) M->Changed();
}

void TkrMessageBody::SetContentType(const std::string& AValue) {
  if (FContentType == AValue) return;
  FContentType = AValue;
  Changed();
}

void TkrMessageBody::SetEncoding(TkrEncodeMethod AValue) {
  if (FEncoding == AValue) return;
  FEncoding = AValue;
  Changed();
}

void TkrMessageBody::SetContentDisposition(const std::string& AValue) {
  if (FContentDisposition == AValue) return;
  FContentDisposition = AValue;
  Changed();
}

void TkrMessageBody::AddKnownField(const std::string& AName) {
  if (FKnownHeaderFields->IndexOf(AName) < 0) FKnownHeaderFields->Add(AName);
}

void TkrMessageBody::AddExtraFields(TkrMailHeaderFieldList& AHeaderList) const {
  TkrStringList Safe;
  for (int I = 0; I < FExtraFields->Count(); ++I) Safe.Add(OneLine((*FExtraFields)[I]));
  AHeaderList.AddFields(Safe);
}

void TkrMessageBody::EncoderProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes) {
  TkrMailMessage* M = GetMailMessage();
  if (!M) return;
  if (FProgressTotal >= 0)
    M->DoEncodingProgress(this, FProgressBase + ABytesProceed, FProgressTotal);
  else
    M->DoEncodingProgress(this, ABytesProceed, ATotalBytes);
}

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
  AWriter.WriteInteger(GetEncoding());
  AWriter.WriteString(FContentDisposition);
}

TkrEncodeMethod TkrMessageBody::GetEncoding() const {
  const TkrMailMessage* M = GetMailMessage();
  if (M && !M->IsMultipart() && M->Encoding() != cmNone) return M->Encoding();
  return FEncoding;
}

void TkrMessageBody::AssignBodyHeader(TkrMailHeaderFieldList&) {}

void TkrMessageBody::ParseBodyHeader(TkrMailHeaderFieldList& AHeaderList) {
  const TkrMailMessage* M = GetMailMessage();
  FContentType = AHeaderList.GetParameterValue(AHeaderList.GetFieldValue("Content-Type"), "");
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
  FEncoder->SetEncodeMethod(GetEncoding());
  FEncoder->Encode(ASource, ADestination);
}

void TkrMessageBody::AllocateObjects() {
  FEncoder = std::make_unique<TkrEncoder>(nullptr);
  FEncoder->SetSuppressCrlf(false);
  FEncoder->OnProgress = [this](TkrObject*, std::int64_t P, std::int64_t T) { EncoderProgress(P, T); };
  FExtraFields = std::make_unique<TkrStringList>();
  FExtraFields->OnChange = [this](TkrObject*) { Changed(); };
  FKnownHeaderFields = std::make_unique<TkrStringList>();
  RegisterKnownFields();
  FRawHeader = std::make_unique<TkrStringList>();
}

void TkrMessageBody::UpdateEncoding() {
  if (GetEncoding() != cmNone) return;
  const TkrMailMessage* M = GetMailMessage();
  if (M && M->ParseCount() > 0) return;
  std::unique_ptr<TkrStream> S = GetSourceStream();
  if (!S) return;
  if (M) {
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

std::unique_ptr<TkrMemoryStream> TkrMessageBody::GetEncodedData() {
  auto Result = std::make_unique<TkrMemoryStream>();
  std::unique_ptr<TkrStream> S = GetSourceStream();
  if (S) EncodeData(*S, *Result);
  Result->SetPosition(0);
  return Result;
}

void TkrMessageBody::AddData(TkrStream& AData, int AEncodedLines) {
  std::unique_ptr<TkrStream> D = GetDestinationStream();
  if (CanStoreEncodedInfo() && AData.Size() > 0 && AEncodedLines > 0) {
    FEncodedSize = static_cast<std::uint32_t>(std::min<std::int64_t>(AData.Size(), UINT32_MAX));
    FEncodedLines = AEncodedLines;
  }
  BeforeDataAdded(AData);
  AData.SetPosition(0);
  if (D) {
    DecodeData(AData, *D);
    DataAdded(*D);
  }
}

// ---------------------------------------------------------------------------------------------
// TkrTextBody

TkrTextBody::TkrTextBody(TkrMessageBodies* AOwner) : TkrMessageBody(AOwner) {}

void TkrTextBody::SetCharSet(const std::string& AValue) {
  if (FCharSet == AValue) return;
  FCharSet = AValue;
  Changed();
}

std::string TkrTextBody::EffectiveCharSet() const {
  const TkrMailMessage* M = GetMailMessage();
  if (!M || M->IsMultipart()) return FCharSet;
  return M->CharSet();
}

void TkrTextBody::StringsChanged() {
  UpdateEncoding();
  Changed();
}

void TkrTextBody::AllocateObjects() {
  TkrMessageBody::AllocateObjects();
  FStrings = std::make_unique<TkrStringList>();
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
    FCharSet = Src->FCharSet;
    FStrings->Assign(*Src->FStrings);
  }
}

void TkrTextBody::ReadData(TkrReader& AReader) {
  FStrings->SetText(AReader.ReadString());
  FCharSet = AReader.ReadString();
  TkrMessageBody::ReadData(AReader);
}

void TkrTextBody::WriteData(TkrWriter& AWriter) {
  AWriter.WriteString(FStrings->Text());
  AWriter.WriteString(EffectiveCharSet());
  TkrMessageBody::WriteData(AWriter);
}

void TkrTextBody::AssignBodyHeader(TkrMailHeaderFieldList& AHeaderList) {
  const std::string Type = OneLine(FContentType);
  AHeaderList.AddField("Content-Type", Type);
  const std::string Cs = OneLine(EffectiveCharSet());
  if (!Type.empty() && !Cs.empty()) AHeaderList.AddQuotedParameter("Content-Type", "charset", Cs);
  AHeaderList.AddField("Content-Transfer-Encoding", EncodingName(GetEncoding()));
  AddExtraFields(AHeaderList);
}

void TkrTextBody::ParseBodyHeader(TkrMailHeaderFieldList& AHeaderList) {
  TkrMessageBody::ParseBodyHeader(AHeaderList);
  FCharSet = AHeaderList.GetParameterValue(AHeaderList.GetFieldValue("Content-Type"), "charset");
  AHeaderList.SetCharSet(EffectiveCharSet());
}

std::unique_ptr<TkrStream> TkrTextBody::GetSourceStream() {
  std::string T = FStrings->Text();
  if (T.size() > 2) T.resize(T.size() - 2);
  std::string Cs = EffectiveCharSet();
  if (Cs.empty())
    if (const TkrMailMessage* M = GetMailMessage()) Cs = M->CharSet();
  auto S = std::make_unique<TkrMemoryStream>();
  S->WriteBytes(TkrTranslator::GetBytes(T, Cs));
  S->SetPosition(0);
  return S;
}

std::unique_ptr<TkrStream> TkrTextBody::GetDestinationStream() {
  return std::make_unique<TkrMemoryStream>();
}

void TkrTextBody::DataAdded(TkrStream& AData) {
  const std::int64_t Size = AData.Size();
  TkrByteArray Bytes(static_cast<std::size_t>(Size));
  AData.SetPosition(0);
  if (Size > 0) AData.ReadBuffer(Bytes.data(), Size);
  FStrings->BeginUpdate();
  AddTextStr(*FStrings, TkrTranslator::GetString(Bytes, EffectiveCharSet()), false);
  FStrings->EndUpdate();
  TkrMessageBody::DataAdded(AData);
}

// ---------------------------------------------------------------------------------------------
// TkrAttachmentBody

TkrAttachmentBody::TkrAttachmentBody(TkrMessageBodies* AOwner) : TkrMessageBody(AOwner) {}

void TkrAttachmentBody::SetContentID(const std::string& AValue) {
  if (FContentID == AValue) return;
  FContentID = AValue;
  Changed();
}

void TkrAttachmentBody::SetFileName(const std::string& AValue) {
  if (FFileName == AValue) return;
  FFileName = AValue;
  // A file that is not there yet leaves the encoding open instead of failing here. A load handler
  // may rename the file from inside, so the flag is restored rather than cleared.
  const bool WasChecking = FCheckFileExists;
  FCheckFileExists = true;
  try {
    UpdateEncoding();
  } catch (...) {
    FCheckFileExists = WasChecking;
    throw;
  }
  FCheckFileExists = WasChecking;
  Changed();
}

void TkrAttachmentBody::SetDisplayFileName(const std::string& AValue) {
  if (FDisplayFileName == AValue) return;
  FDisplayFileName = AValue;
  Changed();
}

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
}

void TkrAttachmentBody::AssignBodyHeader(TkrMailHeaderFieldList& AHeaderList) {
  const TkrMailMessage* M = GetMailMessage();
  const bool Extensions = M && M->UseHeaderEncodingExtensions();
  const std::string Type = OneLine(FContentType);
  AHeaderList.AddField("Content-Type", Type);
  const std::string Name =
      OneLine(FDisplayFileName.empty() ? ExtractFileNamePart(FFileName) : FDisplayFileName);
  if (!Type.empty() && !Name.empty()) {
    AHeaderList.AddEncodedParameter("Content-Type", "name", Name);
    if (Extensions) AHeaderList.AddEncodedParameter("Content-Type", "name*", Name);
  }
  AHeaderList.AddField("Content-Transfer-Encoding", EncodingName(GetEncoding()));
  const std::string Disposition = OneLine(FContentDisposition.empty() ? "attachment" : FContentDisposition);
  AHeaderList.AddField("Content-Disposition", Disposition);
  if (!Name.empty()) {
    AHeaderList.AddEncodedParameter("Content-Disposition", "filename", Name);
    if (Extensions) AHeaderList.AddEncodedParameter("Content-Disposition", "filename*", Name);
  }
  if (!FContentID.empty()) AHeaderList.AddField("Content-ID", "<" + OneLine(FContentID) + ">");
  AddExtraFields(AHeaderList);
}

void TkrAttachmentBody::ParseContentId(TkrMailHeaderFieldList& AHeaderList) {
  std::string Id = Trim(AHeaderList.GetFieldValue("Content-ID"));
  if (Id.size() >= 2 && Id.front() == '<' && Id.back() == '>') Id = Id.substr(1, Id.size() - 2);
  FContentID = Id;
}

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
  SetFileName(Name);
  ParseContentId(AHeaderList);
}

void TkrAttachmentBody::TakeHandlerFileName(const std::string& AName) {
  FLoadingSource = true;
  try {
    SetFileName(AName);
  } catch (...) {
    FLoadingSource = false;
    throw;
  }
  FLoadingSource = false;
}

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
  AData.SetPosition(0);
  if (TkrMailMessage* M = GetMailMessage()) M->DoAttachmentSaved(this, FFileName, AData);
}

// ---------------------------------------------------------------------------------------------
// TkrImageBody

TkrImageBody::TkrImageBody(TkrMessageBodies* AOwner) : TkrAttachmentBody(AOwner) {}

void TkrImageBody::Clear() {
  TkrAttachmentBody::Clear();
  FContentType.clear();
  FEncoding = cmBase64;
}

void TkrImageBody::SetFileName(const std::string& AValue) {
  TkrAttachmentBody::SetFileName(AValue);
  if (FFileName.empty()) return;
  const std::string Name = ExtractFileNamePart(FFileName);
  if (FContentID.empty()) SetContentID(GenerateContentId(Name));
  if (FContentType.empty()) {
    const std::size_t P = FFileName.find_last_of(".\\:/");
    SetContentType("image/" + (P != std::string::npos && FFileName[P] == '.' ? FFileName.substr(P + 1) : ""));
  }
}

void TkrImageBody::AssignBodyHeader(TkrMailHeaderFieldList& AHeaderList) {
  const std::string Type = OneLine(FContentType);
  const std::string Name = OneLine(ExtractFileNamePart(FFileName));
  AHeaderList.AddField("Content-Type", Type);
  if (!Type.empty() && !FFileName.empty()) AHeaderList.AddEncodedParameter("Content-Type", "name", Name);
  AHeaderList.AddField("Content-Transfer-Encoding", EncodingName(GetEncoding()));
  if (!FContentDisposition.empty()) {
    AHeaderList.AddField("Content-Disposition", OneLine(FContentDisposition));
    if (!FFileName.empty()) AHeaderList.AddEncodedParameter("Content-Disposition", "filename", Name);
  }
  if (!FContentID.empty()) AHeaderList.AddField("Content-ID", "<" + OneLine(FContentID) + ">");
  AddExtraFields(AHeaderList);
}

void TkrImageBody::ParseBodyHeader(TkrMailHeaderFieldList& AHeaderList) {
  TkrAttachmentBody::ParseBodyHeader(AHeaderList);
  const std::string Type = AHeaderList.GetFieldValue("Content-Type");
  SetFileName(AHeaderList.GetDecodedParameterValue(Type, "name"));
  FContentType = AHeaderList.GetParameterValue(Type, "");
  ParseContentId(AHeaderList);
  Changed();
}

// ---------------------------------------------------------------------------------------------
// TkrMultipartBody

TkrMultipartBody::TkrMultipartBody(TkrMessageBodies* AOwner) : TkrMessageBody(AOwner) {}

TkrMultipartBody::~TkrMultipartBody() = default;

TkrMessageBodies& TkrMultipartBody::Bodies() const {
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
  if (FContentSubType == AValue) return;
  FContentSubType = AValue;
  Changed();
}

void TkrMultipartBody::AllocateObjects() {
  TkrMessageBody::AllocateObjects();
  FMessage = std::make_unique<TkrMailMessage>(nullptr);
  FMessage->FParentBody = this;
  // Changes of the nested parts reach the outermost message.
  TkrMailMessage* Outer = GetMailMessage();
  FMessage->FBodies->FOwner = Outer;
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
  FMessage->GenerateBoundary();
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
  FMessage->FBoundary = AHeaderList.GetParameterValue(Type, "boundary");
  FContentSubType = AHeaderList.GetParameterValue(Type, "type");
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

void TkrMultipartBody::DataAdded(TkrStream& AData) {
  TkrStringList Lines;
  AData.SetPosition(0);
  AddTextStream(Lines, AData);
  FMessage->ParseBodies(Lines);
  ShiftSourceIndexes(FMessage->Bodies(), SourceDataIndex());
  FEncodedLines = Lines.Count();
}

// ---------------------------------------------------------------------------------------------
// TkrMailMessage

TkrMailMessage::TkrMailMessage(TkrComponent* AOwner) : TkrComponent(AOwner) {
  FBodies = std::make_unique<TkrMessageBodies>(this);
  FFrom = std::make_unique<TkrEmailAddressItem>();
  FToList = std::make_unique<TkrEmailAddressList>();
  FCCList = std::make_unique<TkrEmailAddressList>();
  FBCCList = std::make_unique<TkrEmailAddressList>();
  FReferences = std::make_unique<TkrStringList>();
  FNewsGroups = std::make_unique<TkrStringList>();
  FExtraFields = std::make_unique<TkrStringList>();
  for (TkrStringList* L : {FReferences.get(), FNewsGroups.get(), FExtraFields.get()})
    L->OnChange = [this](TkrObject*) { StringListChanged(); };
  FKnownHeaderFields = std::make_unique<TkrStringList>();
  RegisterKnownFields();
  FSource = std::make_unique<TkrStringList>();
  FDataStream = std::make_unique<TkrMemoryStream>();
  FCharsPerLine = 76;
  FAllowESC = false;
  FUseHeaderEncodingExtensions = false;
  FErrorProcessing = meExtractMaximumData;
  SetDefaults();
}

TkrMailMessage::~TkrMailMessage() {
  Destroying();
  if (FDkim) {
    FDkim->RemoveFreeNotification(this);
    FDkim = nullptr;
  }
  for (TkrStringList* L : {FReferences.get(), FNewsGroups.get(), FExtraFields.get()}) L->OnChange = nullptr;
  FBodies.reset();
}

void TkrMailMessage::StringListChanged() {
  Changed();
}

void TkrMailMessage::Changed() {
  if (IsLoading() || IsDesigning() || IsDestroying() || FUpdateCount > 0) return;
  FCachesValid = false;
  FAttachmentList.clear();
  FImageList.clear();
  if (FComposing)
    FChangedWhileComposing = true;
  else
    FSource->Clear();
  DoChanged();
}

void TkrMailMessage::DoChanged() {
  if (OnChanged) OnChanged(this);
}

void TkrMailMessage::BeginUpdate() {
  ++FUpdateCount;
}

void TkrMailMessage::EndUpdate() {
  if (FUpdateCount > 0) --FUpdateCount;
  Changed();
}

void TkrMailMessage::Loaded() {
  TkrComponent::Loaded();
  Changed();
}

void TkrMailMessage::Notification(TkrComponent* AComponent, TkrOperation AOperation) {
  TkrComponent::Notification(AComponent, AOperation);
  if (AOperation == opRemove && AComponent == FDkim) FDkim = nullptr;
}

#define KR_SETTER(Name, Type, Field)            \
  void TkrMailMessage::Set##Name(Type AValue) { \
    if (Field == AValue) return;                \
    Field = AValue;                             \
    Changed();                                  \
  }

KR_SETTER(Subject, const std::string&, FSubject)
KR_SETTER(Priority, TkrMessagePriority, FPriority)
KR_SETTER(Date, TkrDateTime, FDate)
KR_SETTER(ContentType, const std::string&, FContentType)
KR_SETTER(ContentSubType, const std::string&, FContentSubType)
KR_SETTER(ContentDisposition, const std::string&, FContentDisposition)
KR_SETTER(MessageFormat, TkrMessageFormat, FMessageFormat)
KR_SETTER(Encoding, TkrEncodeMethod, FEncoding)
KR_SETTER(HeaderEncoding, TkrEncodeMethod, FHeaderEncoding)
KR_SETTER(MimeOLE, const std::string&, FMimeOLE)
KR_SETTER(Mailer, const std::string&, FMailer)
KR_SETTER(ReplyTo, const std::string&, FReplyTo)
KR_SETTER(ReadReceiptTo, const std::string&, FReadReceiptTo)
KR_SETTER(MessageID, const std::string&, FMessageID)
KR_SETTER(InReplyTo, const std::string&, FInReplyTo)
KR_SETTER(ListUnsubscribe, const std::string&, FListUnsubscribe)
KR_SETTER(CharsPerLine, int, FCharsPerLine)
KR_SETTER(AllowESC, bool, FAllowESC)
KR_SETTER(UseHeaderEncodingExtensions, bool, FUseHeaderEncodingExtensions)
KR_SETTER(ErrorProcessing, TkrMessageErrorProcessing, FErrorProcessing)
KR_SETTER(Boundary, const std::string&, FBoundary)

#undef KR_SETTER

void TkrMailMessage::SetCharSet(const std::string& AValue) {
  const bool Jis = SameText(AValue, "iso-2022-jp");
  const std::string V = Jis ? std::string("iso-2022-jp") : AValue;
  if (FCharSet == V) return;
  FCharSet = V;
  if (Jis) {
    FEncoding = cm8Bit;
    FAllowESC = true;
  }
  Changed();
}

void TkrMailMessage::SetFrom(const TkrEmailAddressItem& AValue) {
  if (&AValue != FFrom.get()) FFrom->Assign(&AValue);
  Changed();
}

void TkrMailMessage::SetToList(const TkrEmailAddressList& AValue) {
  if (&AValue != FToList.get()) FToList->Assign(AValue);
  Changed();
}

void TkrMailMessage::SetCCList(const TkrEmailAddressList& AValue) {
  if (&AValue != FCCList.get()) FCCList->Assign(AValue);
  Changed();
}

void TkrMailMessage::SetBCCList(const TkrEmailAddressList& AValue) {
  if (&AValue != FBCCList.get()) FBCCList->Assign(AValue);
  Changed();
}

void TkrMailMessage::SetDkim(TkrMessageSigner* AValue) {
  if (FDkim == AValue) return;
  if (FDkim) FDkim->RemoveFreeNotification(this);
  FDkim = AValue;
  if (FDkim) FDkim->FreeNotification(this);
  Changed();
}

TkrEncodeMethod TkrMailMessage::GetHeaderEncoding() const {
  return FHeaderEncoding != cmNone ? FHeaderEncoding : FEncoding;
}

bool TkrMailMessage::IsMultipart() const {
  // The nested message of a multipart part always writes its boundaries, even around a single part.
  return FParentBody != nullptr || FBodies->Count() > 1 || StartsText("multipart/", FContentType);
}

void TkrMailMessage::RegisterKnownFields() {
  static const char* const Names[] = {"Content-Type",
                                      "Content-Disposition",
                                      "Content-Transfer-Encoding",
                                      "From",
                                      "To",
                                      "Cc",
                                      "Bcc",
                                      "Subject",
                                      "Date",
                                      "Importance",
                                      "X-Priority",
                                      "X-MSMail-Priority",
                                      "X-MimeOLE",
                                      "X-Mailer",
                                      "Reply-To",
                                      "In-Reply-To",
                                      "Disposition-Notification-To",
                                      "Message-ID",
                                      "MIME-Version",
                                      "Newsgroups",
                                      "References"};
  for (const char* N : Names)
    if (FKnownHeaderFields->IndexOf(N) < 0) FKnownHeaderFields->Add(N);
}

void TkrMailMessage::SetDefaults() {
  BeginUpdate();
  FBoundary.clear();
  FSubject.clear();
  FFrom->Clear();
  FToList->Clear();
  FCCList->Clear();
  FBCCList->Clear();
  FPriority = mpNormal;
  FDate = Now();
  FBodies->Clear();
  FMessageFormat = mfNone;
  FContentType = "text/plain";
  FContentSubType.clear();
  FMimeOLE.clear();
  FMailer.clear();
  FMessageID.clear();
  FInReplyTo.clear();
  FReplyTo.clear();
  FReferences->Clear();
  FNewsGroups->Clear();
  FExtraFields->Clear();
  FReadReceiptTo.clear();
  FListUnsubscribe.clear();
  FContentDisposition.clear();
  FCharSet = "iso-8859-1";
  FEncoding = cmNone;
  FHeaderEncoding = cmNone;
  EndUpdate();
}

void TkrMailMessage::Clear() {
  BeginUpdate();
  const std::string Cs = FCharSet;
  const TkrEncodeMethod Enc = FEncoding;
  const TkrEncodeMethod HEnc = FHeaderEncoding;
  SetDefaults();
  FCharSet = Cs;
  FEncoding = Enc;
  FHeaderEncoding = HEnc;
  EndUpdate();
}

void TkrMailMessage::DoSaveAttachment(TkrMessageBody* ABody, std::string& AFileName,
                                      std::unique_ptr<TkrStream>& AData, bool& AHandled) {
  if (OnSaveAttachment) OnSaveAttachment(this, ABody, AFileName, AData, AHandled);
}

void TkrMailMessage::DoLoadAttachment(TkrMessageBody* ABody, std::string& AFileName,
                                      std::unique_ptr<TkrStream>& AData, bool& AHandled) {
  if (OnLoadAttachment) OnLoadAttachment(this, ABody, AFileName, AData, AHandled);
}

void TkrMailMessage::DoAttachmentSaved(TkrMessageBody* ABody, const std::string& AFileName,
                                       TkrStream& AData) {
  if (OnAttachmentSaved) OnAttachmentSaved(this, ABody, AFileName, AData);
}

void TkrMailMessage::DoDataAdded(TkrMessageBody* ABody, TkrStream& AData) {
  if (OnDataAdded) OnDataAdded(this, ABody, AData);
}

void TkrMailMessage::DoEncodingProgress(TkrMessageBody* ABody, std::int64_t ABytesProceed,
                                        std::int64_t ATotalBytes) {
  if (OnEncodingProgress) OnEncodingProgress(this, ABody, ABytesProceed, ATotalBytes);
}

const std::vector<TkrAttachmentBody*>& TkrMailMessage::Attachments() {
  if (!FCachesValid) Images();
  return FAttachmentList;
}

const std::vector<TkrImageBody*>& TkrMailMessage::Images() {
  if (!FCachesValid) {
    FAttachmentList.clear();
    FImageList.clear();
    std::function<void(TkrMessageBodies&)> Walk = [&](TkrMessageBodies& L) {
      for (int I = 0; I < L.Count(); ++I) {
        TkrMessageBody* B = L.Items(I);
        if (auto* Img = dynamic_cast<TkrImageBody*>(B))
          FImageList.push_back(Img);
        else if (auto* Att = dynamic_cast<TkrAttachmentBody*>(B))
          FAttachmentList.push_back(Att);
        else if (auto* Mp = dynamic_cast<TkrMultipartBody*>(B))
          Walk(Mp->Bodies());
      }
    };
    Walk(*FBodies);
    FCachesValid = true;
  }
  return FImageList;
}

// ---------------------------------------------------------------------------------------------
// Building

void TkrMailMessage::AddTextBodies(TkrMessageBodies& ABodies, const std::string& AText,
                                   const std::string& AHtml, std::string& AReportedType) {
  if (!AText.empty()) ABodies.AddText(AText);
  if (!AHtml.empty()) ABodies.AddHtml(AHtml);
  if (!AText.empty() && !AHtml.empty())
    AReportedType = "multipart/alternative";
  else if (!AText.empty())
    AReportedType = "text/plain";
  else if (!AHtml.empty())
    AReportedType = "text/html";
  else
    AReportedType.clear();
}

void TkrMailMessage::AddRelatedPart(TkrMessageBodies& ABodies, const std::string& AText,
                                    const std::string& AHtml, const TkrStringList& AImages,
                                    std::string& ARootType) {
  std::string Html = AHtml;
  for (int I = 0; I < AImages.Count(); ++I) {
    TkrImageBody* Img = ABodies.AddImage(AImages[I]);
    Html = ReplaceTextIgnoreCase(Html, AImages[I], "cid:" + Img->ContentID());
  }
  if (!AText.empty() && !Html.empty()) {
    TkrMultipartBody* Mp = ABodies.AddMultipart();
    std::string Type;
    AddTextBodies(Mp->Bodies(), AText, Html, Type);
    Mp->SetContentType(Type);
    ARootType = Type;
  } else {
    AddTextBodies(ABodies, AText, Html, ARootType);
  }
  if (ABodies.Count() > 0) ABodies.Move(ABodies.Count() - 1, 0);
}

void TkrMailMessage::BuildMessage(const std::string& AText, const std::string& AHtml) {
  BuildMessage(AText, AHtml, nullptr, nullptr);
}

void TkrMailMessage::BuildMessage(const std::string& AText, const std::string& AHtml,
                                  const TkrStringList* AImages, const TkrStringList* AAttachments) {
  const TkrStringList NoFiles;
  const TkrStringList& Images = AImages ? *AImages : NoFiles;
  const TkrStringList& Attachments = AAttachments ? *AAttachments : NoFiles;
  BeginUpdate();
  try {
    Clear();
    std::string Type;
    if (Images.Empty() && Attachments.Empty()) {
      AddTextBodies(*FBodies, AText, AHtml, Type);
      FContentType = Type;
    } else if (Images.Empty()) {
      if (!AText.empty() && !AHtml.empty()) {
        TkrMultipartBody* Mp = FBodies->AddMultipart();
        AddTextBodies(Mp->Bodies(), AText, AHtml, Type);
        Mp->SetContentType("multipart/alternative");
      } else {
        const int Before = FBodies->Count();
        AddTextBodies(*FBodies, AText, AHtml, Type);
        if (FBodies->Count() == Before) FBodies->AddText("");
      }
      for (int I = 0; I < Attachments.Count(); ++I) FBodies->AddAttachment(Attachments[I]);
      FContentType = "multipart/mixed";
    } else if (Attachments.Empty()) {
      AddRelatedPart(*FBodies, AText, AHtml, Images, Type);
      FContentSubType = Type;
      FContentType = "multipart/related";
    } else {
      TkrMultipartBody* Mp = FBodies->AddMultipart();
      AddRelatedPart(Mp->Bodies(), AText, AHtml, Images, Type);
      Mp->SetContentSubType(Type);
      Mp->SetContentType("multipart/related");
      for (int I = 0; I < Attachments.Count(); ++I) FBodies->AddAttachment(Attachments[I]);
      FContentType = "multipart/mixed";
    }
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

// ---------------------------------------------------------------------------------------------
// Composing

bool TkrMailMessage::BoundaryClashes(const std::string& ABoundary) const {
  for (const TkrMailMessage* M = this; M->FParentBody;) {
    const TkrMessageBodies* L = M->FParentBody->Owner();
    if (!L || !L->FHolder) break;
    M = L->FHolder;
    const std::string& Other = M->FBoundary;
    if (!Other.empty() && (StartsWith(ABoundary, Other) || StartsWith(Other, ABoundary))) return true;
  }
  return false;
}

int TkrMailMessage::NestingDepth() const {
  int Depth = 0;
  for (const TkrMailMessage* M = this; M->FParentBody;) {
    const TkrMessageBodies* L = M->FParentBody->Owner();
    if (!L || !L->FHolder) break;
    M = L->FHolder;
    ++Depth;
  }
  return Depth;
}

void TkrMailMessage::GenerateBoundary() {
  // A nested part must not reuse (or extend) the boundary of a part that encloses it, or the parts
  // could not be told apart.
  do {
    const auto T1 = static_cast<std::int32_t>(GetTickCount());
    const auto T2 = static_cast<std::int32_t>(GetTickCount());
    FBoundary = "Mark=_" + IntToStr(T1) + IntToStr(T2 / 2) + IntToStr(RandomBelow(1000));
  } while (BoundaryClashes(FBoundary));
}

void TkrMailMessage::AssignContentType(TkrMailHeaderFieldList& AHeaderList) {
  if (FMessageFormat == mfUUencode) return;
  std::string Type = OneLine(Trim(FContentType));
  if (IsMultipart()) {
    // Several bodies are only readable as parts under a multipart type.
    if (!StartsText("multipart/", Type)) Type = "multipart/mixed";
    AHeaderList.AddField("Content-Type", Type);
    if (!FContentSubType.empty())
      AHeaderList.AddQuotedParameter("Content-Type", "type", OneLine(FContentSubType));
    AHeaderList.AddQuotedParameter("Content-Type", "boundary", FBoundary);
  } else {
    if (Type.empty()) Type = "text/plain";
    AHeaderList.AddField("Content-Type", Type);
    if (!FCharSet.empty()) AHeaderList.AddQuotedParameter("Content-Type", "charset", OneLine(FCharSet));
  }
}

void TkrMailMessage::ComposeHeader(TkrStringList& ALines) {
  TkrMailHeaderFieldList H(FCharSet, FCharsPerLine, GetHeaderEncoding());
  H.Parse(0, ALines);
  GenerateBoundary();
  H.AddField("Message-ID", OneLine(FMessageID));
  H.AddField("In-Reply-To", OneLine(FInReplyTo));
  H.AddEncodedAddress("From", OneLine(FFrom->FullAddress()));
  H.AddEncodedAddress("Reply-To", OneLine(FReplyTo));
  H.AddField("Newsgroups", OneLine(FNewsGroups->Join(",")));
  H.AddField("References", OneLine(FReferences->Join(" ")));
  const std::pair<const char*, const TkrEmailAddressList*> Lists[] = {
      {"To", FToList.get()}, {"Cc", FCCList.get()}, {"Bcc", FBCCList.get()}};
  for (const auto& [Name, List] : Lists) {
    TkrEmailAddressList Safe;
    CopySafeAddresses(*List, Safe);
    H.AddEncodedAddressList(Name, Safe);
  }
  if (!Trim(FSubject).empty()) H.AddEncodedField("Subject", OneLine(FSubject));
  H.AddField("Date", DateTimeToMailTime(FDate));
  FLinesInsertIndex = ALines.Count();
  if (FMessageFormat != mfUUencode) H.AddField("MIME-Version", "1.0");
  AssignContentType(H);
  H.AddField("Content-Disposition", OneLine(FContentDisposition));
  if (!IsMultipart()) {
    std::string Name = EncodingName(FEncoding);
    if (FEncoding == cmNone && FBodies->Count() == 1) Name = EncodingName(FBodies->Items(0)->GetEncoding());
    H.AddField("Content-Transfer-Encoding", Name);
  }
  if (FPriority >= mpLow && FPriority <= mpHigh) {
    H.AddField("Importance", kImportance[FPriority]);
    H.AddField("X-Priority", kXPriority[FPriority]);
  }
  H.AddField("X-MimeOLE", OneLine(FMimeOLE));
  H.AddField("X-Mailer", OneLine(FMailer));
  H.AddEncodedAddress("Disposition-Notification-To", OneLine(FReadReceiptTo));
  H.AddUnfoldedField("List-Unsubscribe", OneLine(FListUnsubscribe));
  TkrStringList Extra;
  for (int I = 0; I < FExtraFields->Count(); ++I) Extra.Add(OneLine((*FExtraFields)[I]));
  H.AddFields(Extra);
  H.AddEndOfHeader();
}

void TkrMailMessage::ComposeBodies(TkrStringList& ALines) {
  if (FBoundary.empty()) GenerateBoundary();
  const bool Parts = FMessageFormat != mfUUencode && IsMultipart();
  for (int I = 0; I < FBodies->Count(); ++I) {
    TkrMessageBody* B = FBodies->Items(I);
    if (Parts) {
      ALines.Add("--" + FBoundary);
      TkrMailHeaderFieldList H(FCharSet, FCharsPerLine, GetHeaderEncoding());
      H.Parse(ALines.Count(), ALines);
      B->AssignBodyHeader(H);
      ALines.Add("");
    }
    ComposeBodyData(ALines, *B);
    if (IsMultipart()) ALines.Add("");
  }
  if (Parts) ALines.Add("--" + FBoundary + "--");
}

void TkrMailMessage::ComposeBodyData(TkrStringList& ALines, TkrMessageBody& ABody) {
  auto* Attachment = dynamic_cast<TkrAttachmentBody*>(&ABody);
  const bool UU = FMessageFormat == mfUUencode && Attachment;
  if (UU) ALines.Add("begin 644 " + OneLine(ExtractFileNamePart(Attachment->FileName())));
  if (ABody.GetEncoding() == cmBase64) {
    // Base64 lines do not depend on each other, so large data is encoded a block of whole lines at a
    // time and never held whole, encoded or not.
    std::unique_ptr<TkrStream> S = ABody.GetSourceStream();
    if (S) {
      const std::int64_t Total = S->Size() - S->Position();
      // The line length the body's encoding will use (its message's CharsPerLine).
      const TkrMailMessage* Owner = ABody.GetMailMessage();
      TkrEncoder& E = ABody.Encoder();
      E.SetCharsPerLine(Owner ? Owner->CharsPerLine() : FCharsPerLine);
      E.SetEncodeMethod(cmBase64);
      const int LineChars = std::max(4, E.GetLineLength());
      const std::int64_t LineBytes = std::max(3, LineChars * 3 / 4);
      const std::int64_t Chunk = LineBytes * std::max<std::int64_t>(1, (1 << 20) / LineBytes);
      if (Total > 0) ALines.Reserve(ALines.Count() + static_cast<int>(Total / LineBytes) + 16);
      TkrMemoryStream In, Out;
      TkrByteArray Buf(static_cast<std::size_t>(Chunk));
      std::int64_t Done = 0;
      ABody.FProgressTotal = Total;
      try {
        for (;;) {
          const std::int64_t N = ReadFull(*S, Buf.data(), Chunk);
          if (N <= 0) break;
          In.SetSize(0);
          In.WriteBuffer(Buf.data(), N);
          In.SetPosition(0);
          Out.SetSize(0);
          Out.SetPosition(0);
          ABody.FProgressBase = Done;
          ABody.EncodeData(In, Out);
          AppendTextLines(ALines, reinterpret_cast<const char*>(Out.Memory()),
                          static_cast<std::size_t>(Out.Size()));
          Done += N;
          if (N < Chunk) break;
        }
      } catch (...) {
        ABody.FProgressTotal = -1;
        ABody.FProgressBase = 0;
        throw;
      }
      ABody.FProgressTotal = -1;
      ABody.FProgressBase = 0;
    }
  } else {
    std::unique_ptr<TkrMemoryStream> Data = ABody.GetEncodedData();
    const std::int64_t Size = Data->Size();
    DoEncodingProgress(&ABody, 0, Size);
    AppendTextLines(ALines, reinterpret_cast<const char*>(Data->Memory()), static_cast<std::size_t>(Size));
    DoEncodingProgress(&ABody, Size, Size);
  }
  if (UU) ALines.Add("end");
}

TkrStringList& TkrMailMessage::MessageSource() {
  if (FSource->Count() > 0 || FComposing) return *FSource;
  FComposing = true;
  try {
    // A change reported while composing (a load handler renaming its file) composes once more, so
    // the header and the data agree.
    for (int Attempt = 0; Attempt < 3; ++Attempt) {
      FChangedWhileComposing = false;
      FSource->Clear();
      TkrStringList& L = *FSource;
      FLinesInsertIndex = 0;
      ComposeHeader(L);
      if (IsMultipart() && FMessageFormat != mfUUencode) {
        L.Add("This is a multi-part message in MIME format.");
        L.Add("");
      }
      const int Before = L.Count();
      ComposeBodies(L);
      if (FNewsGroups->Count() > 0 && FLinesInsertIndex > 0)
        L.Insert(FLinesInsertIndex, "Lines: " + IntToStr(L.Count() - Before));
      if (FDkim) FDkim->Sign(L);
      if (!FChangedWhileComposing) break;
    }
  } catch (...) {
    FSource->Clear();
    FComposing = false;
    throw;
  }
  FComposing = false;
  return *FSource;
}

// ---------------------------------------------------------------------------------------------
// Parsing

void TkrMailMessage::ParseContentType(TkrMailHeaderFieldList& AHeaderList) {
  const std::string Ct = AHeaderList.GetFieldValue("Content-Type");
  const bool Mime = !Ct.empty() || !AHeaderList.GetFieldValue("MIME-Version").empty();
  FMessageFormat = Mime ? mfMIME : mfUUencode;
  FContentType = AHeaderList.GetParameterValue(Ct, "");
  FContentSubType = AHeaderList.GetParameterValue(Ct, "type");
  FBoundary = AHeaderList.GetParameterValue(Ct, "boundary");
  const std::string Cs = AHeaderList.GetParameterValue(Ct, "charset");
  if (!Cs.empty()) {
    FCharSet = Cs;
    AHeaderList.SetCharSet(FCharSet);
  }
  Changed();
}

void TkrMailMessage::ParseBodies(TkrStringList& ALines) {
  ++FParseCount;
  try {
    FDataStream->Clear();
    bool Single = true;
    if (IsMultipart() && !FBoundary.empty()) {
      const int Before = FBodies->Count();
      ParseMultipartBodies(ALines);
      Single = FBodies->Count() == Before;
    }
    if (Single) {
      ParseSingleBody(ALines);
      RemoveEmptyTextBodies();
    }
  } catch (...) {
    if (FParseCount > 0) --FParseCount;
    FDataStream->Clear();
    throw;
  }
  if (FParseCount > 0) --FParseCount;
  FDataStream->Clear();
}

void TkrMailMessage::AddDataLine(const std::string& AText) {
  FDataStream->WriteString(AText);
}

void TkrMailMessage::FlushBodyData(TkrMessageBody* ABody, int AEncodedLines) {
  if (!ABody || FDataStream->Size() == 0) {
    FDataStream->Clear();
    return;
  }
  FDataStream->SetPosition(0);
  try {
    ABody->AddData(*FDataStream, AEncodedLines);
  } catch (...) {
    FDataStream->Clear();
    throw;
  }
  FDataStream->Clear();
}

int TkrMailMessage::CollectRawHeader(int AStartIndex, const TkrStringList& ALines,
                                     TkrStringList& ARawHeader) {
  ARawHeader.Clear();
  if (AStartIndex >= ALines.Count()) return AStartIndex;
  for (int I = std::max(0, AStartIndex); I < ALines.Count(); ++I) {
    if (ALines[I].empty()) return I;
    ARawHeader.Add(ALines[I]);
  }
  return ALines.Count() - 1;
}

void TkrMailMessage::ExtractExtraFields(TkrStringList& ARawHeader, const TkrStringList& AKnownFields,
                                        TkrStringList& AExtraFields) const {
  AExtraFields.Clear();
  TkrMailHeaderFieldList H(FCharSet, FCharsPerLine, GetHeaderEncoding());
  H.Parse(0, ARawHeader);
  for (int I = 0; I < H.FieldNames().Count(); ++I) {
    const std::string Name = H.GetFieldName(I);
    if (AKnownFields.IndexOf(Trim(Name)) >= 0) continue;
    AExtraFields.Add(Name + ": " + H.GetFieldValue(I));
  }
}

TkrMessageBody* TkrMailMessage::CreateBody(TkrMessageBodies& ABodies, const std::string& AContentType,
                                           const std::string& ADisposition) {
  const std::string Ct = LowerCase(AContentType);
  const std::string D = LowerCase(ADisposition);
  auto Begins = [&Ct](const char* P) { return StartsWith(Ct, P); };
  if (Begins("multipart/"))
    return NestingDepth() < kMaxMultipartNesting
               ? static_cast<TkrMessageBody*>(ABodies.Add<TkrMultipartBody>())
               : static_cast<TkrMessageBody*>(ABodies.Add<TkrAttachmentBody>());
  if (Begins("image/") && D != "attachment") return ABodies.Add<TkrImageBody>();
  if (D == "attachment") return ABodies.Add<TkrAttachmentBody>();
  if (Begins("application/") || Begins("message/") || Begins("audio/") || Begins("video/") ||
      Begins("image/"))
    return ABodies.Add<TkrAttachmentBody>();
  if (Begins("text/")) return ABodies.Add<TkrTextBody>();
  return ABodies.Add<TkrAttachmentBody>();
}

TkrMessageBody* TkrMailMessage::CreateSingleBody(TkrStringList& ALines, TkrMessageBodies& ABodies) {
  TkrMailHeaderFieldList H(FCharSet, FCharsPerLine, GetHeaderEncoding());
  H.Parse(0, ALines);
  const std::string Ct = LowerCase(FContentType);
  const bool Attachment = LowerCase(FContentDisposition) == "attachment" || StartsWith(Ct, "application/") ||
                          StartsWith(Ct, "message/") || StartsWith(Ct, "audio/") || StartsWith(Ct, "video/");
  TkrMessageBody* B = Attachment ? static_cast<TkrMessageBody*>(ABodies.Add<TkrAttachmentBody>())
                                 : static_cast<TkrMessageBody*>(ABodies.Add<TkrTextBody>());
  B->ParseBodyHeader(H);
  CollectRawHeader(0, ALines, B->RawHeader());
  ExtractExtraFields(B->RawHeader(), B->KnownHeaderFields(), B->ExtraFields());
  return B;
}

TkrAttachmentBody* TkrMailMessage::CreateUUEncodedAttachment(TkrMessageBodies& ABodies,
                                                             const std::string& AFileName) {
  TkrAttachmentBody* B = ABodies.AddAttachment(AFileName);
  B->SetEncoding(cmUUEncode);
  return B;
}

TkrMessageBody* TkrMailMessage::ParsePartHeader(int AIndex, TkrStringList& ALines) {
  TkrMailHeaderFieldList H(FCharSet, FCharsPerLine, GetHeaderEncoding());
  // The boundary line holds no ":" and so is passed over as a field.
  H.Parse(AIndex, ALines);
  const std::string Ct = H.GetParameterValue(H.GetFieldValue("Content-Type"), "");
  const std::string D = H.GetParameterValue(H.GetFieldValue("Content-Disposition"), "");
  TkrMessageBody* B = CreateBody(*FBodies, Ct, D);
  B->ParseBodyHeader(H);
  return B;
}

void TkrMailMessage::ParseMultipartBodies(TkrStringList& ALines) {
  const std::string Sep = "--" + FBoundary;
  const std::string Close = Sep + "--";
  TkrMessageBody* Current = nullptr;
  int N = 0;
  int PartLine = 0;
  std::string Pending;
  const int Count = ALines.Count();
  for (int I = 0; I < Count; ++I) {
    const std::string& Line = ALines[I];
    const bool IsSep = Line == Sep;
    if (!IsSep && Line != Close) {
      // Preamble and epilogue lines have no current body; header lines lie at or before N.
      if (Current && I > N) {
        AddDataLine(Pending + "\r\n");
        Pending = Line;
      }
      continue;
    }
    if (Current) {
      if (I > N) AddDataLine(Pending + "\r\n");
      FlushBodyData(Current, I - N);
      Current = nullptr;
    }
    if (!IsSep) continue;
    Current = ParsePartHeader(I, ALines);
    const int E = CollectRawHeader(I + 1, ALines, Current->RawHeader());
    ExtractExtraFields(Current->RawHeader(), Current->KnownHeaderFields(), Current->ExtraFields());
    Current->SetSourceHeaderIndex(I + 1);
    N = E >= Count - 1 ? Count - 1 : E + 1;
    Current->SetSourceDataIndex(N);
    Pending = ALines[N];
    PartLine = I;
  }
  if (Current) {
    // A boundary on the last line starts a part without any line of its own.
    if (N > PartLine) AddDataLine(Pending + "\r\n");
    FlushBodyData(Current, Count - N - 1);
  }
}

void TkrMailMessage::ParseSingleBody(TkrStringList& ALines) {
  TkrMessageBody* Main = nullptr;
  TkrAttachmentBody* Open = nullptr;
  int H = -1;
  for (int I = 0; I < ALines.Count(); ++I) {
    const std::string& Line = ALines[I];
    if (H < 0) {
      if (!Line.empty()) continue;
      H = I;
      Main = CreateSingleBody(ALines, *FBodies);
      Main->SetSourceHeaderIndex(0);
      Main->SetSourceDataIndex(H + 1);
      continue;
    }
    std::string Name;
    if (IsUUBegin(Line, Name)) {
      FMessageFormat = mfUUencode;
      FlushBodyData(Open ? static_cast<TkrMessageBody*>(Open) : Main, 0);
      Open = CreateUUEncodedAttachment(*FBodies, Name);
    } else if (FMessageFormat == mfUUencode && IsUUEnd(Line)) {
      FlushBodyData(Open, 0);
      Open = nullptr;
    } else {
      AddDataLine(Line + "\r\n");
    }
  }
  if (H >= 0) FlushBodyData(Open ? static_cast<TkrMessageBody*>(Open) : Main, ALines.Count() - 1 - H);
}

bool TkrMailMessage::IsUUBegin(const std::string& ALine, std::string& AFileName) {
  const std::string L = LowerCase(ALine.substr(0, 1000));
  if (!StartsWith(L, "begin")) return false;
  const std::size_t Sp = L.find(' ');
  if (Sp == std::string::npos) return false;
  std::size_t I = Sp;
  while (I < L.size() && L[I] == ' ') ++I;
  const std::size_t Sp2 = L.find(' ', I);
  if (Sp2 == std::string::npos) return false;
  const std::string Mode = Trim(L.substr(I, Sp2 - I));
  if (Mode.empty() || Mode.find_first_not_of("0123456789") != std::string::npos) return false;
  const std::string Name = Trim(ALine.substr(Sp2 + 1, 1000 - std::min<std::size_t>(1000, Sp2 + 1)));
  if (Name.empty()) return false;
  AFileName = Name;
  return true;
}

bool TkrMailMessage::IsUUEnd(const std::string& ALine) {
  return LowerCase(Trim(ALine)) == "end";
}

void TkrMailMessage::RemoveEmptyTextBodies() {
  for (int I = FBodies->Count() - 1; I >= 0; --I) {
    auto* T = dynamic_cast<TkrTextBody*>(FBodies->Items(I));
    if (T && Trim(T->Strings().Text()).empty()) FBodies->Delete(I);
  }
}
