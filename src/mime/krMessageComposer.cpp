// SPDX-License-Identifier: MIT
#include "mime/krMailMessage.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>

#include "mime/krMailMessageInternal.h"
#include "platform/krCommon.h"
#include "platform/krSysUtils.h"
#include "text/krUtils.h"

namespace krinet {

using krmime::OneLine;
using krmime::RandomBelow;
using krmime::StartsWith;

namespace {

// A copy of an address list whose texts are made safe for one header line.
void CopySafeAddresses(const TkrEmailAddressList& ASource, TkrEmailAddressList& ADest) {
  for (int I = 0; I < ASource.Count(); ++I) {
    TkrEmailAddressItem* Src = ASource.Items(I);
    TkrEmailAddressItem* Item = ADest.Add();
    Item->SetName(OneLine(Src->Name()));
    Item->SetEmail(OneLine(Src->Email()));
  }
}

// Whether any of the eight bytes in AWord is CR, LF or NUL (each test is exact for "any byte equals").
inline bool HasLineByte(std::uint64_t AWord) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const auto AnyZero = [](std::uint64_t V) { return ((V - kOnes) & ~V & kHigh) != 0; };
  return AnyZero(AWord) || AnyZero(AWord ^ (kOnes * '\r')) || AnyZero(AWord ^ (kOnes * '\n'));
}

// Appends the lines of a block of text: breaks at CR LF, CR or LF, no empty line after a final break,
// zero characters read as spaces. Encoded data is megabytes of lines, so the scan skips eight bytes at
// a time while none of them ends a line or is a zero.
void AppendTextLines(TkrMessageLineSink& ASink, const char* AData, std::size_t ASize) {
  std::size_t I = 0;
  while (I < ASize) {
    std::size_t J = I;
    bool Zero = false;
    for (;;) {
      std::uint64_t W;
      while (J + 8 <= ASize && (std::memcpy(&W, AData + J, 8), !HasLineByte(W))) J += 8;
      while (J < ASize && AData[J] != '\r' && AData[J] != '\n' && AData[J] != '\0') ++J;
      if (J >= ASize || AData[J] != '\0') break;
      Zero = true;
      ++J;
    }
    if (Zero) {
      std::string Line(AData + I, J - I);
      std::replace(Line.begin(), Line.end(), '\0', ' ');
      ASink.AddLine(Line);
    } else {
      ASink.AddLine(AData + I, J - I);
    }
    if (J < ASize && AData[J] == '\r') ++J;
    if (J < ASize && AData[J] == '\n') ++J;
    I = J;
  }
}

// Appends the lines of base64 text that the library's encoder made: whole lines of ALineChars
// characters, each but the last followed by CR LF, cut where they must end without a scan.
void AppendBase64Lines(TkrMessageLineSink& ASink, const char* AData, std::size_t ASize,
                       std::size_t ALineChars) {
  ASink.AddBase64Block(AData, ASize, ALineChars);
}

// Whether ABody encodes with the library's own EncodeData (its class is one of the library's), so
// its base64 text has the encoder's shape.
bool EncodesAsTheLibrary(const TkrMessageBody& ABody) {
  const std::type_info& T = typeid(ABody);
  return T == typeid(TkrAttachmentBody) || T == typeid(TkrImageBody) || T == typeid(TkrTextBody);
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

const char* const kImportance[] = {"Low", "", "High"};
const char* const kXPriority[] = {"5", "", "1"};

}  // namespace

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
    // A single text body names the charset its text is written in (UTF-8 when CharSet cannot carry it).
    std::string CharSet = FCharSet;
    if (FBodies->Count() == 1)
      if (const auto* Text = dynamic_cast<const TkrTextBody*>(FBodies->Items(0)))
        CharSet = Text->WrittenCharSet();
    if (!CharSet.empty()) AHeaderList.AddQuotedParameter("Content-Type", "charset", OneLine(CharSet));
  }
}

void TkrMailMessage::ComposeHeader(TkrStringList& ALines) {
  TkrMailHeaderFieldList H(FCharSet, FCharsPerLine, GetHeaderEncoding());
  H.SetKeepCharSet(FKeepCharSet);
  H.SetSmtpUtf8(FSmtpUtf8);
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
  TkrStringListLineSink Sink(ALines);
  ComposeBodies(Sink);
}

