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

// Reading past the end of the datagram, a malformed name, or a message too big for its buffer.
constexpr int KR_DNS_INVALID_DATAGRAM = -1;
// A name that cannot be written: an empty or over-long label, or over 255 bytes in all.
constexpr int KR_DNS_INVALID_NAME = -2;
// The reply code given to records whose data cannot be encoded.
constexpr int KR_DNS_RCODE_SERVER_FAILURE = 2;
constexpr int KR_DNS_RCODE_NAME_ERROR = 3;

extern const char* const SkrDnsInvalidDatagram;  // "The size of the datagram is invalid"
extern const char* const SkrDnsInvalidName;      // "Invalid domain name"

class EkrDnsError : public EkrSocketError {
 public:
  EkrDnsError(std::string AMessage, int AErrorCode) : EkrSocketError(std::move(AMessage), AErrorCode) {}
  // The text of a reply code ("No such name" for 3...), with that code.
  explicit EkrDnsError(int AResponseCode);
  static std::string ResponseCodeText(int AResponseCode);
};

enum TkrDnsOpcode { doQuery = 0, doInverseQuery = 1, doStatus = 2 };
enum TkrDnsRecordClass { rcInternet = 1, rcChaos = 3, rcHesiod = 4 };

constexpr int KR_DNS_TYPE_A = 1;
constexpr int KR_DNS_TYPE_NS = 2;
constexpr int KR_DNS_TYPE_CNAME = 5;
constexpr int KR_DNS_TYPE_SOA = 6;
constexpr int KR_DNS_TYPE_PTR = 12;
constexpr int KR_DNS_TYPE_MX = 15;
constexpr int KR_DNS_TYPE_TXT = 16;
constexpr int KR_DNS_TYPE_AAAA = 28;

// The limits of the wire form (RFC 1035 2.3.4).
constexpr int KR_DNS_MAX_LABEL = 63;
constexpr int KR_DNS_MAX_NAME = 255;
constexpr int KR_DNS_MAX_STRING = 255;
constexpr int KR_DNS_UDP_SIZE = 512;

class TkrDnsMessageHeader : public TkrObject {
 public:
  TkrDnsMessageHeader() { Clear(); }
  void Assign(const TkrDnsMessageHeader& ASource) { *this = ASource; }
  // A fresh random ID from the system's CSPRNG (a guessable ID lets anyone forge replies), every
  // flag false, every number 0. IsQuery is false too: whoever builds a query sets it.
  void Clear();

  std::uint16_t ID() const { return FID; }
  void SetID(std::uint16_t AValue) { FID = AValue; }
  bool IsQuery() const { return FIsQuery; }
  void SetIsQuery(bool AValue) { FIsQuery = AValue; }
  TkrDnsOpcode Opcode() const { return FOpcode; }
  void SetOpcode(TkrDnsOpcode AValue) { FOpcode = AValue; }
  bool IsAuthoritativeAnswer() const { return FIsAuthoritativeAnswer; }
  void SetIsAuthoritativeAnswer(bool AValue) { FIsAuthoritativeAnswer = AValue; }
  bool IsTruncated() const { return FIsTruncated; }
  void SetIsTruncated(bool AValue) { FIsTruncated = AValue; }
  bool IsRecursionDesired() const { return FIsRecursionDesired; }
  void SetIsRecursionDesired(bool AValue) { FIsRecursionDesired = AValue; }
  bool IsRecursionAvailable() const { return FIsRecursionAvailable; }
  void SetIsRecursionAvailable(bool AValue) { FIsRecursionAvailable = AValue; }
  int ResponseCode() const { return FResponseCode; }
  void SetResponseCode(int AValue) { FResponseCode = AValue; }
  int QueryCount() const { return FQueryCount; }
  void SetQueryCount(int AValue) { FQueryCount = AValue; }
  int AnswerCount() const { return FAnswerCount; }
  void SetAnswerCount(int AValue) { FAnswerCount = AValue; }
  int NameServerCount() const { return FNameServerCount; }
  void SetNameServerCount(int AValue) { FNameServerCount = AValue; }
  int AdditionalCount() const { return FAdditionalCount; }
  void SetAdditionalCount(int AValue) { FAdditionalCount = AValue; }

