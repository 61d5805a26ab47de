#include "mime/krMailMessage.h"

#include <algorithm>

#include "mime/krMailMessageInternal.h"
#include "platform/krCommon.h"
#include "text/krUtils.h"

using krmime::kMaxMultipartNesting;
using krmime::StartsWith;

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

void TkrMailMessage::LoadFromLines(TkrStringList& ALines) {
  TkrMailHeaderFieldList H(FCharSet, FCharsPerLine, GetHeaderEncoding());
  H.Parse(0, ALines);
  ParseContentType(H);
  ParseBodies(ALines);
}

void TkrMailMessage::LoadFromStream(TkrStream& AStream) {
  TkrStringList Lines;
  AddTextStream(Lines, AStream);
  LoadFromLines(Lines);
}

void TkrMailMessage::ParseBodies(TkrStringList& ALines) {
  ++FParseCount;
  TkrScopeGuard Done([this] {
    if (FParseCount > 0) --FParseCount;
    FDataStream->Clear();
  });
  {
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
  }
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
  TkrScopeGuard Empty([this] { FDataStream->Clear(); });
  ABody->AddData(*FDataStream, AEncodedLines);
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
