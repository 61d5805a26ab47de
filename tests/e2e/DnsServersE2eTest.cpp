// SPDX-License-Identifier: MIT
// The DNS query component against real name servers started by scripts/testenv/dns-up: dnsmasq
// with the krinet.test records and the DKIM keys, and two Unbound instances with a delegation.
// Every record type is also read by dig, and both readings must agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dns/krDnsQuery.h"
#include "platform/krSysUtils.h"

using namespace krinet;

namespace {

// Holds either the settings read from dns.env or, in Error, the reason why there are none. Lookups
// go through find, so asking for an unknown key yields an empty string and adds nothing to the
// map.
struct TDnsEnv {
  std::map<std::string, std::string> Values;
  std::string Error;
  std::string Get(const std::string& AKey) const {
    auto It = Values.find(AKey);
    return It == Values.end() ? std::string() : It->second;
  }
  // A missing key and a value that is no number both give port 0.
  int Port(const std::string& AKey) const { return StrToIntDef(Get(AKey), 0); }
};

// The file is read once, on the first call, and the same object is handed out from then on; a
// later change of the file or of KR_TESTENV_DIR is not seen in this process. Error is set only
// when the file cannot be opened, so a file without the expected keys does not lead to a skip.
const TDnsEnv& DnsEnv() {
  static const TDnsEnv Env = [] {
    TDnsEnv E;
    const char* Dir = std::getenv("KR_TESTENV_DIR");
    const std::string File = std::string(Dir && *Dir ? Dir : "/tmp/krinet-testenv") + "/dns.env";
    std::ifstream In(File);
    if (!In) E.Error = "no name servers: " + File + " is missing; run scripts/testenv/up (or dns-up) as root";
    for (std::string Line; std::getline(In, Line);) {
      const auto Eq = Line.find('=');
      if (Eq != std::string::npos) E.Values[Line.substr(0, Eq)] = Line.substr(Eq + 1);
    }
    return E;
  }();
  return Env;
}

// GTEST_SKIP returns from the function it stands in, so this macro belongs directly in a test
// body; in a helper it would leave only the helper. The do/while makes it one statement that takes
// a semicolon.
#define KR_REQUIRE_DNS_SERVERS()                                 \
  do {                                                           \
    if (!DnsEnv().Error.empty()) GTEST_SKIP() << DnsEnv().Error; \
  } while (0)

// A file that is missing gives an empty string, the same as an empty first line.
std::string ReadFirstLine(const std::string& AFile) {
  std::ifstream In(AFile);
  std::string Line;
  std::getline(In, Line);
  return Line;
}

// A query component aimed at one server; never the machine's own name servers.
struct TQuery : TkrDnsQuery {
  TQuery(const std::string& AHost, int APort) {
    SetAutodetectServer(false);
    SetServer(AHost);
    SetPort(APort);
    SetTimeOut(3000);
  }
};

// The result is built straight in the caller's variable, so each test has its own component and
// may change its settings without touching another test.
TQuery Dnsmasq() {
  return TQuery(DnsEnv().Get("KR_DNS_HOST"), DnsEnv().Port("KR_DNS_PORT"));
}

// Returns what the command wrote to its standard output. The exit status is dropped, so a failed
// command shows only by its missing or odd output; an empty string also stands for a shell that
// could not be started.
std::string RunCommand(const std::string& ACommand) {
  std::string Out;
  FILE* P = ::popen(ACommand.c_str(), "r");
  if (!P) return Out;
  char Buffer[4096];
  for (size_t N; (N = std::fread(Buffer, 1, sizeof Buffer, P)) > 0;) Out.append(Buffer, N);
  ::pclose(P);
  return Out;
}

// One answer record as dig +short prints it: names with their final dot, TXT as quoted strings,
// which are unquoted and joined here since a record's text is all its strings.
std::string Rendered(const TkrDnsRecord& R) {
  if (auto* A = dynamic_cast<const TkrDnsARecord*>(&R)) return A->IPAddress();
  // dig prints IPv6 addresses with lower-case hex digits, and the comparison is by exact text.
  if (auto* A = dynamic_cast<const TkrDnsAAAARecord*>(&R)) return LowerCase(A->IPAddress());
  if (auto* MX = dynamic_cast<const TkrDnsMXRecord*>(&R))
    return IntToStr(MX->Preference()) + " " + MX->MailServer() + ".";
  if (auto* NS = dynamic_cast<const TkrDnsNSRecord*>(&R)) return NS->NameServer() + ".";
  if (auto* C = dynamic_cast<const TkrDnsCNAMERecord*>(&R)) return C->PrimaryName() + ".";
  if (auto* P = dynamic_cast<const TkrDnsPTRRecord*>(&R)) return P->DomainName() + ".";
  if (auto* T = dynamic_cast<const TkrDnsTXTRecord*>(&R)) return T->Text();
  // The order is that of the SOA fields in dig's output: server, mailbox, serial, refresh, retry,
  // expire, minimum.
  if (auto* S = dynamic_cast<const TkrDnsSOARecord*>(&R))
    return Format("%s. %s. %u %u %u %u %u", S->PrimaryNameServer().c_str(), S->ResponsiblePerson().c_str(),
                  S->SerialNumber(), S->RefreshInterval(), S->RetryInterval(), S->ExpirationLimit(),
                  S->MinimumTTL());
  // A record type not handled above becomes text that dig does not print for these queries, so it
  // shows up as a mismatch instead of being passed over.
  return "?";
}

// Joins the quoted strings of a TXT line and leaves other types as they are. For example, the line
// "ab" "c\"d" becomes abc"d: the blank between the strings lies outside quotes and is dropped, and
// the backslash makes the quote after it plain text.
std::string DigLine(std::string ALine, int AType) {
  if (AType != KR_DNS_TYPE_TXT) return ALine;
  std::string Joined;
  bool InString = false;
  for (std::size_t I = 0; I < ALine.size(); ++I) {
    // An escaped quote does not get here, because the branch below steps over it together with its
    // backslash; only real delimiters switch the state.
    if (ALine[I] == '"')
      InString = !InString;
    else if (InString)
      Joined += ALine[I] == '\\' && I + 1 < ALine.size() ? ALine[++I] : ALine[I];
  }
  return Joined;
}

}  // namespace

