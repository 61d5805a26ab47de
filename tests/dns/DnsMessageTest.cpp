// SPDX-License-Identifier: MIT
// The wire form of DNS messages: building queries, reading every record type, and refusing
// malformed datagrams and names that cannot be written.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "dns/DnsTestUtils.h"
#include "dns/krDnsMessage.h"

using namespace krinet;

using krdnstest::Hex;
using krdnstest::ToHex;

namespace {

// Serialises AMessage through a memory stream. With ABufferSize left at 0, a message holding a
// 600-character TXT text is refused, so a test that builds something larger has to pass its own
// limit.
TkrByteArray BuildBytes(TkrDnsMessage& AMessage, int ABufferSize = 0) {
  TkrMemoryStream S;
  AMessage.Build(S, ABufferSize);
  return S.Bytes();
}

// Turns the outcome of a parse into one number, so that a table of cases can compare it in a
// single expression. 0 means Parse returned normally. An exception of another type is not caught
// here and fails the calling test.
int ParseError(const TkrByteArray& AData) {
  TkrDnsMessage M;
  try {
    M.Parse(AData);
  } catch (const EkrDnsError& E) {
    return E.ErrorCode();
  }
  return 0;
}

}  // namespace

TEST(DnsMessage, BuildsQueryWithHeaderAndQuestion) {
  TkrDnsMessage M;
  M.Header().SetID(0x1234);
  M.Header().SetIsQuery(true);
  M.Header().SetIsRecursionDesired(true);
  auto* Q = M.Queries().Add<TkrDnsRecord>();
  Q->SetName("a.b");
  Q->SetRecordType(KR_DNS_TYPE_MX);
  // Traced through: 1234 is the ID, 0100 the flags with just recursion desired, 0001 the question
  // count, then three zero counts. The name is 01 61 01 62 00, and the type 000f and class 0001
  // follow; the two literals split in the middle of the type.
  EXPECT_EQ(ToHex(BuildBytes(M)),
            "123401000001000000000000016101620000"
            "0f0001");

  TkrDnsMessage Cleared;
  const TkrByteArray B = BuildBytes(Cleared);
  // With no records in any section the message is the 12-byte header alone.
  ASSERT_EQ(B.size(), 12u);
  EXPECT_EQ(B[2], 0x80);  // a cleared header is a response until IsQuery is set
  EXPECT_EQ(B[3], 0x00);
}

TEST(DnsMessage, ClearedHeadersTakeUnpredictableIds) {
  std::set<int> Ids;
  for (int I = 0; I < 16; ++I) Ids.insert(TkrDnsMessageHeader().ID());
  // The set drops duplicates, so its size is the number of distinct IDs. A fixed ID would give 1;
  // the bound of 8 out of 16 leaves room for chance collisions between 16-bit values.
  EXPECT_GT(Ids.size(), 8u);
}

TEST(DnsMessage, FlagsRoundTrip) {
  TkrDnsMessageHeader H;
  // Sets the response bit, AA, TC, RA, the three Z bits and response code 5, and leaves out
  // recursion desired (0x0100). The opcode sits in bits 11 to 14, so 0x1000 is 2, a status
  // request.
  H.SetFlags(0x8000 | 0x0400 | 0x0200 | 0x0080 | 0x1000 | 0x0070 | 5);
  EXPECT_FALSE(H.IsQuery());
  EXPECT_TRUE(H.IsAuthoritativeAnswer());
  EXPECT_TRUE(H.IsTruncated());
  EXPECT_FALSE(H.IsRecursionDesired());
  EXPECT_TRUE(H.IsRecursionAvailable());
  EXPECT_EQ(H.Opcode(), doStatus);
  EXPECT_EQ(H.ResponseCode(), 5);
  EXPECT_EQ(H.Flags(), 0x8000 | 0x0400 | 0x0200 | 0x0080 | 0x1000 | 5);  // Z bits dropped
  // 0x0800 is opcode 1. SetFlags has to replace the earlier value: merged with the opcode 2 from
  // above it would read as 3.
  H.SetFlags(0x0800);
  EXPECT_EQ(H.Opcode(), doInverseQuery);
}

