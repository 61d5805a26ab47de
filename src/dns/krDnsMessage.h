// SPDX-License-Identifier: MIT
// DNS messages (RFC 1035): the header, resource records of the understood types, record lists and
// the conversion of a whole message to and from its wire form. Names are read with compression
// and written without it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/krSocketUtils.h"
#include "platform/krClasses.h"
#include "platform/krStreams.h"

namespace krinet {

/// Reading past the end of the datagram, a malformed name, or a message too big for its buffer.
constexpr int KR_DNS_INVALID_DATAGRAM = -1;
/// A name that cannot be written: an empty or over-long label, or over 255 bytes in all.
constexpr int KR_DNS_INVALID_NAME = -2;
/// The reply code given to records whose data cannot be encoded.
constexpr int KR_DNS_RCODE_SERVER_FAILURE = 2;
/// The reply code of a name that does not exist ("No such name").
constexpr int KR_DNS_RCODE_NAME_ERROR = 3;

/// Text of KR_DNS_INVALID_DATAGRAM.
extern const char* const SkrDnsInvalidDatagram;  // "The size of the datagram is invalid"
/// Text of KR_DNS_INVALID_NAME.
extern const char* const SkrDnsInvalidName;  // "Invalid domain name"

/// Raised for a DNS reply code other than 0 or a message that cannot be read or written; ErrorCode() is the
/// reply code or a KR_DNS_ code.
class EkrDnsError : public EkrSocketError {
 public:
  /// An error with the message AMessage and the code AErrorCode.
  EkrDnsError(std::string AMessage, int AErrorCode) : EkrSocketError(std::move(AMessage), AErrorCode) {}
  /// The text of a reply code ("No such name" for 3...), with that code.
  explicit EkrDnsError(int AResponseCode);
  /// The text of the reply code AResponseCode.
  static std::string ResponseCodeText(int AResponseCode);
};

/// The operation of a DNS message: a standard query, an inverse query or a status request.
enum TkrDnsOpcode { doQuery = 0, doInverseQuery = 1, doStatus = 2 };
/// The class of a record: Internet, Chaos or Hesiod.
enum TkrDnsRecordClass { rcInternet = 1, rcChaos = 3, rcHesiod = 4 };

/// Record type A (IPv4 address).
constexpr int KR_DNS_TYPE_A = 1;
/// Record type NS (name server).
constexpr int KR_DNS_TYPE_NS = 2;
/// Record type CNAME (alias).
constexpr int KR_DNS_TYPE_CNAME = 5;
/// Record type SOA (start of authority).
constexpr int KR_DNS_TYPE_SOA = 6;
/// Record type PTR (domain name pointer).
constexpr int KR_DNS_TYPE_PTR = 12;
/// Record type MX (mail exchange).
constexpr int KR_DNS_TYPE_MX = 15;
/// Record type TXT (text).
constexpr int KR_DNS_TYPE_TXT = 16;
/// Record type AAAA (IPv6 address).
constexpr int KR_DNS_TYPE_AAAA = 28;

/// The limits of the wire form (RFC 1035 2.3.4).
constexpr int KR_DNS_MAX_LABEL = 63;
/// Longest domain name in wire form, in bytes.
constexpr int KR_DNS_MAX_NAME = 255;
/// Longest character-string, in bytes.
constexpr int KR_DNS_MAX_STRING = 255;
/// The size of a DNS message over UDP without extensions, in bytes.
constexpr int KR_DNS_UDP_SIZE = 512;

/// The header of a DNS message: ID, flags and the section counts.
class TkrDnsMessageHeader : public TkrObject {
 public:
  TkrDnsMessageHeader() { Clear(); }
  /// Copies every field of ASource.
  void Assign(const TkrDnsMessageHeader& ASource) { *this = ASource; }
  /// A fresh random ID from the system's CSPRNG (a guessable ID lets anyone forge replies), every
  /// flag false, every number 0. IsQuery is false too: whoever builds a query sets it.
  void Clear();

