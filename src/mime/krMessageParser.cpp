// SPDX-License-Identifier: MIT
#include <algorithm>
#include <cstring>

#include "mime/krMailMessage.h"
#include "mime/krMailMessageInternal.h"
#include "mime/krMailUtils.h"
#include "platform/krCommon.h"
#include "text/krTranslator.h"
#include "text/krUtils.h"

namespace krinet {

using krmime::kMaxMultipartNesting;
using krmime::ReceivedFileName;
using krmime::StartsWith;

namespace {

// Encoded data of an attachment is decoded in pieces of about this size.
constexpr std::size_t kDecodeStep = 1 << 20;

// Every part costs a body, so a message of many tiny parts would take far more memory than its
// size. Beyond this many parts the rest of a multipart is kept, undecoded, as one more part.
constexpr int kMaxParts = 10000;

// Lines longer than this are read in pieces, so that a line without a break is never held whole.
constexpr std::size_t kLinePiece = 64 * 1024;

// The lines of a message one at a time, without their line ends; a line can be given back. A long
// line comes in pieces: StartsLine and EndsLine say where the piece last returned stands.
class TLineSource {
 public:
  virtual ~TLineSource() = default;
  bool Next(std::string& ALine) {
    if (!FBack.empty()) {
      ALine = std::move(FBack.back().Text);
      FStarts = FBack.back().Starts;
      FEnds = FBack.back().Ends;
      FBack.pop_back();
    } else {
      // A piece starts a line when the one before ended its line.
      const bool Starts = FEnds;
      if (!Read(ALine, FEnds)) return false;
      FStarts = Starts;
    }
    if (FStarts) ++FIndex;
    return true;
  }
  // Gives back the piece last returned.
  void PushBack(std::string ALine) { PushBack(std::move(ALine), FStarts, FEnds); }
  // Gives back a piece returned earlier (pieces go back in the reverse order of reading).
  void PushBack(std::string ALine, bool AStarts, bool AEnds) {
    FBack.push_back({std::move(ALine), AStarts, AEnds});
    if (AStarts) --FIndex;
  }
  // The index of the line that Next returns next.
  int Index() const { return FIndex; }
  bool StartsLine() const { return FStarts; }
  bool EndsLine() const { return FEnds; }
  // The piece last returned is a whole line.
  bool Whole() const { return FStarts && FEnds; }

 protected:
  // AEnds: the piece ends its line (a line end or the end of the input follows it).
  virtual bool Read(std::string& ALine, bool& AEnds) = 0;
  int FIndex = 0;
  struct TPiece {
    std::string Text;
    bool Starts, Ends;
  };
  std::vector<TPiece> FBack;
  bool FStarts = true;
  bool FEnds = true;
};

class TListLines : public TLineSource {
 public:
  explicit TListLines(const TkrStringList& ALines) : FLines(ALines) {}
  void Rewind() {
    FPos = 0;
    FIndex = 0;
    FBack.clear();
    FStarts = FEnds = true;
  }

 protected:
  bool Read(std::string& ALine, bool& AEnds) override {
    if (FPos >= FLines.Count()) return false;
    ALine = FLines[FPos++];
    AEnds = true;
    return true;
  }

 private:
  const TkrStringList& FLines;
  int FPos = 0;
};

// Lines of a byte stream, read in blocks. A line ends at LF, with or without CR before it; a lone CR
// is a byte of its line.
class TStreamLines : public TLineSource {
 public:
  explicit TStreamLines(TkrStream& AStream) : FStream(AStream), FBuffer(64 * 1024) {}

 protected:
  bool Read(std::string& ALine, bool& AEnds) override {
    ALine.clear();
    AEnds = true;
    bool Any = false;
    for (;;) {
      if (FPos == FLength) {
        if (FEnd) break;
        const std::int64_t N = FStream.Read(FBuffer.data(), static_cast<std::int64_t>(FBuffer.size()));
        FPos = 0;
        FLength = N > 0 ? static_cast<std::size_t>(N) : 0;
        if (FLength == 0) {
          FEnd = true;
          break;
        }
      }
      Any = true;
      const char* P = FBuffer.data() + FPos;
      const std::size_t Avail = FLength - FPos;
      // A full piece that ends in CR takes one byte more: it may be the LF of a line end.
      const std::size_t Room = ALine.size() < kLinePiece ? kLinePiece - ALine.size() : 1;
      const std::size_t Scan = std::min(Avail, Room + 1);
      const auto* Lf = static_cast<const char*>(std::memchr(P, '\n', Scan));
      if (Lf) {
        ALine.append(P, static_cast<std::size_t>(Lf - P));
        FPos += static_cast<std::size_t>(Lf - P) + 1;
        break;
      }
      const std::size_t Take = std::min(Avail, Room);
      ALine.append(P, Take);
      FPos += Take;
      if (ALine.size() >= kLinePiece && ALine.back() != '\r') {
        AEnds = false;
        return true;
      }
    }
    if (!Any) return false;
    if (!ALine.empty() && ALine.back() == '\r') ALine.pop_back();
    return true;
  }

