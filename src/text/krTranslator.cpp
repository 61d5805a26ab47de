// SPDX-License-Identifier: MIT
#include "text/krTranslator.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/krSysUtils.h"

namespace krinet {

namespace {

// Converts text between UTF-8, the form used inside the program, and the charsets named in
// messages. Encode and Decode ask Resolve how to treat a name: as UTF-8, through a byte table,
// through iconv, or not at all, in which case the bytes pass unchanged. The built-in tables and
// those made on demand are shared by all threads and stay as they are once built, while iconv
// descriptors belong to one thread. Malformed or unmappable input does not stop a conversion; a
// substitute takes its place. The TranslateTo and TranslateFrom methods use only the built-in
// tables.
constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
constexpr char kSubstitute[] = "\xC2\x80";       // U+0080, the substitute of malformed UTF-8

// Length of the well-formed UTF-8 sequence at P (1 to 4), or 0 when the bytes there are malformed
// (overlong forms, surrogates and values above U+10FFFF included).
int WellFormedLength(const unsigned char* P, std::size_t ALeft) {
  const unsigned char B = P[0];
  if (B < 0x80) return 1;
  auto Cont = [&](std::size_t K, unsigned char Lo = 0x80, unsigned char Hi = 0xBF) {
    return K < ALeft && P[K] >= Lo && P[K] <= Hi;
  };
  if (B >= 0xC2 && B <= 0xDF) return Cont(1) ? 2 : 0;
  // The narrowed second byte does the exact checks: after E0 it starts at A0 and after F0 at 90,
  // which shuts out overlong forms; after ED it ends at 9F, which shuts out surrogates, and after
  // F4 at 8F, which keeps the value within U+10FFFF.
  if (B == 0xE0) return Cont(1, 0xA0) && Cont(2) ? 3 : 0;
  if ((B >= 0xE1 && B <= 0xEC) || B == 0xEE || B == 0xEF) return Cont(1) && Cont(2) ? 3 : 0;
  if (B == 0xED) return Cont(1, 0x80, 0x9F) && Cont(2) ? 3 : 0;
  if (B == 0xF0) return Cont(1, 0x90) && Cont(2) && Cont(3) ? 4 : 0;
  if (B >= 0xF1 && B <= 0xF3) return Cont(1) && Cont(2) && Cont(3) ? 4 : 0;
  if (B == 0xF4) return Cont(1, 0x80, 0x8F) && Cont(2) && Cont(3) ? 4 : 0;
  return 0;
}

// ALength must be a nonzero result of WellFormedLength for the same bytes: nothing is checked
// here, and the default branch reads four bytes.
char32_t DecodeWellFormed(const unsigned char* P, int ALength) {
  switch (ALength) {
    case 1:
      return P[0];
    case 2:
      return (char32_t(P[0] & 0x1F) << 6) | (P[1] & 0x3F);
    case 3:
      return (char32_t(P[0] & 0x0F) << 12) | (char32_t(P[1] & 0x3F) << 6) | (P[2] & 0x3F);
    default:
      return (char32_t(P[0] & 0x07) << 18) | (char32_t(P[1] & 0x3F) << 12) | (char32_t(P[2] & 0x3F) << 6) |
             (P[3] & 0x3F);
  }
}

// Expects a Unicode scalar value and does not test for surrogates; WideToString replaces unpaired
// ones before it calls this.
void AppendUtf8(std::string& AOut, char32_t C) {
  if (C < 0x80) {
    AOut += static_cast<char>(C);
  } else if (C < 0x800) {
    AOut += static_cast<char>(0xC0 | (C >> 6));
    AOut += static_cast<char>(0x80 | (C & 0x3F));
  } else if (C < 0x10000) {
    AOut += static_cast<char>(0xE0 | (C >> 12));
    AOut += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
    AOut += static_cast<char>(0x80 | (C & 0x3F));
  } else {
    AOut += static_cast<char>(0xF0 | (C >> 18));
    AOut += static_cast<char>(0x80 | ((C >> 12) & 0x3F));
    AOut += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
    AOut += static_cast<char>(0x80 | (C & 0x3F));
  }
}

// iconv descriptors are not safe to share between threads, so each thread keeps its own cache.
class TIconvCache {
 public:
  // Both descriptors are open or neither is, so Valid needs to look at one only. The struct has no
  // destructor: copies share the descriptors, and the cache that holds the pair closes them.
  struct TPair {
    iconv_t ToCharSet = reinterpret_cast<iconv_t>(-1);    // UTF-8 -> charset
    iconv_t FromCharSet = reinterpret_cast<iconv_t>(-1);  // charset -> UTF-8
    bool Valid() const { return ToCharSet != reinterpret_cast<iconv_t>(-1); }
  };

