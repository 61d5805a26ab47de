// SPDX-License-Identifier: MIT
#include "dkim/krDkimCanonicalizer.h"

#include <cstring>

#include "platform/krSysUtils.h"

namespace krinet {

namespace {

// Only SP and HTAB are white space here (RFC 6376 3.4.2, 3.4.4): a lone CR or LF inside a line is
// content and is hashed as it stands.
bool IsWsp(char C) {
  return C == ' ' || C == '\t';
}

// Every run of white space becomes one space; a run at the end is dropped.
void AppendCollapsed(const std::string& AText, std::string& AOut) {
  // A run is only noted here and written when another character follows, which is how a trailing
  // run vanishes: "a \t b  " becomes "a b".
  bool Pending = false;
  for (char C : AText) {
    if (IsWsp(C)) {
      Pending = true;
      continue;
    }
    if (Pending) AOut += ' ';
    Pending = false;
    AOut += C;
  }
}

constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

std::int64_t TkrDkimCanonicalizer::CanonicalizeBodyTo(TkrStringList& AMessageLines, const TkrBodySink& ASink,
                                                      std::int64_t ALimit) {
  TkrDkimHeaderFieldList List;
  List.Parse(0, AMessageLines);
  std::int64_t Total = 0;
  std::int64_t Sent = 0;
  std::string Buffer;
  Buffer.reserve(kChunk + 1024);
  auto Flush = [&] {
    if (Buffer.empty()) return;
    // Only the bytes up to ALimit reach the sink, while Total counts them all. With a limit of
    // 100000 and buffers of 70000 and 50000 bytes, the second flush has room for 30000, leaving
    // Sent at 100000 and Total at 120000. A negative limit means no limit.
    std::int64_t Room = ALimit < 0 ? static_cast<std::int64_t>(Buffer.size()) : ALimit - Sent;
    const std::size_t N = static_cast<std::size_t>(
        std::max<std::int64_t>(0, std::min<std::int64_t>(Room, static_cast<std::int64_t>(Buffer.size()))));
    if (N > 0) ASink(Buffer.data(), N);
    Sent += static_cast<std::int64_t>(N);
    Total += static_cast<std::int64_t>(Buffer.size());
    Buffer.clear();
  };
  // Empty lines are held back until a line with content follows: trailing ones disappear.
  std::int64_t PendingEmpty = 0;
  std::string Line;
  const int Count = AMessageLines.Count();
  for (int I = List.BodyStart(); I < Count; ++I) {
    Line.clear();
    AppendBodyLine(AMessageLines[I], Line);
    // The test is on the canonical line, so under relaxed rules a line of blanks counts as empty
    // too.
    if (Line.empty()) {
      ++PendingEmpty;
      continue;
    }
    for (; PendingEmpty > 0; --PendingEmpty) Buffer += "\r\n";
    Buffer += Line;
    Buffer += "\r\n";
    if (Buffer.size() >= kChunk) Flush();
  }
  Flush();
  // No line had content, so EmptyBody decides what is hashed, and its bytes count towards Total
  // and the limit.
  if (Total == 0) {
    Buffer = EmptyBody();
    Flush();
  }
  return Total;
}

std::string TkrDkimCanonicalizer::CanonicalizeBody(TkrStringList& AMessageLines) {
  std::string Result;
  CanonicalizeBodyTo(AMessageLines,
                     [&](const char* AData, std::size_t ACount) { Result.append(AData, ACount); });
  return Result;
}

std::string TkrDkimCanonicalizer::CanonicalizeHeader(TkrStringList& AMessageLines,
                                                     const TkrStringList& AFieldNames) {
  TkrDkimHeaderFieldList List;
  List.Parse(0, AMessageLines);
  List.ResetFieldIndexes();
  std::string Result;
  for (int I = 0; I < AFieldNames.Count(); ++I) {
    // The list remembers which fields were taken, so a name given twice moves on to another field
    // of that name. Once none is left the name adds nothing; this lets a signer list a name more
    // often than it occurs.
    const int Index = List.GetNextFieldIndex(AFieldNames[I]);
    if (Index < 0) continue;
    Result += CanonicalizeHeaderName(List.GetFieldName(Index));
    Result += ':';
    Result += CanonicalizeHeaderValue(List, Index);
  }
  return Result;
}

std::string TkrDkimCanonicalizer::CanonicalizeHeaderField(TkrStringList& AMessageLines,
                                                          const std::string& AFieldName) {
  TkrStringList Names;
  Names.Add(AFieldName);
  return CanonicalizeHeader(AMessageLines, Names);
}

std::string TkrDkimSimpleCanonicalizer::CanonicalizeHeaderValue(TkrDkimHeaderFieldList& AFieldList,
                                                                int AFieldIndex) {
  const int Start = AFieldList.GetFieldStart(AFieldIndex);
  if (Start < 0) return std::string();
  const int End = AFieldList.GetFieldEnd(AFieldIndex);
  const TkrStringList& Lines = *AFieldList.Source();
  const std::string& First = Lines[Start];
  // Everything after the colon is kept as it stands, including folds: "Subject: Hi" and " there"
  // give " Hi\r\n there\r\n".
  std::string Result = First.substr(First.find(':') + 1);
  Result += "\r\n";
  for (int I = Start + 1; I <= End; ++I) {
    Result += Lines[I];
    Result += "\r\n";
  }
  return Result;
}

std::string TkrDkimRelaxedCanonicalizer::CanonicalizeBodyLine(const std::string& ALine) {
  std::string Result;
  AppendBodyLine(ALine, Result);
  return Result;
}

void TkrDkimRelaxedCanonicalizer::AppendBodyLine(const std::string& ALine, std::string& AOut) {
  // Most lines of a big body (base64) have no white space at all; white space is at or below the
  // space character, so one comparison per byte tells.
  bool Plain = true;
  for (char C : ALine)
    if (static_cast<unsigned char>(C) <= ' ') {
      // Other control characters also end the shortcut, but AppendCollapsed copies them unchanged.
      // The unsigned cast keeps bytes above 127 from comparing as negative.
      Plain = false;
      break;
    }
  if (Plain) {
    AOut += ALine;
    return;
  }
  // A leading run becomes one space; inner runs one space; the trailing run goes.
  AppendCollapsed(ALine, AOut);
}

std::string TkrDkimRelaxedCanonicalizer::CanonicalizeHeaderValue(TkrDkimHeaderFieldList& AFieldList,
                                                                 int AFieldIndex) {
  const int Start = AFieldList.GetFieldStart(AFieldIndex);
  if (Start < 0) return std::string();
  const int End = AFieldList.GetFieldEnd(AFieldIndex);
  const TkrStringList& Lines = *AFieldList.Source();
  const std::string& First = Lines[Start];
  std::string Unfolded = First.substr(First.find(':') + 1);
  // Lines are joined without a break; the white space that starts a continuation line separates
  // the words. " Hi" and "\t there " end up as "Hi there\r\n".
  for (int I = Start + 1; I <= End; ++I) Unfolded += Lines[I];
  std::string Result;
  Result.reserve(Unfolded.size() + 2);
  // Leading white space is dropped too: start as if no run were pending.
  std::size_t P = 0;
  while (P < Unfolded.size() && IsWsp(Unfolded[P])) ++P;
  AppendCollapsed(Unfolded.substr(P), Result);
  Result += "\r\n";
  return Result;
}

std::string TkrDkimRelaxedCanonicalizer::CanonicalizeHeaderName(const std::string& AName) {
  return LowerCase(Trim(AName));
}

}  // namespace krinet