// Every record type written and read back through one message.
TEST(DnsMessage, EveryRecordTypeRoundTrips) {
  TkrDnsMessage M;
  M.Header().SetID(7);
  // No record type is set here. The class supplies it, which the check for KR_DNS_TYPE_TXT on the
  // parsed question relies on.
  auto* Q = M.Queries().Add<TkrDnsTXTRecord>();
  Q->SetName("k._domainkey.example.test");
  auto* A = M.Answers().Add<TkrDnsARecord>();
  A->SetName("host.example.test");
  // Four different bytes, so a wrong byte order in writing or reading would change the value.
  A->SetTTL(0x01020304);
  A->SetIPAddress("192.0.2.255");
  auto* AAAA = M.Answers().Add<TkrDnsAAAARecord>();
  AAAA->SetName("host.example.test");
  AAAA->SetIPAddress("2001:db8::1");
  auto* MX = M.Answers().Add<TkrDnsMXRecord>();
  MX->SetName("example.test");
  MX->SetPreference(10);
  MX->SetMailServer("mx.example.test");
  auto* CN = M.Answers().Add<TkrDnsCNAMERecord>();
  CN->SetName("www.example.test");
  CN->SetPrimaryName("host.example.test");
  auto* PTR = M.Answers().Add<TkrDnsPTRRecord>();
  PTR->SetName("1.2.0.192.in-addr.arpa");
  PTR->SetDomainName("host.example.test");
  auto* TXT = M.Answers().Add<TkrDnsTXTRecord>();
  TXT->SetName("k._domainkey.example.test");
  // 11 + 600 = 611 characters. A character-string holds at most 255, so the text is split as 255 +
  // 255 + 101.
  TXT->SetText("v=DKIM1; p=" + std::string(600, 'A'));  // three character-strings on the wire
  auto* NS = M.NameServers().Add<TkrDnsNSRecord>();
  NS->SetName("example.test");
  NS->SetNameServer("ns1.example.test");
  auto* SOA = M.NameServers().Add<TkrDnsSOARecord>();
  SOA->SetName("example.test");
  SOA->SetPrimaryNameServer("ns1.example.test");
  SOA->SetResponsiblePerson("hostmaster.example.test");
  SOA->SetSerialNumber(2026122201);
  SOA->SetRefreshInterval(3600);
  SOA->SetRetryInterval(600);
  SOA->SetExpirationLimit(86400);
  SOA->SetMinimumTTL(300);
  auto* Other = M.AdditionalRecords().Add<TkrDnsRecord>();
  Other->SetName("srv.example.test");
  // The base class with a bare type number stands for a type that has no class of its own here. It
  // carries no data, so it comes back with a data length of 0.
  Other->SetRecordType(33);

  TkrDnsMessage R;
  // The TXT record alone is over 600 bytes, so the buffer size has to be raised for this message.
  R.Parse(BuildBytes(M, 2048));
  EXPECT_EQ(R.Header().ID(), 7);
  ASSERT_EQ(R.Queries().Count(), 1);
  EXPECT_EQ(R.Queries()[0].RecordType(), KR_DNS_TYPE_TXT);
  ASSERT_EQ(R.Answers().Count(), 6);
  // Parse must create the class that belongs to the type on the wire. The pointer cast yields null
  // for a wrong class and is asserted; the reference casts further down throw std::bad_cast, which
  // fails the test as well.
  auto* RA = dynamic_cast<TkrDnsARecord*>(&R.Answers()[0]);
  ASSERT_NE(RA, nullptr);
  EXPECT_EQ(RA->IPAddress(), "192.0.2.255");
  EXPECT_EQ(RA->TTL(), 0x01020304u);
  EXPECT_EQ(RA->DataLength(), 4);
  // The address was set in lower case and is compared in upper case: reading formats it anew from
  // its 16 bytes and does not keep the spelling.
  EXPECT_EQ(dynamic_cast<TkrDnsAAAARecord&>(R.Answers()[1]).IPAddress(), "2001:DB8::1");
  auto& RMX = dynamic_cast<TkrDnsMXRecord&>(R.Answers()[2]);
  EXPECT_EQ(RMX.Preference(), 10);
  EXPECT_EQ(RMX.MailServer(), "mx.example.test");
  EXPECT_EQ(dynamic_cast<TkrDnsCNAMERecord&>(R.Answers()[3]).PrimaryName(), "host.example.test");
  EXPECT_EQ(dynamic_cast<TkrDnsPTRRecord&>(R.Answers()[4]).DomainName(), "host.example.test");
  auto& RTXT = dynamic_cast<TkrDnsTXTRecord&>(R.Answers()[5]);
  EXPECT_EQ(RTXT.Text(), TXT->Text());
  // The data length counts the wire bytes, one length byte for each of the three
  // character-strings: 611 + 3 = 614.
  EXPECT_EQ(RTXT.DataLength(), static_cast<int>(TXT->Text().size()) + 3);
  EXPECT_EQ(dynamic_cast<TkrDnsNSRecord&>(R.NameServers()[0]).NameServer(), "ns1.example.test");
  auto& RSOA = dynamic_cast<TkrDnsSOARecord&>(R.NameServers()[1]);
  EXPECT_EQ(RSOA.ResponsiblePerson(), "hostmaster.example.test");
  EXPECT_EQ(RSOA.SerialNumber(), 2026122201u);
  EXPECT_EQ(RSOA.MinimumTTL(), 300u);
  ASSERT_EQ(R.AdditionalRecords().Count(), 1);
  EXPECT_EQ(R.AdditionalRecords()[0].RecordType(), 33);
  EXPECT_EQ(R.AdditionalRecords()[0].DataLength(), 0);
}