TEST(DnsServers, DkimKeyRecordsReadWholeFromDnsmasq) {
  KR_REQUIRE_DNS_SERVERS();
  const std::string Dir = DnsEnv().Get("KR_DKIM_DIR");
  // Both rounds must read the same texts; they differ only in the number of replies and in the use
  // of TCP.
  for (const int Edns : {1232, 0}) {
    for (const char* Selector : {"k2048", "k4096", "revoked", "strict", "hsha256"}) {
      SCOPED_TRACE(std::string(Selector) + " EDNS " + std::to_string(Edns));
      TQuery Q = Dnsmasq();
      Q.SetEdnsUdpSize(Edns);
      int Replies = 0, TcpClients = 0;
      Q.OnReceivePacket = [&](TkrObject*, TkrStream&) { ++Replies; };
      Q.OnSetupTcpClient = [&](TkrObject*, TkrTcpClientTls&) { ++TcpClients; };
      const std::string Expected = ReadFirstLine(Dir + "/" + Selector + ".txt");
      // Without this check an empty or missing key file would match an empty answer.
      ASSERT_FALSE(Expected.empty());
      EXPECT_EQ(Q.ResolveTXT(std::string(Selector) + "._domainkey." + DnsEnv().Get("KR_DNS_DOMAIN")),
                Expected);
      // With the EDNS offer every key, the 4096-bit one too, comes in one UDP reply; without it
      // only the 4096-bit key is too big for a plain UDP reply and comes again over TCP.
      const bool Tcp = Edns == 0 && std::string(Selector) == "k4096";
      // The truncated UDP reply and the TCP reply that replaces it each raise the event, hence 2.
      EXPECT_EQ(Replies, Tcp ? 2 : 1);
      EXPECT_EQ(TcpClients, Tcp ? 1 : 0);
    }
  }
}

TEST(DnsServers, TruncatedReplyStaysTruncatedUnderUdpOnly) {
  KR_REQUIRE_DNS_SERVERS();
  TQuery Q = Dnsmasq();
  Q.SetProtocol(dpUseUdp);
  // Plain DNS over UDP is limited to 512 bytes. The modulus of a 4096-bit key is 512 bytes long,
  // which takes 684 characters in base64, so this record cannot fit.
  Q.SetEdnsUdpSize(0);
  const std::string Text = Q.ResolveTXT("k4096._domainkey." + DnsEnv().Get("KR_DNS_DOMAIN"));
  EXPECT_TRUE(Q.Response().Header().IsTruncated());
  // Under UDP only, truncation raises no error: the caller gets an incomplete text and has to look
  // at the header flag.
  EXPECT_NE(Text, ReadFirstLine(DnsEnv().Get("KR_DKIM_DIR") + "/k4096.txt"));

  Q.SetProtocol(dpUseTcp);
  EXPECT_EQ(Q.ResolveTXT("txt." + DnsEnv().Get("KR_DNS_DOMAIN")), "hello from dnsmasq");
}