  ~TIconvCache() {
    for (auto& [Name, P] : FPairs) {
      if (P.Valid()) {
        iconv_close(P.ToCharSet);
        iconv_close(P.FromCharSet);
      }
    }
  }

  // Descriptors for a charset name, or nullptr when the converter does not know it.
  TPair* Find(const std::string& AUpperName) {
    auto It = FPairs.find(AUpperName);
    if (It == FPairs.end()) {
      const TPair P = Open(AUpperName);
      if (!P.Valid()) {
        // Names come from received messages: only so many unknown ones are remembered, the rest
        // are looked up again each time, so that the cache cannot grow without bound.
        if (FUnknownCount >= kMaxUnknown) return nullptr;
        ++FUnknownCount;
      }
      // A remembered unknown name is stored with an invalid pair, so that the next lookup fails
      // without calling iconv_open again.
      It = FPairs.emplace(AUpperName, P).first;
    }
    // The pointer stays good while the thread lives: entries are not removed, and an unordered_map
    // does not move its elements when it grows.
    return It->second.Valid() ? &It->second : nullptr;
  }

 private:
  // Opens both directions. When the second fails the first is closed again, which keeps the rule
  // that a pair is wholly valid or wholly invalid.
  static TPair Open(const std::string& AUpperName) {
    TPair P;
    P.ToCharSet = iconv_open(AUpperName.c_str(), "UTF-8");
    if (P.ToCharSet != reinterpret_cast<iconv_t>(-1)) {
      P.FromCharSet = iconv_open("UTF-8", AUpperName.c_str());
      if (P.FromCharSet == reinterpret_cast<iconv_t>(-1)) {
        iconv_close(P.ToCharSet);
        P.ToCharSet = reinterpret_cast<iconv_t>(-1);
      }
    }
    return P;
  }