  /// The message ID (random for a new query).
  std::uint16_t ID() const { return FID; }
  /// Sets ID.
  void SetID(std::uint16_t AValue) { FID = AValue; }
  /// Whether the message is a query (QR clear).
  bool IsQuery() const { return FIsQuery; }
  /// Sets IsQuery.
  void SetIsQuery(bool AValue) { FIsQuery = AValue; }
  /// The operation.
  TkrDnsOpcode Opcode() const { return FOpcode; }
  /// Sets Opcode.
  void SetOpcode(TkrDnsOpcode AValue) { FOpcode = AValue; }
  /// Whether the answer is authoritative (AA).
  bool IsAuthoritativeAnswer() const { return FIsAuthoritativeAnswer; }
  /// Sets IsAuthoritativeAnswer.
  void SetIsAuthoritativeAnswer(bool AValue) { FIsAuthoritativeAnswer = AValue; }
  /// Whether the message was truncated (TC).
  bool IsTruncated() const { return FIsTruncated; }
  /// Sets IsTruncated.
  void SetIsTruncated(bool AValue) { FIsTruncated = AValue; }
  /// Whether recursion is asked for (RD).
  bool IsRecursionDesired() const { return FIsRecursionDesired; }
  /// Sets IsRecursionDesired.
  void SetIsRecursionDesired(bool AValue) { FIsRecursionDesired = AValue; }
  /// Whether the server offers recursion (RA).
  bool IsRecursionAvailable() const { return FIsRecursionAvailable; }
  /// Sets IsRecursionAvailable.
  void SetIsRecursionAvailable(bool AValue) { FIsRecursionAvailable = AValue; }
  /// The reply code (0 for no error, 3 for no such name).
  int ResponseCode() const { return FResponseCode; }
  /// Sets ResponseCode.
  void SetResponseCode(int AValue) { FResponseCode = AValue; }
  /// Number of questions.
  int QueryCount() const { return FQueryCount; }
  /// Sets QueryCount.
  void SetQueryCount(int AValue) { FQueryCount = AValue; }
  /// Number of answer records.
  int AnswerCount() const { return FAnswerCount; }
  /// Sets AnswerCount.
  void SetAnswerCount(int AValue) { FAnswerCount = AValue; }
  /// Number of authority records.
  int NameServerCount() const { return FNameServerCount; }
  /// Sets NameServerCount.
  void SetNameServerCount(int AValue) { FNameServerCount = AValue; }
  /// Number of additional records.
  int AdditionalCount() const { return FAdditionalCount; }
  /// Sets AdditionalCount.
  void SetAdditionalCount(int AValue) { FAdditionalCount = AValue; }

  /// The 16-bit flags word of bytes 2-3.
  std::uint16_t Flags() const;
  /// Sets every flag from the 16-bit flags word.
  void SetFlags(std::uint16_t AValue);

 private:
  std::uint16_t FID = 0;
  bool FIsQuery = false;
  TkrDnsOpcode FOpcode = doQuery;
  bool FIsAuthoritativeAnswer = false;
  bool FIsTruncated = false;
  bool FIsRecursionDesired = false;
  bool FIsRecursionAvailable = false;
  int FResponseCode = 0;
  int FQueryCount = 0;
  int FAnswerCount = 0;
  int FNameServerCount = 0;
  int FAdditionalCount = 0;
};

/// One resource record, or one question when it stands in the query section. Writers append at
/// AIndex (growing the array); readers raise "The size of the datagram is invalid" (-1) for anything
/// that runs past the end of AData (or, inside a record's data, past its end AEnd).
class TkrDnsRecord : public TkrObject {
 public:
  TkrDnsRecord() = default;
  ~TkrDnsRecord() override = default;

  /// Copies the name, type, class and TTL of ASource.
  virtual void Assign(const TkrDnsRecord& ASource);