  // The 16-bit flags word of bytes 2-3.
  std::uint16_t Flags() const;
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

// One resource record, or one question when it stands in the query section. Writers append at
// AIndex (growing the array); readers raise "The size of the datagram is invalid" (-1) for anything
// that runs past the end of AData (or, inside a record's data, past its end AEnd).
class TkrDnsRecord : public TkrObject {
 public:
  TkrDnsRecord() = default;
  ~TkrDnsRecord() override = default;

  virtual void Assign(const TkrDnsRecord& ASource);

 protected:
  // The type-specific RDATA: written at AIndex; read between AIndex and AEnd (data left unread is
  // skipped). Nothing in the base class.
  virtual void BuildData(TkrByteArray& AData, int& AIndex) const;
  virtual void ParseData(const TkrByteArray& AData, int& AIndex, int AEnd);

 public:
  // The virtual constructor: a new empty record of the same class.
  virtual std::unique_ptr<TkrDnsRecord> Create() const { return std::make_unique<TkrDnsRecord>(); }
  std::unique_ptr<TkrDnsRecord> Clone() const;

  const std::string& Name() const { return FName; }
  void SetName(const std::string& AValue) { FName = AValue; }
  int RecordType() const { return FRecordType; }
  void SetRecordType(int AValue) { FRecordType = AValue; }
  TkrDnsRecordClass RecordClass() const { return FRecordClass; }
  void SetRecordClass(TkrDnsRecordClass AValue) { FRecordClass = AValue; }
  std::uint32_t TTL() const { return FTTL; }
  void SetTTL(std::uint32_t AValue) { FTTL = AValue; }
  int DataLength() const { return FDataLength; }

  // Name, type and class.
  void BuildQuery(TkrByteArray& AData, int& AIndex) const;
  void ParseQuery(const TkrByteArray& AData, int& AIndex);
  // The whole resource record.
  void Build(TkrByteArray& AData, int& AIndex);
  void Parse(const TkrByteArray& AData, int& AIndex);

  // Labels of 1-63 bytes, at most 255 bytes in wire form; one trailing dot is allowed. Anything else
  // raises "Invalid domain name" (-2).
  static void WriteDomainName(const std::string& AName, TkrByteArray& AData, int& AIndex);
  // Follows compression pointers, which must point before themselves (so every loop ends).
  static std::string ReadDomainName(const TkrByteArray& AData, int& AIndex);
  // A text over 255 bytes cannot be one character-string: EkrDnsError from code 2.
  static void WriteCharacterString(const std::string& AText, TkrByteArray& AData, int& AIndex);
  static std::string ReadCharacterString(const TkrByteArray& AData, int& AIndex, int AEnd);

 protected:
  explicit TkrDnsRecord(int ARecordType) : FRecordType(ARecordType) {}

 private:
  std::string FName;
  int FRecordType = 0;
  TkrDnsRecordClass FRecordClass = rcInternet;
  std::uint32_t FTTL = 0;
  int FDataLength = 0;
};

// Records of one class: Create and Assign of their own kind.
template <class T>
class TkrDnsRecordOf : public TkrDnsRecord {
 public:
  std::unique_ptr<TkrDnsRecord> Create() const override { return std::make_unique<T>(); }

 protected:
  using TkrDnsRecord::TkrDnsRecord;
};

// A and AAAA: one address, in its text form, as data.
template <class T, int AType>
class TkrDnsAddressRecord : public TkrDnsRecordOf<T> {
 public:
  TkrDnsAddressRecord() : TkrDnsRecordOf<T>(AType) {}
  void Assign(const TkrDnsRecord& ASource) override {
    TkrDnsRecord::Assign(ASource);
    if (auto* S = dynamic_cast<const TkrDnsAddressRecord*>(&ASource)) FIPAddress = S->FIPAddress;
  }
  const std::string& IPAddress() const { return FIPAddress; }
  void SetIPAddress(const std::string& AValue) { FIPAddress = AValue; }

