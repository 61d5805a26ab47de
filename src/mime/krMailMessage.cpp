// SPDX-License-Identifier: MIT
#include "mime/krMailMessage.h"

#include <functional>
#include <vector>

#include "mime/krMailMessageInternal.h"
#include "mime/krMailUtils.h"
#include "platform/krCommon.h"
#include "text/krIdnTranslator.h"
#include "text/krUtils.h"

namespace krinet {

using krmime::StartsWith;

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
  // A virtual call from a constructor runs this class's version, so an override in a derived class
  // is not reached here or in SetDefaults below.
  RegisterKnownFields();
  FSource = std::make_unique<TkrStringList>();
  FDataStream = std::make_unique<TkrMemoryStream>();
  // These settings are made here and not in SetDefaults, so Clear leaves them as the user set
  // them.
  FCharsPerLine = 76;
  FAllowESC = false;
  FUseHeaderEncodingExtensions = false;
  FErrorProcessing = meExtractMaximumData;
  // Must come last: it clears the lists made above, and its EndUpdate runs Changed, which uses
  // FSource.
  SetDefaults();
}

TkrMailMessage::~TkrMailMessage() {
  Destroying();
  if (FDkim) {
    FDkim->RemoveFreeNotification(this);
    FDkim = nullptr;
  }
  // The handlers capture this, so they are detached before the members go.
  for (TkrStringList* L : {FReferences.get(), FNewsGroups.get(), FExtraFields.get()}) L->OnChange = nullptr;
  // FBodies is declared first and would be destroyed last; freeing it here lets the bodies go
  // while the other members still exist.
  FBodies.reset();
}

void TkrMailMessage::StringListChanged() {
  Changed();
}

// Does nothing while loading, designing, destroying or inside an update bracket. While the message
// is being composed, the lines in FSource are kept and only a flag is set.
void TkrMailMessage::Changed() {
  if (IsLoading() || IsDesigning() || IsDestroying() || FUpdateCount > 0) return;
  FCachesValid = false;
  // The lists hold plain pointers into the bodies, which may be gone after a change.
  FAttachmentList.clear();
  FImageList.clear();
  if (FComposing)
    FChangedWhileComposing = true;
  else
    FSource->Clear();
  // Reported after the stale data is dropped, so a handler that reads the message gets its new
  // state.
  DoChanged();
}

void TkrMailMessage::DoChanged() {
  if (OnChanged) OnChanged(this);
}

void TkrMailMessage::BeginUpdate() {
  ++FUpdateCount;
}

// Brackets nest: after two BeginUpdate calls the first EndUpdate leaves the count at 1 and Changed
// stays silent, the second reaches 0 and reports. Without a matching BeginUpdate the count stays 0
// and a change is still reported.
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
  // The signer is not owned; this keeps FDkim from pointing at a freed component.
  if (AOperation == opRemove && AComponent == FDkim) FDkim = nullptr;
}

#define KR_SETTER(Name, Type, Field)                     \
  void TkrMailMessage::Set##Name(Type AValue) {          \
    KrSetProperty(Field, AValue, [this] { Changed(); }); \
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
KR_SETTER(InReplyTo, const std::string&, FInReplyTo)
KR_SETTER(ListUnsubscribe, const std::string&, FListUnsubscribe)
KR_SETTER(CharsPerLine, int, FCharsPerLine)
KR_SETTER(AllowESC, bool, FAllowESC)
KR_SETTER(UseHeaderEncodingExtensions, bool, FUseHeaderEncodingExtensions)
KR_SETTER(KeepCharSet, bool, FKeepCharSet)
KR_SETTER(SmtpUtf8, bool, FSmtpUtf8)

namespace {

// The bare addresses of sender and recipients, in the order the message lists them.
std::vector<std::string> MessageAddresses(const TkrMailMessage& AMessage) {
  std::vector<std::string> Result;
  // Parsing through an address item strips the display name. An entry that yields no address is
  // skipped, and duplicates are kept.
  auto Add = [&](const std::string& AText) {
    TkrEmailAddressItem Item;
    Item.SetFullAddress(AText);
    if (!Item.Email().empty()) Result.push_back(Item.Email());
  };
  Add(AMessage.From().FullAddress());
  for (const TkrEmailAddressList* L : {&AMessage.ToList(), &AMessage.CCList(), &AMessage.BCCList()})
    for (int I = 0; I < L->Count(); ++I) Add(L->Items(I)->FullAddress());
  // These two count as well, although they are neither sender nor recipient.
  Add(AMessage.ReplyTo());
  Add(AMessage.ReadReceiptTo());
  return Result;
}

}  // namespace

// A non-ASCII domain alone counts only with FSmtpUtf8 set, since it is otherwise written in ACE
// form. A non-ASCII local part has no such form and counts either way.
bool TkrMailMessage::NeedsSmtpUtf8() const {
  for (const std::string& A : MessageAddresses(*this))
    if (HasNonAsciiLocalPart(A) || (FSmtpUtf8 && !TkrIdnTranslator::IsAscii(A))) return true;
  return false;
}

void TkrMailMessage::CheckSmtpUtf8(bool AServerOffersSmtpUtf8) const {
  if (AServerOffersSmtpUtf8) return;
  // Called only for the exception it raises; the converted address is discarded.
  for (const std::string& A : MessageAddresses(*this)) EmailToAscii(A);
}
KR_SETTER(ErrorProcessing, TkrMessageErrorProcessing, FErrorProcessing)
KR_SETTER(Boundary, const std::string&, FBoundary)

#undef KR_SETTER

void TkrMailMessage::SetCharSet(const std::string& AValue) {
  // The name is stored in one spelling, so setting it again in other letter case is no change.
  // This charset switches character sets with escape sequences, hence 8bit and FAllowESC; choosing
  // another charset later does not undo these two.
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

// Reports a change even when given the message's own object. No change handler is attached to the
// address objects in the constructor, so passing one back to its setter announces edits made in
// place; the three list setters work alike.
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

// The free notification moves along with the link, so that Notification hears of the current
// signer's end. Null unlinks.
void TkrMailMessage::SetDkim(TkrMessageSigner* AValue) {
  if (FDkim == AValue) return;
  if (FDkim) FDkim->RemoveFreeNotification(this);
  FDkim = AValue;
  if (FDkim) FDkim->FreeNotification(this);
  Changed();
}

// The result can still be cmNone when both are unset; the header list then chooses per word.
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
  // The lookup keeps a repeated call from adding duplicates.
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

// The outer bracket keeps the count at 1 when SetDefaults ends its own, so the single report comes
// after the three saved settings are back and no handler sees the defaults in between.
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

// Like the other Do methods, forwards to the event if one is assigned; otherwise the arguments
// stay as the caller set them.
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
  // One walk fills both lists, so Images does the work for either.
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
        // Images are tested first because TkrImageBody derives from TkrAttachmentBody and would
        // otherwise land among the attachments. Multipart bodies are entered in place, which keeps
        // message order; text bodies go into neither list.
        if (auto* Img = dynamic_cast<TkrImageBody*>(B))
          FImageList.push_back(Img);
        else if (auto* Att = dynamic_cast<TkrAttachmentBody*>(B))
          FAttachmentList.push_back(Att);
        else if (auto* Mp = dynamic_cast<TkrMultipartBody*>(B))
          Walk(Mp->Bodies());
      }
    };
    Walk(*FBodies);
    // Set only after a complete walk, so one cut short by an exception is started over from empty
    // lists.
    FCachesValid = true;
  }
  return FImageList;
}

}  // namespace krinet