 private:
  TkrStream& FStream;
  std::vector<char> FBuffer;
  std::size_t FPos = 0;
  std::size_t FLength = 0;
  bool FEnd = false;
};

// Lines of bytes in memory, read in place (the same line ends and pieces as a stream).
class TBufferLines : public TLineSource {
 public:
  TBufferLines(const char* AData, std::size_t ASize) : FData(AData), FSize(ASize) {}

 protected:
  bool Read(std::string& ALine, bool& AEnds) override {
    if (FPos >= FSize) return false;
    const char* P = FData + FPos;
    const std::size_t Avail = FSize - FPos;
    const auto* Lf = static_cast<const char*>(std::memchr(P, '\n', std::min(Avail, kLinePiece + 1)));
    AEnds = true;
    if (!Lf && Avail > kLinePiece) {
      // A piece of a long line; an LF right after it was found above, so a CR at its end is a byte.
      ALine.assign(P, kLinePiece);
      FPos += kLinePiece;
      AEnds = false;
      return true;
    }
    const std::size_t N = Lf ? static_cast<std::size_t>(Lf - P) : Avail;
    ALine.assign(P, N > 0 && P[N - 1] == '\r' ? N - 1 : N);
    FPos += Lf ? N + 1 : N;
    return true;
  }

 private:
  const char* FData;
  std::size_t FSize;
  std::size_t FPos = 0;
};

// Collects the lines of one header within the message's limits. What goes beyond them is left out,
// and the message's Defects say so: a receiver holds a header of bounded size whatever comes.
class THeaderCollector {
 public:
  THeaderCollector(TkrMailMessage& AMessage, TkrStringList& ALines)
      : FMessage(AMessage),
        FLines(ALines),
        FMaxField(static_cast<std::size_t>(std::max(1, AMessage.MaxHeaderFieldSize()))),
        FMaxTotal(static_cast<std::size_t>(std::max(1, AMessage.MaxHeaderSize()))),
        FMaxFields(std::max(1, AMessage.MaxHeaderFields())) {}

  // A piece of a header line (AStarts: it begins the line).
  void Add(std::string&& APiece, bool AStarts) {
    if (FSkipAll) return;
    const bool NewField = AStarts && !APiece.empty() && APiece[0] != ' ' && APiece[0] != '\t';
    if (NewField) {
      FFieldBytes = 0;
      FSkipField = false;
      if (++FFields > FMaxFields) Over(mdTooManyHeaderFields);
    }
    if (FSkipAll || FSkipField) return;
    // Every kept line costs its bytes and its line end.
    const std::size_t Cost = APiece.size() + (AStarts ? 2 : 0);
    if (FTotal + Cost > FMaxTotal) {
      Over(mdHeaderTooLarge);
      return;
    }
    std::size_t Kept = Cost;
    if (FFieldBytes + Cost > FMaxField) {
      FMessage.AddDefect(mdHeaderFieldTooLong);
      FSkipField = true;
      // The part that fits is kept (the field keeps its name); the rest of the field is left out.
      const std::size_t Room = FMaxField > FFieldBytes + 2 ? FMaxField - FFieldBytes - 2 : 0;
      if (Room == 0) return;
      APiece.resize(std::min(APiece.size(), Room));
      Kept = APiece.size() + (AStarts ? 2 : 0);
    }
    FFieldBytes += Kept;
    FTotal += Kept;
    if (AStarts || FLines.Count() == 0)
      FLines.Add(std::move(APiece));
    else
      FLines.StringRef(FLines.Count() - 1) += APiece;
  }

 private:
  void Over(TkrMessageDefect ADefect) {
    FMessage.AddDefect(ADefect);
    FSkipAll = true;
  }