TEST(DnsMessage, ReadsCompressedNamesUnknownTypesAndAllTxtStrings) {
  // Reply: question a.b TXT; answers: TXT at a pointer to the question name with "abc" "def";
  // type 33 with 3 data bytes; an MX whose target is "mx" + pointer; a record for the root name.
  const TkrByteArray Reply =
      Hex("abcd 8180 0001 0004 0000 0000"
          "01 61 01 62 00 0010 0001"                        // 12: a.b TXT IN
          "c00c 0010 0001 00000e10 0008 03616263 03646566"  // TXT abc def
          "c00c 0021 0001 00000000 0003 010203"             // unknown type 33
          "c00c 000f 0001 00000000 0007 0005 026d78 c00c"   // MX 5 mx.a.b
          "00 0001 0001 00000000 0004 7f000001");           // root name, A 127.0.0.1
  // The question name starts at offset 12, right after the header, so c00c points to it. The MX
  // data is 7 bytes: 2 for the preference, 3 for the label "mx" and 2 for the pointer, which
  // together read as mx.a.b.
  TkrDnsMessage M;
  M.Parse(Reply);
  EXPECT_FALSE(M.Header().IsQuery());
  EXPECT_EQ(M.Queries()[0].Name(), "a.b");
  ASSERT_EQ(M.Answers().Count(), 4);
  EXPECT_EQ(M.Answers()[0].Name(), "a.b");
  EXPECT_EQ(dynamic_cast<TkrDnsTXTRecord&>(M.Answers()[0]).Text(), "abcdef");
  EXPECT_EQ(M.Answers()[1].RecordType(), 33);
  // The length of an unknown type is kept and its data stepped over; otherwise the MX record
  // behind it would be read from the wrong offset.
  EXPECT_EQ(M.Answers()[1].DataLength(), 3);
  EXPECT_EQ(dynamic_cast<TkrDnsMXRecord&>(M.Answers()[2]).MailServer(), "mx.a.b");
  EXPECT_EQ(M.Answers()[3].Name(), "");
  EXPECT_EQ(dynamic_cast<TkrDnsARecord&>(M.Answers()[3]).IPAddress(), "127.0.0.1");
  // The lookup ignores the case of the name and returns the address of the record held in the
  // list, not of a copy.
  EXPECT_EQ(M.Answers().FindItem("A.B", KR_DNS_TYPE_MX), &M.Answers()[2]);
  // Name and type must both match: a.b has records here, but none of type AAAA.
  EXPECT_EQ(M.Answers().FindItem("a.b", KR_DNS_TYPE_AAAA), nullptr);
}