TEST(DnsServers, MissingNameRaisesNoSuchName) {
  KR_REQUIRE_DNS_SERVERS();
  TQuery Q = Dnsmasq();
  try {
    Q.ResolveTXT("missing._domainkey." + DnsEnv().Get("KR_DNS_DOMAIN"));
    FAIL() << "no error";
  } catch (const EkrDnsError& E) {
    // 3 is the DNS response code for a name that does not exist.
    EXPECT_EQ(E.ErrorCode(), 3);
    EXPECT_STREQ(E.what(), "No such name");
  }
}

TEST(DnsServers, EveryRecordTypeReadsAsDigReadsIt) {
  KR_REQUIRE_DNS_SERVERS();
  // The shell prints the path of dig when it finds it and nothing otherwise.
  if (RunCommand("command -v dig").empty()) GTEST_SKIP() << "dig is missing (bind9-dnsutils)";
  const auto& E = DnsEnv();
  const std::string D = E.Get("KR_DNS_DOMAIN");
  const struct {
    std::string Host;
    int Port;
    std::string Name;
    int Type;
    const char* DigType;
  } Cases[] = {
      {E.Get("KR_DNS_HOST"), E.Port("KR_DNS_PORT"), "host." + D, KR_DNS_TYPE_A, "A"},
      {E.Get("KR_DNS_HOST"), E.Port("KR_DNS_PORT"), "host." + D, KR_DNS_TYPE_AAAA, "AAAA"},
      {E.Get("KR_DNS_HOST"), E.Port("KR_DNS_PORT"), D, KR_DNS_TYPE_MX, "MX"},
      {E.Get("KR_DNS_HOST"), E.Port("KR_DNS_PORT"), D, KR_DNS_TYPE_NS, "NS"},
      {E.Get("KR_DNS_HOST"), E.Port("KR_DNS_PORT"), "alias." + D, KR_DNS_TYPE_A, "A"},  // CNAME, then A
      {E.Get("KR_DNS_HOST"), E.Port("KR_DNS_PORT"), "10.0.0.127.in-addr.arpa", KR_DNS_TYPE_PTR, "PTR"},
      {E.Get("KR_DNS_HOST"), E.Port("KR_DNS_PORT"), "multi." + D, KR_DNS_TYPE_TXT, "TXT"},
      {E.Get("KR_DNS_HOST"), E.Port("KR_DNS_PORT"), "two." + D, KR_DNS_TYPE_TXT, "TXT"},
      {E.Get("KR_DNS_HOST"), E.Port("KR_DNS_PORT"), "k2048._domainkey." + D, KR_DNS_TYPE_TXT, "TXT"},
      {E.Get("KR_DNS_REF_HOST"), E.Port("KR_DNS_REF_PORT"), E.Get("KR_DNS_REF_ZONE"), KR_DNS_TYPE_SOA, "SOA"},
  };
  for (const auto& C : Cases) {
    TQuery Q(C.Host, C.Port);
    TkrDnsMessage Query, Response;
    Query.Header().SetIsQuery(true);
    // The question is built by hand because ResolveTXT asks for one type only, while the table
    // covers several.
    auto* Question = Query.Queries().Add(Query.CreateRecordByType(C.Type));
    Question->SetName(C.Name);
    Question->SetRecordType(C.Type);
    Q.Resolve(Query, Response);
    std::vector<std::string> Ours;
    // Takes the whole answer section, so the alias case yields the CNAME as well as the address,
    // just as dig lists both.
    for (int I = 0; I < Response.Answers().Count(); ++I) Ours.push_back(Rendered(Response.Answers()[I]));

    std::vector<std::string> Digs;
    // dig asks the same server and port without requesting recursion. One try of two seconds keeps
    // a dead server from holding up the test.
    std::istringstream Out(RunCommand("dig +short +norec +time=2 +tries=1 -p " + std::to_string(C.Port) +
                                      " @" + C.Host + " " + C.Name + " " + C.DigType));
    for (std::string Line; std::getline(Out, Line);)
      if (!Line.empty()) Digs.push_back(DigLine(Line, C.Type));
    // Two empty lists would compare equal below, so an answer is demanded first.
    EXPECT_FALSE(Ours.empty()) << C.Name << " " << C.DigType;
    // A server may hand out the records of a set in any order.
    std::sort(Ours.begin(), Ours.end());
    std::sort(Digs.begin(), Digs.end());
    EXPECT_EQ(Ours, Digs) << C.Name << " " << C.DigType;
  }
}