void TkrMailMessage::ComposeBodies(TkrMessageLineSink& ASink) {
  if (FBoundary.empty()) GenerateBoundary();
  const bool Parts = FMessageFormat != mfUUencode && IsMultipart();
  const std::string Delimiter = "--" + FBoundary;
  for (int I = 0; I < FBodies->Count(); ++I) {
    TkrMessageBody* B = FBodies->Items(I);
    if (Parts) {
      ASink.AddLine(Delimiter);
      TkrStringList PartHeader;
      TkrMailHeaderFieldList H(FCharSet, FCharsPerLine, GetHeaderEncoding());
      H.SetKeepCharSet(FKeepCharSet);
      H.Parse(0, PartHeader);
      B->AssignBodyHeader(H);
      for (int K = 0; K < PartHeader.Count(); ++K) ASink.AddLine(PartHeader[K]);
      ASink.AddLine(std::string());
    }
    ComposeBodyData(ASink, *B);
    if (IsMultipart()) ASink.AddLine(std::string());
  }
  if (Parts) ASink.AddLine(Delimiter + "--");
}

void TkrMailMessage::ComposeBodyData(TkrMessageLineSink& ASink, TkrMessageBody& ABody) {
  auto* Attachment = dynamic_cast<TkrAttachmentBody*>(&ABody);
  const bool UU = FMessageFormat == mfUUencode && Attachment;
  if (UU) ASink.AddLine("begin 644 " + OneLine(ExtractFileNamePart(Attachment->FileName())));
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
      if (Total > 0 && !ASink.WantsBase64Data()) {
        // Every line but the last holds LineBytes bytes; the last one the rest.
        ASink.AddBase64Lines(Total, LineChars);
        S.reset();
        if (UU) ASink.AddLine(std::string("end"));
        return;
      }
      if (Total > 0) ASink.ReserveLines(Total / LineBytes + 16);
      TkrMemoryStream In, Out;
      std::int64_t Done = 0;
      // The encoder's lines are cut by position when nothing else can have made them.
      const bool Fast = EncodesAsTheLibrary(ABody) && !E.SuppressCrlf();
      ABody.FProgressTotal = Total;
      TkrScopeGuard ResetProgress([&ABody] {
        ABody.FProgressTotal = -1;
        ABody.FProgressBase = 0;
      });
      {
        for (;;) {
          // Read straight into the encoder's input.
          In.SetSize(Chunk);
          const std::int64_t N = ReadFull(*S, In.Memory(), Chunk);
          if (N <= 0) break;
          In.SetSize(N);
          In.SetPosition(0);
          // The library's encoder writes from the position on, so its output buffer is reused as it
          // is: shrinking it first would have it zero-filled again for every chunk.
          if (!Fast) Out.SetSize(0);
          Out.SetPosition(0);
          ABody.FProgressBase = Done;
          ABody.EncodeData(In, Out);
          const char* Text = reinterpret_cast<const char*>(Out.Memory());
          const auto Size = static_cast<std::size_t>(Fast ? Out.Position() : Out.Size());
          // The shape is checked where it is cheap: the size N bytes give and the first line end.
          const auto Chars = static_cast<std::size_t>(LineChars);
          const std::size_t PerLine = Chars / 4 * 3;
          const auto Bytes = static_cast<std::size_t>(N);
          const std::size_t Lines = PerLine ? (Bytes + PerLine - 1) / PerLine : 0;
          const std::size_t Last = Bytes - (Lines ? (Lines - 1) * PerLine : 0);
          const std::size_t Want = Lines ? (Lines - 1) * (Chars + 2) + (Last + 2) / 3 * 4 : 0;
          const bool Shaped = Fast && Chars % 4 == 0 && Lines > 0 && Size == Want &&
                              (Lines == 1 || (Text[Chars] == '\r' && Text[Chars + 1] == '\n'));
          if (Shaped)
            AppendBase64Lines(ASink, Text, Size, Chars);
          else
            AppendTextLines(ASink, Text, Size);
          Done += N;
          if (N < Chunk) break;
        }
      }
    }
  } else {
    std::unique_ptr<TkrMemoryStream> Data = ABody.GetEncodedData();
    const std::int64_t Size = Data->Size();
    DoEncodingProgress(&ABody, 0, Size);
    AppendTextLines(ASink, reinterpret_cast<const char*>(Data->Memory()), static_cast<std::size_t>(Size));
    DoEncodingProgress(&ABody, Size, Size);
  }
  if (UU) ASink.AddLine(std::string("end"));
}