TEST(DnsMessage, ErrorReplyRaisesItsTextAfterReadingEverySection) {
  // Flags 8183 carry response code 3. The SOA data is 0x16 = 22 bytes: two root names of one byte
  // each and five 32-bit numbers.
  const TkrByteArray Reply =
      Hex("0001 8183 0001 0000 0001 0000 01 61 00 0010 0001"
          "00 0006 0001 00000000 0016 00 00 00000001 00000002 00000003 00000004 00000005");
  TkrDnsMessage M;
  try {
    M.Parse(Reply);
    FAIL() << "no error";
  } catch (const EkrDnsError& E) {
    EXPECT_EQ(E.ErrorCode(), 3);
    EXPECT_STREQ(E.what(), "No such name");
  }
  // The exception comes after the sections were read, so the caller can still use the records of
  // an error reply.
  ASSERT_EQ(M.NameServers().Count(), 1);
  EXPECT_EQ(dynamic_cast<TkrDnsSOARecord&>(M.NameServers()[0]).MinimumTTL(), 5u);

  const struct {
    int Code;
    const char* Text;
  } Texts[] = {{1, "Format error"},
               {2, "Server failure"},
               {4, "Not implemented"},
               {5, "Refused"},
               {9, "Unspecified error"}};
  // An error built from a code alone finds its own text. Code 9 has no text of its own and gets
  // the general one.
  for (const auto& T : Texts) EXPECT_EQ(EkrDnsError(T.Code).Message(), T.Text) << T.Code;
}

// Each of these must end in "The size of the datagram is invalid", never in a read outside the data
// or a loop.
TEST(DnsMessage, MalformedDatagramsAreRefused) {
  // Every case has flags 8180, response code 0, so a code from ParseError can only come from the
  // layout. In the TXT case the five bytes the string claims do exist in the datagram, but the
  // record is only 2 bytes long: the limit has to be the end of the record, not of the data. The
  // MX case is alike, its 2 bytes being used up by the preference.
  const struct {
    const char* Name;
    const char* Data;
  } Cases[] = {
      {.Name = "short header", .Data = "0001 8180 0000 00"},
      {.Name = "question count beyond the data", .Data = "0001 8180 0002 0000 0000 0000 00 0001 0001"},
      {.Name = "name without its end", .Data = "0001 8180 0001 0000 0000 0000 03 616263"},
      {.Name = "label longer than the data", .Data = "0001 8180 0001 0000 0000 0000 3f 6161"},
      {.Name = "pointer to itself", .Data = "0001 8180 0001 0000 0000 0000 c00c 0001 0001"},
      {.Name = "pointer forwards", .Data = "0001 8180 0001 0000 0000 0000 c00e 0001 0001 00"},
      {.Name = "two pointers in a loop",
       .Data = "0001 8180 0001 0001 0000 0000 01 61 c01c 0001 0001  c00c 0001 0001 00000000 0000 c00e"},
      {.Name = "pointer cut off", .Data = "0001 8180 0001 0000 0000 0000 c0"},
      {.Name = "label type 0x40", .Data = "0001 8180 0001 0000 0000 0000 41 00 0001 0001"},
      {.Name = "label type 0x80", .Data = "0001 8180 0001 0000 0000 0000 80 00 0001 0001"},
      {.Name = "record data past the end",
       .Data = "0001 8180 0000 0001 0000 0000 00 0001 0001 00000000 0004 7f00"},
      {.Name = "A record data shorter than 4",
       .Data = "0001 8180 0000 0001 0000 0000 00 0001 0001 00000000 0002 7f00"},
      {.Name = "TXT string past its record",
       .Data = "0001 8180 0000 0001 0000 0000 00 0010 0001 00000000 0002 05 61 0000000000"},
      {.Name = "MX name past its record",
       .Data = "0001 8180 0000 0001 0000 0000 00 000f 0001 00000000 0002 0001 01 61 00"},
      {.Name = "TTL cut off", .Data = "0001 8180 0000 0001 0000 0000 00 0001 0001 0000"},
  };
  for (const auto& C : Cases) EXPECT_EQ(ParseError(Hex(C.Data)), KR_DNS_INVALID_DATAGRAM) << C.Name;

  // A name over 255 bytes made of pointers back into a long chain of labels.
  TkrByteArray Long = Hex("0001 8180 0001 0000 0000 0000");
  // Five labels of 1 + 63 bytes and the end byte make 321 bytes. Each label is legal by itself, so
  // only the limit of 255 on the whole name can refuse it.
  for (int I = 0; I < 5; ++I) {
    Long.push_back(63);
    Long.insert(Long.end(), 63, 'x');
  }
  Long.push_back(0);
  // Type and class complete the question, so that nothing but the name is wrong.
  for (auto B : Hex("0001 0001")) Long.push_back(B);
  EXPECT_EQ(ParseError(Long), KR_DNS_INVALID_DATAGRAM);
  EXPECT_EQ(ParseError({}), 0);  // nothing at all is an empty message
}

