// SPDX-License-Identifier: MIT
#include "mime/krMailHeader.h"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <vector>

#include "mime/krMailUtils.h"
#include "platform/krSysUtils.h"
#include "text/krIdnTranslator.h"
#include "text/krTranslator.h"
#include "text/krUtils.h"

namespace krinet {

namespace {

bool HasLineBreak(const std::string& AText) {
  return AText.find_first_of("\r\n") != std::string::npos;
}

// Byte offsets where the UTF-8 characters of AText start, plus the end offset.
std::vector<std::size_t> CharOffsets(const std::string& AText) {
  std::vector<std::size_t> Result;
  Result.reserve(AText.size() + 1);
  for (std::size_t I = 0; I < AText.size(); ++I)
    if ((static_cast<unsigned char>(AText[I]) & 0xC0) != 0x80) Result.push_back(I);
  if (Result.empty() || Result.front() != 0) Result.insert(Result.begin(), 0);
  Result.push_back(AText.size());
  return Result;
}

// The lines of a text whose lines are separated by CR LF (any lone CR or LF also ends a line).
std::vector<std::string> TextLines(const std::string& AText) {
  std::vector<std::string> Result;
  std::size_t Start = 0;
  while (Start <= AText.size()) {
    std::size_t End = AText.find_first_of("\r\n", Start);
    if (End == std::string::npos) End = AText.size();
    std::string Line = AText.substr(Start, End - Start);
    if (!Line.empty()) Result.push_back(Line);
    if (End == AText.size()) break;
    Start = End + 1;
  }
  return Result;
}

// A parameter value in double quotes; quotes and backslashes inside are escaped so the value cannot
// end its quotes early. A value that already stands in quotes is kept.
std::string QuoteParameterValue(const std::string& AValue) {
  if (AValue.size() >= 2 && AValue.front() == '"' && AValue.back() == '"') return AValue;
  std::string Result = "\"";
  for (char C : AValue) {
    if (C == '"' || C == '\\') Result += '\\';
    Result += C;
  }
  return Result + '"';
}

// Charsets whose bytes are not safe in a header even where Q-encoding would be legal: escape
// sequences (iso-2022-*) and multibyte charsets whose second bytes may be any printable character.
bool IsMultibyteCharSet(const std::string& ACharSet) {
  static const char* const kNames[] = {"shift_jis", "shift-jis", "sjis",   "cp932",      "windows-31j",
                                       "euc-jp",    "euc-kr",    "euc-cn", "euc-tw",     "gb2312",
                                       "gbk",       "gb18030",   "big5",   "big5-hkscs", "ks_c_5601-1987",
                                       "cp949",     "cp936",     "cp950"};
  if (StartsText("iso-2022-", ACharSet)) return true;
  return std::any_of(std::begin(kNames), std::end(kNames),
                     [&](const char* N) { return SameText(N, ACharSet); });
}

bool HasByte(const TkrByteArray& ABytes, std::uint8_t AByte) {
  return std::find(ABytes.begin(), ABytes.end(), AByte) != ABytes.end();
}

bool HasHighByte(const TkrByteArray& ABytes) {
  return std::any_of(ABytes.begin(), ABytes.end(), [](std::uint8_t B) { return B >= 0x80; });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TkrRfc2231HeaderEncoder

bool TkrRfc2231HeaderEncoder::NeedsEncoding(std::uint8_t AByte) {
  if (AByte <= 0x20 || AByte >= 0x7F) return true;
  // Besides the bytes that end a parameter, everything that would be read back differently: the
  // escape character itself, quotes, the apostrophes of the charset prefix and the list delimiter.
  static const std::string kSpecials = "*'%()<>@,;:\\\"/[]?=";
  return kSpecials.find(static_cast<char>(AByte)) != std::string::npos;
}

bool TkrRfc2231HeaderEncoder::ParseExtendedValue(const std::string& AText, std::string& ACharSet,
                                                 std::string& AValue, std::string& ALanguage) {
  const std::size_t A1 = AText.find('\'');
  const std::size_t A2 = A1 == std::string::npos ? std::string::npos : AText.find('\'', A1 + 1);
  if (A2 == std::string::npos) {
    ACharSet.clear();
    ALanguage.clear();
    AValue = AText;
    return false;
  }
  ACharSet = AText.substr(0, A1);
  ALanguage = AText.substr(A1 + 1, A2 - A1 - 1);
  AValue = AText.substr(A2 + 1);
  return true;
}

std::string TkrRfc2231HeaderEncoder::FormatExtendedValue(const std::string& AEncoded,
                                                         const std::string& ACharSet,
                                                         const std::string& ALanguage) {
  return ACharSet + "'" + ALanguage + "'" + AEncoded;
}

std::string TkrRfc2231HeaderEncoder::EncodeExtendedValue(const std::string& AValue,
                                                         const std::string& ACharSet,
                                                         const std::string& ALanguage) {
  if (ACharSet.empty()) {
    FLanguage.clear();
    return AValue;
  }
  FCharSet = ACharSet;
  FLanguage = ALanguage;
  return FormatExtendedValue(Encode(AValue, ACharSet), ACharSet, ALanguage);
}

std::string TkrRfc2231HeaderEncoder::DecodeExtendedValue(const std::string& AText) {
  std::string CharSet, Value, Language;
  if (!ParseExtendedValue(AText, CharSet, Value, Language)) return AText;
  FCharSet = CharSet;
  FLanguage = Language;
  return Decode(Value, CharSet);
}

// ---------------------------------------------------------------------------------------------
// TkrMailHeaderFieldList

TkrMailHeaderFieldList::TkrMailHeaderFieldList(const std::string& ACharSet, int ACharsPerLine,
                                               TkrEncodeMethod AEncoding)
    : FCharSet(ACharSet), FEncoding(AEncoding) {
  FCharsPerLine = ACharsPerLine;
}

std::string TkrMailHeaderFieldList::GetQuoteChars() const {
  return FRfc2231Mode ? std::string("\"") : TkrHeaderFieldList::GetQuoteChars();
}

std::string TkrMailHeaderFieldList::GetFieldValue(int AIndex) const {
  if (AIndex >= 0 && AIndex < FFieldNames.Count() && FFieldNames[AIndex] == "subject")
    return GetUnfoldedValue(AIndex);
  const int Start = FieldLine(AIndex);
  if (Start < 0) return std::string();
  const std::string& First = (*FSource)[Start];
  const std::size_t Colon = First.find(':');
  std::string Result = Colon == std::string::npos ? std::string() : First.substr(Colon + 1);
  if (!Result.empty() && (Result[0] == ' ' || Result[0] == '\t')) Result.erase(0, 1);
  // The last character of the value so far that is not white space, kept as lines are added: a
  // copy of the value per line would make a long folded field quadratic.
  const auto LastNonSpace = [](const std::string& AText, char APrevious) {
    for (auto It = AText.rbegin(); It != AText.rend(); ++It)
      if (static_cast<unsigned char>(*It) > ' ') return *It;
    return APrevious;
  };
  char Last = LastNonSpace(Result, '\0');
  for (int I = Start + 1; I < FSource->Count(); ++I) {
    const std::string& Line = (*FSource)[I];
    if (Line.empty() || (Line[0] != ' ' && Line[0] != '\t')) break;
    // An address list written one address per line without commas still reads as a list.
    if (Last == '>') Result += ',';
    Result += Line;
    Last = LastNonSpace(Line, Last == '>' ? ',' : Last);
  }
  return Trim(Result);
}

void TkrMailHeaderFieldList::InsertTextLines(int AIndex, const std::string& AText, bool ATabFirst) {
  if (!FSource) return;
  AIndex = std::clamp(AIndex, 0, FHeaderEnd);
  const std::vector<std::string> Lines = TextLines(AText);
  for (std::size_t I = 0; I < Lines.size(); ++I) {
    const std::string Prefix = I > 0 || ATabFirst ? "\t" : "";
    if (FCharsPerLine > 0) {
      AIndex = InsertFoldedLine(AIndex, Lines[I], Prefix, "\t");
    } else {
      FSource->Insert(AIndex++, Prefix + Lines[I]);
      ++FHeaderEnd;
    }
  }
  Reparse();
}

// Encoded words

TkrEncodeMethod TkrMailHeaderFieldList::GetEncodingByLetter(char ALetter) {
  if (ALetter == 'B' || ALetter == 'b') return cmBase64;
  if (ALetter == 'Q' || ALetter == 'q') return cmQuotedPrintable;
  return cmNone;
}

bool TkrMailHeaderFieldList::IsExtendedParameter(const std::string& AParamName) {
  return !AParamName.empty() && AParamName.back() == '*';
}

std::string TkrMailHeaderFieldList::EncodeWord(const std::string& AText, const std::string& ACharSet,
                                               TkrEncodeMethod& AEncoding) {
  const TkrByteArray Bytes = TkrTranslator::GetBytes(AText, ACharSet);
  TkrEncoder Encoder;
  Encoder.SetSuppressCrlf(true);
  // Escape sequences and multibyte text are written as B-words: raw, an escape sequence would be cut
  // by trimming and folding, and readers expect these charsets B-encoded.
  if (AEncoding != cmQuotedPrintable && AEncoding != cmBase64 &&
      (HasByte(Bytes, 0x1B) || (HasHighByte(Bytes) && IsMultibyteCharSet(ACharSet))))
    AEncoding = cmBase64;
  if (AEncoding == cmNone) AEncoding = Encoder.GetPreferredEncoding(Bytes);
  // Text with a line break is only ever written as an encoded word: a raw break would end the field.
  if (AEncoding != cmQuotedPrintable && AEncoding != cmBase64 && HasLineBreak(AText))
    AEncoding = cmQuotedPrintable;
  Encoder.SetEncodeMethod(AEncoding);
  std::string Encoded = Encoder.EncodeBytes(Bytes);
  char Letter = 0;
  if (AEncoding == cmQuotedPrintable) {
    Encoded = StringReplaceAll(Encoded, "_", "=5F");
    Encoded = StringReplaceAll(Encoded, "?", "=3F");
    Encoded = StringReplaceAll(Encoded, " ", "_");
    Letter = 'Q';
  } else if (AEncoding == cmBase64) {
    Letter = 'B';
  }
  if (!Letter) return Encoded;
  return "=?" + ACharSet + "?" + Letter + "?" + Encoded + "?=";
}

void TkrMailHeaderFieldList::SplitHeaderText(const std::string& AText, int AEncodedLength, int AMaxLength,
                                             TkrStringList& AList) {
  AList.Clear();
  if (AText.empty()) return;
  const int MaxLength = std::max(AMaxLength, 1);
  const int EncodedLength = std::max(AEncodedLength, 1);
  int Parts = EncodedLength / MaxLength + (EncodedLength % MaxLength > 0 ? 1 : 0);
  // Parts are counted in characters, so a character is never split between two encoded words.
  const std::vector<std::size_t> Offsets = CharOffsets(AText);
  const int Chars = static_cast<int>(Offsets.size()) - 1;
  Parts = std::clamp(Parts, 1, Chars);
  const int Chunk = std::max(Chars / Parts, 1);
  for (int C = 0; C < Chars; C += Chunk) {
    const int E = std::min(C + Chunk, Chars);
    AList.Add(AText.substr(Offsets[static_cast<std::size_t>(C)],
                           Offsets[static_cast<std::size_t>(E)] - Offsets[static_cast<std::size_t>(C)]));
  }
}

std::string TkrMailHeaderFieldList::EncodeHeaderText(const std::string& AText, const std::string& ACharSet,
                                                     TkrEncodeMethod AEncoding, int AMaxLength) {
  if (AText.empty()) return AText;
  const bool Breaks = HasLineBreak(AText);
  if (AEncoding == cmUUEncode && !Breaks) return AText;
  TkrEncodeMethod E = AEncoding == cmUUEncode ? cmQuotedPrintable : AEncoding;
  // A forced 8-bit encoding (iso-2022-jp sets one for the body) keeps only plain ASCII text raw: 8-bit
  // bytes or an escape in a header would need SMTPUTF8 or be lost.
  if (E == cm8Bit) {
    const TkrByteArray Bytes = TkrTranslator::GetBytes(AText, ACharSet);
    if (HasByte(Bytes, 0x1B) || HasHighByte(Bytes)) E = IsMultibyteCharSet(ACharSet) ? cmBase64 : cmNone;
  }
  std::string W = EncodeWord(AText, ACharSet, E);
  if (E != cmQuotedPrintable && E != cmBase64) {
    // Plain text: one part when it fits, else Q-encoded words. Forced 8-bit text is never cut.
    if (E == cm8Bit || static_cast<int>(W.size()) <= std::max(AMaxLength, 1))
      return Trim(W).empty() ? AText : Trim(W);
    E = cmQuotedPrintable;
    W = EncodeWord(AText, ACharSet, E);
  }
  // An encoded word is at most 75 characters long, whatever the line length.
  constexpr int kMaxWord = 75;
  if (E == cmBase64 && static_cast<int>(W.size()) > std::min(kMaxWord, std::max(AMaxLength, 1)))
    return EncodeBase64Words(AText, ACharSet, std::min(kMaxWord, std::max(AMaxLength, 1)));
  TkrStringList Parts;
  SplitHeaderText(AText, static_cast<int>(W.size()), std::min(AMaxLength, kMaxWord), Parts);
  std::string Result;
  // A word longer than the line allows is halved again: the size of each part's word is only
  // estimated from the whole, and a stateful charset adds its escape sequences to every word.
  const int Limit = std::min(kMaxWord, std::max(AMaxLength, 1));
  std::function<void(const std::string&)> AddWord = [&](const std::string& APart) {
    TkrEncodeMethod PartMethod = E;
    const std::string Word = EncodeWord(APart, ACharSet, PartMethod);
    TkrStringList Halves;
    if (static_cast<int>(Word.size()) > Limit)
      SplitHeaderText(APart, static_cast<int>(Word.size()), (static_cast<int>(Word.size()) + 1) / 2, Halves);
    if (Halves.Count() < 2) {
      Result += Word + "\r\n";
      return;
    }
    for (int I = 0; I < Halves.Count(); ++I) AddWord(Halves[I]);
  };
  for (int I = 0; I < Parts.Count(); ++I) AddWord(Parts[I]);
  Result = Trim(Result);
  return Result.empty() ? AText : Result;
}

std::string TkrMailHeaderFieldList::EncodeBase64Words(const std::string& AText, const std::string& ACharSet,
                                                      int AMaxLength) {
  const std::vector<std::size_t> Offsets = CharOffsets(AText);
  const std::size_t Chars = Offsets.size() - 1;
  const std::size_t Overhead = ACharSet.size() + 7;  // =?charset?B? ... ?=
  auto Piece = [&](std::size_t AFrom, std::size_t ATo) {
    return AText.substr(Offsets[AFrom], Offsets[ATo] - Offsets[AFrom]);
  };
  // Byte counts add up character by character, except in a charset with shift states.
  const bool Stateful = StartsText("iso-2022-", ACharSet);
  std::vector<std::size_t> Sums(Chars + 1, 0);
  if (!Stateful)
    for (std::size_t I = 0; I < Chars; ++I)
      Sums[I + 1] = Sums[I] + TkrTranslator::GetBytes(Piece(I, I + 1), ACharSet).size();
  std::string Result;
  for (std::size_t Pos = 0; Pos < Chars;) {
    // The longest run of whole characters that fits, cut where possible after a multiple of three
    // bytes: a word that is not the last then needs no "=" padding. Some readers join the base64
    // of adjacent words before decoding it, and padding in the middle ends their decoding.
    std::size_t Best = Pos, Even = Pos;
    for (std::size_t End = Pos + 1; End <= Chars; ++End) {
      const std::size_t Bytes =
          Stateful ? TkrTranslator::GetBytes(Piece(Pos, End), ACharSet).size() : Sums[End] - Sums[Pos];
      if (Overhead + (Bytes + 2) / 3 * 4 > static_cast<std::size_t>(AMaxLength) && Best > Pos) break;
      Best = End;
      if (Bytes % 3 == 0) Even = End;
    }
    const std::size_t End = Best < Chars && Even > Pos + (Best - Pos) / 2 ? Even : Best;
    TkrEncodeMethod Method = cmBase64;
    Result += EncodeWord(Piece(Pos, End), ACharSet, Method) + "\r\n";
    Pos = End;
  }
  return Trim(Result);
}

std::string TkrMailHeaderFieldList::EncodeAddress(const std::string& AAddress, const std::string& ACharSet,
                                                  TkrEncodeMethod AEncoding, int AMaxLength) {
  TkrEmailAddressItem Item;
  Item.SetFullAddress(AAddress);
  if (Item.Name().empty()) return AAddress;
  const int B = AMaxLength - 2;
  Item.SetName(EncodeHeaderText(Item.Name(), ACharSet, AEncoding, B));
  const std::string R = Item.FullAddress();
  const int NameLength = static_cast<int>(R.size()) - static_cast<int>(Item.Email().size()) - 3;
  const std::size_t P = R.rfind("\r\n");
  const int Room = P != std::string::npos ? B - NameLength + static_cast<int>(P) + 1 : B - NameLength;
  // The address is never cut: when it does not fit after the name it starts a line of its own.
  if (Room < static_cast<int>(Item.Email().size())) Item.SetDelimiter("\r\n");
  return Item.FullAddress();
}

std::string TkrMailHeaderFieldList::CharSetFor(const std::string& AText) const {
  return CharSetOrUtf8(AText, FCharSet, FKeepCharSet);
}

std::string TkrMailHeaderFieldList::HeaderAddress(const std::string& AAddress) const {
  if (FSmtpUtf8 || TkrIdnTranslator::IsAscii(AAddress)) return AAddress;
  TkrEmailAddressItem Item;
  Item.SetFullAddress(AAddress);
  std::string Ace;
  try {
    Ace = EmailDomainToAscii(Item.Email());
  } catch (const EkrIdnError&) {
    // A domain the translator cannot encode (malformed text) stays as it is; sending it fails in
    // the envelope, where the address is named.
    return AAddress;
  }
  if (Ace == Item.Email()) return AAddress;
  // A bare address whose name is itself stays bare.
  if (Item.Name().empty() || Item.Name() == Item.Email()) return Ace;
  Item.SetEmail(Ace);
  return Item.FullAddress();
}

void TkrMailHeaderFieldList::AddEncodedAddress(const std::string& AName, const std::string& AAddress) {
  if (Trim(AAddress).empty()) return;
  const std::string A = HeaderAddress(AAddress);
  TkrEmailAddressItem Item;
  Item.SetFullAddress(A);
  const std::string T = EncodeAddress(A, CharSetFor(Item.Name()), FEncoding,
                                      FCharsPerLine - static_cast<int>(AName.size()) - 2);
  InsertTextLines(FHeaderEnd, FormatField(AName, T), false);
}

void TkrMailHeaderFieldList::AddEncodedAddressList(const std::string& AName,
                                                   const TkrEmailAddressList& AList) {
  std::vector<std::string> Addresses;
  for (int I = 0; I < AList.Count(); ++I) {
    const std::string Full = AList.Items(I)->FullAddress();
    if (!Trim(Full).empty()) Addresses.push_back(HeaderAddress(Full));
  }
  if (Addresses.empty()) return;
  std::string Text;
  for (std::size_t I = 0; I < Addresses.size(); ++I) {
    const int Max = I == 0 ? FCharsPerLine - static_cast<int>(AName.size()) - 2 : FCharsPerLine - 1;
    TkrEmailAddressItem Item;
    Item.SetFullAddress(Addresses[I]);
    const std::string T = EncodeAddress(Addresses[I], CharSetFor(Item.Name()), FEncoding, Max);
    Text += I == 0 ? FormatField(AName, T) : T;
    if (I + 1 < Addresses.size()) Text += ",\r\n";
  }
  InsertTextLines(FHeaderEnd, Text, false);
}

void TkrMailHeaderFieldList::AddEncodedField(const std::string& AName, const std::string& AText) {
  if (Trim(AText).empty()) return;
  const std::string T = EncodeHeaderText(AText, CharSetFor(AText), FEncoding,
                                         FCharsPerLine - static_cast<int>(AName.size()) - 2);
  InsertTextLines(FHeaderEnd, FormatField(AName, T), false);
}

std::string TkrMailHeaderFieldList::EncodeExtendedParameter(const std::string& AParamName,
                                                            const std::string& AValue,
                                                            const std::string& ACharSet, int AMaxLength) {
  TkrRfc2231HeaderEncoder Encoder;
  std::string CharSet = ACharSet;
  // Without a charset the value stays as it is only when nothing in it needs encoding.
  if (CharSet.empty()) {
    const TkrByteArray Bytes = TkrTranslator::GetBytes(AValue);
    if (std::any_of(Bytes.begin(), Bytes.end(), [&](std::uint8_t B) { return Encoder.NeedsEncoding(B); }))
      CharSet = "utf-8";
  }
  const std::string X = Encoder.EncodeExtendedValue(AValue, CharSet, std::string());
  TkrStringList Parts;
  SplitHeaderText(AValue, static_cast<int>(X.size()), AMaxLength, Parts);
  if (Parts.Count() <= 1) return FormatParameter(AParamName, X);
  std::string Result;
  for (int K = 0; K < Parts.Count(); ++K) {
    const std::string Name = AParamName + IntToStr(K) + "*";
    const std::string Value = K == 0 ? Encoder.EncodeExtendedValue(Parts[K], CharSet, std::string())
                                     : Encoder.Encode(Parts[K], CharSet);
    if (K > 0) Result += ";\r\n";
    Result += FormatParameter(Name, Value);
  }
  return Trim(Result);
}

void TkrMailHeaderFieldList::AddEncodedParameter(const std::string& AFieldName, const std::string& AParamName,
                                                 const std::string& AValue) {
  const int Index = GetFieldIndex(AFieldName);
  if (Index < 0 || Trim(AValue).empty()) return;
  std::string T;
  if (IsExtendedParameter(AParamName)) {
    T = EncodeExtendedParameter(AParamName, AValue, CharSetFor(AValue),
                                FCharsPerLine - static_cast<int>(AParamName.size()) - 8);
  } else {
    T = FormatParameter(AParamName, QuoteParameterValue(EncodeHeaderText(
                                        AValue, CharSetFor(AValue), FEncoding,
                                        FCharsPerLine - static_cast<int>(AParamName.size()) - 4)));
  }
  const int LineIndex = GetFieldEnd(Index);
  std::string Line = (*FSource)[LineIndex];
  const std::string Trimmed = Trim(Line);
  if (!Trimmed.empty() && Trimmed.back() != ':' && Trimmed.back() != ';')
    FSource->SetStrings(LineIndex, TrimRight(Line) + ";");
  InsertTextLines(LineIndex + 1, T, true);
}

// Decoding

std::string TkrMailHeaderFieldList::DecodeWord(const std::string& AText, const std::string& ACharSet,
                                               TkrEncodeMethod AEncoding) {
  TkrEncoder Encoder;
  Encoder.SetEncodeMethod(AEncoding);
  return TkrTranslator::GetString(Encoder.DecodeToBytes(AText), ACharSet);
}

std::string TkrMailHeaderFieldList::DecodeHeaderText(const std::string& AText, const std::string& ACharSet) {
  std::string Result;
  bool Decoded = false;
  std::size_t I = 0;
  const std::size_t N = AText.size();
  while (I < N) {
    const std::size_t P = AText.find("=?", I);
    if (P == std::string::npos) {
      Result.append(AText, I, std::string::npos);
      break;
    }
    Result.append(AText, I, P - I);
    const std::size_t Q1 = AText.find('?', P + 2);
    const bool Shape = Q1 != std::string::npos && Q1 + 2 < N && AText[Q1 + 2] == '?';
    const std::size_t End = Shape ? AText.find("?=", Q1 + 3) : std::string::npos;
    if (End == std::string::npos) {
      Result.append(AText, P, std::string::npos);
      break;
    }
    std::string CharSet = AText.substr(P + 2, Q1 - P - 2);
    // A language suffix (charset*language) names no charset.
    if (const std::size_t Star = CharSet.find('*'); Star != std::string::npos) CharSet.resize(Star);
    const char Letter = AText[Q1 + 1];
    std::string Encoded = AText.substr(Q1 + 3, End - Q1 - 3);
    const TkrEncodeMethod Method = GetEncodingByLetter(Letter);
    if (Method == cmQuotedPrintable) std::replace(Encoded.begin(), Encoded.end(), '_', ' ');
    try {
      Result += DecodeWord(Encoded, CharSet, Method);
      Decoded = true;
    } catch (const EkrException&) {
      Result += "=?";
      I = P + 2;
      continue;
    }
    I = End + 2;
    std::size_t J = I;
    while (J < N && (AText[J] == ' ' || AText[J] == '\t' || AText[J] == '\r' || AText[J] == '\n')) ++J;
    // White space between two encoded words is dropped; before other text it stays.
    if (AText.compare(J, 2, "=?") == 0) I = J;
  }
  if (!Decoded) return TkrTranslator::GetString(TkrTranslator::GetBytes(AText), ACharSet);
  return Result;
}

std::string TkrMailHeaderFieldList::GetDecodedFieldValue(const std::string& AName) const {
  return DecodeHeaderText(GetFieldValue(AName), FCharSet);
}

// The raw texts of the parameters named AParamName followed by a section suffix ("0", "1*", ...),
// keyed by that suffix; the first of a repeated name counts, as with FindParameter. Names inside a
// quoted string are part of a value.
std::unordered_map<std::string, std::string> TkrMailHeaderFieldList::SectionTexts(
    const std::string& AValue, const std::string& AParamName) const {
  std::unordered_map<std::string, std::string> Result;
  const std::string Delims = GetParameterDelimiters();
  const std::string Spaces = GetWhitespaceChars();
  const std::string LowName = LowerCase(AParamName);
  const std::size_t Size = AValue.size();
  std::size_t I = 0;
  while (I < Size) {
    // A parameter starts after a delimiter and white space.
    while (I < Size && Spaces.find(AValue[I]) != std::string::npos) ++I;
    const std::size_t NameStart = I;
    while (I < Size && AValue[I] != '=' && AValue[I] != '"' && Delims.find(AValue[I]) == std::string::npos)
      ++I;
    std::size_t NameEnd = I;
    while (NameEnd > NameStart && Spaces.find(AValue[NameEnd - 1]) != std::string::npos) --NameEnd;
    const bool HasValue = I < Size && AValue[I] == '=';
    const std::size_t TextStart = HasValue ? I + 1 : I;
    // The value runs to the next delimiter outside its quoted string.
    bool Opened = false, InQuote = false;
    std::size_t J = TextStart;
    for (; J < Size; ++J) {
      const char C = AValue[J];
      if (InQuote) {
        if (C == '\\') {
          ++J;
        } else if (C == '"') {
          InQuote = false;
        }
      } else if (!Opened && C == '"') {
        InQuote = Opened = true;
      } else if (Delims.find(C) != std::string::npos) {
        break;
      }
    }
    const std::size_t TextEnd = std::min(J, Size);
    if (HasValue && NameEnd - NameStart > LowName.size()) {
      const std::string Name = LowerCase(AValue.substr(NameStart, NameEnd - NameStart));
      if (Name.compare(0, LowName.size(), LowName) == 0) {
        std::string Suffix = Name.substr(LowName.size());
        const std::size_t Digits = Suffix.find_first_not_of("0123456789");
        const bool Section = Digits != 0 && (Digits == std::string::npos || Suffix.substr(Digits) == "*");
        if (Section) Result.try_emplace(std::move(Suffix), AValue.substr(TextStart, TextEnd - TextStart));
      }
    }
    I = TextEnd + 1;
  }
  return Result;
}

std::string TkrMailHeaderFieldList::GetDecodedParameterValue(const std::string& AValue,
                                                             const std::string& AParamName) {
  struct TModeGuard {
    TkrMailHeaderFieldList& L;
    bool Saved;
    ~TModeGuard() { L.FRfc2231Mode = Saved; }
  } Guard{*this, FRfc2231Mode};
  FRfc2231Mode = IsExtendedParameter(AParamName);
  if (!FRfc2231Mode) return DecodeHeaderText(GetParameterValue(AValue, AParamName), FCharSet);

  auto Present = [&](const std::string& AName) {
    int Length, Position;
    std::string Text;
    FindParameter(AValue, AName, Length, Position, Text);
    return Position > 0;
  };
  TkrRfc2231HeaderEncoder Encoder;
  if (Present(AParamName)) return Encoder.DecodeExtendedValue(GetParameterValue(AValue, AParamName));

  // The sections are found in one pass over the value: a search per section would read the whole
  // value again for each, quadratic in a header of many thousand sections.
  const std::unordered_map<std::string, std::string> Sections = SectionTexts(AValue, AParamName);
  // Sections are joined as bytes in section order and converted once, so a character split between
  // two sections stays whole. Plain sections hold their bytes as they stand.
  TkrByteArray Bytes;
  std::string CharSet;
  bool HaveCharSet = false;
  for (std::size_t K = 0;; ++K) {
    const std::string Number = std::to_string(K);
    TkrByteArray Part;
    if (auto Plain = Sections.find(Number); Plain != Sections.end()) {
      Part = TkrTranslator::GetBytes(UnquotedParameter(Plain->second));
    } else if (auto Extended = Sections.find(Number + "*"); Extended != Sections.end()) {
      std::string Text = UnquotedParameter(Extended->second);
      std::string Language, Value;
      if (!HaveCharSet && Encoder.ParseExtendedValue(Text, CharSet, Value, Language)) {
        HaveCharSet = true;
        Text = Value;
      }
      Part = Encoder.DecodeToBytes(Text);
    } else {
      break;
    }
    Bytes.insert(Bytes.end(), Part.begin(), Part.end());
  }
  return TkrTranslator::GetString(Bytes, HaveCharSet ? CharSet : FCharSet);
}

std::string TkrMailHeaderFieldList::GetPlainOrExtendedParameterValue(const std::string& AValue,
                                                                     const std::string& AParamName) {
  const std::string Plain = GetParameterValue(AValue, AParamName);
  return Plain.empty() ? GetDecodedParameterValue(AValue, AParamName + "*") : Plain;
}

}  // namespace krinet