  TkrMailMessage& FMessage;
  TkrStringList& FLines;
  std::size_t FMaxField, FMaxTotal;
  int FMaxFields;
  std::size_t FFieldBytes = 0, FTotal = 0;
  int FFields = 0;
  bool FSkipField = false, FSkipAll = false;
};

struct TBoundaryHit {
  int Level = -1;  // index into the boundary stack; -1: not a boundary line
  bool Closing = false;
};

// A delimiter line is "--" and the boundary, "--" after it for the closing one, then only white
// space. The innermost boundary is tried first.
TBoundaryHit MatchBoundary(const std::string& ALine, const std::vector<std::string>& AStack) {
  if (ALine.size() < 2 || ALine[0] != '-' || ALine[1] != '-') return {};
  for (int I = static_cast<int>(AStack.size()) - 1; I >= 0; --I) {
    const std::string& B = AStack[static_cast<std::size_t>(I)];
    if (ALine.size() < B.size() + 2 || ALine.compare(2, B.size(), B) != 0) continue;
    std::size_t P = B.size() + 2;
    bool Closing = false;
    if (ALine.compare(P, 2, "--") == 0) {
      Closing = true;
      P += 2;
    }
    if (ALine.find_first_not_of(" \t", P) == std::string::npos) return {I, Closing};
  }
  return {};
}

// A field ("name:" with a name of printable ASCII) or the continuation of one. Any other line ends a
// header that lacks its empty line: it is the first line of the body.
bool IsHeaderLine(const std::string& ALine) {
  if (ALine[0] == ' ' || ALine[0] == '\t') return true;
  const std::size_t Colon = ALine.find(':');
  if (Colon == std::string::npos) return false;
  for (std::size_t I = 0; I < Colon; ++I)
    if (static_cast<unsigned char>(ALine[I]) <= 0x20 || static_cast<unsigned char>(ALine[I]) >= 0x7F)
      return false;
  return true;
}

// 1 for the characters of base64 (padding included), 0 for the rest.
struct TBase64Table {
  std::uint8_t Is[256] = {};
  TBase64Table() {
    for (const char C : std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="))
      Is[static_cast<unsigned char>(C)] = 1;
  }
};
const TBase64Table kBase64;

// The encoded lines of one part on their way to its body. An attachment's data goes to the decoder
// in pieces cut at line ends (for base64, between whole groups of four), so a large part is never
// held whole; anything else is handed over at once, as the body expects.
class TPartData {
 public:
  explicit TPartData(TkrMessageBody* ABody)
      : FBody(ABody),
        FSteps(ABody && ABody->CanDecodeInSteps()),
        FBase64(FSteps && ABody->GetEncoding() == cmBase64),
        FQuoted(FSteps && ABody->GetEncoding() == cmQuotedPrintable),
        FPlain(FSteps && !FBase64 && !FQuoted && ABody->GetEncoding() != cmUUEncode) {}
  TkrMessageBody* Body() const { return FBody; }

  // A line or a piece of one (AEnds: its line ends after it).
  void AddLine(const std::string& ALine, bool AEnds = true) {
    // The place after the piece before may end a step: for base64 when the groups before it are
    // whole. The newest piece always stays, so the step that ends the part keeps its final line
    // break.
    if (FSteps && FCutAfterLast && !FData.empty()) FCut = FData.size();
    FData.append(ALine);
    if (AEnds) {
      FData.append("\r\n");
      ++FLines;
    }
    if (FBase64) {
      std::size_t N = 0;
      for (const char C : ALine) N += kBase64.Is[static_cast<unsigned char>(C)];
      FGroupChars = (FGroupChars + N) % 4;
      FCutAfterLast = FGroupChars == 0;
    } else if (AEnds || FPlain) {
      FCutAfterLast = true;
    } else {
      // Inside a quoted-printable line only where no escape or soft break can be cut in two.
      const std::size_t N = ALine.size();
      FCutAfterLast = FQuoted && N >= 2 && ALine[N - 1] != '=' && ALine[N - 2] != '=';
    }
    if (FSteps && FData.size() >= FNextStep) Step();
  }
  // Hands over what was collected: a part without any data gives its body nothing.
  void Deliver(int AEncodedLines) {
    if (FBody && (FBegun || !FData.empty())) {
      Decode(FData.size(), true);
      FBody->EndData(AEncodedLines);
    }
    FData.clear();
    FBegun = false;
    FCut = 0;
    FNextStep = kDecodeStep;
  }
  void Deliver() { Deliver(FLines); }

 private:
  void Step() {
    if (FCut == 0) {
      // No place to cut yet: look again when twice as much has come.
      FNextStep = FData.size() * 2;
      return;
    }
    Decode(FCut, false);
    FData.erase(0, FCut);
    FCut = 0;
    FNextStep = kDecodeStep;
  }
  void Decode(std::size_t ACount, bool ALast) {
    if (!FBegun) {
      FBody->BeginData();
      FBegun = true;
    }
    if (ALast && ACount == FData.size()) {
      // The whole rest goes over without a copy, and its memory is freed once it is decoded.
      TkrStringStream Rest(std::move(FData));
      FData.clear();
      FBody->AddDataStep(Rest, true);
      return;
    }
    FPiece.SetSize(0);
    FPiece.SetPosition(0);
    if (ACount > 0) FPiece.WriteBuffer(FData.data(), static_cast<std::int64_t>(ACount));
    FPiece.SetPosition(0);
    FBody->AddDataStep(FPiece, ALast);
  }

