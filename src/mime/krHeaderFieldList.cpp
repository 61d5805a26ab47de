// SPDX-License-Identifier: MIT
#include "mime/krHeaderFieldList.h"

#include <algorithm>
#include <vector>

#include "platform/krCommon.h"
#include "platform/krSysUtils.h"
#include "text/krUtils.h"

namespace krinet {

namespace {

// Space and tab are the only characters that begin a continuation line. CR and LF are left out
// because SplitBreaks deals with them.
bool IsWsp(char C) {
  return C == ' ' || C == '\t';
}

// An empty line is not a continuation, so it ends both a field and the header, while a line of
// spaces or tabs alone still belongs to the field above it.
bool IsContinuation(const std::string& ALine) {
  return !ALine.empty() && IsWsp(ALine[0]);
}

// This is also true for an empty text, which is how SplitBreaks drops the empty piece between the
// CR and the LF of one break.
bool IsBlank(const std::string& AText) {
  return std::all_of(AText.begin(), AText.end(), [](char C) { return IsWsp(C); });
}

// A line may carry line breaks from outside input. Each break becomes a fold: the text after it
// goes on a continuation line (given a leading space when it has none), so it can never start a
// field of its own or end the header; empty pieces are dropped.
std::vector<std::string> SplitBreaks(const std::string& ALine) {
  std::vector<std::string> Result;
  if (ALine.find_first_of("\r\n") == std::string::npos) {
    Result.push_back(ALine);
    return Result;
  }
  std::size_t Start = 0;
  bool First = true;
  // The bound includes the size, so a text that ends in a break gets one last pass with an empty
  // piece, which is dropped. For example, "A: 1\r\nB: 2" gives "A: 1", then an empty piece that is
  // skipped, then " B: 2" as a continuation line.
  while (Start <= ALine.size()) {
    std::size_t End = ALine.find_first_of("\r\n", Start);
    if (End == std::string::npos) End = ALine.size();
    std::string Piece = ALine.substr(Start, End - Start);
    if (First) {
      // The first piece is kept without an added space, because it may be the field line itself.
      if (!Piece.empty()) Result.push_back(Piece);
    } else if (!IsBlank(Piece)) {
      Result.push_back(IsWsp(Piece[0]) ? Piece : " " + Piece);
    }
    First = false;
    if (End == ALine.size()) break;
    Start = End + 1;
  }
  return Result;
}

// Start of the UTF-8 character that contains byte AIndex.
std::size_t CharStart(const std::string& AText, std::size_t AIndex) {
  while (AIndex > 0 && (static_cast<unsigned char>(AText[AIndex]) & 0xC0) == 0x80) --AIndex;
  // An index that already stands on the first byte of a character comes back unchanged.
  return AIndex;
}

}  // namespace

TkrHeaderFieldList::TkrHeaderFieldList() = default;

std::string TkrHeaderFieldList::GetQuoteChars() const {
  return "\"'";
}
std::string TkrHeaderFieldList::GetParameterDelimiters() const {
  return ",;";
}
std::string TkrHeaderFieldList::GetSpecialChars() const {
  return "\"'(),;<>";
}
// CR and LF count as white space here, so the parameter search also skips breaks that are still in
// a value passed in by a caller.
std::string TkrHeaderFieldList::GetWhitespaceChars() const {
  return "\t\n\r ";
}

// An empty value gives "Name:" with no space after the colon.
std::string TkrHeaderFieldList::FormatField(const std::string& AName, const std::string& AValue) {
  return AValue.empty() ? AName + ":" : AName + ": " + AValue;
}

// A name that already ends in "=" gets no second one, so both "charset" and "charset=" with the
// value utf-8 give "charset=utf-8".
std::string TkrHeaderFieldList::FormatParameter(const std::string& AName, const std::string& AValue) {
  if (!AName.empty() && AName.back() == '=') return AName + AValue;
  return AName + "=" + AValue;
}

// ---------------------------------------------------------------------------------------------
// Binding and reading

int TkrHeaderFieldList::Parse(int AStartIndex, TkrStringList& ALines) {
  // The start is kept as given so that Reparse can scan again from the same place after an edit.
  FHeaderStart = AStartIndex;
  FFieldNames.Clear();
  // The list is borrowed, not copied. Later edits go straight into it, so it must outlive its use
  // here.
  FSource = &ALines;
  int I = std::max(AStartIndex, 0);
  const int Count = ALines.Count();
  for (; I < Count; ++I) {
    const std::string& Line = ALines[I];
    // The scan stops on the blank line without stepping over it, so FHeaderEnd becomes the index
    // of that line, or the line count when there is none. New fields are inserted at that index.
    if (Line.empty()) break;
    if (IsContinuation(Line)) continue;
    const std::size_t Colon = Line.find(':');
    // The name is stored in lower case together with its line number. A line without a colon gets
    // no entry, but stays in the source list.
    if (Colon != std::string::npos) FFieldNames.AddObject(LowerCase(Line.substr(0, Colon)), I);
  }
  // A start beyond the end of the list skips the loop, and the minimum brings the result back to
  // the line count.
  FHeaderEnd = std::min(I, Count);
  return FHeaderEnd;
}

// Each edit ends with this, because inserted or deleted lines shift the stored line numbers. Field
// indexes a caller got before an edit may name another field afterwards.
void TkrHeaderFieldList::Reparse() {
  if (FSource) Parse(FHeaderStart, *FSource);
}

// Turns a field index into a line number, and is the common guard of the readers: a result of 0 or
// more means that a list is bound and the line exists in it. The last check covers a list that was
// shortened from outside since the last parse.
int TkrHeaderFieldList::FieldLine(int AIndex) const {
  if (!FSource || AIndex < 0 || AIndex >= FFieldNames.Count()) return -1;
  const int Line = static_cast<int>(FFieldNames.Integers(AIndex));
  return Line < FSource->Count() ? Line : -1;
}

int TkrHeaderFieldList::GetFieldIndex(const std::string& AName) const {
  return FFieldNames.IndexOf(AName);
}

// The name is read from the source line and not from FFieldNames, so it keeps its original letter
// case.
std::string TkrHeaderFieldList::GetFieldName(int AIndex) const {
  const int Line = FieldLine(AIndex);
  if (Line < 0) return std::string();
  const std::string& S = (*FSource)[Line];
  return S.substr(0, S.find(':'));
}

int TkrHeaderFieldList::GetFieldStart(int AIndex) const {
  return FieldLine(AIndex);
}

// Gives the last line of the field, inclusive; for a field on one line it equals the start.
int TkrHeaderFieldList::GetFieldEnd(int AIndex) const {
  const int Start = FieldLine(AIndex);
  if (Start < 0) return -1;
  int I = Start + 1;
  const int Count = FSource->Count();
  while (I < Count && IsContinuation((*FSource)[I])) ++I;
  // The continuation lines ran to the end of the list, so the header's last line is the answer,
  // but never a line before the field's own start.
  if (I >= Count) return std::max(FHeaderEnd - 1, Start);
  return I - 1;
}

// The lines are copied as they stand, with name and folding. For an index that names no field the
// list is left empty.
void TkrHeaderFieldList::GetFieldLines(int AIndex, TkrStringList& AList) const {
  AList.Clear();
  const int Start = GetFieldStart(AIndex);
  if (Start < 0) return;
  const int End = GetFieldEnd(AIndex);
  for (int I = Start; I <= End; ++I) AList.Add((*FSource)[I]);
}

std::string TkrHeaderFieldList::GetUnfoldedValue(int AIndex) const {
  const int Start = FieldLine(AIndex);
  if (Start < 0) return std::string();
  const std::string& First = (*FSource)[Start];
  const std::size_t Colon = First.find(':');
  std::string Result = Colon == std::string::npos ? std::string() : First.substr(Colon + 1);
  // One white space character after the colon belongs to the field syntax; more than one is part
  // of the value. The lines "Subject: a" and "\tb" give "a\tb".
  if (!Result.empty() && IsWsp(Result[0])) Result.erase(0, 1);
  for (int I = Start + 1; I < FSource->Count(); ++I) {
    const std::string& Line = (*FSource)[I];
    if (!IsContinuation(Line)) break;
    // Unfolding removes the line break only; the white space that begins the line stays.
    Result += Line;
  }
  return Result;
}

std::string TkrHeaderFieldList::GetFieldValue(int AIndex) const {
  return Trim(GetUnfoldedValue(AIndex));
}

// The index goes through KrCheckListIndex first, whereas GetFieldValue answers an index out of
// range with an empty string.
TkrHeaderField TkrHeaderFieldList::operator[](int AIndex) const {
  KrCheckListIndex(AIndex, Count());
  return {GetFieldName(AIndex), GetFieldValue(AIndex)};
}

// An absent field and a field with an empty value both give an empty string; GetFieldIndex tells
// them apart.
std::string TkrHeaderFieldList::GetFieldValue(const std::string& AName) const {
  const int Index = GetFieldIndex(AName);
  return Index < 0 ? std::string() : GetFieldValue(Index);
}

// ---------------------------------------------------------------------------------------------
// Parameters

void TkrHeaderFieldList::FindParameter(const std::string& AValue, const std::string& AParamName, int& ALength,
                                       int& APosition, std::string& AText) const {
  // These results mean "not found". APosition is 1-based, so 0 is free for that. ALength counts
  // from the name to the end of the value without the delimiter, and AText is the raw value with
  // its quotes.
  ALength = 0;
  APosition = 0;
  AText.clear();
  const std::string Delims = GetParameterDelimiters();
  const std::string Spaces = GetWhitespaceChars();
  const std::string Quotes = GetQuoteChars();
  std::size_t PrefixLen = 0;
  std::size_t Pos = 0;
  // An empty name with a non-empty value skips the search and takes the text from the start up to
  // the first delimiter, such as "text/plain" in "text/plain; charset=utf-8".
  if (!AParamName.empty() || AValue.empty()) {
    if (AParamName.empty() || AValue.empty()) return;
    const std::string LowValue = LowerCase(AValue);
    const std::string LowName = LowerCase(AParamName);
    // Positions inside double-quoted strings: a name there is part of a value, not a parameter.
    std::vector<bool> Quoted(AValue.size(), false);
    for (std::size_t I = 0, Q = 0; I < AValue.size(); ++I) {
      if (Q) {
        Quoted[I] = true;
        if (AValue[I] == '\\') {
          if (I + 1 < AValue.size()) Quoted[++I] = true;
        } else if (AValue[I] == '"') {
          Q = 0;
        }
      } else if (AValue[I] == '"') {
        Q = 1;
        Quoted[I] = true;
      }
    }
    bool Found = false;
    for (std::size_t P = LowValue.find(LowName); P != std::string::npos; P = LowValue.find(LowName, P + 1)) {
      if (Quoted[P]) continue;
      // It must start a parameter...
      std::size_t B = P;
      while (B > 0 && Spaces.find(AValue[B - 1]) != std::string::npos) --B;
      // Searching for "name" must not stop inside "filename=". The hit there is preceded by "e",
      // neither a delimiter nor the start of the value, so the search goes on.
      if (B > 0 && Delims.find(AValue[B - 1]) == std::string::npos) continue;
      // ...and be followed by "=".
      std::size_t E = P + LowName.size();
      while (E < AValue.size() && Spaces.find(AValue[E]) != std::string::npos) ++E;
      // White space is allowed before the "=", but nothing else, so "name" does not match
      // "name*=".
      if (E >= AValue.size() || AValue[E] != '=') continue;
      Pos = P;
      // The prefix covers the name, any white space and the "=". In "text/plain; charset=utf-8;
      // x=1" the name charset has Pos 12 and PrefixLen 8; the value then ends after five
      // characters, which gives ALength 13, APosition 13 and the text "utf-8".
      PrefixLen = E + 1 - P;
      Found = true;
      break;
    }
    if (!Found) return;
  }
  std::string Text = AValue.substr(Pos + PrefixLen);
  // This length reaches the end of the value and stands when no delimiter or closing quote is met
  // below.
  ALength = static_cast<int>(AValue.size() - Pos);
  char Quote = 0;
  bool Opened = false;
  for (std::size_t J = 0; J < Text.size(); ++J) {
    const char C = Text[J];
    if (Quote) {
      // A backslash inside a double-quoted string escapes the next character.
      if (Quote == '"' && C == '\\') {
        // Stepping over the escaped character keeps an escaped quote from ending the string.
        ++J;
        continue;
      }
      if (C == Quote) {
        // The value ends with its closing quote, and the quote stays in the text for
        // UnquotedParameter to remove.
        Text.resize(J + 1);
        ALength = static_cast<int>(J + 1 + PrefixLen);
        break;
      }
    } else if (!Opened && Quotes.find(C) != std::string::npos) {
      Quote = C;
      Opened = true;
    } else if (Delims.find(C) != std::string::npos) {
      Text.resize(J);
      ALength = static_cast<int>(PrefixLen + J);
      break;
    }
  }
  APosition = static_cast<int>(Pos + 1);
  AText = Text;
}

std::string TkrHeaderFieldList::GetParameterValue(const std::string& AValue,
                                                  const std::string& AParamName) const {
  int Length, Position;
  std::string Text;
  // A missing parameter leaves Text empty, so the result is empty too.
  FindParameter(AValue, AParamName, Length, Position, Text);
  return UnquotedParameter(Text);
}

std::string TkrHeaderFieldList::UnquotedParameter(const std::string& AText) const {
  std::string Text = Trim(AText);
  const std::string Quotes = GetQuoteChars();
  if (Text.size() >= 2 && Quotes.find(Text.front()) != std::string::npos &&
      Quotes.find(Text.back()) != std::string::npos) {
    // Backslash escapes are resolved between double quotes only; in single quotes a backslash is
    // an ordinary character.
    const bool DoubleQuoted = Text.front() == '"' && Text.back() == '"';
    Text = Text.substr(1, Text.size() - 2);
    if (DoubleQuoted && Text.find('\\') != std::string::npos) {
      std::string U;
      for (std::size_t I = 0; I < Text.size(); ++I) {
        if (Text[I] == '\\' && I + 1 < Text.size()) ++I;
        U += Text[I];
      }
      Text = U;
    }
  }
  return Text;
}

void TkrHeaderFieldList::RemoveParameter(std::string& AValue, const std::string& AParamName) const {
  int Length, Position;
  std::string Text;
  FindParameter(AValue, AParamName, Length, Position, Text);
  if (Position <= 0) return;
  const std::string Delims = GetParameterDelimiters();
  const std::string Spaces = GetWhitespaceChars();
  std::size_t Start = static_cast<std::size_t>(Position - 1);
  std::size_t End = std::min(AValue.size(), Start + static_cast<std::size_t>(Length));
  // The delimiter after the parameter goes with it, so the one before it can serve the next
  // parameter. Removing charset from "text/plain; charset=utf-8; x=1" leaves "text/plain; x=1".
  if (End < AValue.size() && Delims.find(AValue[End]) != std::string::npos) ++End;
  const bool OnlySpaceFollows = AValue.find_first_not_of(Spaces, End) == std::string::npos;
  if (OnlySpaceFollows) End = AValue.size();
  while (Start > 0 && Spaces.find(AValue[Start - 1]) != std::string::npos) --Start;
  // For the last parameter the delimiter before it has nothing left to separate and goes as well:
  // "text/plain; x=1" without x becomes "text/plain".
  if (OnlySpaceFollows && Start > 0 && Delims.find(AValue[Start - 1]) != std::string::npos) {
    --Start;
    while (Start > 0 && Spaces.find(AValue[Start - 1]) != std::string::npos) --Start;
  }
  AValue.erase(Start, End - Start);
}

void TkrHeaderFieldList::ClearParameterValue(std::string& AValue, const std::string& AParamName) const {
  int Length, Position;
  std::string Text;
  FindParameter(AValue, AParamName, Length, Position, Text);
  // An empty name would match the leading value, which must not be cleared here.
  if (Position <= 0 || AParamName.empty()) return;
  // The value is the tail of the match, so its start is the match's end less the text's length.
  // With Position 13, Length 13 and five characters of text it is 20, and "charset=utf-8" becomes
  // "charset=".
  const std::size_t ValueStart = static_cast<std::size_t>(Position - 1 + Length) - Text.size();
  AValue.erase(ValueStart, Text.size());
}

// ---------------------------------------------------------------------------------------------
// Writing primitives

int TkrHeaderFieldList::InsertFoldedLine(int AIndex, const std::string& AText,
                                         const std::string& AFirstPrefix, const std::string& ANextPrefix) {
  // Lines are broken only before a space outside a quoted string; the space starts the continuation
  // line, so unfolding by removing the line break alone gives the text back. A line without such a
  // place stays longer than CharsPerLine; only beyond MaxLineLength is a word cut.
  const std::size_t N = AText.size();
  std::vector<bool> CanBreak(N + 1, false);
  bool InQuote = false;
  std::size_t LastText = 0;
  // A field line is not broken between its name and the start of its value.
  std::size_t MinBreak = 1;
  // Adding 2 to the colon's index rules out the space right after the colon. A text with a first
  // prefix is a parameter, not a field line, and needs no such limit.
  if (AFirstPrefix.empty())
    if (const std::size_t Colon = AText.find(':'); Colon != std::string::npos) MinBreak = Colon + 2;
  for (std::size_t I = 0; I < N; ++I) {
    const char C = AText[I];
    // A quote after a backslash is escaped and does not open or close a string.
    if (C == '"' && (I == 0 || AText[I - 1] != '\\')) InQuote = !InQuote;
    // Only the first space of a run is a break point, so the whole run moves to the next line.
    // MinBreak is at least 1, and testing it first keeps the index I - 1 valid.
    CanBreak[I] = !InQuote && C == ' ' && I >= MinBreak && AText[I - 1] != ' ';
    if (!IsWsp(C)) LastText = I;
  }
  const std::size_t Width = static_cast<std::size_t>(std::max(FCharsPerLine, 1));
  std::size_t Pos = 0;
  std::string Prefix = AFirstPrefix;
  // Each pass writes one line. With a width of 10, "Ab: cd ef gh" can break at 6 and 9; the last
  // that fits is 9, so the lines are "Ab: cd ef" and " gh".
  while (Pos < N) {
    // At least one character of room is left even when the prefix fills the width.
    const std::size_t Room = Width > Prefix.size() ? Width - Prefix.size() : 1;
    std::size_t End = N;
    std::string NextPrefix;
    if (N - Pos > Room) {
      End = std::string::npos;
      // The last break point that fits, else the first one after; never one that leaves only spaces.
      for (std::size_t B = std::min(Pos + Room, LastText); B > Pos; --B)
        if (CanBreak[B]) {
          End = B;
          break;
        }
      if (End == std::string::npos)
        for (std::size_t B = Pos + Room + 1; B <= LastText; ++B)
          if (CanBreak[B]) {
            End = B;
            break;
          }
      const std::size_t Max =
          static_cast<std::size_t>(MaxLineLength) - std::min<std::size_t>(Prefix.size(), 8);
      if (End == std::string::npos || End - Pos > Max) {
        // No usable break point was found, but the rest is within the hard limit, so it stays
        // whole on one overlong line.
        if (N - Pos <= Max) {
          End = N;
        } else {
          // The cut moves back to the start of a UTF-8 character so that no character is split
          // over two lines.
          End = CharStart(AText, Pos + Max);
          // If moving back reached the start of the piece, the cut is made at the limit after all;
          // otherwise the loop would not advance.
          if (End <= Pos) End = Pos + Max;
          // A cut inside a word has no space to begin the next line, and without a prefix the rest
          // would be read as a new field. The prefix stays in the value when it is unfolded.
          NextPrefix = ANextPrefix.empty() ? "\t" : ANextPrefix;
        }
      }
    }
    FSource->Insert(AIndex++, Prefix + AText.substr(Pos, End - Pos));
    // The header end moves with each inserted line, but the field table is stale until the caller
    // runs Reparse.
    ++FHeaderEnd;
    Pos = End;
    // After a break at a space this is empty, since the text itself brings the white space the
    // continuation line needs.
    Prefix = NextPrefix;
  }
  return AIndex;
}

int TkrHeaderFieldList::InsertLine(int AIndex, const std::string& ALine, bool AFold) {
  if (!FSource) return FHeaderEnd;
  // The clamp keeps the insertion inside the header, at the latest just before the blank line that
  // ends it.
  AIndex = std::clamp(AIndex, 0, FHeaderEnd);
  // An empty line would end the header at that point, so it is not written.
  if (ALine.empty()) return FHeaderEnd;
  for (const std::string& Piece : SplitBreaks(ALine)) {
    // A line length of zero or less turns folding off.
    if (AFold && FCharsPerLine > 0) {
      AIndex = InsertFoldedLine(AIndex, Piece, std::string(), "\t");
    } else {
      FSource->Insert(AIndex++, Piece);
      ++FHeaderEnd;
    }
  }
  Reparse();
  return FHeaderEnd;
}

// The lines are written without folding, whatever their length, and the fields are parsed once
// after the last one.
void TkrHeaderFieldList::InsertLines(int AIndex, const TkrStringList& ALines) {
  if (!FSource) return;
  AIndex = std::clamp(AIndex, 0, FHeaderEnd);
  for (int I = 0; I < ALines.Count(); ++I)
    for (const std::string& Piece : SplitBreaks(ALines[I])) {
      FSource->Insert(AIndex++, Piece);
      ++FHeaderEnd;
    }
  Reparse();
}

void TkrHeaderFieldList::DeleteFieldLines(int AIndex) {
  const int Start = GetFieldStart(AIndex);
  if (Start < 0) return;
  const int End = GetFieldEnd(AIndex);
  FSource->BeginUpdate();
  // Deleting from the last line up keeps the remaining line numbers valid.
  for (int I = End; I >= Start; --I) FSource->Delete(I);
  FSource->EndUpdate();
  Reparse();
}

void TkrHeaderFieldList::AddParameterToField(int AIndex, const std::string& AParamName,
                                             const std::string& AValue, bool ANewLine) {
  const std::string Value = Trim(AValue);
  if (FieldLine(AIndex) < 0) return;
  const std::string P = FormatParameter(AParamName, Value);
  const int LineIndex = GetFieldEnd(AIndex);
  std::string Line = (*FSource)[LineIndex];
  const std::string Trimmed = Trim(Line);
  // The separator is left out where nothing comes before the parameter, as after "Name:", and
  // where the line already ends with one.
  if (!Trimmed.empty() && Trimmed.back() != ':' && Trimmed.back() != FParameterSeparator) {
    Line = TrimRight(Line);
    Line += FParameterSeparator;
  }
  if (!ANewLine) {
    // Of the 2 extra characters one is the joining space, so a joined line stays at least one
    // character under CharsPerLine.
    const bool Fits = static_cast<int>(Line.size() + P.size()) + 2 <= FCharsPerLine &&
                      !(Line.size() >= 2 && Line[0] == '\t' && Line[1] == ' ');
    if (FCharsPerLine <= 0 || Fits) {
      FSource->SetStrings(LineIndex, Line + " " + P);
      Reparse();
      return;
    }
  }
  // The old last line is written back first, since it may just have gained the separator that must
  // precede the parameter on the new line.
  FSource->SetStrings(LineIndex, Line);
  if (FCharsPerLine <= 0) {
    FSource->Insert(LineIndex + 1, "\t" + P);
    ++FHeaderEnd;
  } else {
    // The tab makes the line a continuation of the field. InsertFoldedLine may write several lines
    // and moves FHeaderEnd itself.
    InsertFoldedLine(LineIndex + 1, P, "\t", "\t");
  }
  Reparse();
}

// ---------------------------------------------------------------------------------------------
// Writing

void TkrHeaderFieldList::AddField(const std::string& AName, const std::string& AValue) {
  // A field with an empty value is not written at all; AddEmptyField is the way to get a bare
  // "Name:".
  if (AValue.empty()) return;
  InsertLine(FHeaderEnd, FormatField(AName, AValue), true);
}

// A field that is present with an empty value counts as present and is left alone.
void TkrHeaderFieldList::AddFieldIfAbsent(const std::string& AName, const std::string& AValue) {
  if (GetFieldIndex(AName) < 0) AddField(AName, AValue);
}

void TkrHeaderFieldList::AddUnfoldedField(const std::string& AName, const std::string& AValue) {
  if (AValue.empty()) return;
  // Without folding the line may exceed CharsPerLine, but line breaks inside the value are still
  // split into continuation lines.
  InsertLine(FHeaderEnd, FormatField(AName, AValue), false);
}

void TkrHeaderFieldList::AddEmptyField(const std::string& AName) {
  InsertLine(FHeaderEnd, AName + ":", true);
}

void TkrHeaderFieldList::InsertEmptyField(int ALineIndex, const std::string& AName) {
  InsertLine(ALineIndex, AName + ":", true);
}

void TkrHeaderFieldList::AddFields(const TkrStringList& ALines) {
  // FHeaderEnd is read again for each line because InsertLine moves it, which keeps the lines in
  // their order.
  for (int I = 0; I < ALines.Count(); ++I) InsertLine(FHeaderEnd, ALines[I], true);
}

void TkrHeaderFieldList::AddQuotedParameter(const std::string& AFieldName, const std::string& AParamName,
                                            const std::string& AValue) {
  // A value already in double quotes is kept; otherwise quotes and backslashes inside are escaped,
  // so the value cannot close its quotes early and add parameters of its own.
  std::string Quoted;
  // The size check keeps a single quote character from passing as a quoted value. A value such as
  // a"b is written as "a\"b".
  if (AValue.size() >= 2 && AValue.front() == '"' && AValue.back() == '"') {
    Quoted = AValue;
  } else {
    Quoted = "\"";
    for (char C : AValue) {
      if (C == '"' || C == '\\') Quoted += '\\';
      Quoted += C;
    }
    Quoted += '"';
  }
  AddParameter(AFieldName, AParamName, Quoted);
}

void TkrHeaderFieldList::AddParameter(const std::string& AFieldName, const std::string& AParamName,
                                      const std::string& AValue) {
  const std::string Value = Trim(AValue);
  // Nothing is added for a blank value, nor below for a field that does not exist; no field is
  // created here.
  if (Value.empty()) return;
  const int Index = GetFieldIndex(AFieldName);
  if (Index < 0) return;
  AddParameterToField(Index, AParamName, Value, false);
}

void TkrHeaderFieldList::AddEmptyParameter(const std::string& AFieldName, const std::string& AParamText) {
  const int Index = GetFieldIndex(AFieldName);
  if (Index < 0) return;
  // The text goes in as the parameter's name with an empty value, so FormatParameter ends it with
  // "=" unless it already has one.
  AddParameterToField(Index, AParamText, std::string(), false);
}

void TkrHeaderFieldList::AddEndOfHeader() {
  if (!FSource) return;
  const int Count = FSource->Count();
  // When the header already ends at a blank line nothing is added, so repeated calls leave one
  // blank line. An empty list stays empty.
  if (FHeaderEnd < Count) {
    if (!(*FSource)[FHeaderEnd].empty()) FSource->Insert(FHeaderEnd, std::string());
  } else if (Count > 0 && !(*FSource)[Count - 1].empty()) {
    FSource->Add(std::string());
  }
  Reparse();
}

void TkrHeaderFieldList::RemoveField(const std::string& AName) {
  // One call removes one field, so further fields of the same name remain. An unknown name gives a
  // negative index, which DeleteFieldLines ignores.
  RemoveField(GetFieldIndex(AName));
}

void TkrHeaderFieldList::RemoveField(int AIndex) {
  DeleteFieldLines(AIndex);
}

void TkrHeaderFieldList::RewriteField(int AIndex, const std::string& AValue) {
  const int Start = GetFieldStart(AIndex);
  if (Start < 0) return;
  // The name has to be read before the lines go, because afterwards the index belongs to the next
  // field, if there is one.
  const std::string Name = GetFieldName(AIndex);
  DeleteFieldLines(AIndex);
  // The field returns to the line where it stood, so the order of the fields is kept. An empty
  // value leaves "Name:" and does not drop the field.
  InsertLine(Start, FormatField(Name, Trim(AValue)), true);
}

void TkrHeaderFieldList::RemoveFieldParameter(const std::string& AFieldName, const std::string& AParamName) {
  RemoveFieldParameter(GetFieldIndex(AFieldName), AParamName);
}

void TkrHeaderFieldList::RemoveFieldParameter(int AIndex, const std::string& AParamName) {
  if (FieldLine(AIndex) < 0) return;
  std::string Value = GetUnfoldedValue(AIndex);
  const std::string Old = Value;
  RemoveParameter(Value, AParamName);
  // The field is written anew only when the value changed, so one without the parameter keeps its
  // original folding.
  if (Value != Old) RewriteField(AIndex, Value);
}

void TkrHeaderFieldList::ClearFieldParameter(int AIndex, const std::string& AParamName) {
  if (FieldLine(AIndex) < 0) return;
  std::string Value = GetUnfoldedValue(AIndex);
  const std::string Old = Value;
  // The parameter's name and "=" stay in the field; RemoveFieldParameter takes them out as well.
  ClearParameterValue(Value, AParamName);
  if (Value != Old) RewriteField(AIndex, Value);
}

}  // namespace krinet
