// SPDX-License-Identifier: MIT
#include "krSinkMessage.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "mime/krEncoder.h"
#include "mime/krMailHeader.h"
#include "platform/krSysUtils.h"
#include "text/krTranslator.h"

using namespace krinet;

namespace {

// What of a body line is kept for looking at it: enough for any boundary (70 characters) and its
// trailing white space.
constexpr std::size_t KBodyLineKeep = 1024;
// The read size of both the line reader and the part decoder; a line or an encoded group may
// therefore be split between two reads.
constexpr std::size_t KChunk = 64 * 1024;

// Lets unique_ptr close the file on every way out, exceptions included; it is not called for a
// null pointer.
struct TFileCloser {
  void operator()(std::FILE* AFile) const { std::fclose(AFile); }
};
using TFile = std::unique_ptr<std::FILE, TFileCloser>;

TFile OpenFile(const std::string& APath) {
  TFile F(std::fopen(APath.c_str(), "rb"));
  if (!F) throw EkrException("cannot read \"" + APath + "\": " + std::strerror(errno));
  return F;
}

// Lines of a file with their offsets; of each line at most AKeep bytes are handed out, so a line
// without an end costs no memory.
class TLineReader {
 public:
  // Does not own AFile, which must stay open as long as the reader is used.
  explicit TLineReader(std::FILE* AFile) : FFile(AFile), FBuffer(KChunk) {}

  // False at the end of the file. ALength is the whole line with its terminator (AEol bytes).
  bool Next(std::string& AText, std::size_t AKeep, std::int64_t& AStart, std::int64_t& ALength, int& AEol) {
    AText.clear();
    AStart = FOffset;
    ALength = 0;
    AEol = 0;
    for (;;) {
      // Also true before the first read, when both are 0.
      if (FPos == FLength) {
        FLength = std::fread(FBuffer.data(), 1, FBuffer.size(), FFile);
        FPos = 0;
        if (FLength == 0) break;
      }
      const char* Begin = FBuffer.data() + FPos;
      const void* Nl = std::memchr(Begin, '\n', FLength - FPos);
      const std::size_t N =
          Nl ? static_cast<std::size_t>(static_cast<const char*>(Nl) - Begin) + 1 : FLength - FPos;
      // Two bytes more than AKeep are collected, so that a line of exactly AKeep bytes still has
      // its CR LF here and can be recognized as complete.
      if (AText.size() < AKeep + 2) AText.append(Begin, std::min(N, AKeep + 2 - AText.size()));
      FPos += N;
      FOffset += static_cast<std::int64_t>(N);
      ALength += static_cast<std::int64_t>(N);
      const char Last = Begin[N - 1];
      if (Nl) {
        // When the line feed is the first byte of a read, the carriage return was the last byte of
        // the one before, and FPrev still holds it.
        AEol = (N >= 2 ? Begin[N - 2] : FPrev) == '\r' ? 2 : 1;
        FPrev = Last;
        break;
      }
      FPrev = Last;
    }
    // A last line without a terminator has a length and is returned with AEol 0; only the end of
    // the file gives length 0.
    if (ALength == 0) return false;
    // The terminator is removed only if the whole line was collected. In a longer line the kept
    // bytes end before it or within it, and the cut to AKeep follows.
    if (static_cast<std::int64_t>(AText.size()) == ALength)
      AText.resize(AText.size() - static_cast<std::size_t>(AEol));
    if (AText.size() > AKeep) AText.resize(AKeep);
    return true;
  }