 protected:
  /// The type-specific RDATA: written at AIndex; read between AIndex and AEnd (data left unread is
  /// skipped). Nothing in the base class.
  virtual void BuildData(TkrByteArray& AData, int& AIndex) const;
  /// Reads the type-specific data between AIndex and AEnd.
  virtual void ParseData(const TkrByteArray& AData, int& AIndex, int AEnd);

 public:
  /// The virtual constructor: a new empty record of the same class.
  virtual std::unique_ptr<TkrDnsRecord> Create() const { return std::make_unique<TkrDnsRecord>(); }
  /// A deep copy made through the record's own class.
  std::unique_ptr<TkrDnsRecord> Clone() const;

  /// The owner name of the record.
  const std::string& Name() const { return FName; }
  /// Sets Name.
  void SetName(const std::string& AValue) { FName = AValue; }
  /// The record type (KR_DNS_TYPE_...).
  int RecordType() const { return FRecordType; }
  /// Sets RecordType.
  void SetRecordType(int AValue) { FRecordType = AValue; }
  /// The record class; default rcInternet.
  TkrDnsRecordClass RecordClass() const { return FRecordClass; }
  /// Sets RecordClass.
  void SetRecordClass(TkrDnsRecordClass AValue) { FRecordClass = AValue; }
  /// Time to live in seconds.
  std::uint32_t TTL() const { return FTTL; }
  /// Sets TTL.
  void SetTTL(std::uint32_t AValue) { FTTL = AValue; }
  /// Length of the record's data in bytes, as read.
  int DataLength() const { return FDataLength; }

  /// Name, type and class.
  void BuildQuery(TkrByteArray& AData, int& AIndex) const;
  /// Reads a question (name, type, class) at AIndex.
  void ParseQuery(const TkrByteArray& AData, int& AIndex);
  /// The whole resource record.
  void Build(TkrByteArray& AData, int& AIndex);
  /// Reads a whole resource record at AIndex.
  void Parse(const TkrByteArray& AData, int& AIndex);

  /// Labels of 1-63 bytes, at most 255 bytes in wire form; one trailing dot is allowed. Anything else
  /// raises "Invalid domain name" (-2).
  static void WriteDomainName(const std::string& AName, TkrByteArray& AData, int& AIndex);
  /// Follows compression pointers, which must point before themselves (so every loop ends).
  static std::string ReadDomainName(const TkrByteArray& AData, int& AIndex);
  /// A text over 255 bytes cannot be one character-string: EkrDnsError from code 2.
  static void WriteCharacterString(const std::string& AText, TkrByteArray& AData, int& AIndex);
  /// Reads one character-string at AIndex (not past AEnd).
  static std::string ReadCharacterString(const TkrByteArray& AData, int& AIndex, int AEnd);

 protected:
  /// A record of type ARecordType.
  explicit TkrDnsRecord(int ARecordType) : FRecordType(ARecordType) {}

 private:
  std::string FName;
  int FRecordType = 0;
  TkrDnsRecordClass FRecordClass = rcInternet;
  std::uint32_t FTTL = 0;
  int FDataLength = 0;
};

/// Records of one class: Create and Assign of their own kind.
template <class T>
class TkrDnsRecordOf : public TkrDnsRecord {
 public:
  /// A new empty record of class T.
  std::unique_ptr<TkrDnsRecord> Create() const override { return std::make_unique<T>(); }

 protected:
  /// A record of type ARecordType.
  using TkrDnsRecord::TkrDnsRecord;
};

/// A and AAAA: one address, in its text form, as data.
template <class T, int AType>
class TkrDnsAddressRecord : public TkrDnsRecordOf<T> {
 public:
  TkrDnsAddressRecord() : TkrDnsRecordOf<T>(AType) {}
  /// Copies the record and its address.
  void Assign(const TkrDnsRecord& ASource) override {
    TkrDnsRecord::Assign(ASource);
    if (auto* S = dynamic_cast<const TkrDnsAddressRecord*>(&ASource)) FIPAddress = S->FIPAddress;
  }
  /// The address as text.
  const std::string& IPAddress() const { return FIPAddress; }
  /// Sets IPAddress.
  void SetIPAddress(const std::string& AValue) { FIPAddress = AValue; }