TEST(DnsServers, ReferralOfUnboundIsFollowedToTheDelegatedServer) {
  KR_REQUIRE_DNS_SERVERS();
  const auto& E = DnsEnv();
  const std::string Name = "www." + E.Get("KR_DNS_REF_CHILD_ZONE");
  TQuery Q(E.Get("KR_DNS_REF_HOST"), E.Port("KR_DNS_REF_PORT"));
  // Without following referrals the text is empty and raises no error; what the parent server told
  // about the delegation is left in NameServers and HostList.
  EXPECT_EQ(Q.ResolveTXT(Name), "");
  EXPECT_EQ(Q.NameServers().Text(), "ns." + E.Get("KR_DNS_REF_CHILD_ZONE") + "\r\n");
  ASSERT_EQ(Q.HostList().Count(), 1);
  EXPECT_EQ(Q.HostList()[0].IPAddress(), E.Get("KR_DNS_REF_CHILD_HOST"));

  // From here on the component itself goes on to the server named in the referral, which HostInfo
  // then describes.
  Q.SetUseRecursiveQueries(true);
  EXPECT_EQ(Q.ResolveTXT(Name), "delegated answer");
  ASSERT_NE(Q.HostInfo(), nullptr);
  EXPECT_EQ(Q.HostInfo()->IPAddress(), E.Get("KR_DNS_REF_CHILD_HOST"));
  EXPECT_EQ(Q.HostInfo()->Name(), "ns." + E.Get("KR_DNS_REF_CHILD_ZONE"));
  // This name lies in the parent zone again, so the referral followed just before must not affect
  // the next query.
  EXPECT_EQ(Q.ResolveTXT("top." + E.Get("KR_DNS_REF_ZONE")), "parent answer");
}

// BIND (scripts/testenv/bind-up) answers the EDNS offer too: its 4096-bit key record comes whole in
// one UDP reply, the same text that dig reads over TCP. Without the offer it is truncated.
TEST(DnsServers, BindSendsTheBigKeyOverUdpWhenOffered) {
  // BIND's settings are in a file of their own, so this test runs or skips independently of
  // dns.env.
  std::map<std::string, std::string> Bind;
  const char* Dir = std::getenv("KR_TESTENV_DIR");
  std::ifstream In(std::string(Dir && *Dir ? Dir : "/tmp/krinet-testenv") + "/bind.env");
  for (std::string Line; std::getline(In, Line);)
    if (Line.find('=') != std::string::npos)
      Bind[Line.substr(0, Line.find('='))] = Line.substr(Line.find('=') + 1);
  // Indexing a missing key gives an empty string, so this covers a missing file as well as a
  // missing entry.
  if (Bind["KR_BIND_PORT"].empty()) GTEST_SKIP() << "scripts/testenv/bind-up has not run";
  if (RunCommand("command -v dig").empty()) GTEST_SKIP() << "dig is missing (bind9-dnsutils)";
  const std::string Name = "k4096._domainkey.good.test";
  const std::string Dig = RunCommand("dig +tcp +short -p " + Bind["KR_BIND_PORT"] + " @" +
                                     Bind["KR_BIND_HOST"] + " " + Name + " TXT");
  const std::string Expected = DigLine(Dig.substr(0, Dig.find('\n')), KR_DNS_TYPE_TXT);
  // Makes sure that dig really delivered the long key. An error message of dig without quoted text
  // is reduced to an empty string by DigLine and stops the test here.
  ASSERT_GT(Expected.size(), 700u) << Dig;
  TQuery Q(Bind["KR_BIND_HOST"], StrToIntDef(Bind["KR_BIND_PORT"], 0));
  // With TCP ruled out, the whole text can only have come in a UDP reply.
  Q.SetProtocol(dpUseUdp);
  EXPECT_EQ(Q.ResolveTXT(Name), Expected);
  EXPECT_FALSE(Q.Response().Header().IsTruncated());
  // The same query without the offer shows that the offer is what made room for the key.
  Q.SetEdnsUdpSize(0);
  Q.ResolveTXT(Name);
  EXPECT_TRUE(Q.Response().Header().IsTruncated());
}