 private:
  std::FILE* FFile;
  std::vector<char> FBuffer;
  std::size_t FPos = 0;
  std::size_t FLength = 0;
  // The file offset of the next byte to hand out, counted over skipped bytes too, so that reported
  // positions fit a later seek.
  std::int64_t FOffset = 0;
  char FPrev = 0;
};

std::string Lower(std::string AText) {
  // The cast matters: tolower is undefined for negative values, which bytes from 0x80 can have as
  // plain char.
  for (char& C : AText) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  return AText;
}

std::string Strip(const std::string& AText) {
  const std::size_t B = AText.find_first_not_of(" \t\r\n");
  if (B == std::string::npos) return std::string();
  return AText.substr(B, AText.find_last_not_of(" \t\r\n") - B + 1);
}

using TFields = std::vector<std::pair<std::string, std::string>>;

// The first field of that name wins. A missing field and an empty one both give an empty string.
std::string FindField(const TFields& AFields, const std::string& AName) {
  for (const auto& F : AFields) {
    if (SameText(F.first, AName)) return F.second;
  }
  return std::string();
}

// "type/subtype" of a field value like "text/plain; charset=utf-8", lower case.
std::string MainValue(const std::string& AValue) {
  return Lower(Strip(AValue.substr(0, AValue.find(';'))));
}

// A parameter that cannot be parsed or decoded counts as absent, so a malformed header does not
// stop the scan.
std::string Parameter(const std::string& AValue, const std::string& AName) {
  TkrMailHeaderFieldList Reader("utf-8", 76, cmNone);
  try {
    std::string V = Reader.GetPlainOrExtendedParameterValue(AValue, AName);
    if (V.find("=?") != std::string::npos) V = TkrMailHeaderFieldList::DecodeHeaderText(V, "utf-8");
    return V;
  } catch (const std::exception&) {
    return std::string();
  }
}

TkrSinkPart MakePart(const TFields& AFields) {
  TkrSinkPart P;
  const std::string Type = FindField(AFields, "Content-Type");
  P.ContentType = MainValue(Type);
  // A missing type, or one without a slash, is treated as plain text, the default of MIME.
  if (P.ContentType.find('/') == std::string::npos) P.ContentType = "text/plain";
  P.CharSet = Lower(Strip(Parameter(Type, "charset")));
  P.Encoding = MainValue(FindField(AFields, "Content-Transfer-Encoding"));
  if (P.Encoding.empty()) P.Encoding = "7bit";
  const std::string Disposition = FindField(AFields, "Content-Disposition");
  std::string Name = Parameter(Disposition, "filename");
  if (Name.empty()) Name = Parameter(Type, "name");
  // Only the name: a folder in it ("../../etc/x") means nothing here.
  const std::size_t Slash = Name.find_last_of("/\\");
  if (Slash != std::string::npos) Name.erase(0, Slash + 1);
  P.FileName = Name;
  // A part with a file name counts as an attachment even if it is text or marked inline.
  P.Attachment = MainValue(Disposition) == "attachment" || !P.FileName.empty() ||
                 (P.ContentType != "text/plain" && P.ContentType != "text/html");
  return P;
}

// True when ALine is "--" ABoundary, or its closing form (AClosing), with only white space after.
bool IsBoundary(const std::string& ALine, const std::string& ABoundary, bool& AClosing) {
  if (ALine.size() < ABoundary.size() + 2 || ALine.compare(0, 2, "--") != 0 ||
      ALine.compare(2, ABoundary.size(), ABoundary) != 0)
    return false;
  std::size_t Rest = ABoundary.size() + 2;
  // For the boundary "abc", "--abc--" closes and "--abc" opens. "--abcd" fails below because of
  // the "d" left over. AClosing has a meaning only when the result is true.
  AClosing = ALine.compare(Rest, 2, "--") == 0;
  if (AClosing) Rest += 2;
  return ALine.find_first_not_of(" \t", Rest) == std::string::npos;
}

}  // namespace

std::string TkrSinkMessageInfo::Field(const std::string& AName) const {
  return Strip(FindField(Fields, AName));
}

// Falls back to the raw value when decoding fails, so the caller still gets something to show.
std::string TkrSinkMessageInfo::DecodedField(const std::string& AName) const {
  const std::string Value = Field(AName);
  try {
    return TkrMailHeaderFieldList::DecodeHeaderText(Value, "utf-8");
  } catch (const std::exception&) {
    return Value;
  }
}

