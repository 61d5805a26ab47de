// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <string>

#include "common/KrAssert.h"
#include "net/krIpAddress.h"
#include "net/krSocket.h"
#include "net/krSocketUtils.h"

using namespace krinet;

using krtest::ExpectRaise;

// Pins down how address text becomes an address object and back, which code and text a refusal
// carries, and what the resolver returns for numeric text and for names. Most tests walk a table
// of rows and name the row in a trace, so a failure points at its input. Refusals run inside
// ExpectRaise, which compares the code and, where the test fixes it, the text. Negative codes are
// the library's own; positive ones come from errno or stand for a resolver failure. The resolver
// tests need a machine on which localhost resolves to 127.0.0.1.
TEST(IpAddress, CreateIpAddress_WritesTheLibraryAddressText) {
  struct {
    const char* Text;
    int Family;
    const char* Expected;
  } Cases[] = {
      {.Text = "::1", .Family = AF_INET6, .Expected = "::1"},
      {.Text = "192.168.0.1", .Family = AF_INET, .Expected = "192.168.0.1"},
      {.Text = "fe80::1", .Family = AF_INET6, .Expected = "FE80::1"},
      {.Text = "2001:db8::1", .Family = AF_INET6, .Expected = "2001:DB8::1"},
      {.Text = "fe80::", .Family = AF_INET6, .Expected = "FE80::"},
      {.Text = "1:2:3:4:5:6:7:0", .Family = AF_INET6, .Expected = "1:2:3:4:5:6:7:0"},
      {.Text = "1:0:2:0:0:0:0:3", .Family = AF_INET6, .Expected = "1:0:2:0:0:0:0:3"},
      {.Text = "0:1:0:0:0:0:0:0", .Family = AF_INET6, .Expected = "0:1:0:0:0:0:0:0"},
      {.Text = "::", .Family = AF_INET6, .Expected = "::"},
      {.Text = "0:0:1::", .Family = AF_INET6, .Expected = "::1:0:0:0:0:0"},
      {.Text = "::ffff:1.2.3.4", .Family = AF_INET6, .Expected = "::FFFF:102:304"},
      {.Text = "abcd:ef01:2345:6789:abcd:ef01:2345:6789",
       .Family = AF_INET6,
       .Expected = "ABCD:EF01:2345:6789:ABCD:EF01:2345:6789"},
      {.Text = "255.255.255.255", .Family = AF_INET, .Expected = "255.255.255.255"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    std::unique_ptr<TkrIPAddress> A = TkrIPAddress::CreateIpAddress(C.Text);
    EXPECT_EQ(A->GetFamily(), C.Family);
    EXPECT_EQ(A->IsIpV6(), C.Family == AF_INET6);
    EXPECT_EQ(A->ToString(), C.Expected);
    // The validity check must agree with CreateIpAddress, here for accepted text and in the next
    // test for refused text.
    EXPECT_TRUE(TkrIPAddress::IsValidIpAddress(C.Text));
  }
}

TEST(IpAddress, InvalidTextRaisesInvalidHostAddress) {
  // The whole text has to be an address. The length 14 keeps the NUL and the text after it in the
  // string (8 + 1 + 5 characters); code that stopped at the NUL would see a valid 10.0.0.1.
  const std::string Cases[] = {"",
                               "localhost",
                               "mail.example.com",
                               "1.2.3.4.5",
                               "::g",
                               "1::2::3",
                               "999.1.1.1",
                               std::string("10.0.0.1\0.evil", 14),
                               " 10.0.0.1 x",
                               "10.0.0.1 x",
                               "10.0.0.1\r\nRCPT TO:<a@b>",
                               "10.0.0.1 ",
                               "10.0.0.1\t"};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C);
    EXPECT_FALSE(TkrIPAddress::IsValidIpAddress(C));
    ExpectRaise<EkrSocketError>([&] { TkrIPAddress::CreateIpAddress(C); },
                                {.Code = -2, .Text = "Invalid host address"});
  }
}

TEST(IpAddress, Ip4Parse_TakesTheShortFormsButNoTextAfterTheAddress) {
  struct {
    const char* Text;
    const char* Expected;  // nullptr: refused
  } Cases[] = {
      {.Text = "10.0.0.1", .Expected = "10.0.0.1"},     {.Text = "127.1", .Expected = "127.0.0.1"},
      {.Text = "0x7f.0.0.1", .Expected = "127.0.0.1"},  {.Text = "10.0.0.1 x", .Expected = nullptr},
      {.Text = "10.0.0.1\n", .Expected = nullptr},      {.Text = "10.0.0.1\r\nQUIT", .Expected = nullptr},
      {.Text = "255.255.255.255", .Expected = nullptr}, {.Text = "", .Expected = nullptr},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    // A fresh object for each row, so that family 0 after a refusal cannot be left over from an
    // earlier row.
    TkrIPAddress4 A;
    ASSERT_EQ(A.Parse(C.Text), C.Expected != nullptr);
    if (C.Expected) {
      EXPECT_EQ(A.GetFamily(), AF_INET);
      EXPECT_EQ(A.ToString(), C.Expected);
    } else {
      EXPECT_EQ(A.GetFamily(), 0);
    }
  }
}