 protected:
  std::string FIPAddress;
};

class TkrDnsARecord : public TkrDnsAddressRecord<TkrDnsARecord, KR_DNS_TYPE_A> {
 protected:
  void BuildData(TkrByteArray& AData, int& AIndex) const override;
  void ParseData(const TkrByteArray& AData, int& AIndex, int AEnd) override;
};

class TkrDnsAAAARecord : public TkrDnsAddressRecord<TkrDnsAAAARecord, KR_DNS_TYPE_AAAA> {
 protected:
  void BuildData(TkrByteArray& AData, int& AIndex) const override;
  void ParseData(const TkrByteArray& AData, int& AIndex, int AEnd) override;
};

// NS, CNAME and PTR: one domain name as data.
template <class T, int AType>
class TkrDnsNameRecord : public TkrDnsRecordOf<T> {
 public:
  TkrDnsNameRecord() : TkrDnsRecordOf<T>(AType) {}
  void Assign(const TkrDnsRecord& ASource) override {
    TkrDnsRecord::Assign(ASource);
    if (auto* S = dynamic_cast<const TkrDnsNameRecord*>(&ASource)) FTarget = S->FTarget;
  }

 protected:
  void BuildData(TkrByteArray& AData, int& AIndex) const override;
  void ParseData(const TkrByteArray& AData, int& AIndex, int AEnd) override;
  std::string FTarget;
};

class TkrDnsNSRecord : public TkrDnsNameRecord<TkrDnsNSRecord, KR_DNS_TYPE_NS> {
 public:
  const std::string& NameServer() const { return FTarget; }
  void SetNameServer(const std::string& AValue) { FTarget = AValue; }
};

class TkrDnsCNAMERecord : public TkrDnsNameRecord<TkrDnsCNAMERecord, KR_DNS_TYPE_CNAME> {
 public:
  const std::string& PrimaryName() const { return FTarget; }
  void SetPrimaryName(const std::string& AValue) { FTarget = AValue; }
};

class TkrDnsPTRRecord : public TkrDnsNameRecord<TkrDnsPTRRecord, KR_DNS_TYPE_PTR> {
 public:
  const std::string& DomainName() const { return FTarget; }
  void SetDomainName(const std::string& AValue) { FTarget = AValue; }
};

class TkrDnsSOARecord : public TkrDnsRecordOf<TkrDnsSOARecord> {
 public:
  TkrDnsSOARecord() : TkrDnsRecordOf(KR_DNS_TYPE_SOA) {}
  void Assign(const TkrDnsRecord& ASource) override;
  const std::string& PrimaryNameServer() const { return FPrimaryNameServer; }
  void SetPrimaryNameServer(const std::string& AValue) { FPrimaryNameServer = AValue; }
  const std::string& ResponsiblePerson() const { return FResponsiblePerson; }
  void SetResponsiblePerson(const std::string& AValue) { FResponsiblePerson = AValue; }
  std::uint32_t SerialNumber() const { return FSerialNumber; }
  void SetSerialNumber(std::uint32_t AValue) { FSerialNumber = AValue; }
  std::uint32_t RefreshInterval() const { return FRefreshInterval; }
  void SetRefreshInterval(std::uint32_t AValue) { FRefreshInterval = AValue; }
  std::uint32_t RetryInterval() const { return FRetryInterval; }
  void SetRetryInterval(std::uint32_t AValue) { FRetryInterval = AValue; }
  std::uint32_t ExpirationLimit() const { return FExpirationLimit; }
  void SetExpirationLimit(std::uint32_t AValue) { FExpirationLimit = AValue; }
  std::uint32_t MinimumTTL() const { return FMinimumTTL; }
  void SetMinimumTTL(std::uint32_t AValue) { FMinimumTTL = AValue; }

 protected:
  void BuildData(TkrByteArray& AData, int& AIndex) const override;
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

class TkrDnsMXRecord : public TkrDnsRecordOf<TkrDnsMXRecord> {
 public:
  TkrDnsMXRecord() : TkrDnsRecordOf(KR_DNS_TYPE_MX) {}
  void Assign(const TkrDnsRecord& ASource) override;
  std::uint16_t Preference() const { return FPreference; }
  void SetPreference(std::uint16_t AValue) { FPreference = AValue; }
  const std::string& MailServer() const { return FMailServer; }
  void SetMailServer(const std::string& AValue) { FMailServer = AValue; }

 protected:
  void BuildData(TkrByteArray& AData, int& AIndex) const override;
  void ParseData(const TkrByteArray& AData, int& AIndex, int AEnd) override;