  TkrMessageBody* FBody;
  bool FSteps;
  bool FBase64;
  bool FQuoted;
  // Copied as it stands, so a step may end anywhere.
  bool FPlain;
  bool FCutAfterLast = false;
  bool FBegun = false;
  std::string FData;
  TkrMemoryStream FPiece;
  int FLines = 0;
  std::size_t FCut = 0;
  std::size_t FGroupChars = 0;  // base64 characters since the last cut, modulo 4
  std::size_t FNextStep = kDecodeStep;
};

}  // namespace

// Reads messages into the model line by line: the header into the properties, the parts into
// bodies, nested multiparts with a stack of their boundaries, so no part is copied per level.
class TkrMessageReader {
 public:
  explicit TkrMessageReader(TkrMailMessage& AMessage) : FMessage(AMessage) {}

  void ReadMessage(TLineSource& ASource);
  // ParseBodies: the lines hold the (already read) header too.
  void ReadBodies(TListLines& ASource, TkrStringList& ALines);

 private:
  void ReadParts(TkrMailMessage& AMessage, TLineSource& ASource, std::string* APreamble, bool& AFound);
  TkrMessageBody* ReadPart(TkrMailMessage& AMessage, TLineSource& ASource, const std::string& ABoundaryLine);
  void ReadSingle(TkrMailMessage& AMessage, TLineSource& ASource, TkrStringList& AHeaderLines,
                  int AHeaderEnd);