 protected:
  /// Protected store of IPAddress.
  std::string FIPAddress;
};

/// An A record: one IPv4 address.
class TkrDnsARecord : public TkrDnsAddressRecord<TkrDnsARecord, KR_DNS_TYPE_A> {
 protected:
  void BuildData(TkrByteArray& AData, int& AIndex) const override;
  /// Reads the 4-byte address.
  void ParseData(const TkrByteArray& AData, int& AIndex, int AEnd) override;
};

/// An AAAA record: one IPv6 address.
class TkrDnsAAAARecord : public TkrDnsAddressRecord<TkrDnsAAAARecord, KR_DNS_TYPE_AAAA> {
 protected:
  void BuildData(TkrByteArray& AData, int& AIndex) const override;
  /// Reads the 16-byte address.
  void ParseData(const TkrByteArray& AData, int& AIndex, int AEnd) override;
};

/// NS, CNAME and PTR: one domain name as data.
template <class T, int AType>
class TkrDnsNameRecord : public TkrDnsRecordOf<T> {
 public:
  TkrDnsNameRecord() : TkrDnsRecordOf<T>(AType) {}
  /// Copies the record and its domain name.
  void Assign(const TkrDnsRecord& ASource) override {
    TkrDnsRecord::Assign(ASource);
    if (auto* S = dynamic_cast<const TkrDnsNameRecord*>(&ASource)) FTarget = S->FTarget;
  }

 protected:
  /// Writes the domain name.
  void BuildData(TkrByteArray& AData, int& AIndex) const override;
  /// Reads the domain name.
  void ParseData(const TkrByteArray& AData, int& AIndex, int AEnd) override;
  /// The domain name of the data.
  std::string FTarget;
};

/// An NS record: the name of a name server.
class TkrDnsNSRecord : public TkrDnsNameRecord<TkrDnsNSRecord, KR_DNS_TYPE_NS> {
 public:
  /// The name server's host name.
  const std::string& NameServer() const { return FTarget; }
  /// Sets NameServer.
  void SetNameServer(const std::string& AValue) { FTarget = AValue; }
};

/// A CNAME record: the name this one is an alias of.
class TkrDnsCNAMERecord : public TkrDnsNameRecord<TkrDnsCNAMERecord, KR_DNS_TYPE_CNAME> {
 public:
  /// The canonical name.
  const std::string& PrimaryName() const { return FTarget; }
  /// Sets PrimaryName.
  void SetPrimaryName(const std::string& AValue) { FTarget = AValue; }
};

/// A PTR record: the domain name an address points to.
class TkrDnsPTRRecord : public TkrDnsNameRecord<TkrDnsPTRRecord, KR_DNS_TYPE_PTR> {
 public:
  /// The domain name.
  const std::string& DomainName() const { return FTarget; }
  /// Sets DomainName.
  void SetDomainName(const std::string& AValue) { FTarget = AValue; }
};

/// An SOA record: the zone's primary name server, contact and timers.
class TkrDnsSOARecord : public TkrDnsRecordOf<TkrDnsSOARecord> {
 public:
  TkrDnsSOARecord() : TkrDnsRecordOf(KR_DNS_TYPE_SOA) {}
  /// Copies the record and its data.
  void Assign(const TkrDnsRecord& ASource) override;
  /// The primary name server of the zone.
  const std::string& PrimaryNameServer() const { return FPrimaryNameServer; }
  /// Sets PrimaryNameServer.
  void SetPrimaryNameServer(const std::string& AValue) { FPrimaryNameServer = AValue; }
  /// The mailbox of the person responsible (as a domain name).
  const std::string& ResponsiblePerson() const { return FResponsiblePerson; }
  /// Sets ResponsiblePerson.
  void SetResponsiblePerson(const std::string& AValue) { FResponsiblePerson = AValue; }
  /// The zone's serial number.
  std::uint32_t SerialNumber() const { return FSerialNumber; }
  /// Sets SerialNumber.
  void SetSerialNumber(std::uint32_t AValue) { FSerialNumber = AValue; }
  /// Refresh interval in seconds.
  std::uint32_t RefreshInterval() const { return FRefreshInterval; }
  /// Sets RefreshInterval.
  void SetRefreshInterval(std::uint32_t AValue) { FRefreshInterval = AValue; }
  /// Retry interval in seconds.
  std::uint32_t RetryInterval() const { return FRetryInterval; }
  /// Sets RetryInterval.
  void SetRetryInterval(std::uint32_t AValue) { FRetryInterval = AValue; }
  /// Expiration limit in seconds.
  std::uint32_t ExpirationLimit() const { return FExpirationLimit; }
  /// Sets ExpirationLimit.
  void SetExpirationLimit(std::uint32_t AValue) { FExpirationLimit = AValue; }
  /// Minimum TTL in seconds.
  std::uint32_t MinimumTTL() const { return FMinimumTTL; }
  /// Sets MinimumTTL.
  void SetMinimumTTL(std::uint32_t AValue) { FMinimumTTL = AValue; }