// Finds the parts in one pass without keeping bodies: a part is recorded as a range of file
// offsets, which DecodeSinkPart reads later. Boundaries is the stack of open multiparts, innermost
// last. InHeader tells whether lines are being collected as fields; body lines are examined just
// for boundaries.
TkrSinkMessageInfo ScanSinkMessage(const std::string& APath) {
  TFile File = OpenFile(APath);
  TLineReader Reader(File.get());
  TkrSinkMessageInfo Info;
  std::vector<std::string> Boundaries;
  TFields Fields;
  std::size_t HeaderBytes = 0;
  bool InHeader = true;
  bool Top = true;
  bool LeafOpen = false;
  TkrSinkPart Leaf;
  int PrevEol = 0;
  std::string Line;
  std::int64_t Start = 0, Length = 0;
  int Eol = 0;
  const auto CloseLeaf = [&](std::int64_t AEnd) {
    if (!LeafOpen) return;
    LeafOpen = false;
    // Matters for an empty body. If the blank line is the CR LF at offset 100, the body starts at
    // 102; a boundary at 102 less its line break gives 100, and the maximum makes the range empty.
    Leaf.BodyEnd = std::max(Leaf.BodyStart, AEnd);
    if (Info.Parts.size() < KSinkMaxParts)
      Info.Parts.push_back(Leaf);
    else
      Info.Truncated = true;
  };
  while (Reader.Next(Line, InHeader ? KSinkMaxHeaderBytes : KBodyLineKeep, Start, Length, Eol)) {
    const int LineEolBefore = PrevEol;
    PrevEol = Eol;
    if (!Boundaries.empty() && Line.size() > 2 && Line[0] == '-' && Line[1] == '-') {
      bool Matched = false;
      // Searched from the innermost level outwards, so a boundary of an outer multipart also ends
      // inner ones that were not closed.
      for (std::size_t K = Boundaries.size(); K-- > 0 && !Matched;) {
        bool Closing = false;
        if (!IsBoundary(Line, Boundaries[K], Closing)) continue;
        Matched = true;
        // The line break before a boundary belongs to the boundary.
        CloseLeaf(Start - LineEolBefore);
        // With levels A and B open, "--A" drops B and keeps A, while "--A--" drops both.
        Boundaries.resize(Closing ? K : K + 1);
        // After a closing boundary no header follows; the text there is passed over until a
        // boundary of an outer level.
        InHeader = !Closing;
        Fields.clear();
        HeaderBytes = 0;
      }
      if (Matched) continue;
    }
    if (!InHeader) continue;
    if (Line.empty() && Length == Eol) {
      // The end of an entity's header: a multipart opens a level, anything else is a leaf.
      InHeader = false;
      if (Top) Info.Fields = Fields;
      Top = false;
      const std::string Type = FindField(Fields, "Content-Type");
      const std::string Boundary =
          StartsText("multipart/", MainValue(Type)) ? Parameter(Type, "boundary") : "";
      // A multipart nested too deeply is kept as a single leaf and flagged. One without a boundary
      // becomes a leaf too, but is not flagged.
      if (!Boundary.empty() && Boundaries.size() < KSinkMaxDepth) {
        Boundaries.push_back(Boundary);
      } else {
        if (!Boundary.empty()) Info.Truncated = true;
        Leaf = MakePart(Fields);
        Leaf.BodyStart = Start + Length;
        LeafOpen = true;
      }
      Fields.clear();
      continue;
    }
    if (Line.empty()) continue;
    HeaderBytes += static_cast<std::size_t>(Length);
    // The limit applies to the header of one entity, as the count restarts at a boundary. The
    // second test detects a line the reader has cut. Skipped lines do not end the header; the
    // blank line still does.
    if (HeaderBytes > KSinkMaxHeaderBytes || static_cast<std::int64_t>(Line.size()) + Eol < Length) {
      Info.Truncated = true;
      continue;
    }
    if ((Line[0] == ' ' || Line[0] == '\t') && !Fields.empty()) {
      // A folded line joins the field before it, with its leading white space kept.
      Fields.back().second += Line;
    } else if (const std::size_t Colon = Line.find(':'); Colon != std::string::npos && Colon > 0) {
      if (Fields.size() < KSinkMaxFields)
        Fields.emplace_back(Strip(Line.substr(0, Colon)), Line.substr(Colon + 1));
      else
        Info.Truncated = true;
    }
  }
  // The last call of Next, which returned false, has set Start to the end of the file and Length
  // to 0, so the sum is the file's size.
  Info.Size = Start + Length;
  // A message that ends before the blank line has fields but no part.
  if (InHeader && Top) Info.Fields = Fields;
  // A part whose closing boundary is absent runs to the end of the file.
  CloseLeaf(Info.Size);
  return Info;
}