  // Limits the failed names only; names the converter knows are cached without counting towards
  // it.
  static constexpr std::size_t kMaxUnknown = 256;
  std::unordered_map<std::string, TPair> FPairs;
  std::size_t FUnknownCount = 0;
};

TIconvCache& IconvCache() {
  // Built on a thread's first use and destroyed when the thread ends, which closes its
  // descriptors.
  thread_local TIconvCache Cache;
  return Cache;
}

// Only plain charset names go to the converter: suffixes such as "//TRANSLIT" or blanks around the
// name would otherwise change what the conversion does.
bool IsPlainCharSetName(const std::string& AName) {
  if (AName.empty() || AName.size() > 64) return false;
  for (unsigned char C : AName) {
    if (!((C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '-' ||
          C == '_' || C == '.' || C == ':'))
      return false;
  }
  return true;
}

// Runs iconv over the whole input. AOnError handles an input position the converter refuses: it
// returns how many input bytes to skip and may append a replacement to its string.
template <class TOnError>
std::string RunIconv(iconv_t ACd, const char* AData, std::size_t ALength, TOnError AOnError) {
  std::string Out;
  // Only a first guess: when the output does not fit, iconv reports E2BIG and the buffer grows
  // below.
  Out.resize(ALength * 2 + 16);
  std::size_t Used = 0;
  // The descriptors are cached, so an earlier conversion may have left one in a shifted state;
  // this call puts it back to the initial state.
  iconv(ACd, nullptr, nullptr, nullptr, nullptr);
  char* In = const_cast<char*>(AData);
  std::size_t InLeft = ALength;
  // Once the input is used up, one more call without input lets a stateful charset write its
  // closing shift sequence. That call can run out of room too, and is then repeated after the
  // buffer has grown.
  bool Flushing = false;
  std::string Replacement;
  for (;;) {
    char* OutPtr = Out.data() + Used;
    std::size_t OutLeft = Out.size() - Used;
    std::size_t R = Flushing ? iconv(ACd, nullptr, nullptr, &OutPtr, &OutLeft)
                             : iconv(ACd, &In, &InLeft, &OutPtr, &OutLeft);
    // Saved at once, before another library call can change errno.
    const int Err = errno;
    // iconv moves the output pointer even when it returns an error, so what was converted before
    // the stop has to be counted here.
    Used = static_cast<std::size_t>(OutPtr - Out.data());
    if (R != static_cast<std::size_t>(-1)) {
      if (Flushing) break;
      Flushing = true;
      continue;
    }
    if (Err == E2BIG) {
      Out.resize(Out.size() * 2 + 16);
      continue;
    }
    if (Flushing || InLeft == 0) break;
    // EILSEQ or EINVAL: the caller decides what the refused bytes become.
    Replacement.clear();
    std::size_t Skip = AOnError(ACd, reinterpret_cast<const unsigned char*>(In), InLeft, Replacement);
    // At least one byte is skipped, so the loop moves on whatever AOnError returns, and no more
    // than is left, so InLeft cannot wrap around.
    Skip = std::min(std::max<std::size_t>(Skip, 1), InLeft);
    In += Skip;
    InLeft -= Skip;
    if (Out.size() - Used < Replacement.size()) Out.resize(Out.size() * 2 + Replacement.size());
    // Overwrites as many bytes as it inserts, so the size of the buffer does not change; the line
    // above made sure there is room.
    Out.replace(Used, Replacement.size(), Replacement);
    Used += Replacement.size();
  }
  Out.resize(Used);
  return Out;
}

std::string IconvEncode(iconv_t ACd, const char* AData, std::size_t ALength) {
  return RunIconv(ACd, AData, ALength,
                  [](iconv_t Cd, const unsigned char* P, std::size_t Left, std::string& Out) {
                    // A character the charset lacks, or malformed text: one '?' in the charset's own form.
                    const int Len = WellFormedLength(P, Left);
                    // The '?' goes through the same descriptor, so that it fits the charset and
                    // its current shift state: in UTF-16LE it takes two bytes. If even that fails,
                    // nothing is appended.
                    char Q[] = "?";
                    char* QIn = Q;
                    std::size_t QLeft = 1;
                    char Buf[16];
                    char* BOut = Buf;
                    std::size_t BLeft = sizeof(Buf);
                    if (iconv(Cd, &QIn, &QLeft, &BOut, &BLeft) != static_cast<std::size_t>(-1))
                      Out.append(Buf, BOut - Buf);
                    // Skipping the whole character gives one '?' for it: a three-byte '€' that the
                    // charset lacks leaves one, not three. In malformed text the step is one byte.
                    return static_cast<std::size_t>(Len > 0 ? Len : 1);
                  });
}

std::string IconvDecode(iconv_t ACd, const char* AData, std::size_t ALength) {
  // Moves on by a single byte after each U+FFFD, so that decoding can pick up again at the next
  // byte that makes sense.
  return RunIconv(ACd, AData, ALength, [](iconv_t, const unsigned char*, std::size_t, std::string& Out) {
    Out += kReplacement;
    return std::size_t(1);
  });
}

// The UTF-8 text of every byte of a charset read on its own; U+FFFD for a byte that means nothing.
// ASingleByte tells whether the charset is a stateless single-byte one that keeps ASCII in place
// (no byte starts a longer sequence); false also when the converter does not know the name.
std::array<std::string, 256> DecodeAllBytes(const char* AIconvName, bool* ASingleByte = nullptr) {
  std::array<std::string, 256> Result;
  // Filled in advance, so the loop below can simply go on to the next byte when one has no
  // meaning.
  for (auto& R : Result) R = kReplacement;
  if (ASingleByte) *ASingleByte = false;
  iconv_t Cd = iconv_open("UTF-8", AIconvName);
  if (Cd == reinterpret_cast<iconv_t>(-1)) {
    // Without a converter ASCII still reads as itself, and only the upper half stays U+FFFD.
    for (int B = 0; B < 0x80; ++B) Result[B] = std::string(1, static_cast<char>(B));
    return Result;
  }
  bool Single = true;
  for (int B = 0; B < 256; ++B) {
    // Each byte has to be judged from the initial state, without what the byte before it left
    // behind.
    iconv(Cd, nullptr, nullptr, nullptr, nullptr);
    char In[1] = {static_cast<char>(B)};
    char* InPtr = In;
    std::size_t InLeft = 1;
    char Out[16];
    char* OutPtr = Out;
    std::size_t OutLeft = sizeof(Out);
    const std::size_t R = iconv(Cd, &InPtr, &InLeft, &OutPtr, &OutLeft);
    if (R == static_cast<std::size_t>(-1)) {
      // EILSEQ above 0x7F is just an unassigned byte, which a table can hold. Another error, such
      // as EINVAL for the start of a longer sequence, or a refused ASCII byte means that the
      // charset does not fit a table.
      if (errno != EILSEQ || B < 0x80) Single = false;
      continue;
    }
    Result[B].assign(Out, OutPtr - Out);
    const auto* P = reinterpret_cast<const unsigned char*>(Out);
    const std::size_t Len = static_cast<std::size_t>(OutPtr - Out);
    // No output points to a shift byte that only changes state, and output other than one
    // character cannot be stored as a single code point. An ASCII byte must also give itself,
    // because TableEncode and TableDecode copy ASCII without looking at the table.
    if (Len == 0 || WellFormedLength(P, Len) != static_cast<int>(Len) ||
        (B < 0x80 && (Len != 1 || P[0] != B))) {
      Single = false;
      Result[B] = kReplacement;
    }
  }
  iconv_close(Cd);
  if (ASingleByte) *ASingleByte = Single;
  return Result;
}

using TByteTable = std::array<std::uint8_t, 256>;

TByteTable IdentityTable() {
  TByteTable T;
  for (int I = 0; I < 256; ++I) T[I] = static_cast<std::uint8_t>(I);
  return T;
}

// The KOI8-R <-> Windows-1251 byte tables: the 66 Cyrillic letters move, plus the extra pair of the
// reading table (B8 -> A3) and of the writing table (A3 -> B8).
void BuildKoi8Tables(TByteTable& AFrom, TByteTable& ATo) {
  // AFrom takes a KOI8-R byte to the Windows-1251 byte of the same letter and ATo goes back. The
  // letter U+0410 is E1 in KOI8-R and C0 in Windows-1251, so AFrom[0xE1] is C0 and ATo[0xC0] is
  // E1. Bytes that are not Cyrillic letters keep their value from the identity table.
  AFrom = IdentityTable();
  ATo = IdentityTable();
  std::unordered_map<std::string, std::uint8_t> Win;
  const auto WinChars = DecodeAllBytes("WINDOWS-1251");
  const auto KoiChars = DecodeAllBytes("KOI8-R");
  for (int B = 0x80; B < 256; ++B) Win.emplace(WinChars[B], B);
  for (int K = 0x80; K < 256; ++K) {
    const std::string& C = KoiChars[K];
    const char32_t Cp =
        DecodeWellFormed(reinterpret_cast<const unsigned char*>(C.data()),
                         WellFormedLength(reinterpret_cast<const unsigned char*>(C.data()), C.size()));
    // U+0410 to U+044F are 64 letters; U+0401 and U+0451 lie outside that range and make up the
    // 66.
    const bool Letter = (Cp >= 0x410 && Cp <= 0x44F) || Cp == 0x401 || Cp == 0x451;
    if (!Letter) continue;
    auto It = Win.find(C);
    if (It == Win.end()) continue;
    AFrom[K] = It->second;
    ATo[It->second] = static_cast<std::uint8_t>(K);
  }
  // The loop has already set AFrom[0xA3] to B8 and ATo[0xB8] to A3 for U+0451. With these two
  // lines A3 and B8 trade places in both tables.
  AFrom[0xB8] = 0xA3;
  ATo[0xA3] = 0xB8;
}

// AFrom leads from the byte on the wire to the byte of ALocal, and ATo leads back. ALocalChars
// saves decoding the charset again when the caller already has its characters.
TkrCharSetTable MakeRow(const char* AName, const char* ALocal, const TByteTable& AFrom, const TByteTable& ATo,
                        const std::array<std::string, 256>* ALocalChars = nullptr) {
  TkrCharSetTable Row;
  Row.Name = AName;
  Row.LocalCharSet = ALocal;
  Row.FromTable = AFrom;
  Row.ToTable = ATo;
  const std::array<std::string, 256> Local = ALocalChars ? *ALocalChars : DecodeAllBytes(ALocal);
  // Both steps are folded into one lookup here, wire byte to local byte to UTF-8, so TableDecode
  // does not need FromTable.
  for (int B = 0; B < 256; ++B) Row.Decoded[B] = Local[Row.FromTable[B]];
  // Starts at 0x80 because TableEncode copies ASCII by itself. Unassigned bytes are left out, as
  // U+FFFD would otherwise be encoded as one of them.
  for (int L = 0x80; L < 256; ++L) {
    const std::string& C = Local[L];
    const auto* P = reinterpret_cast<const unsigned char*>(C.data());
    if (C == kReplacement) continue;
    Row.Encoded.emplace_back(DecodeWellFormed(P, WellFormedLength(P, C.size())), Row.ToTable[L]);
  }
  // TableEncode searches this list by halving, which works only while it is sorted by code point.
  std::sort(Row.Encoded.begin(), Row.Encoded.end());
  return Row;
}

std::vector<TkrCharSetTable> BuildTables() {
  const TByteTable Id = IdentityTable();
  TByteTable KFrom, KTo;
  BuildKoi8Tables(KFrom, KTo);
  TByteTable KFrom2, KTo2;
  for (int B = 0; B < 256; ++B) {
    // Applies the recoding to its own result. Byte E1 goes to C0 and, read as KOI8-R once more, C0
    // goes to FE, which Windows-1251 shows as U+044E.
    KFrom2[B] = KFrom[KFrom[B]];
    KTo2[B] = KTo[KTo[B]];
  }
  std::vector<TkrCharSetTable> Rows;
  Rows.reserve(12);
  Rows.push_back(MakeRow("ISO-8859-1", "ISO-8859-1", Id, Id));
  Rows.push_back(MakeRow("ISO-8859-2", "ISO-8859-2", Id, Id));
  Rows.push_back(MakeRow("Windows-1250", "WINDOWS-1250", Id, Id));
  Rows.push_back(MakeRow("ibm866", "IBM866", Id, Id));
  Rows.push_back(MakeRow("ISO-8859-5", "ISO-8859-5", Id, Id));
  Rows.push_back(MakeRow("koi8-r", "KOI8-R", Id, Id));
  Rows.push_back(MakeRow("koi8-u", "KOI8-U", Id, Id));
  // Text converted from KOI8-R once too often: undo the recoding twice, then read as Windows-1251.
  Rows.push_back(MakeRow("KOI8-WIN", "WINDOWS-1251", KFrom2, KTo2));
  // The wire holds Windows-1251 bytes, the local side means KOI8-R.
  Rows.push_back(MakeRow("WIN-KOI8", "KOI8-R", KTo, KFrom));
  Rows.push_back(MakeRow("Windows-1251", "WINDOWS-1251", Id, Id));
  Rows.push_back(MakeRow("x-mac-cyrillic", "MAC-CYRILLIC", Id, Id));
  Rows.push_back(MakeRow("Latin1", "ISO-8859-1", Id, Id));
  return Rows;
}

std::string TableEncode(const TkrCharSetTable& ARow, const char* AData, std::size_t ALength) {
  std::string Out;
  Out.reserve(ALength);
  const auto* P = reinterpret_cast<const unsigned char*>(AData);
  std::size_t I = 0;
  while (I < ALength) {
    if (P[I] < 0x80) {
      Out += static_cast<char>(P[I++]);
      continue;
    }
    const int Len = WellFormedLength(P + I, ALength - I);
    // Malformed text gives one '?' for each refused byte, while a well-formed character missing
    // from the table gives one '?' in all.
    if (Len == 0) {
      Out += '?';
      ++I;
      continue;
    }
    const char32_t C = DecodeWellFormed(P + I, Len);
    I += static_cast<std::size_t>(Len);
    // Byte 0 sorts before any other byte, so the search stops at the first entry for C, the lowest
    // byte if several share it. In Windows-1251, D0 90 is U+0410, and its entry gives C0.
    auto It = std::lower_bound(ARow.Encoded.begin(), ARow.Encoded.end(), std::make_pair(C, std::uint8_t(0)));
    Out += (It != ARow.Encoded.end() && It->first == C) ? static_cast<char>(It->second) : '?';
  }
  return Out;
}

// Cannot fail: Decoded has an entry for each byte value, and an unassigned byte yields U+FFFD.
std::string TableDecode(const TkrCharSetTable& ARow, const char* AData, std::size_t ALength) {
  std::string Out;
  Out.reserve(ALength + ALength / 2);
  const auto* P = reinterpret_cast<const unsigned char*>(AData);
  for (std::size_t I = 0; I < ALength; ++I) {
    if (P[I] < 0x80)
      Out += static_cast<char>(P[I]);
    else
      Out += ARow.Decoded[P[I]];
  }
  return Out;
}

// Other single-byte charsets the converter knows get a table of their own on first use: converting
// through iconv costs a call per character that the charset lacks, which is slow for large texts.
const TkrCharSetTable* SingleByteTable(const std::string& AUpperName) {
  static std::mutex Lock;
  static std::unordered_map<std::string, std::unique_ptr<TkrCharSetTable>> Tables;
  // Held while a table is built too, so two threads that ask for the same new charset do not both
  // build it.
  std::lock_guard<std::mutex> Guard(Lock);
  auto It = Tables.find(AUpperName);
  if (It == Tables.end()) {
    bool Single = false;
    const auto Chars = DecodeAllBytes(AUpperName.c_str(), &Single);
    std::unique_ptr<TkrCharSetTable> Row;
    if (Single) {
      const TByteTable Id = IdentityTable();
      Row =
          std::make_unique<TkrCharSetTable>(MakeRow(AUpperName.c_str(), AUpperName.c_str(), Id, Id, &Chars));
    }
    // A null row is stored as well when the charset does not fit a table, so the test of all 256
    // bytes runs once per name. Resolve calls this only for names iconv has opened, which keeps
    // unknown names out of the map.
    It = Tables.emplace(AUpperName, std::move(Row)).first;
  }
  // The table can be read after the lock is released, because it is neither changed nor removed
  // once stored.
  return It->second.get();
}

// kRaw covers both ASCII and names nobody knows: the bytes are passed on unchanged.
enum TKind { kRaw, kUtf8, kTable, kIconv };

// Kind tells which pointer to use: Row for kTable, Iconv for kIconv. Iconv may also be set beside
// kTable and is then ignored; it points into the cache of the calling thread and must not be
// handed to another.
struct TResolved {
  TKind Kind = kRaw;
  const TkrCharSetTable* Row = nullptr;
  TIconvCache::TPair* Iconv = nullptr;
};

TResolved Resolve(const std::string& ACharSet) {
  TResolved R;
  if (ACharSet.empty() || SameText(ACharSet, "us-ascii")) return R;
  if (SameText(ACharSet, "utf-8")) {
    R.Kind = kUtf8;
    return R;
  }
  // The built-in rows are tried before iconv, so that names such as "KOI8-WIN" and "WIN-KOI8" get
  // their special recoding.
  if ((R.Row = TkrTranslator::GetCharSetTable(ACharSet)) != nullptr) {
    R.Kind = kTable;
    return R;
  }
  if (!IsPlainCharSetName(ACharSet)) return R;
  const std::string Upper = UpperCase(ACharSet);
  if ((R.Iconv = IconvCache().Find(Upper)) == nullptr) return R;
  // A table is preferred even though iconv is ready, and iconv remains for charsets that are
  // multi-byte, stateful or not based on ASCII.
  if ((R.Row = SingleByteTable(Upper)) != nullptr) {
    R.Kind = kTable;
    return R;
  }
  R.Kind = kIconv;
  return R;
}

std::string Encode(const char* AData, std::size_t ALength, const std::string& ACharSet) {
  if (ALength == 0) return std::string();
  const TResolved R = Resolve(ACharSet);
  switch (R.Kind) {
    case kUtf8:
      // UTF-8 is handled differently by direction: here malformed bytes become U+FFFD, while
      // Decode uses Utf8Repair, which puts U+0080 or a blank.
      return TkrTranslator::Utf8Sanitize(AData, ALength);
    case kTable:
      return TableEncode(*R.Row, AData, ALength);
    case kIconv:
      return IconvEncode(R.Iconv->ToCharSet, AData, ALength);
    default:
      return std::string(AData, ALength);
  }
}

std::string Decode(const char* AData, std::size_t ALength, const std::string& ACharSet) {
  if (ALength == 0) return std::string();
  const TResolved R = Resolve(ACharSet);
  switch (R.Kind) {
    case kUtf8:
      return TkrTranslator::Utf8Repair(AData, ALength);
    case kTable:
      return TableDecode(*R.Row, AData, ALength);
    case kIconv:
      return IconvDecode(R.Iconv->FromCharSet, AData, ALength);
    default:
      return std::string(AData, ALength);
  }
}

TkrByteArray ToBytes(const std::string& AText) {
  return TkrByteArray(reinterpret_cast<const std::uint8_t*>(AText.data()),
                      reinterpret_cast<const std::uint8_t*>(AText.data()) + AText.size());
}

std::string ReadWholeStream(TkrStream& AStream) {
  std::string Data;
  AStream.SetPosition(0);
  const std::int64_t Size = AStream.Size();
  if (Size > 0) {
    Data.resize(static_cast<std::size_t>(Size));
    // Cuts the text to what was really read, in case the stream delivers less than its size.
    Data.resize(static_cast<std::size_t>(AStream.Read(Data.data(), Size)));
  }
  return Data;
}

template <class TConvert>
void TranslateStream(TkrStream& ASource, TkrStream& ADestination, TConvert AConvert) {
  const std::int64_t SourcePos = ASource.Position();
  const std::int64_t DestPos = ADestination.Position();
  // The whole source is read from its start, wherever it stood, and converted before anything is
  // written. Both streams get their old positions back afterwards.
  const std::string Data = AConvert(ReadWholeStream(ASource));
  ADestination.SetPosition(0);
  ADestination.WriteString(Data);
  ASource.SetPosition(SourcePos);
  ADestination.SetPosition(DestPos);
}

}  // namespace

const std::vector<TkrCharSetTable>& TkrTranslator::CharSetTables() {
  // Built on the first call; the language guarantees that threads arriving together wait for one
  // construction.
  static const std::vector<TkrCharSetTable> Tables = BuildTables();
  return Tables;
}

const TkrCharSetTable* TkrTranslator::GetCharSetTable(const std::string& ACharSet) {
  // The longest name in the table has 14 characters, so a longer text than 20 can be turned away
  // without comparing.
  if (ACharSet.empty() || ACharSet.size() > 20) return nullptr;
  for (const TkrCharSetTable& Row : CharSetTables())
    if (SameText(Row.Name, ACharSet)) return &Row;
  return nullptr;
}

int TkrTranslator::GetByteCount(const std::string& AText, const std::string& ACharSet) {
  // Does the full conversion only to measure it, so calling this before GetBytes doubles the work.
  return static_cast<int>(Encode(AText.data(), AText.size(), ACharSet).size());
}

TkrByteArray TkrTranslator::GetBytes(const std::string& AText, const std::string& ACharSet) {
  return ToBytes(Encode(AText.data(), AText.size(), ACharSet));
}

TkrByteArray TkrTranslator::GetBytes(const std::string& AText) {
  return ToBytes(AText);
}

bool TkrTranslator::CanEncode(const std::string& AText, const std::string& ACharSet) {
  if (AText.empty()) return true;
  // Needs its own test: Encode passes ASCII text through raw, so the comparison below would
  // succeed for any bytes. For the same reason a name Resolve does not know gives true;
  // IsKnownCharSet tells the two apart.
  if (SameText(ACharSet, "us-ascii"))
    return std::all_of(AText.begin(), AText.end(),
                       [](char C) { return static_cast<unsigned char>(C) < 0x80; });
  // A character the charset lacks comes back as '?', malformed UTF-8 as a replacement: either way the
  // text read back differs from what was written.
  const std::string Bytes = Encode(AText.data(), AText.size(), ACharSet);
  return Decode(Bytes.data(), Bytes.size(), ACharSet) == AText;
}

bool TkrTranslator::IsKnownCharSet(const std::string& ACharSet) {
  if (ACharSet.empty()) return false;
  // "us-ascii" resolves to kRaw just like an unknown name and therefore has to be named here.
  return SameText(ACharSet, "us-ascii") || Resolve(ACharSet).Kind != kRaw;
}

std::string TkrTranslator::GetString(const TkrByteArray& ABytes, const std::string& ACharSet) {
  return Decode(reinterpret_cast<const char*>(ABytes.data()), ABytes.size(), ACharSet);
}

std::string TkrTranslator::GetString(const TkrByteArray& ABytes, int AIndex, int ACount,
                                     const std::string& ACharSet) {
  if (ACount <= 0 || AIndex < 0 || static_cast<std::size_t>(AIndex) >= ABytes.size()) return std::string();
  const std::size_t Count =
      std::min(static_cast<std::size_t>(ACount), ABytes.size() - static_cast<std::size_t>(AIndex));
  return Decode(reinterpret_cast<const char*>(ABytes.data()) + AIndex, Count, ACharSet);
}

std::string TkrTranslator::GetString(const void* ABuffer, int ACount, const std::string& ACharSet) {
  if (ABuffer == nullptr || ACount <= 0) return std::string();
  return Decode(static_cast<const char*>(ABuffer), static_cast<std::size_t>(ACount), ACharSet);
}

std::string TkrTranslator::TranslateTo(const std::string& ACharSet, const std::string& ASource) {
  const TkrCharSetTable* Row = GetCharSetTable(ACharSet);
  // Only the built-in rows count here: for "utf-8" or a charset known to iconv alone the source
  // comes back unchanged, unlike with GetBytes.
  return Row ? TableEncode(*Row, ASource.data(), ASource.size()) : ASource;
}

std::string TkrTranslator::TranslateFrom(const std::string& ACharSet, const std::string& ASource) {
  const TkrCharSetTable* Row = GetCharSetTable(ACharSet);
  return Row ? TableDecode(*Row, ASource.data(), ASource.size()) : ASource;
}

void TkrTranslator::TranslateTo(const std::string& ACharSet, TkrStream& ASource, TkrStream& ADestination) {
  TranslateStream(ASource, ADestination, [&](const std::string& S) { return TranslateTo(ACharSet, S); });
}

void TkrTranslator::TranslateFrom(const std::string& ACharSet, TkrStream& ASource, TkrStream& ADestination) {
  TranslateStream(ASource, ADestination, [&](const std::string& S) { return TranslateFrom(ACharSet, S); });
}

namespace {

// Copies well-formed UTF-8 through in runs; at each malformed position AReplace appends what stands for
// it and returns how many bytes it consumed (at least one).
template <class TReplace>
std::string CopyWellFormedUtf8(const char* AData, std::size_t ALength, TReplace AReplace) {
  std::string Out;
  Out.reserve(ALength);
  const auto* P = reinterpret_cast<const unsigned char*>(AData);
  std::size_t RunStart = 0;
  std::size_t I = 0;
  while (I < ALength) {
    if (P[I] < 0x80) {
      ++I;
      continue;
    }
    const int Len = WellFormedLength(P + I, ALength - I);
    if (Len > 0) {
      I += static_cast<std::size_t>(Len);
      continue;
    }
    // Writes out the good text gathered since the last malformed place before AReplace adds its
    // substitute, which keeps the order.
    Out.append(AData + RunStart, I - RunStart);
    I += AReplace(Out, P, I, ALength);
    RunStart = I;
  }
  // The last run; for text without faults this single append copies everything.
  Out.append(AData + RunStart, ALength - RunStart);
  return Out;
}

}  // namespace

std::string TkrTranslator::Utf8Sanitize(const char* AData, std::size_t ALength) {
  return CopyWellFormedUtf8(AData, ALength,
                            [](std::string& AOut, const unsigned char*, std::size_t, std::size_t) {
                              AOut += kReplacement;
                              // One byte at a time, so a cut-off E2 82 leaves two U+FFFD.
                              return std::size_t{1};
                            });
}

std::string TkrTranslator::Utf8Repair(const char* AData, std::size_t ALength) {
  return CopyWellFormedUtf8(
      AData, ALength, [](std::string& AOut, const unsigned char* P, std::size_t I, std::size_t ALength) {
        // The lead byte says how many continuation bytes to expect; a stray continuation byte counts as
        // a two-byte lead. The first byte that is not a continuation is consumed with the sequence.
        const unsigned char B = P[I];
        const std::size_t Expected = B >= 0xF8 ? 2 : B >= 0xF0 ? 3 : B >= 0xE0 ? 2 : 1;
        std::size_t K = 1;
        const char* Substitute = kSubstitute;
        for (; K <= Expected; ++K) {
          if (I + K >= ALength) {
            // The data ended inside the sequence: K is set so that the K + 1 returned below is
            // exactly the number of bytes left.
            K = ALength - I - 1;
            break;
          }
          if ((P[I + K] & 0xC0) != 0x80) {
            // A blank that breaks off the sequence is consumed with it but survives as the
            // substitute: E2 82 20 becomes a single blank, while E2 41 becomes U+0080.
            if (P[I + K] == ' ') Substitute = " ";
            break;
          }
        }
        // When every expected byte was a continuation the loop ends one too far. ED A0 80, a
        // surrogate, leaves K at 3; set back to 2, it makes the return value 3 bytes.
        if (K > Expected) K = Expected;
        AOut += Substitute;
        return K + 1;
      });
}

std::u16string TkrTranslator::StringToWide(const std::string& AText) {
  // Cleaning first means WellFormedLength cannot return 0 in the loop, which would otherwise stand
  // still.
  const std::string Clean = Utf8Sanitize(AText.data(), AText.size());
  std::u16string Out;
  Out.reserve(Clean.size());
  const auto* P = reinterpret_cast<const unsigned char*>(Clean.data());
  std::size_t I = 0;
  while (I < Clean.size()) {
    const int Len = WellFormedLength(P + I, Clean.size() - I);
    const char32_t C = DecodeWellFormed(P + I, Len);
    I += static_cast<std::size_t>(Len);
    if (C >= 0x10000) {
      // Values above U+FFFF need a surrogate pair: U+1F600 less 0x10000 is F600, whose upper bits
      // 3D give D83D and whose lower ten bits 200 give DE00.
      Out += static_cast<char16_t>(0xD800 + ((C - 0x10000) >> 10));
      Out += static_cast<char16_t>(0xDC00 + ((C - 0x10000) & 0x3FF));
    } else {
      Out += static_cast<char16_t>(C);
    }
  }
  return Out;
}

std::string TkrTranslator::WideToString(const std::u16string& AWideText) {
  std::string Out;
  Out.reserve(AWideText.size());
  for (std::size_t I = 0; I < AWideText.size(); ++I) {
    char32_t C = AWideText[I];
    // The next unit is read only after the test that it exists; a high surrogate at the very end
    // falls to the branch below and becomes U+FFFD.
    if (C >= 0xD800 && C <= 0xDBFF && I + 1 < AWideText.size() && AWideText[I + 1] >= 0xDC00 &&
        AWideText[I + 1] <= 0xDFFF) {
      C = 0x10000 + ((C - 0xD800) << 10) + (AWideText[I + 1] - 0xDC00);
      // The low surrogate has been used up with the high one and must not be visited again.
      ++I;
    } else if (C >= 0xD800 && C <= 0xDFFF) {
      C = 0xFFFD;
    }
    AppendUtf8(Out, C);
  }
  return Out;
}

TkrByteArray TkrTranslator::Utf8Encode(const std::u16string& AWideText) {
  return ToBytes(WideToString(AWideText));
}

std::u16string TkrTranslator::Utf8Decode(const TkrByteArray& ABytes) {
  // Utf8Repair runs first and leaves only well-formed text, so faults show up as U+0080 or a
  // blank, and the cleaning inside StringToWide finds nothing to replace.
  return StringToWide(Utf8Repair(reinterpret_cast<const char*>(ABytes.data()), ABytes.size()));
}

}  // namespace krinet