void TkrMailMessage::SetMessageID(const std::string& AValue) {
  if (FMessageID == AValue) return;
  FMessageID = AValue;
  // Only the Message-ID field depends on the identifier, so composed lines take the new field where
  // the old one stood (first, where composing puts it) instead of being composed again: a large
  // message given a new identifier for each send is composed once. A signature covers the header, so
  // a signed message is composed and signed anew.
  const bool Notifies = !IsLoading() && !IsDesigning() && !IsDestroying() && FUpdateCount == 0;
  if (!Notifies || FComposing || FDkim || FSource->Count() == 0) {
    Changed();
    return;
  }
  TkrStringList Field;
  TkrMailHeaderFieldList NewField(FCharSet, FCharsPerLine, GetHeaderEncoding());
  NewField.Parse(0, Field);
  NewField.AddField("Message-ID", OneLine(FMessageID));
  TkrStringList& L = *FSource;
  TkrMailHeaderFieldList H(FCharSet, FCharsPerLine, GetHeaderEncoding());
  H.Parse(0, L);
  int At = 0, OldCount = 0;
  if (const int Old = H.GetFieldIndex("Message-ID"); Old >= 0) {
    At = H.GetFieldStart(Old);
    OldCount = H.GetFieldEnd(Old) - At + 1;
  }
  // Lines are overwritten where they can be: millions may follow the header.
  const int Common = std::min(OldCount, Field.Count());
  for (int I = 0; I < Common; ++I) L.StringRef(At + I) = Field[I];
  L.BeginUpdate();
  for (int I = OldCount - 1; I >= Common; --I) L.Delete(At + I);
  for (int I = Common; I < Field.Count(); ++I) L.Insert(At + I, Field[I]);
  L.EndUpdate();
  DoChanged();
}

TkrStringList& TkrMailMessage::MessageSource() {
  if (FSource->Count() > 0 || FComposing) return *FSource;
  TkrValueRestorer Composing(FComposing, true);
  // When composing fails nothing is kept.
  TkrScopeGuard Discard([this] { FSource->Clear(); });
  {
    // A change reported while composing (a load handler renaming its file) composes once more, so
    // the header and the data agree.
    for (int Attempt = 0; Attempt < 3; ++Attempt) {
      FChangedWhileComposing = false;
      FSource->Clear();
      TkrStringList& L = *FSource;
      // The same header and preamble a streamed composition sends.
      {
        TkrValueRestorer Whole(FComposingWhole, true);
        ComposeStreamHeader(L);
      }
      const int Before = L.Count();
      ComposeBodies(L);
      if (FNewsGroups->Count() > 0 && FLinesInsertIndex > 0)
        L.Insert(FLinesInsertIndex, "Lines: " + IntToStr(L.Count() - Before));
      if (FDkim) FDkim->Sign(L);
      if (!FChangedWhileComposing) break;
    }
  }
  Discard.Dismiss();
  return *FSource;
}

bool TkrMailMessage::CanComposeStreamed() const {
  return (!FDkim || FDkim->CanSignStreamed()) && FNewsGroups->Count() == 0;
}

namespace {

// Hands the lines of a composition to a signer's body hash.
class TSignerSink : public TkrMessageLineSink {
 public:
  explicit TSignerSink(TkrMessageSigner& ASigner) : FSigner(ASigner) {}
  using TkrMessageLineSink::AddLine;
  void AddLine(const char* AData, std::size_t ASize) override { FSigner.AddBodyLine(AData, ASize); }

 private:
  TkrMessageSigner& FSigner;
};

}  // namespace

void TkrMailMessage::ComposeStreamHeader(TkrStringList& ALines) {
  TkrValueRestorer Composing(FComposing, true);
  FLinesInsertIndex = 0;
  FKeepNestedBoundaries = false;
  ComposeHeader(ALines);
  if (IsMultipart() && FMessageFormat != mfUUencode) {
    ALines.Add("This is a multi-part message in MIME format.");
    ALines.Add("");
  }
  if (!FDkim || !FDkim->CanSignStreamed() || FComposingWhole) return;
  // The signer hashes the body in a pass of its own (the later passes write the same lines, nested
  // boundaries included) and then signs the header: the message is never held whole.
  int End = 0;
  while (End < ALines.Count() && !ALines[End].empty()) ++End;
  FDkim->BeginBody();
  for (int I = End + 1; I < ALines.Count(); ++I) FDkim->AddBodyLine(ALines[I].data(), ALines[I].size());
  TSignerSink Sink(*FDkim);
  ComposeBodies(Sink);
  FKeepNestedBoundaries = true;
  TkrStringList Header;
  for (int I = 0; I <= End && I < ALines.Count(); ++I) Header.Add(ALines[I]);
  const int Before = Header.Count();
  FDkim->SignHeader(Header);
  // The signature fields go in front of the header lines; the rest stays as it was.
  ALines.BeginUpdate();
  for (int I = 0; I < Before; ++I) ALines.Delete(0);
  for (int I = Header.Count() - 1; I >= 0; --I) ALines.Insert(0, Header[I]);
  ALines.EndUpdate();
}

void TkrMailMessage::ComposeStreamBodies(TkrMessageLineSink& ASink) {
  TkrValueRestorer Composing(FComposing, true);
  ComposeBodies(ASink);
  FKeepNestedBoundaries = true;
}

}  // namespace krinet