 protected:
  void BuildData(TkrByteArray& AData, int& AIndex) const override;
  /// Reads the SOA data.
  void ParseData(const TkrByteArray& AData, int& AIndex, int AEnd) override;

 private:
  std::string FPrimaryNameServer;
  std::string FResponsiblePerson;
  std::uint32_t FSerialNumber = 0;
  std::uint32_t FRefreshInterval = 0;
  std::uint32_t FRetryInterval = 0;
  std::uint32_t FExpirationLimit = 0;
  std::uint32_t FMinimumTTL = 0;
};

/// An MX record: a mail server with its preference.
class TkrDnsMXRecord : public TkrDnsRecordOf<TkrDnsMXRecord> {
 public:
  TkrDnsMXRecord() : TkrDnsRecordOf(KR_DNS_TYPE_MX) {}
  /// Copies the record and its data.
  void Assign(const TkrDnsRecord& ASource) override;
  /// The preference; lower values are tried first.
  std::uint16_t Preference() const { return FPreference; }
  /// Sets Preference.
  void SetPreference(std::uint16_t AValue) { FPreference = AValue; }
  /// The mail server's host name.
  const std::string& MailServer() const { return FMailServer; }
  /// Sets MailServer.
  void SetMailServer(const std::string& AValue) { FMailServer = AValue; }

 protected:
  void BuildData(TkrByteArray& AData, int& AIndex) const override;
  /// Reads the MX data.
  void ParseData(const TkrByteArray& AData, int& AIndex, int AEnd) override;

 private:
  std::uint16_t FPreference = 0;
  std::string FMailServer;
};

/// Text is every character-string of the record joined (a DKIM key never fits one string); it is
/// written in pieces of 255 bytes.
class TkrDnsTXTRecord : public TkrDnsRecordOf<TkrDnsTXTRecord> {
 public:
  TkrDnsTXTRecord() : TkrDnsRecordOf(KR_DNS_TYPE_TXT) {}
  /// Copies the record and its text.
  void Assign(const TkrDnsRecord& ASource) override;
  /// The text, every character-string joined.
  const std::string& Text() const { return FText; }
  /// Sets Text.
  void SetText(const std::string& AValue) { FText = AValue; }

 protected:
  void BuildData(TkrByteArray& AData, int& AIndex) const override;
  /// Reads the character-strings.
  void ParseData(const TkrByteArray& AData, int& AIndex, int AEnd) override;

 private:
  std::string FText;
};

/// An owning list of records.
class TkrDnsRecordList : public TkrObject {
 public:
  TkrDnsRecordList() = default;
  TkrDnsRecordList(const TkrDnsRecordList&) = delete;
  TkrDnsRecordList& operator=(const TkrDnsRecordList&) = delete;