TEST(DnsMessage, RecordsThatCannotBeEncodedAreRefused) {
  // Fills a fresh message, builds it and returns the error code, or 0 on success. The buffer of
  // 65535 bytes keeps the size limit from being the reason for a refusal.
  auto BuildError = [](const std::function<void(TkrDnsMessage&)>& AFill) {
    TkrDnsMessage M;
    // This runs outside the try block: the setters have to accept a bad value without throwing,
    // and the refusal must come from Build.
    AFill(M);
    try {
      BuildBytes(M, 65535);
    } catch (const EkrDnsError& E) {
      return E.ErrorCode();
    }
    return 0;
  };
  // Returns a filler for BuildError. It captures only the pointer, so the argument must outlive
  // the call, as string literals do.
  auto A = [](const char* AAddress) {
    return [AAddress](TkrDnsMessage& M) { M.Answers().Add<TkrDnsARecord>()->SetIPAddress(AAddress); };
  };
  auto Name = [](std::string AName) {
    // The name is captured by value, because the parameter AName is gone by the time the returned
    // filler runs.
    return [AName](TkrDnsMessage& M) { M.Queries().Add<TkrDnsRecord>()->SetName(AName); };
  };
  EXPECT_EQ(BuildError(A("1.2.3")), KR_DNS_RCODE_SERVER_FAILURE);
  EXPECT_EQ(BuildError(A("1.2.3.300")), KR_DNS_RCODE_SERVER_FAILURE);
  EXPECT_EQ(BuildError(A("1.2.3.x")), KR_DNS_RCODE_SERVER_FAILURE);
  EXPECT_EQ(BuildError(A("")), KR_DNS_RCODE_SERVER_FAILURE);
  EXPECT_EQ(BuildError(A("1.2.3.4")), 0);
  EXPECT_EQ(
      BuildError([](TkrDnsMessage& M) { M.Answers().Add<TkrDnsAAAARecord>()->SetIPAddress("1.2.3.4"); }),
      KR_DNS_RCODE_SERVER_FAILURE);
  // MX, NS and TXT records need their content: left at its initial state, each is refused with the
  // same code as a bad address.
  EXPECT_EQ(BuildError([](TkrDnsMessage& M) { M.Answers().Add<TkrDnsMXRecord>(); }),
            KR_DNS_RCODE_SERVER_FAILURE);
  EXPECT_EQ(BuildError([](TkrDnsMessage& M) { M.Answers().Add<TkrDnsNSRecord>(); }),
            KR_DNS_RCODE_SERVER_FAILURE);
  EXPECT_EQ(BuildError([](TkrDnsMessage& M) { M.Answers().Add<TkrDnsTXTRecord>(); }),
            KR_DNS_RCODE_SERVER_FAILURE);

  // 63 is the longest label, as the two high bits of the length byte are reserved for pointers.
  // One final dot is allowed; a second one, as in "test..", leaves an empty label.
  EXPECT_EQ(BuildError(Name(std::string(63, 'a') + ".test.")), 0);
  EXPECT_EQ(BuildError(Name(std::string(64, 'a') + ".test")), KR_DNS_INVALID_NAME);
  EXPECT_EQ(BuildError(Name("a..test")), KR_DNS_INVALID_NAME);
  EXPECT_EQ(BuildError(Name(".test")), KR_DNS_INVALID_NAME);
  EXPECT_EQ(BuildError(Name("test..")), KR_DNS_INVALID_NAME);
  std::string Max;  // 4 labels of 63 and one of 61: 253 characters, 255 bytes on the wire
  // Three times 63 characters and a dot make 192, and the last label brings it to 253. On the wire
  // that is 3 * 64 + 62 + 1 = 255 bytes, exactly the limit.
  for (int I = 0; I < 3; ++I) Max += std::string(63, 'a') + ".";
  Max += std::string(61, 'b');
  EXPECT_EQ(BuildError(Name(Max)), 0);
  // The last label grows to 62, still legal, so this is refused for the total of 256 bytes alone.
  EXPECT_EQ(BuildError(Name(Max + "b")), KR_DNS_INVALID_NAME);

  TkrByteArray Data;
  int Index = 0;
  // The length is a single byte, so 255 is the maximum. It is checked before anything is written,
  // which leaves Data empty.
  EXPECT_THROW(TkrDnsRecord::WriteCharacterString(std::string(256, 'a'), Data, Index), EkrDnsError);
  EXPECT_TRUE(Data.empty());
}

