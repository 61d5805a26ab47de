// SPDX-License-Identifier: MIT
#include "mime/krMailUtils.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <unordered_map>
#include <vector>

#include "platform/krSysUtils.h"
#include "text/krIdnTranslator.h"
#include "text/krTranslator.h"
#include "text/krUtils.h"

namespace krinet {

namespace {
std::atomic<std::uint32_t> GMessageIdCounter{0};
}

bool HasNonAsciiLocalPart(const std::string& AEmail) {
  const std::size_t At = AEmail.rfind('@');
  return !TkrIdnTranslator::IsAscii(At == std::string::npos ? AEmail : AEmail.substr(0, At));
}

std::string EmailDomainToAscii(const std::string& AEmail) {
  // The domain follows the last "@": a quoted local part may hold one of its own.
  const std::size_t At = AEmail.rfind('@');
  if (At == std::string::npos) return AEmail;
  const std::string Domain = AEmail.substr(At + 1);
  // An ASCII domain goes back exactly as given, without a pass through the translator.
  if (TkrIdnTranslator::IsAscii(Domain)) return AEmail;
  return AEmail.substr(0, At + 1) + TkrIdnTranslator::GetAscii(Domain);
}

std::string EmailToAscii(const std::string& AEmail) {
  // This test has to come first: HasNonAsciiLocalPart takes a text without "@" as all local part,
  // so a non-ASCII one would raise here instead of being returned unchanged.
  if (AEmail.find('@') == std::string::npos) return AEmail;
  if (HasNonAsciiLocalPart(AEmail))
    throw EkrIdnError("The address " + AEmail +
                      " has a non-ASCII local part and can only be sent to a server that offers SMTPUTF8");
  return EmailDomainToAscii(AEmail);
}

bool CharSetCarries(const std::string& AText, const std::string& ACharSet) {
  // ASCII is settled before the charset is looked at, so plain text passes even with an empty or
  // unknown charset name.
  if (TkrIdnTranslator::IsAscii(AText)) return true;
  return TkrTranslator::IsKnownCharSet(ACharSet) && TkrTranslator::CanEncode(AText, ACharSet);
}

std::string CharSetOrUtf8(const std::string& AText, const std::string& ACharSet, bool AKeep) {
  // The condition groups as (AKeep || CharSetCarries(...)), so AKeep skips the check altogether.
  return AKeep || CharSetCarries(AText, ACharSet) ? ACharSet : "utf-8";
}

namespace {

// The file is read in one piece and split by hand: it has two thousand lines, and a stream per line
// made the first attachment of a process cost milliseconds.
std::unordered_map<std::string, std::string> ReadMimeTypes(const char* APath) {
  std::unordered_map<std::string, std::string> Result;
  std::ifstream F(APath, std::ios::binary);
  const std::string Text((std::istreambuf_iterator<char>(F)), std::istreambuf_iterator<char>());
  Result.reserve(2048);
  const auto IsSpace = [](char C) { return C == ' ' || C == '\t' || C == '\r'; };
  std::size_t P = 0;
  while (P < Text.size()) {
    std::size_t End = Text.find('\n', P);
    if (End == std::string::npos) End = Text.size();
    const std::size_t Hash = Text.find('#', P);
    const std::size_t Stop = std::min(End, Hash);
    std::size_t I = P;
    std::string Type;
    while (I < Stop) {
      while (I < Stop && IsSpace(Text[I])) ++I;
      const std::size_t W = I;
      while (I < Stop && !IsSpace(Text[I])) ++I;
      if (I == W) break;
      if (Type.empty()) {
        Type.assign(Text, W, I - W);
        if (Type.find('/') == std::string::npos) break;
      } else {
        // The first line that names an extension wins, as the file's own readers take it.
        Result.emplace(LowerCase(Text.substr(W, I - W)), Type);
      }
    }
    P = End + 1;
  }
  return Result;
}

}  // namespace

std::string GetMimeTypeOf(const std::string& AFileName) {
  static const std::unordered_map<std::string, std::string> Types = ReadMimeTypes("/etc/mime.types");
  const std::size_t Slash = AFileName.find_last_of("/\\");
  const std::string Name = Slash == std::string::npos ? AFileName : AFileName.substr(Slash + 1);
  const std::size_t Dot = Name.rfind('.');
  if (Dot == std::string::npos || Dot + 1 >= Name.size()) return std::string();
  const std::string Ext = LowerCase(Name.substr(Dot + 1));
  if (Ext == "eml") return "message/rfc822";
  const auto It = Types.find(Ext);
  return It == Types.end() ? std::string() : It->second;
}

std::string GenerateMessageId(const std::string& AHostName) {
  int Year, Month, Day, Hour, Min, Sec, MSec;
  DecodeDateTime(Now(), Year, Month, Day, Hour, Min, Sec, MSec);
  std::string S;
  for (int V : {Month, Day, Hour, Min, Sec, MSec}) S += IntToHex(static_cast<std::uint64_t>(V), 2);
  // The incremented value is kept in a local, so both uses below see the same number even when
  // other threads draw identifiers meanwhile.
  const std::uint32_t Counter = ++GMessageIdCounter;
  std::string Result = "<";
  Result += IntToHex(GetTickCount(), 8);
  // Milliseconds above 255 need a third hex digit; the cut holds the time stamp to twelve
  // characters.
  Result += S.substr(0, 12);
  Result += IntToHex(Counter, 3);
  Result += IntToHex(static_cast<std::uint64_t>(Counter) * 2, 3);
  Result += '@';
  Result += AHostName;
  Result += '>';
  return Result;
}

namespace {

// Zone names of RFC 5322 and their offsets in minutes. Military letters are read as -0000: their
// signs were defined the wrong way round, so they say nothing reliable.
int ZoneNameOffset(const std::string& AName, bool& AKnown) {
  static const struct {
    const char* Name;
    int Minutes;
  } Zones[] = {{"ut", 0},        {"utc", 0},       {"gmt", 0},       {"z", 0},
               {"edt", -4 * 60}, {"est", -5 * 60}, {"cdt", -5 * 60}, {"cst", -6 * 60},
               {"mdt", -6 * 60}, {"mst", -7 * 60}, {"pdt", -7 * 60}, {"pst", -8 * 60}};
  AKnown = true;
  for (const auto& Z : Zones)
    if (AName == Z.Name) return Z.Minutes;
  // A single letter counts as a known zone at offset 0. A longer unknown word comes back with
  // AKnown false, and the caller passes over it.
  AKnown = AName.size() == 1 && std::isalpha(static_cast<unsigned char>(AName[0]));
  return 0;
}

int MonthOf(const std::string& AWord) {
  static const char* const Names[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                      "jul", "aug", "sep", "oct", "nov", "dec"};
  if (AWord.size() < 3) return 0;
  for (int I = 0; I < 12; ++I)
    if (AWord.compare(0, 3, Names[I]) == 0) return I + 1;
  return 0;
}

bool AllDigits(const std::string& AText) {
  // Nine digits at most keep std::stoi within int: 999999999 fits, while ten digits might overflow
  // and throw.
  return !AText.empty() && AText.size() <= 9 &&
         std::all_of(AText.begin(), AText.end(), [](char C) { return C >= '0' && C <= '9'; });
}

}  // namespace

bool TryMailTimeToDateTime(const std::string& AText, TkrDateTime& ADateTime) {
  // Comments go first (they may nest); then the text falls apart into words at spaces and commas.
  std::string Text;
  int Depth = 0;
  for (std::size_t I = 0; I < AText.size(); ++I) {
    const char C = AText[I];
    // Inside a comment a backslash takes the next character with it, so "\)" does not close the
    // comment.
    if (C == '\\' && Depth > 0) {
      ++I;
    } else if (C == '(') {
      ++Depth;
    } else if (C == ')' && Depth > 0) {
      --Depth;
    } else if (Depth == 0) {
      Text += static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    }
  }
  std::vector<std::string> Words;
  std::string W;
  // The added space ends the last word, which would otherwise never be stored.
  for (char C : Text + " ") {
    if (C == ' ' || C == '\t' || C == ',' || C == '\r' || C == '\n') {
      if (!W.empty()) Words.push_back(W);
      W.clear();
    } else {
      W += C;
    }
  }
  int Day = -1, Month = 0, Year = -1, Hour = -1, Minute = 0, Second = 0, Offset = 0;
  bool HaveZone = false;
  for (std::string& Word : Words) {
    if (Word.find(':') != std::string::npos && Hour < 0) {
      // hh:mm[:ss], possibly with the zone glued on ("12:00:00+0100").
      std::size_t ZonePos = Word.find_first_of("+-");
      std::string Zone;
      if (ZonePos != std::string::npos) {
        Zone = Word.substr(ZonePos);
        Word.resize(ZonePos);
      }
      std::vector<std::string> Parts;
      std::size_t Start = 0;
      for (;;) {
        const std::size_t P = Word.find(':', Start);
        // Empty pieces are kept on purpose: "12::00" gives an empty part, which AllDigits then
        // refuses.
        Parts.push_back(Word.substr(Start, P == std::string::npos ? std::string::npos : P - Start));
        if (P == std::string::npos) break;
        Start = P + 1;
      }
      if (Parts.size() < 2 || Parts.size() > 3) return false;
      for (const std::string& Part : Parts)
        if (!AllDigits(Part) || Part.size() > 2) return false;
      Hour = std::stoi(Parts[0]);
      Minute = std::stoi(Parts[1]);
      Second = Parts.size() == 3 ? std::stoi(Parts[2]) : 0;
      if (Zone.empty()) continue;
      // The glued-on zone takes the place of the word and is read by the zone branch just below.
      Word = Zone;
    }
    if ((Word[0] == '+' || Word[0] == '-') && Word.size() == 5 && AllDigits(Word.substr(1))) {
      if (HaveZone) continue;
      const int V = std::stoi(Word.substr(1));
      if (V % 100 > 59) return false;
      // "-0430" gives V = 430, so 4 * 60 + 30 = 270 minutes, and the sign makes it -270.
      Offset = (V / 100 * 60 + V % 100) * (Word[0] == '-' ? -1 : 1);
      HaveZone = true;
    } else if (AllDigits(Word)) {
      const int V = std::stoi(Word);
      // A short number is the day if neither month nor year is known yet, or once the month is. "5
      // Jan 24" gives day 5 and year 2024; "Jan 5 2024" and "2024 Jan 5" work too. A number that
      // fits no free place makes the date invalid.
      if (Day < 0 && Word.size() <= 2 && Month == 0 && Year < 0)
        Day = V;
      else if (Day < 0 && Word.size() <= 2 && Month > 0)
        Day = V;
      else if (Year < 0)
        // Two-digit years below 50 are this century's, the rest the last one's; three digits count
        // from 1900.
        Year = Word.size() <= 2 ? (V < 50 ? 2000 + V : 1900 + V) : Word.size() == 3 ? 1900 + V : V;
      else
        return false;
    } else if (const int M = MonthOf(Word); M > 0 && Month == 0) {
      Month = M;
    } else if (!HaveZone && std::isalpha(static_cast<unsigned char>(Word[0]))) {
      bool Known = false;
      const int Z = ZoneNameOffset(Word, Known);
      if (Known) {
        Offset = Z;
        HaveZone = true;
      }
      // Day names and unknown words are passed over.
    }
  }
  // Day, month, year and time of day are all required; a missing zone leaves Offset at 0, so the
  // time is taken as UTC.
  if (Day < 1 || Month == 0 || Year < 0 || Hour < 0) return false;
  if (Second == 60) Second = 59;  // a leap second
  TkrDateTime Date = 0, Time = 0;
  if (!TryEncodeDate(Year, Month, Day, Date) || !TryEncodeTime(Hour, Minute, Second, 0, Time)) return false;
  // Dates count in days, so minutes are divided by 1440. The offset is subtracted: 12:00 at +0100
  // is 11:00 UTC.
  const TkrDateTime Utc = Date + Time - Offset / (24.0 * 60.0);
  ADateTime = GlobalTimeToLocalTime(Utc);
  return true;
}

}  // namespace krinet