TEST(SocketError, CodeAloneCarriesTheLibrarySystemOrResolverText) {
  struct TCase {
    int Code;
    // A string and not a pointer, because strerror may reuse its buffer and a later call could
    // change the text of an earlier row.
    std::string Expected;
  };
  const TCase Cases[] = {
      {.Code = -1, .Expected = "Timeout error occured"},
      {.Code = -3, .Expected = "Invalid port number"},
      {.Code = -6, .Expected = "The connection to the server is not active"},
      {.Code = -8, .Expected = "The server closed the connection"},
      {.Code = -9, .Expected = "Error querying local certificate"},
      {.Code = ECONNREFUSED, .Expected = std::strerror(ECONNREFUSED)},
      {.Code = 11001, .Expected = ::gai_strerror(EAI_NONAME)},
      {.Code = 11002, .Expected = ::gai_strerror(EAI_AGAIN)},
      {.Code = 11003, .Expected = ::gai_strerror(EAI_FAIL)},
      {.Code = 11004, .Expected = ::gai_strerror(EAI_NODATA)},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Code);
    ASSERT_FALSE(C.Expected.empty());
    ExpectRaise<EkrSocketError>([&] { RaiseSocketError(C.Code); }, {.Code = C.Code, .Text = C.Expected});
  }
}

TEST(IpAddress, SetPort_RefusesPortsThatDoNotFit16Bits) {
  TkrIPAddress4 A4;
  ASSERT_TRUE(A4.Parse("10.1.2.3"));
  TkrIPAddress6 A6;
  ASSERT_TRUE(A6.Parse("::1"));
  // An IPv6 object also parses dotted IPv4 text, and its port has to follow the same rules.
  TkrIPAddress6 A6v4;
  ASSERT_TRUE(A6v4.Parse("10.1.2.3"));
  for (TkrIPAddress* A : {static_cast<TkrIPAddress*>(&A4), static_cast<TkrIPAddress*>(&A6),
                          static_cast<TkrIPAddress*>(&A6v4)}) {
    // 65535 comes last because the loop over bad ports expects to find it still set.
    for (int Port : {0, 25, 65535}) {
      A->SetPort(Port);
      EXPECT_EQ(A->GetPort(), Port);
    }
    // Cut to 16 bits, 65536 would turn into port 0 and 70000 into 4464, both of which look valid.
    for (int Port : {-1, 65536, 70000, 71001}) {
      SCOPED_TRACE(Port);
      ExpectRaise<EkrSocketError>([&] { A->SetPort(Port); }, {.Code = -3, .Text = "Invalid port number"});
      EXPECT_EQ(A->GetPort(), 65535);  // the address keeps its last good port
    }
  }
  // Without a parsed address even a good port is refused, and the code is -2 for the address, not
  // -3 for the port.
  TkrIPAddress6 Empty;
  ExpectRaise<EkrSocketError>([&] { Empty.SetPort(25); }, {.Code = -2, .Text = "Invalid host address"});
}

TEST(IpAddress, InitAny_ChecksTheFamily) {
  TkrIPAddress4 A4;
  ExpectRaise<EkrSocketError>([&] { A4.InitAny(AF_INET6); }, {.Code = -7, .Text = "Invalid address family"});
  // The same object is used after the refused call, so a wrong family must not leave it unusable.
  A4.InitAnyAddress(AF_INET);
  EXPECT_EQ(A4.ToString(), "0.0.0.0");
  TkrIPAddress6 A6;
  ExpectRaise<EkrSocketError>([&] { A6.InitAny(AF_UNIX); }, {.Code = -7, .Text = "Invalid address family"});
  A6.InitAny(AF_INET6);
  EXPECT_EQ(A6.ToString(), "::");
  EXPECT_EQ(TkrIPAddress::CreateAnyAddress(AF_INET)->ToString(), "0.0.0.0");
  // An empty binding stands for the any-address of the family asked for.
  EXPECT_EQ(TkrIPAddress::CreateBindingAddress("", AF_INET6)->GetFamily(), AF_INET6);
  // A given binding is taken as it is, whatever the family asked for.
  EXPECT_EQ(TkrIPAddress::CreateBindingAddress("127.0.0.1", AF_INET6)->GetFamily(), AF_INET);
}

TEST(HostResolver, NumericTextComesBackUnchangedAndNamesResolve) {
  EXPECT_EQ(TkrHostResolver::GetIPAddress("10.9.8.7", false), "10.9.8.7");
  // The resolver hands numeric text back as it was given, in lower case here, while ToString of an
  // address object would write FE80::1.
  EXPECT_EQ(TkrHostResolver::GetIPAddress("fe80::1", true), "fe80::1");
  EXPECT_EQ(TkrHostResolver::GetIPAddress("localhost", false), "127.0.0.1");
  TkrStringList List;
  TkrHostResolver::GetIPList("localhost", false, List);
  // Only membership is checked, since the machine may list further addresses for localhost in its
  // own order.
  EXPECT_GE(List.IndexOf("127.0.0.1"), 0);
  // Creating an address does not resolve names, not even one the resolver has just found.
  ExpectRaise<EkrSocketError>([] { TkrIPAddress::CreateIpAddress("localhost"); },
                              {.Code = -2, .Text = "Invalid host address"});
}

TEST(HostResolver, UnresolvableNameRaisesHostNotFound) {
  // The length 18 takes in the NUL and the text behind it (9 + 1 + 8). A lookup that stopped at
  // the NUL would find localhost and succeed.
  const auto E = ExpectRaise<EkrSocketError>(
      [] { TkrHostResolver::GetIPAddress(std::string("localhost\0.example", 18), false); }, {.Code = 11001});
  if (E) {
    EXPECT_FALSE(E->Message().empty());
  }
}

TEST(HostResolver, GetLocalHostIsTheMachineName) {
  char Buf[256] = {};
  // gethostname need not terminate a name it cuts short; the zeroed buffer and the byte held back
  // make sure of the terminator.
  ASSERT_EQ(::gethostname(Buf, sizeof Buf - 1), 0);
  EXPECT_EQ(TkrHostResolver::GetLocalHost(), std::string(Buf));
}