bool DecodeSinkPart(const std::string& APath, const TkrSinkPart& APart,
                    const std::function<void(const char* AData, std::size_t ASize)>& AOutput,
                    std::size_t AMaxBytes) {
  TFile File = OpenFile(APath);
  if (std::fseek(File.get(), static_cast<long>(APart.BodyStart), SEEK_SET) != 0)
    throw EkrException("cannot read \"" + APath + "\": " + std::strerror(errno));
  const bool Base64 = APart.Encoding == "base64";
  const bool Qp = APart.Encoding == "quoted-printable";
  std::size_t Written = 0;
  // Returns False once the limit is reached.
  const auto Emit = [&](const std::string& AData) {
    std::size_t N = AData.size();
    if (AMaxBytes > 0 && Written + N > AMaxBytes) N = AMaxBytes - Written;
    if (N > 0) AOutput(AData.data(), N);
    Written += N;
    // False means that data was left out. With a limit of 10 and 6 bytes written, 4 more fit
    // exactly and give true; the next non-empty piece is cut to 0 bytes and gives false. A limit
    // of 0 means no limit.
    return AMaxBytes == 0 || Written < AMaxBytes || N == AData.size();
  };
  std::int64_t Left = APart.BodyEnd - APart.BodyStart;
  std::vector<char> Buffer(KChunk);
  std::string Pending;
  while (Left > 0) {
    const std::size_t Want = static_cast<std::size_t>(std::min<std::int64_t>(Left, KChunk));
    const std::size_t Got = std::fread(Buffer.data(), 1, Want, File.get());
    if (Got == 0) break;
    Left -= static_cast<std::int64_t>(Got);
    const bool Last = Left <= 0;
    if (Base64) {
      for (std::size_t I = 0; I < Got; ++I) {
        const char C = Buffer[I];
        // Line breaks and other foreign characters are dropped, so groups of four may run across
        // lines.
        if (std::isalnum(static_cast<unsigned char>(C)) || C == '+' || C == '/' || C == '=') Pending += C;
      }
      // Only whole groups can be decoded before the end: of 10 characters 8 go out and 2 wait for
      // the next read.
      const std::size_t Whole = Last ? Pending.size() : Pending.size() / 4 * 4;
      if (Whole > 0 && !Emit(TkrEncoder::DecodeString(Pending.substr(0, Whole), cmBase64))) return false;
      Pending.erase(0, Whole);
    } else if (Qp) {
      Pending.append(Buffer.data(), Got);
      // Whole lines go to the decoder; a line longer than a read is cut, but never inside "=XX".
      std::size_t Cut = Last ? Pending.size() : Pending.rfind('\n');
      if (Cut == std::string::npos) {
        Cut = Pending.size();
        // Looks at the last two characters for an escape that is not complete: text ending in "=4"
        // is cut before the "=", which stays until the next read brings the rest.
        const std::size_t Eq = Pending.find('=', Pending.size() > 2 ? Pending.size() - 2 : 0);
        if (Eq != std::string::npos) Cut = Eq;
      } else if (!Last) {
        // The line feed goes out with its line, so the rest begins at the start of a line.
        ++Cut;
      }
      if (Cut > 0 && !Emit(TkrEncoder::DecodeString(Pending.substr(0, Cut), cmQuotedPrintable))) return false;
      Pending.erase(0, Cut);
    } else if (!Emit(std::string(Buffer.data(), Got))) {
      return false;
    }
  }
  return true;
}

std::string SinkPartText(const std::string& APath, const TkrSinkPart& APart, std::size_t AMaxBytes,
                         bool& ATruncated) {
  std::string Bytes;
  // The limit counts decoded bytes before the character set is translated, so the returned text
  // can be longer than AMaxBytes.
  ATruncated = !DecodeSinkPart(
      APath, APart, [&](const char* AData, std::size_t ASize) { Bytes.append(AData, ASize); }, AMaxBytes);
  const std::string& Set = APart.CharSet;
  // Compared in lower case, the form MakePart stores. These sets need no translation.
  if (Set.empty() || Set == "utf-8" || Set == "utf8" || Set == "us-ascii") return Bytes;
  try {
    return TkrTranslator::TranslateFrom(Set, Bytes);
  } catch (const std::exception&) {
    // If the translation fails, the bytes are returned as they are rather than losing the text.
    return Bytes;
  }
}