  /// Number of records.
  int Count() const { return static_cast<int>(FItems.size()); }
  /// The record at AIndex (owned by the list); raises EkrListError for an index out of range.
  TkrDnsRecord* Items(int AIndex) const;
  /// The item at AIndex; raises EkrListError for an index out of range.
  TkrDnsRecord& operator[](int AIndex) const { return *Items(AIndex); }
  /// First item, for range-for.
  TkrIndexIterator<TkrDnsRecordList> begin() const { return {this, 0}; }
  /// Past the last item.
  TkrIndexIterator<TkrDnsRecordList> end() const { return {this, Count()}; }
  /// Takes ownership; returns the record.
  TkrDnsRecord* Add(std::unique_ptr<TkrDnsRecord> ARecord);
  template <class T>
  /// Appends a new record of class T and returns it (owned by the list).
  T* Add() {
    return static_cast<T*>(Add(std::make_unique<T>()));
  }
  /// Removes every record.
  void Clear() { FItems.clear(); }
  /// The first record of ARecordType whose name equals AName without ASCII case, or nullptr.
  TkrDnsRecord* FindItem(const std::string& AName, int ARecordType) const;
  /// A deep copy: every record cloned through its own class.
  void Assign(const TkrDnsRecordList& ASource);

 private:
  std::vector<std::unique_ptr<TkrDnsRecord>> FItems;
};

/// A DNS message: header, questions, answers, authority and additional records, written and read in wire
/// form.
class TkrDnsMessage : public TkrObject {
 public:
  TkrDnsMessage() = default;
  TkrDnsMessage(const TkrDnsMessage&) = delete;
  TkrDnsMessage& operator=(const TkrDnsMessage&) = delete;
  ~TkrDnsMessage() override = default;

  /// Replaces everything with deep copies of ASource's.
  void Assign(const TkrDnsMessage& ASource);
  /// A record of the class for ARecordType, or a plain record for a type not understood here.
  virtual std::unique_ptr<TkrDnsRecord> CreateRecordByType(int ARecordType) const;

  /// Writes the wire form at the stream's position. ABufferSize 0 means 512; a message that does
  /// not fit raises "The size of the datagram is invalid" (-1).
  void Build(TkrStream& AStream, int ABufferSize);
  /// Clears the message and reads the wire form from the stream's position to its end. A reply code
  /// other than 0 raises EkrDnsError with that code once every section has been read.
  void Parse(TkrStream& AStream);
  /// Clears the message and reads AData; raises as Parse of a stream does.
  void Parse(const TkrByteArray& AData);
  /// Empties every section and gives the header a new random ID.
  void Clear();

  /// The header (owned by the message).
  TkrDnsMessageHeader& Header() { return FHeader; }
  /// The header (owned by the message).
  const TkrDnsMessageHeader& Header() const { return FHeader; }
  /// The questions (owned by the message).
  TkrDnsRecordList& Queries() { return FQueries; }
  /// The questions (owned by the message).
  const TkrDnsRecordList& Queries() const { return FQueries; }
  /// The answer records (owned by the message).
  TkrDnsRecordList& Answers() { return FAnswers; }
  /// The answer records (owned by the message).
  const TkrDnsRecordList& Answers() const { return FAnswers; }
  /// The authority records (owned by the message).
  TkrDnsRecordList& NameServers() { return FNameServers; }
  /// The authority records (owned by the message).
  const TkrDnsRecordList& NameServers() const { return FNameServers; }
  /// The additional records (owned by the message).
  TkrDnsRecordList& AdditionalRecords() { return FAdditionalRecords; }
  /// The additional records (owned by the message).
  const TkrDnsRecordList& AdditionalRecords() const { return FAdditionalRecords; }

 private:
  TkrDnsMessageHeader FHeader;
  TkrDnsRecordList FQueries;
  TkrDnsRecordList FAnswers;
  TkrDnsRecordList FNameServers;
  TkrDnsRecordList FAdditionalRecords;
};

}  // namespace krinet