  TkrMailMessage& FMessage;
  std::vector<std::string> FStack;
  int FPreambleLines = 0;
  int FParts = 0;
};

void TkrMessageReader::ReadMessage(TLineSource& ASource) {
  TkrMailMessage& M = FMessage;
  TkrStringList Header;
  THeaderCollector Collect(M, Header);
  std::string Line;
  bool First = true;
  bool SkipFromLine = false;
  bool HeaderEnded = false;
  while (ASource.Next(Line)) {
    if (!ASource.StartsLine()) {
      // The rest of a long line.
      if (!SkipFromLine) Collect.Add(std::move(Line), false);
      continue;
    }
    // An mbox "From " line in front of the header is not a field.
    SkipFromLine = First && StartsWith(Line, "From ");
    First = false;
    if (SkipFromLine) continue;
    if (Line.empty()) {
      HeaderEnded = true;
      break;
    }
    if (!IsHeaderLine(Line)) {
      ASource.PushBack(std::move(Line));
      HeaderEnded = true;
      break;
    }
    Collect.Add(std::move(Line), true);
  }
  const int DataIndex = ASource.Index();
  TkrMailHeaderFieldList H(M.FCharSet, M.FCharsPerLine, M.GetHeaderEncoding());
  H.Parse(0, Header);
  M.ParseContentType(H);
  // Text that names no charset is US-ASCII (any byte beyond it is repaired when decoded).
  if (H.GetPlainOrExtendedParameterValue(H.GetFieldValue("Content-Type"), "charset").empty() &&
      !M.IsMultipart()) {
    M.FCharSet = "us-ascii";
    H.SetCharSet(M.FCharSet);
  }
  M.ParseHeaderFields(H);

  ++M.FParseCount;
  TkrScopeGuard Done([&M] {
    if (M.FParseCount > 0) --M.FParseCount;
  });
  if (M.IsMultipart() && !M.FBoundary.empty()) {
    FStack.assign(1, M.FBoundary);
    std::string Preamble;
    bool Found = false;
    FPreambleLines = 0;
    ReadParts(M, ASource, &Preamble, Found);
    FStack.clear();
    if (Found) return;
    // The boundary never came: the whole body is one part.
    TkrMessageBody* B = M.CreateSingleBody(Header, *M.FBodies);
    B->SetSourceHeaderIndex(0);
    B->SetSourceDataIndex(DataIndex);
    if (!Preamble.empty()) {
      TkrMemoryStream S;
      S.WriteString(Preamble);
      S.SetPosition(0);
      B->AddData(S, FPreambleLines);
    }
    M.RemoveEmptyTextBodies();
    return;
  }
  // The header ends at its empty line; a message without one has no body.
  if (!HeaderEnded) return;
  ReadSingle(M, ASource, Header, DataIndex - 1);
}

void TkrMessageReader::ReadBodies(TListLines& ASource, TkrStringList& ALines) {
  TkrMailMessage& M = FMessage;
  if (M.IsMultipart() && !M.FBoundary.empty()) {
    FStack.assign(1, M.FBoundary);
    bool Found = false;
    ReadParts(M, ASource, nullptr, Found);
    FStack.clear();
    if (Found) return;
    ASource.Rewind();
  }
  // The single body starts after the first empty line.
  std::string Line;
  while (ASource.Next(Line))
    if (Line.empty()) {
      ReadSingle(M, ASource, ALines, ASource.Index() - 1);
      return;
    }
}

void TkrMessageReader::ReadSingle(TkrMailMessage& AMessage, TLineSource& ASource, TkrStringList& AHeaderLines,
                                  int AHeaderEnd) {
  TkrMailMessage& M = AMessage;
  TkrMessageBody* Main = M.CreateSingleBody(AHeaderLines, *M.FBodies);
  Main->SetSourceHeaderIndex(0);
  Main->SetSourceDataIndex(AHeaderEnd + 1);
  TPartData MainData(Main);
  std::unique_ptr<TPartData> Open;
  int Lines = 0;
  std::string Line;
  // Old-style uuencoded blocks are looked for only in a message that is not MIME.
  const bool UU = M.FMessageFormat != mfMIME;
  while (ASource.Next(Line)) {
    if (ASource.StartsLine()) ++Lines;
    std::string Name;
    if (!ASource.Whole()) {
      (Open ? *Open : MainData).AddLine(Line, ASource.EndsLine());
    } else if (UU && TkrMailMessage::IsUUBegin(Line, Name)) {
      M.FMessageFormat = mfUUencode;
      if (Open)
        Open->Deliver(0);
      else
        MainData.Deliver(0);
      Open = std::make_unique<TPartData>(M.CreateUUEncodedAttachment(*M.FBodies, ReceivedFileName(Name)));
    } else if (Open && M.FMessageFormat == mfUUencode && TkrMailMessage::IsUUEnd(Line)) {
      Open->Deliver(0);
      Open.reset();
    } else {
      (Open ? *Open : MainData).AddLine(Line);
    }
  }
  (Open ? *Open : MainData).Deliver(Lines);
  M.RemoveEmptyTextBodies();
}

TkrMessageBody* TkrMessageReader::ReadPart(TkrMailMessage& AMessage, TLineSource& ASource,
                                           const std::string& ABoundaryLine) {
  const int HeaderIndex = ASource.Index();
  // The boundary line goes first: it holds no field, and the part's header starts after it.
  TkrStringList Lines;
  Lines.Add(ABoundaryLine);
  THeaderCollector Collect(AMessage, Lines);
  std::string Line;
  bool Ended = false;
  while (ASource.Next(Line)) {
    if (!ASource.StartsLine()) {
      Collect.Add(std::move(Line), false);
      continue;
    }
    if (Line.empty()) {
      Ended = true;
      break;
    }
    if (ASource.Whole() && MatchBoundary(Line, FStack).Level >= 0) {
      ASource.PushBack(std::move(Line));
      break;
    }
    if (!IsHeaderLine(Line)) {
      ASource.PushBack(std::move(Line));
      Ended = true;
      break;
    }
    Collect.Add(std::move(Line), true);
  }
  const int DataIndex = ASource.Index();
  TkrMailHeaderFieldList H(AMessage.FCharSet, AMessage.FCharsPerLine, AMessage.GetHeaderEncoding());
  H.Parse(1, Lines);
  std::string Ct = H.GetParameterValue(H.GetFieldValue("Content-Type"), "");
  // In a digest a part that names no type is a message.
  const bool Digest = SameText(
      AMessage.FParentBody ? AMessage.FParentBody->ContentType() : AMessage.FContentType, "multipart/digest");
  if (Digest && Trim(Ct).empty()) Ct = "message/rfc822";
  // An embedded message names its attachment by its subject: its header is looked at ahead.
  if (Ended && SameText(Ct, "message/rfc822")) {
    // Whole lines only, and a bounded number of bytes: the look-ahead is given back line by line.
    std::vector<std::string> Ahead;
    std::size_t AheadBytes = 0;
    while (ASource.Next(Line)) {
      if (!ASource.Whole() || Line.empty() || MatchBoundary(Line, FStack).Level >= 0 ||
          Ahead.size() >= 1000 ||
          AheadBytes + Line.size() > static_cast<std::size_t>(std::max(1, AMessage.MaxHeaderSize()))) {
        ASource.PushBack(std::move(Line));
        break;
      }
      AheadBytes += Line.size();
      Ahead.push_back(Line);
    }
    for (auto It = Ahead.rbegin(); It != Ahead.rend(); ++It) ASource.PushBack(*It, true, true);
    Lines.Add("");
    for (const std::string& A : Ahead) Lines.Add(A);
    H.Parse(1, Lines);
  }
  const std::string D = H.GetParameterValue(H.GetFieldValue("Content-Disposition"), "");
  TkrMessageBody* B = AMessage.CreateBody(*AMessage.FBodies, Ct, D);
  B->ParseBodyHeader(H);
  if (B->ContentType().empty() && !Ct.empty()) B->FContentType = Ct;
  TkrStringList& Raw = B->RawHeader();
  Raw.Clear();
  for (int I = 1; I < H.HeaderEnd(); ++I) Raw.Add(Lines[I]);
  AMessage.ExtractExtraFields(Raw, B->KnownHeaderFields(), B->ExtraFields());
  B->SetSourceHeaderIndex(HeaderIndex);
  B->SetSourceDataIndex(DataIndex);
  return B;
}

void TkrMessageReader::ReadParts(TkrMailMessage& AMessage, TLineSource& ASource, std::string* APreamble,
                                 bool& AFound) {
  const int Level = static_cast<int>(FStack.size()) - 1;
  std::unique_ptr<TPartData> Current;
  bool Closed = false;
  std::string Line;
  while (ASource.Next(Line)) {
    // A delimiter is a whole line; a piece of a long line never is one.
    const TBoundaryHit Hit = ASource.Whole() ? MatchBoundary(Line, FStack) : TBoundaryHit{};
    if (Hit.Level < 0) {
      if (Current)
        Current->AddLine(Line, ASource.EndsLine());
      else if (!AFound && !Closed && APreamble) {
        APreamble->append(Line);
        if (ASource.EndsLine()) APreamble->append("\r\n");
        if (ASource.StartsLine()) ++FPreambleLines;
      }
      continue;
    }
    if (Current) {
      Current->Deliver();
      Current.reset();
    }
    if (Hit.Level < Level) {
      // An enclosing part ends here: its own level reads the line again.
      ASource.PushBack(std::move(Line));
      return;
    }
    // After the closing delimiter only the epilogue follows.
    if (Hit.Closing) Closed = true;
    if (Closed) continue;
    AFound = true;
    if (++FParts > kMaxParts) {
      TkrMessageBody* Rest = AMessage.FBodies->Add<TkrAttachmentBody>();
      Rest->SetEncoding(cmNone);
      Rest->SetSourceHeaderIndex(ASource.Index() - 1);
      Rest->SetSourceDataIndex(ASource.Index() - 1);
      // Everything up to the end of an enclosing part, this level's delimiters included.
      Current = std::make_unique<TPartData>(Rest);
      AMessage.AddDefect(mdTooManyParts);
      Current->AddLine(Line);
      while (ASource.Next(Line)) {
        const int At = ASource.Whole() ? MatchBoundary(Line, FStack).Level : -1;
        if (At >= 0 && At < Level) {
          ASource.PushBack(std::move(Line));
          break;
        }
        Current->AddLine(Line, ASource.EndsLine());
      }
      Current->Deliver();
      return;
    }
    TkrMessageBody* B = ReadPart(AMessage, ASource, Line);
    auto* Mp = dynamic_cast<TkrMultipartBody*>(B);
    const TkrEncodeMethod E = B->GetEncoding();
    if (Mp && !Mp->Boundary().empty() && E != cmBase64 && E != cmQuotedPrintable) {
      // The nested parts are read in place, bounded by their own boundary and every enclosing one.
      TkrMailMessage& Nested = Mp->Message();
      FStack.push_back(Mp->Boundary());
      std::string NestedPreamble;
      bool NestedFound = false;
      const int Start = ASource.Index();
      const int SavedPreambleLines = FPreambleLines;
      FPreambleLines = 0;
      {
        TkrScopeGuard Pop([this] { FStack.pop_back(); });
        ReadParts(Nested, ASource, &NestedPreamble, NestedFound);
      }
      if (!NestedFound) {
        TkrStringList NoHeader;
        TkrMessageBody* Only = Nested.CreateSingleBody(NoHeader, *Nested.FBodies);
        Only->SetSourceHeaderIndex(Start);
        Only->SetSourceDataIndex(Start);
        if (!NestedPreamble.empty()) {
          TkrMemoryStream S;
          S.WriteString(NestedPreamble);
          S.SetPosition(0);
          Only->AddData(S, FPreambleLines);
        }
        Nested.RemoveEmptyTextBodies();
      }
      FPreambleLines = SavedPreambleLines;
      static_cast<TkrMessageBody*>(Mp)->FEncodedLines = ASource.Index() - Start;
      continue;
    }
    Current = std::make_unique<TPartData>(B);
  }
  if (Current) Current->Deliver();
}

namespace {

// The mailboxes of an address-list field: split at commas outside quoted strings, comments and
// angle brackets; the display name of a group and its closing ";" are dropped.
std::vector<std::string> SplitAddressList(const std::string& AText) {
  std::vector<std::string> Result;
  std::string Item;
  bool Quote = false;
  int Comment = 0;
  bool Angle = false;
  auto Flush = [&] {
    const std::string T = Trim(Item);
    if (!T.empty()) Result.push_back(T);
    Item.clear();
  };
  for (std::size_t I = 0; I < AText.size(); ++I) {
    const char C = AText[I];
    if ((Quote || Comment > 0) && C == '\\' && I + 1 < AText.size()) {
      Item += C;
      Item += AText[++I];
      continue;
    }
    if (Quote) {
      if (C == '"') Quote = false;
    } else if (Comment > 0) {
      if (C == '(') ++Comment;
      if (C == ')') --Comment;
    } else if (C == '"') {
      Quote = true;
    } else if (C == '(') {
      ++Comment;
    } else if (C == '<') {
      Angle = true;
    } else if (C == '>') {
      Angle = false;
    } else if (!Angle && (C == ',' || C == ';')) {
      Flush();
      continue;
    } else if (!Angle && C == ':') {
      // "Group: a@b, c@d;" -- the group's name is not a mailbox.
      Item.clear();
      continue;
    }
    Item += C;
  }
  Flush();
  return Result;
}

std::string Sanitized(const std::string& AText) {
  return TkrTranslator::Utf8Sanitize(AText.data(), AText.size());
}

// Every field of that name, in order (a list field may come more than once).
std::vector<std::string> FieldValues(const TkrMailHeaderFieldList& AHeader, const std::string& AName) {
  std::vector<std::string> R;
  const std::string Low = LowerCase(AName);
  for (int I = 0; I < AHeader.FieldNames().Count(); ++I)
    if (Trim(AHeader.FieldNames()[I]) == Low) R.push_back(AHeader.GetFieldValue(I));
  return R;
}

}  // namespace

void TkrMailMessage::ParseHeaderFields(TkrMailHeaderFieldList& AHeaderList) {
  TkrMailHeaderFieldList& H = AHeaderList;
  const std::string Cs = H.CharSet();
  // Addresses are split first; then each display name has its encoded words decoded.
  auto ReadAddresses = [&](const std::string& AName, TkrEmailAddressList& AList) {
    AList.Clear();
    for (const std::string& Value : FieldValues(H, AName))
      for (const std::string& Text : SplitAddressList(Value)) {
        TkrEmailAddressItem Item;
        Item.SetFullAddress(Text);
        if (Item.Email().empty() && Item.Name().empty()) continue;
        TkrEmailAddressItem* A = AList.Add();
        A->SetEmail(Sanitized(Item.Email()));
        A->SetName(Sanitized(TkrMailHeaderFieldList::DecodeHeaderText(Item.Name(), Cs)));
      }
  };
  auto FirstAddress = [&](const std::string& AName) {
    TkrEmailAddressList L;
    ReadAddresses(AName, L);
    return L.Count() > 0 ? L.Items(0)->FullAddress() : std::string();
  };
  TkrEmailAddressList From;
  ReadAddresses("From", From);
  FFrom->Clear();
  if (From.Count() > 0) FFrom->Assign(From.Items(0));
  ReadAddresses("To", *FToList);
  ReadAddresses("Cc", *FCCList);
  ReadAddresses("Bcc", *FBCCList);
  FSubject = Sanitized(H.GetDecodedFieldValue("Subject"));
  TkrDateTime Date = 0;
  if (TryMailTimeToDateTime(H.GetFieldValue("Date"), Date)) FDate = Date;

  FPriority = mpNormal;
  const std::string Importance = LowerCase(H.GetFieldValue("Importance"));
  const std::string XPriority = Trim(H.GetFieldValue("X-Priority"));
  const std::string MsPriority = LowerCase(H.GetFieldValue("X-MSMail-Priority"));
  if (Importance == "high" || Importance == "low") {
    FPriority = Importance == "high" ? mpHigh : mpLow;
  } else if (!XPriority.empty() && XPriority[0] >= '1' && XPriority[0] <= '5') {
    // 1 and 2 are high, 3 is normal, 4 and 5 are low.
    FPriority = XPriority[0] <= '2' ? mpHigh : XPriority[0] >= '4' ? mpLow : mpNormal;
  } else if (MsPriority == "high" || MsPriority == "low") {
    FPriority = MsPriority == "high" ? mpHigh : mpLow;
  }

  FReplyTo = FirstAddress("Reply-To");
  FReadReceiptTo = FirstAddress("Disposition-Notification-To");
  FInReplyTo = Sanitized(H.GetFieldValue("In-Reply-To"));
  FMessageID = Sanitized(H.GetFieldValue("Message-ID"));
  FMimeOLE = Sanitized(H.GetDecodedFieldValue("X-MimeOLE"));
  FMailer = Sanitized(H.GetDecodedFieldValue("X-Mailer"));
  FListUnsubscribe = Sanitized(H.GetFieldValue("List-Unsubscribe"));
  FContentDisposition = H.GetParameterValue(H.GetFieldValue("Content-Disposition"), "");

  TkrStringList Groups, Refs;
  // Newsgroups are separated by commas, references by white space.
  auto Split = [](const std::string& AText, const char* ASeparators, TkrStringList& AList) {
    std::string Word;
    for (char C : AText + " ") {
      if (std::strchr(ASeparators, C)) {
        if (!Word.empty()) AList.Add(Sanitized(Word));
        Word.clear();
      } else {
        Word += C;
      }
    }
  };
  Split(H.GetFieldValue("Newsgroups"), ", \t", Groups);
  Split(H.GetFieldValue("References"), " \t,", Refs);
  FNewsGroups->Assign(Groups);
  FReferences->Assign(Refs);

  // Every other field is kept as it stands. The property fields that are not in KnownHeaderFields
  // are left out too, and "Lines", which composing writes anew for news.
  TkrStringList Known;
  Known.Assign(*FKnownHeaderFields);
  Known.Add("List-Unsubscribe");
  if (FNewsGroups->Count() > 0) Known.Add("Lines");
  TkrStringList Extra;
  if (H.Source()) ExtractExtraFields(*H.Source(), Known, Extra);
  for (int I = 0; I < Extra.Count(); ++I) Extra.SetStrings(I, Sanitized(Extra[I]));
  FExtraFields->Assign(Extra);
  Changed();
}

// ---------------------------------------------------------------------------------------------
// Parsing

void TkrMailMessage::ParseContentType(TkrMailHeaderFieldList& AHeaderList) {
  const std::string Ct = AHeaderList.GetFieldValue("Content-Type");
  const bool Mime = !Ct.empty() || !AHeaderList.GetFieldValue("MIME-Version").empty();
  FMessageFormat = Mime ? mfMIME : mfUUencode;
  FContentType = AHeaderList.GetParameterValue(Ct, "");
  FContentSubType = AHeaderList.GetParameterValue(Ct, "type");
  // Parameters may come in their RFC 2231 form too.
  FBoundary = AHeaderList.GetPlainOrExtendedParameterValue(Ct, "boundary");
  const std::string Cs = AHeaderList.GetPlainOrExtendedParameterValue(Ct, "charset");
  if (!Cs.empty()) {
    FCharSet = Cs;
    AHeaderList.SetCharSet(FCharSet);
  }
  Changed();
}

void TkrMailMessage::LoadFromLines(const TkrStringList& ALines) {
  TListLines Source(ALines);
  LoadFrom([&Source](TkrMessageReader& R) { R.ReadMessage(Source); });
}

void TkrMailMessage::LoadFromStream(TkrStream& AStream) {
  TStreamLines Source(AStream);
  LoadFrom([&Source](TkrMessageReader& R) { R.ReadMessage(Source); });
}

void TkrMailMessage::LoadFromFile(const std::string& AFileName) {
  TkrFileStream F(AFileName, fmOpenRead);
  LoadFromStream(F);
}

void TkrMailMessage::LoadFromString(const std::string& AData) {
  TBufferLines Source(AData.data(), AData.size());
  LoadFrom([&Source](TkrMessageReader& R) { R.ReadMessage(Source); });
}

void TkrMailMessage::LoadFrom(const std::function<void(TkrMessageReader&)>& ARead) {
  BeginUpdate();
  TkrScopeGuard Update([this] { EndUpdate(); });
  Clear();
  // A forced transfer encoding is for composing; what is read says its own.
  FEncoding = cmNone;
  FDataStream->Clear();
  FDefects = 0;
  TkrMessageReader Reader(*this);
  ARead(Reader);
}

void TkrMailMessage::ParseBodies(TkrStringList& ALines) {
  ++FParseCount;
  TkrScopeGuard Done([this] {
    if (FParseCount > 0) --FParseCount;
    FDataStream->Clear();
  });
  FDataStream->Clear();
  TListLines Source(ALines);
  TkrMessageReader(*this).ReadBodies(Source, ALines);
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
  // A part that names no type is plain text.
  if (Begins("text/") || Trim(Ct).empty()) return ABodies.Add<TkrTextBody>();
  return ABodies.Add<TkrAttachmentBody>();
}

TkrMessageBody* TkrMailMessage::CreateSingleBody(TkrStringList& ALines, TkrMessageBodies& ABodies) {
  TkrMailHeaderFieldList H(FCharSet, FCharsPerLine, GetHeaderEncoding());
  H.Parse(0, ALines);
  const std::string Ct = LowerCase(FContentType);
  const bool Attachment = LowerCase(FContentDisposition) == "attachment";
  TkrMessageBody* B;
  // A message that is one image keeps it as an image.
  if (StartsWith(Ct, "image/") && !Attachment)
    B = ABodies.Add<TkrImageBody>();
  else if (Attachment || StartsWith(Ct, "application/") || StartsWith(Ct, "message/") ||
           StartsWith(Ct, "audio/") || StartsWith(Ct, "video/") || StartsWith(Ct, "image/"))
    B = ABodies.Add<TkrAttachmentBody>();
  else
    B = ABodies.Add<TkrTextBody>();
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
    if (!T) continue;
    // Blank when no line holds more than white space and control characters (what Trim removes).
    bool Blank = true;
    for (int L = 0; Blank && L < T->Strings().Count(); ++L)
      for (const char C : T->Strings()[L])
        if (static_cast<unsigned char>(C) > ' ') {
          Blank = false;
          break;
        }
    if (Blank) FBodies->Delete(I);
  }
}

}  // namespace krinet