 private:
  std::uint16_t FPreference = 0;
  std::string FMailServer;
};

// Text is every character-string of the record joined (a DKIM key never fits one string); it is
// written in pieces of 255 bytes.
class TkrDnsTXTRecord : public TkrDnsRecordOf<TkrDnsTXTRecord> {
 public:
  TkrDnsTXTRecord() : TkrDnsRecordOf(KR_DNS_TYPE_TXT) {}
  void Assign(const TkrDnsRecord& ASource) override;
  const std::string& Text() const { return FText; }
  void SetText(const std::string& AValue) { FText = AValue; }

 protected:
  void BuildData(TkrByteArray& AData, int& AIndex) const override;
  void ParseData(const TkrByteArray& AData, int& AIndex, int AEnd) override;

 private:
  std::string FText;
};

// An owning list of records.
class TkrDnsRecordList : public TkrObject {
 public:
  TkrDnsRecordList() = default;
  TkrDnsRecordList(const TkrDnsRecordList&) = delete;
  TkrDnsRecordList& operator=(const TkrDnsRecordList&) = delete;

  int Count() const { return static_cast<int>(FItems.size()); }
  TkrDnsRecord* Items(int AIndex) const;
  /// The item at AIndex; raises EkrListError for an index out of range.
  TkrDnsRecord& operator[](int AIndex) const { return *Items(AIndex); }
  /// First item, for range-for.
  TkrIndexIterator<TkrDnsRecordList> begin() const { return {this, 0}; }
  /// Past the last item.
  TkrIndexIterator<TkrDnsRecordList> end() const { return {this, Count()}; }
  // Takes ownership; returns the record.
  TkrDnsRecord* Add(std::unique_ptr<TkrDnsRecord> ARecord);
  template <class T>
  T* Add() {
    return static_cast<T*>(Add(std::make_unique<T>()));
  }
  void Clear() { FItems.clear(); }
  // The first record of ARecordType whose name equals AName without ASCII case, or nullptr.
  TkrDnsRecord* FindItem(const std::string& AName, int ARecordType) const;
  // A deep copy: every record cloned through its own class.
  void Assign(const TkrDnsRecordList& ASource);

 private:
  std::vector<std::unique_ptr<TkrDnsRecord>> FItems;
};

class TkrDnsMessage : public TkrObject {
 public:
  TkrDnsMessage() = default;
  TkrDnsMessage(const TkrDnsMessage&) = delete;
  TkrDnsMessage& operator=(const TkrDnsMessage&) = delete;
  ~TkrDnsMessage() override = default;

  void Assign(const TkrDnsMessage& ASource);
  // A record of the class for ARecordType, or a plain record for a type not understood here.
  virtual std::unique_ptr<TkrDnsRecord> CreateRecordByType(int ARecordType) const;

  // Writes the wire form at the stream's position. ABufferSize 0 means 512; a message that does
  // not fit raises "The size of the datagram is invalid" (-1).
  void Build(TkrStream& AStream, int ABufferSize);
  // Clears the message and reads the wire form from the stream's position to its end. A reply code
  // other than 0 raises EkrDnsError with that code once every section has been read.
  void Parse(TkrStream& AStream);
  void Parse(const TkrByteArray& AData);
  void Clear();

  TkrDnsMessageHeader& Header() { return FHeader; }
  const TkrDnsMessageHeader& Header() const { return FHeader; }
  TkrDnsRecordList& Queries() { return FQueries; }
  const TkrDnsRecordList& Queries() const { return FQueries; }
  TkrDnsRecordList& Answers() { return FAnswers; }
  const TkrDnsRecordList& Answers() const { return FAnswers; }
  TkrDnsRecordList& NameServers() { return FNameServers; }
  const TkrDnsRecordList& NameServers() const { return FNameServers; }
  TkrDnsRecordList& AdditionalRecords() { return FAdditionalRecords; }
  const TkrDnsRecordList& AdditionalRecords() const { return FAdditionalRecords; }

 private:
  TkrDnsMessageHeader FHeader;
  TkrDnsRecordList FQueries;
  TkrDnsRecordList FAnswers;
  TkrDnsRecordList FNameServers;
  TkrDnsRecordList FAdditionalRecords;
};

}  // namespace krinet