TEST(DnsMessage, MessageLargerThanItsBufferIsRefused) {
  TkrDnsMessage M;
  M.Answers().Add<TkrDnsTXTRecord>()->SetText(std::string(600, 't'));
  try {
    BuildBytes(M);
    FAIL() << "built past 512 bytes";
  } catch (const EkrDnsError& E) {
    EXPECT_EQ(E.ErrorCode(), KR_DNS_INVALID_DATAGRAM);
  }
  // The failed build leaves the message usable: the same object is written in full once the limit
  // allows it.
  EXPECT_GT(BuildBytes(M, 1024).size(), 512u);
}

TEST(DnsMessage, AssignCopiesEveryRecordThroughItsOwnClass) {
  TkrDnsMessage M;
  M.Header().SetID(99);
  M.Answers().Add<TkrDnsMXRecord>()->SetMailServer("mx.test");
  M.AdditionalRecords().Add<TkrDnsAAAARecord>()->SetIPAddress("::1");
  TkrDnsMessage C;
  C.Assign(M);
  // The source is cleared before the checks, so the copy must own its records and not share them
  // with M.
  M.Clear();
  EXPECT_EQ(C.Header().ID(), 99);
  EXPECT_EQ(dynamic_cast<TkrDnsMXRecord&>(C.Answers()[0]).MailServer(), "mx.test");
  EXPECT_EQ(dynamic_cast<TkrDnsAAAARecord&>(C.AdditionalRecords()[0]).IPAddress(), "::1");
  // One answer was copied, so index 1 is just past the end and raises the list error.
  EXPECT_THROW(C.Answers().Items(1), EkrListError);
}
