// SPDX-License-Identifier: MIT
#include "dns/krDnsMessage.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "net/krIpAddress.h"
#include "platform/krCommon.h"
#include "platform/krSysUtils.h"
#include "text/krTranslator.h"
#include "text/krUtils.h"

namespace krinet {

// Converts DNS messages between their wire form and objects: a header, a list of questions and
// three lists of resource records. TkrDnsMessage::Build and Parse drive the work in wire order;
// for a full record, TkrDnsRecord handles the common part and calls the type's BuildData or
// ParseData for the rest. An index passed by reference travels through these calls as the shared
// read or write position, and bounds are checked before bytes are touched. Names may point back to
// earlier bytes, so reading needs the whole message, not a slice of it. Bad input and values that
// cannot be encoded end in an EkrDnsError.
const char* const SkrDnsInvalidDatagram = "The size of the datagram is invalid";
const char* const SkrDnsInvalidName = "Invalid domain name";

namespace {

const TkrErrorText DnsResponseTexts[] = {
    {1, "Format error"}, {2, "Server failure"}, {3, "No such name"}, {4, "Not implemented"}, {5, "Refused"},
};

constexpr const char* AsciiCharSet = "us-ascii";
// A name of 255 bytes holds at most 127 labels, so more jumps than that can only be a loop; the
// backwards rule already ends every chain, this bounds the work on a hostile one.
constexpr int MaxPointerJumps = 128;

[[noreturn]] void RaiseInvalidDatagram() {
  throw EkrDnsError(SkrDnsInvalidDatagram, KR_DNS_INVALID_DATAGRAM);
}

// Used for record values that have no wire form, such as an empty target or a malformed address.
// It passes a response code, so the message text comes from ResponseCodeText.
[[noreturn]] void RaiseCannotEncode() {
  throw EkrDnsError(KR_DNS_RCODE_SERVER_FAILURE);
}

// AEnd narrows the limit to the end of a record's data; -1 means the whole array. The test
// subtracts from End instead of adding to AIndex, so a large count cannot overflow. With 12 bytes,
// index 11 and count 2, 11 > 10 raises.
void Need(const TkrByteArray& AData, int AIndex, int ACount, int AEnd = -1) {
  const int End = AEnd < 0 ? static_cast<int>(AData.size()) : AEnd;
  if (AIndex < 0 || ACount < 0 || AIndex > End - ACount) RaiseInvalidDatagram();
}

std::uint8_t ReadByte(const TkrByteArray& AData, int& AIndex, int AEnd = -1) {
  Need(AData, AIndex, 1, AEnd);
  return AData[static_cast<std::size_t>(AIndex++)];
}

// Callers read fields back to back, so they count on ByteArrayReadWord moving AIndex past the two
// bytes.
std::uint16_t ReadWord(const TkrByteArray& AData, int& AIndex, int AEnd = -1) {
  Need(AData, AIndex, 2, AEnd);
  return ByteArrayReadWord(AData, AIndex);
}

std::uint32_t ReadDWord(const TkrByteArray& AData, int& AIndex, int AEnd = -1) {
  Need(AData, AIndex, 4, AEnd);
  return ByteArrayReadDWord(AData, AIndex);
}

// Changes the size, not just the capacity, because the writers store through indexes. It never
// shrinks the array, so rewriting an earlier position keeps what follows.
void Reserve(TkrByteArray& AData, int AIndex, int ACount) {
  const std::size_t Needed = static_cast<std::size_t>(AIndex) + static_cast<std::size_t>(ACount);
  if (AData.size() < Needed) AData.resize(Needed);
}

void WriteByte(std::uint8_t AValue, TkrByteArray& AData, int& AIndex) {
  Reserve(AData, AIndex, 1);
  AData[static_cast<std::size_t>(AIndex++)] = AValue;
}

void WriteWord(std::uint16_t AValue, TkrByteArray& AData, int& AIndex) {
  Reserve(AData, AIndex, 2);
  ByteArrayWriteWord(AValue, AData, AIndex);
}

void WriteDWord(std::uint32_t AValue, TkrByteArray& AData, int& AIndex) {
  Reserve(AData, AIndex, 4);
  ByteArrayWriteDWord(AValue, AData, AIndex);
}

void WriteBytes(const TkrByteArray& ABytes, TkrByteArray& AData, int& AIndex) {
  Reserve(AData, AIndex, static_cast<int>(ABytes.size()));
  // The iterators are taken after Reserve, since a resize may move the storage and invalidate
  // older ones.
  std::copy(ABytes.begin(), ABytes.end(), AData.begin() + AIndex);
  AIndex += static_cast<int>(ABytes.size());
}

// Codes without a case of their own fall back to rcInternet instead of failing the parse, so the
// number received is not preserved.
TkrDnsRecordClass ClassOfCode(int ACode) {
  switch (ACode) {
    case rcChaos:
      return rcChaos;
    case rcHesiod:
      return rcHesiod;
    default:
      return rcInternet;
  }
}

// One to three decimal digits with a value of at most 255.
bool ParseOctet(const std::string& AText, std::uint8_t& AValue) {
  // Refuses the empty piece that "1..2" produces, and the limit of three digits keeps V at 999 or
  // less before the range test.
  if (AText.empty() || AText.size() > 3) return false;
  int V = 0;
  for (char C : AText) {
    if (C < '0' || C > '9') return false;
    V = V * 10 + (C - '0');
  }
  if (V > 255) return false;
  AValue = static_cast<std::uint8_t>(V);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Errors

EkrDnsError::EkrDnsError(int AResponseCode)
    : EkrSocketError(ResponseCodeText(AResponseCode), AResponseCode) {}

std::string EkrDnsError::ResponseCodeText(int AResponseCode) {
  const char* Text = KrErrorTextOf(DnsResponseTexts, AResponseCode);
  // An empty text marks a code that is not in the table, so 6 gives "Unspecified error".
  return *Text ? Text : "Unspecified error";
}

// ---------------------------------------------------------------------------------------------
// Header

void TkrDnsMessageHeader::Clear() {
  // Every Clear draws a fresh random message ID, which makes replies hard to guess and ties them
  // to their query. Parse then overwrites it with the ID it reads.
  std::uint16_t Id = 0;
  ssize_t N;
  // A signal may interrupt getrandom before it delivers anything, so that case is retried; other
  // failures leave the loop.
  do {
    N = ::getrandom(&Id, sizeof Id, 0);
  } while (N < 0 && errno == EINTR);
  if (N != static_cast<ssize_t>(sizeof Id)) RaiseSocketError(errno ? errno : EIO);
  FID = Id;
  // FIsQuery becomes false too, so a message meant as a query has to set it after Clear; otherwise
  // Flags sets the response bit.
  FIsQuery = FIsAuthoritativeAnswer = FIsTruncated = false;
  FIsRecursionDesired = FIsRecursionAvailable = false;
  FOpcode = doQuery;
  FResponseCode = FQueryCount = FAnswerCount = FNameServerCount = FAdditionalCount = 0;
}

// A plain query with recursion desired gives 0x0100. A reply with recursion desired and available
// and response code 3 gives 0x8000 + 0x0100 + 0x0080 + 3 = 0x8183.
std::uint16_t TkrDnsMessageHeader::Flags() const {
  std::uint16_t F = 0;
  if (!FIsQuery) F |= 0x8000;
  if (FOpcode == doInverseQuery) F |= 0x0800;
  if (FOpcode == doStatus) F |= 0x1000;
  if (FIsAuthoritativeAnswer) F |= 0x0400;
  if (FIsTruncated) F |= 0x0200;
  if (FIsRecursionDesired) F |= 0x0100;
  if (FIsRecursionAvailable) F |= 0x0080;
  F |= static_cast<std::uint16_t>(FResponseCode & 0x0F);
  return F;
}

// The inverse of Flags: 0x8183 reads as a response with both recursion bits set and response code
// 3. The bits under 0x0070 are neither read here nor written by Flags, so they do not survive a
// round trip.
void TkrDnsMessageHeader::SetFlags(std::uint16_t AValue) {
  FIsQuery = (AValue & 0x8000) == 0;
  FOpcode = (AValue & 0x7800) == 0x0800             ? doInverseQuery
            : ((AValue & 0x1800) >> 11) == doStatus ? doStatus
                                                    : doQuery;
  FIsAuthoritativeAnswer = AValue & 0x0400;
  FIsTruncated = AValue & 0x0200;
  FIsRecursionDesired = AValue & 0x0100;
  FIsRecursionAvailable = AValue & 0x0080;
  FResponseCode = AValue & 0x0F;
}

// ---------------------------------------------------------------------------------------------
// Records

void TkrDnsRecord::Assign(const TkrDnsRecord& ASource) {
  // Copies the fields that records of all types share. Overrides call this first and then copy
  // their own fields if the source has the same type.
  FName = ASource.FName;
  FRecordType = ASource.FRecordType;
  FRecordClass = ASource.FRecordClass;
  FTTL = ASource.FTTL;
  FDataLength = ASource.FDataLength;
}

// Create supplies the object and Assign fills it, so a record type with fields of its own must
// cover them in Assign or they are missing from the copy.
std::unique_ptr<TkrDnsRecord> TkrDnsRecord::Clone() const {
  std::unique_ptr<TkrDnsRecord> R = Create();
  R->Assign(*this);
  return R;
}

// Writes name, type and class. That is a complete question and also the start of a full record,
// which is why Build begins with it.
void TkrDnsRecord::BuildQuery(TkrByteArray& AData, int& AIndex) const {
  WriteDomainName(FName, AData, AIndex);
  WriteWord(static_cast<std::uint16_t>(FRecordType), AData, AIndex);
  WriteWord(static_cast<std::uint16_t>(FRecordClass), AData, AIndex);
}

void TkrDnsRecord::ParseQuery(const TkrByteArray& AData, int& AIndex) {
  FName = ReadDomainName(AData, AIndex);
  FRecordType = ReadWord(AData, AIndex);
  FRecordClass = ClassOfCode(ReadWord(AData, AIndex));
}

void TkrDnsRecord::Build(TkrByteArray& AData, int& AIndex) {
  BuildQuery(AData, AIndex);
  WriteDWord(FTTL, AData, AIndex);
  // Remembers where the length field lies, because the size of the data is known only after
  // BuildData has run. The later write advances this copy and leaves AIndex at the end of the
  // record.
  int LengthAt = AIndex;
  WriteWord(0, AData, AIndex);
  const int DataStart = AIndex;
  BuildData(AData, AIndex);
  // RDLENGTH is 16 bits; a TXT record of more text than that cannot be sent.
  if (AIndex - DataStart > 0xFFFF) RaiseCannotEncode();
  FDataLength = AIndex - DataStart;
  ByteArrayWriteWord(static_cast<std::uint16_t>(FDataLength), AData, LengthAt);
}

void TkrDnsRecord::Parse(const TkrByteArray& AData, int& AIndex) {
  ParseQuery(AData, AIndex);
  FTTL = ReadDWord(AData, AIndex);
  FDataLength = ReadWord(AData, AIndex);
  const int DataStart = AIndex;
  // Checks the declared length before AIndex moves, so a record that claims more data than the
  // message holds is refused here.
  Need(AData, DataStart, FDataLength);
  // The next record's position comes from the declared length, not from what ParseData consumed.
  // Data of an unknown type, or extra bytes after a known value, is skipped this way.
  AIndex = DataStart + FDataLength;
  int DataIndex = DataStart;
  ParseData(AData, DataIndex, AIndex);
}

// A record without data of its own is sent with a data length of 0.
void TkrDnsRecord::BuildData(TkrByteArray&, int&) const {}

// Reads nothing, so a record of an unknown type keeps its name, type, class, TTL and length but
// not its data bytes.
void TkrDnsRecord::ParseData(const TkrByteArray&, int&, int) {}

// Writes length-prefixed labels without compression: "mx.example.com" becomes 2 "mx" 7 "example" 3
// "com" 0, 16 bytes in all. Labels are checked as they are reached, so an exception can leave the
// earlier ones in AData.
void TkrDnsRecord::WriteDomainName(const std::string& AName, TkrByteArray& AData, int& AIndex) {
  std::string Name = AName;
  // One final dot is optional and dropped. A second one, as in "a..", stays and fails below as an
  // empty label.
  if (!Name.empty() && Name.back() == '.') Name.pop_back();
  // Both "" and "." stand for the root, whose wire form is a single zero byte. Callers that need a
  // real name have to refuse an empty one themselves.
  if (Name.empty()) {
    if (!AName.empty() && AName != ".") throw EkrDnsError(SkrDnsInvalidName, KR_DNS_INVALID_NAME);
    WriteByte(0, AData, AIndex);
    return;
  }
  // Wire length: a length byte before each label and the final zero byte.
  if (Name.size() + 2 > static_cast<std::size_t>(KR_DNS_MAX_NAME))
    throw EkrDnsError(SkrDnsInvalidName, KR_DNS_INVALID_NAME);
  std::size_t Start = 0;
  for (;;) {
    const std::size_t Dot = Name.find('.', Start);
    const std::size_t End = Dot == std::string::npos ? Name.size() : Dot;
    const std::size_t Length = End - Start;
    if (Length == 0 || Length > static_cast<std::size_t>(KR_DNS_MAX_LABEL))
      throw EkrDnsError(SkrDnsInvalidName, KR_DNS_INVALID_NAME);
    WriteByte(static_cast<std::uint8_t>(Length), AData, AIndex);
    WriteBytes(TkrTranslator::GetBytes(Name.substr(Start, Length), AsciiCharSet), AData, AIndex);
    if (Dot == std::string::npos) break;
    Start = Dot + 1;
  }
  WriteByte(0, AData, AIndex);
}

// Returns the name with dots between labels and none at the end; the root gives "". AIndex changes
// only on success and ends after the name as stored at the starting place, wherever its pointers
// led.
std::string TkrDnsRecord::ReadDomainName(const TkrByteArray& AData, int& AIndex) {
  std::string Result;
  int Pos = AIndex;
  int After = -1;  // the position after the first pointer, once one was followed
  // Starts at 1 for the final zero byte, so the total matches the length limit on a name in
  // uncompressed form.
  int WireLength = 1;
  int Jumps = 0;
  for (;;) {
    const std::uint8_t Length = ReadByte(AData, Pos);
    // Two set top bits mark a pointer. The other 14 bits are an offset from the start of the
    // message: C0 0C leads to 12, the first byte after the header.
    if (Length >= 0xC0) {
      const int PointerAt = Pos - 1;
      const int Target = ((Length & 0x3F) << 8) | ReadByte(AData, Pos);
      // Only the first pointer fixes the resume position; later ones are read elsewhere in the
      // message.
      if (After < 0) After = Pos;
      // Only backwards: a chain of pointers then always ends.
      if (Target >= PointerAt || ++Jumps > MaxPointerJumps) RaiseInvalidDatagram();
      Pos = Target;
      continue;
    }
    // 0x40-0xBF are the reserved and extended label types, which no reply may use here.
    if (Length > KR_DNS_MAX_LABEL) RaiseInvalidDatagram();
    if (Length == 0) break;
    // The total spans all jumps. It also ends the case where a pointer leads back to labels just
    // in front of it, since each round adds their length again.
    WireLength += Length + 1;
    if (WireLength > KR_DNS_MAX_NAME) RaiseInvalidDatagram();
    // The limit here is the message, not the record, because a pointer may leave the record.
    // Callers with a record end compare AIndex with it afterwards.
    Need(AData, Pos, Length);
    Result += TkrTranslator::GetString(AData, Pos, Length, AsciiCharSet);
    Result += '.';
    Pos += Length;
  }
  if (!Result.empty()) Result.pop_back();
  AIndex = After >= 0 ? After : Pos;
  return Result;
}

void TkrDnsRecord::WriteCharacterString(const std::string& AText, TkrByteArray& AData, int& AIndex) {
  const TkrByteArray Bytes = TkrTranslator::GetBytes(AText, AsciiCharSet);
  // The length goes into a single byte, so the size is tested after the conversion to bytes and
  // before anything is written.
  if (Bytes.size() > static_cast<std::size_t>(KR_DNS_MAX_STRING)) RaiseCannotEncode();
  WriteByte(static_cast<std::uint8_t>(Bytes.size()), AData, AIndex);
  WriteBytes(Bytes, AData, AIndex);
}

std::string TkrDnsRecord::ReadCharacterString(const TkrByteArray& AData, int& AIndex, int AEnd) {
  const std::uint8_t Length = ReadByte(AData, AIndex, AEnd);
  // Bounding by AEnd stops a false length byte from pulling bytes of the following record into the
  // text.
  Need(AData, AIndex, Length, AEnd);
  std::string Result = TkrTranslator::GetString(AData, AIndex, Length, AsciiCharSet);
  AIndex += Length;
  return Result;
}

void TkrDnsARecord::BuildData(TkrByteArray& AData, int& AIndex) const {
  if (FIPAddress.empty() || WordCount(FIPAddress, ".") != 4) RaiseCannotEncode();
  // Each word is checked before the first byte is written; 300 is refused, not cut to 44.
  std::uint8_t Bytes[4];
  std::size_t Start = 0;
  for (int I = 0; I < 4; ++I) {
    const std::size_t Dot = FIPAddress.find('.', Start);
    const std::size_t End = Dot == std::string::npos ? FIPAddress.size() : Dot;
    if (!ParseOctet(FIPAddress.substr(Start, End - Start), Bytes[I])) RaiseCannotEncode();
    // Fewer than four parts: without this test, the next round would start past the end of the
    // text.
    if (Dot == std::string::npos && I < 3) RaiseCannotEncode();
    Start = End + 1;
  }
  if (Start <= FIPAddress.size()) RaiseCannotEncode();
  for (std::uint8_t B : Bytes) WriteByte(B, AData, AIndex);
}

void TkrDnsARecord::ParseData(const TkrByteArray& AData, int& AIndex, int AEnd) {
  Need(AData, AIndex, 4, AEnd);
  const std::uint8_t* P = AData.data() + AIndex;
  FIPAddress = Format("%d.%d.%d.%d", P[0], P[1], P[2], P[3]);
  AIndex += 4;
}

void TkrDnsAAAARecord::BuildData(TkrByteArray& AData, int& AIndex) const {
  TkrIPAddress6 Address;
  // The IsIpV6 test has to come before the cast below, which reads the address as a sockaddr_in6.
  if (FIPAddress.empty() || !Address.Parse(FIPAddress) || !Address.IsIpV6()) RaiseCannotEncode();
  const auto* SA = reinterpret_cast<const sockaddr_in6*>(Address.GetAddress());
  // The 16 bytes are already in network order and are copied as they are; "::1" gives fifteen zero
  // bytes and a 1.
  WriteBytes(TkrByteArray(SA->sin6_addr.s6_addr, SA->sin6_addr.s6_addr + 16), AData, AIndex);
}

void TkrDnsAAAARecord::ParseData(const TkrByteArray& AData, int& AIndex, int AEnd) {
  Need(AData, AIndex, 16, AEnd);
  in6_addr A;
  std::memcpy(A.s6_addr, AData.data() + AIndex, 16);
  FIPAddress = IPv6ToString(A);
  AIndex += 16;
}

template <class T, int AType>
void TkrDnsNameRecord<T, AType>::BuildData(TkrByteArray& AData, int& AIndex) const {
  // Refused here because WriteDomainName would accept an empty text and write the root.
  if (FTarget.empty()) RaiseCannotEncode();
  TkrDnsRecord::WriteDomainName(FTarget, AData, AIndex);
}

template <class T, int AType>
void TkrDnsNameRecord<T, AType>::ParseData(const TkrByteArray& AData, int& AIndex, int AEnd) {
  FTarget = TkrDnsRecord::ReadDomainName(AData, AIndex);
  // ReadDomainName does not know the record's end, so a name that ran past it is caught
  // afterwards.
  if (AIndex > AEnd) RaiseInvalidDatagram();
}

// The member bodies are defined in this source file, so each record type built on the template
// must be instantiated here; a new one without its line would fail to link.
template class TkrDnsNameRecord<TkrDnsNSRecord, KR_DNS_TYPE_NS>;
template class TkrDnsNameRecord<TkrDnsCNAMERecord, KR_DNS_TYPE_CNAME>;
template class TkrDnsNameRecord<TkrDnsPTRRecord, KR_DNS_TYPE_PTR>;

void TkrDnsSOARecord::Assign(const TkrDnsRecord& ASource) {
  TkrDnsRecord::Assign(ASource);
  // A source of another type still hands over the common fields, while the SOA fields here keep
  // their old values.
  if (auto* S = dynamic_cast<const TkrDnsSOARecord*>(&ASource)) {
    FPrimaryNameServer = S->FPrimaryNameServer;
    FResponsiblePerson = S->FResponsiblePerson;
    FSerialNumber = S->FSerialNumber;
    FRefreshInterval = S->FRefreshInterval;
    FRetryInterval = S->FRetryInterval;
    FExpirationLimit = S->FExpirationLimit;
    FMinimumTTL = S->FMinimumTTL;
  }
}

// Unlike the NS and MX writers, this one lets an empty name through, and WriteDomainName turns it
// into the root.
void TkrDnsSOARecord::BuildData(TkrByteArray& AData, int& AIndex) const {
  WriteDomainName(FPrimaryNameServer, AData, AIndex);
  WriteDomainName(FResponsiblePerson, AData, AIndex);
  // The order is the wire order and must match ParseData; the five values take 20 bytes.
  for (std::uint32_t V : {FSerialNumber, FRefreshInterval, FRetryInterval, FExpirationLimit, FMinimumTTL})
    WriteDWord(V, AData, AIndex);
}

void TkrDnsSOARecord::ParseData(const TkrByteArray& AData, int& AIndex, int AEnd) {
  FPrimaryNameServer = ReadDomainName(AData, AIndex);
  FResponsiblePerson = ReadDomainName(AData, AIndex);
  // Checked once after both names, before the numbers, whose reads are bounded by AEnd themselves.
  if (AIndex > AEnd) RaiseInvalidDatagram();
  FSerialNumber = ReadDWord(AData, AIndex, AEnd);
  FRefreshInterval = ReadDWord(AData, AIndex, AEnd);
  FRetryInterval = ReadDWord(AData, AIndex, AEnd);
  FExpirationLimit = ReadDWord(AData, AIndex, AEnd);
  FMinimumTTL = ReadDWord(AData, AIndex, AEnd);
}

void TkrDnsMXRecord::Assign(const TkrDnsRecord& ASource) {
  TkrDnsRecord::Assign(ASource);
  if (auto* S = dynamic_cast<const TkrDnsMXRecord*>(&ASource)) {
    FPreference = S->FPreference;
    FMailServer = S->FMailServer;
  }
}

void TkrDnsMXRecord::BuildData(TkrByteArray& AData, int& AIndex) const {
  // The preference comes first on the wire. It is written before the server name is checked, so a
  // refusal leaves its two bytes in AData.
  WriteWord(FPreference, AData, AIndex);
  if (FMailServer.empty()) RaiseCannotEncode();
  WriteDomainName(FMailServer, AData, AIndex);
}

void TkrDnsMXRecord::ParseData(const TkrByteArray& AData, int& AIndex, int AEnd) {
  FPreference = ReadWord(AData, AIndex, AEnd);
  FMailServer = ReadDomainName(AData, AIndex);
  if (AIndex > AEnd) RaiseInvalidDatagram();
}

void TkrDnsTXTRecord::Assign(const TkrDnsRecord& ASource) {
  TkrDnsRecord::Assign(ASource);
  if (auto* S = dynamic_cast<const TkrDnsTXTRecord*>(&ASource)) FText = S->FText;
}

void TkrDnsTXTRecord::BuildData(TkrByteArray& AData, int& AIndex) const {
  // Without this test the loop would write nothing and the record would go out without even an
  // empty string.
  if (FText.empty()) RaiseCannotEncode();
  // Text longer than one string can hold is spread over several. With the 255 bytes that a length
  // byte allows, 300 bytes become strings of 255 and 45, or 302 bytes of data.
  for (std::size_t Start = 0; Start < FText.size(); Start += KR_DNS_MAX_STRING)
    WriteCharacterString(FText.substr(Start, KR_DNS_MAX_STRING), AData, AIndex);
}

// Joins the strings with nothing between them, so their boundaries are lost and a later Build may
// cut the text at other places. Data of length 0 gives an empty text, which BuildData would
// refuse.
void TkrDnsTXTRecord::ParseData(const TkrByteArray& AData, int& AIndex, int AEnd) {
  FText.clear();
  while (AIndex < AEnd) FText += ReadCharacterString(AData, AIndex, AEnd);
}

// ---------------------------------------------------------------------------------------------
// Record lists

TkrDnsRecord* TkrDnsRecordList::Items(int AIndex) const {
  // Must come before the cast, which would turn a negative index into a huge one.
  KrCheckListIndex(AIndex, Count());
  return FItems[static_cast<std::size_t>(AIndex)].get();
}

// The list takes ownership. The returned pointer stays valid while the list grows, since only the
// owning pointers move; Clear and Assign end it.
TkrDnsRecord* TkrDnsRecordList::Add(std::unique_ptr<TkrDnsRecord> ARecord) {
  FItems.push_back(std::move(ARecord));
  return FItems.back().get();
}

// Returns the first match in list order, still owned by the list, or nullptr. Several records of
// one name and type have to be walked by index.
TkrDnsRecord* TkrDnsRecordList::FindItem(const std::string& AName, int ARecordType) const {
  for (const auto& R : FItems)
    if (R->RecordType() == ARecordType && SameText(R->Name(), AName)) return R.get();
  return nullptr;
}

void TkrDnsRecordList::Assign(const TkrDnsRecordList& ASource) {
  // Copying onto itself would replace each record with a clone and leave pointers handed out
  // earlier dangling.
  if (&ASource == this) return;
  // The clones are collected aside first, so an exception while copying leaves the old records in
  // place.
  std::vector<std::unique_ptr<TkrDnsRecord>> Items;
  Items.reserve(ASource.FItems.size());
  for (const auto& R : ASource.FItems) Items.push_back(R->Clone());
  FItems = std::move(Items);
}

// ---------------------------------------------------------------------------------------------
// Messages

void TkrDnsMessage::Assign(const TkrDnsMessage& ASource) {
  FHeader.Assign(ASource.FHeader);
  FQueries.Assign(ASource.FQueries);
  FAnswers.Assign(ASource.FAnswers);
  FNameServers.Assign(ASource.FNameServers);
  FAdditionalRecords.Assign(ASource.FAdditionalRecords);
}

// Decides which class reads a record's data. A new record type needs a case here, or Parse treats
// it as a plain TkrDnsRecord and skips its data.
std::unique_ptr<TkrDnsRecord> TkrDnsMessage::CreateRecordByType(int ARecordType) const {
  switch (ARecordType) {
    case KR_DNS_TYPE_A:
      return std::make_unique<TkrDnsARecord>();
    case KR_DNS_TYPE_NS:
      return std::make_unique<TkrDnsNSRecord>();
    case KR_DNS_TYPE_CNAME:
      return std::make_unique<TkrDnsCNAMERecord>();
    case KR_DNS_TYPE_SOA:
      return std::make_unique<TkrDnsSOARecord>();
    case KR_DNS_TYPE_PTR:
      return std::make_unique<TkrDnsPTRRecord>();
    case KR_DNS_TYPE_MX:
      return std::make_unique<TkrDnsMXRecord>();
    case KR_DNS_TYPE_TXT:
      return std::make_unique<TkrDnsTXTRecord>();
    case KR_DNS_TYPE_AAAA:
      return std::make_unique<TkrDnsAAAARecord>();
    default:
      return std::make_unique<TkrDnsRecord>();
  }
}

void TkrDnsMessage::Build(TkrStream& AStream, int ABufferSize) {
  const int BufferSize = ABufferSize > 0 ? ABufferSize : KR_DNS_UDP_SIZE;
  // The counts come from the lists at this moment, so values set in the header beforehand are
  // overwritten.
  FHeader.SetQueryCount(FQueries.Count());
  FHeader.SetAnswerCount(FAnswers.Count());
  FHeader.SetNameServerCount(FNameServers.Count());
  FHeader.SetAdditionalCount(FAdditionalRecords.Count());
  // The fields are 16 bits wide; without the test, 65536 records would be announced as 0.
  for (int C :
       {FHeader.QueryCount(), FHeader.AnswerCount(), FHeader.NameServerCount(), FHeader.AdditionalCount()})
    if (C > 0xFFFF) RaiseInvalidDatagram();
  TkrByteArray Data;
  Data.reserve(static_cast<std::size_t>(std::min(BufferSize, 65535)));
  int Index = 0;
  WriteWord(FHeader.ID(), Data, Index);
  WriteWord(FHeader.Flags(), Data, Index);
  WriteWord(static_cast<std::uint16_t>(FHeader.QueryCount()), Data, Index);
  WriteWord(static_cast<std::uint16_t>(FHeader.AnswerCount()), Data, Index);
  WriteWord(static_cast<std::uint16_t>(FHeader.NameServerCount()), Data, Index);
  WriteWord(static_cast<std::uint16_t>(FHeader.AdditionalCount()), Data, Index);
  for (int I = 0; I < FQueries.Count(); ++I) FQueries[I].BuildQuery(Data, Index);
  // The sections have no markers on the wire. A reader tells them apart only by the counts, so
  // this order has to agree with them.
  for (TkrDnsRecordList* List : {&FAnswers, &FNameServers, &FAdditionalRecords})
    for (int I = 0; I < List->Count(); ++I) (*List)[I].Build(Data, Index);
  // Checked before the stream is touched, so an oversized message raises and writes nothing; it is
  // not cut and flagged as truncated.
  if (Index > BufferSize) RaiseInvalidDatagram();
  AStream.WriteBuffer(Data.data(), Index);
}

void TkrDnsMessage::Parse(TkrStream& AStream) {
  Clear();
  // Takes what lies between the current position and the end, so the stream must hold exactly one
  // message from there on.
  const std::int64_t Left = AStream.Size() - AStream.Position();
  if (Left <= 0) return;
  TkrByteArray Data(static_cast<std::size_t>(Left));
  AStream.ReadBuffer(Data.data(), Left);
  Parse(Data);
}

void TkrDnsMessage::Parse(const TkrByteArray& AData) {
  Clear();
  // An empty array leaves a cleared message without an error, whereas 1 to 11 bytes raise in one
  // of the header reads below.
  if (AData.empty()) return;
  int Index = 0;
  FHeader.SetID(ReadWord(AData, Index));
  FHeader.SetFlags(ReadWord(AData, Index));
  FHeader.SetQueryCount(ReadWord(AData, Index));
  FHeader.SetAnswerCount(ReadWord(AData, Index));
  FHeader.SetNameServerCount(ReadWord(AData, Index));
  FHeader.SetAdditionalCount(ReadWord(AData, Index));
  // The class must be known before the record can be read, and the type follows a name of variable
  // length. AAt is a copy, so Index stays at the start of the record and the name is read a second
  // time by the real parse.
  auto PeekType = [&](int AAt) {
    TkrDnsRecord::ReadDomainName(AData, AAt);
    return static_cast<int>(ReadWord(AData, AAt));
  };
  for (int I = 0; I < FHeader.QueryCount(); ++I)
    FQueries.Add(CreateRecordByType(PeekType(Index)))->ParseQuery(AData, Index);
  // Answers, name servers and additional records follow each other in this order. The counts come
  // from the message, but an inflated one soon raises when the reads run out of bytes.
  const std::pair<TkrDnsRecordList*, int> Sections[] = {{&FAnswers, FHeader.AnswerCount()},
                                                        {&FNameServers, FHeader.NameServerCount()},
                                                        {&FAdditionalRecords, FHeader.AdditionalCount()}};
  for (const auto& [List, Count] : Sections)
    for (int I = 0; I < Count; ++I) List->Add(CreateRecordByType(PeekType(Index)))->Parse(AData, Index);
  // Thrown last on purpose of order: the header and records are already filled in, so a caller
  // that catches the error can still read them.
  if (FHeader.ResponseCode() != 0) throw EkrDnsError(FHeader.ResponseCode());
}

void TkrDnsMessage::Clear() {
  // This step draws the new random ID and can raise; the lists are then still uncleared.
  FHeader.Clear();
  FQueries.Clear();
  FAnswers.Clear();
  FNameServers.Clear();
  FAdditionalRecords.Clear();
}

}  // namespace krinet
