// SPDX-License-Identifier: MIT
// The query component against a scripted name server: which replies it accepts, the TCP fallback,
// the root name servers, referrals, and the name servers of resolv.conf.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

#include "dns/DnsTestUtils.h"
#include "dns/ScriptedDnsServer.h"
#include "dns/krDnsQuery.h"
#include "platform/krSysUtils.h"

using namespace krinet;

using namespace krdnstest;

namespace {

// Never asks the machine's own name servers: every test names its servers.
class TTestQuery : public TkrDnsQuery {
 public:
  // With APort at 0 no server is set, which is what the tests that go through the root name
  // servers need. Otherwise the query talks to the scripted server on 127.0.0.1.
  explicit TTestQuery(int APort = 0) {
    SetAutodetectServer(false);
    SetTimeOut(2000);
    SetDisableGuiProcessing(true);
    if (APort) {
      SetServer("127.0.0.1");
      SetPort(APort);
    }
  }
  // The path of the file that takes the place of the system's own; a test sets it before it turns
  // autodetection on.
  std::string ResolvConf;

 protected:
  // Runs the normal file parser on the test's file, so the autodetection path is exercised without
  // depending on the machine.
  void LoadSystemNameServers(TkrStringList& AList) override { LoadNameServersFromFile(ResolvConf, AList); }
};

// Both socket errors and DNS errors arrive through this one catch, so the result may be a
// KR_SOCKET_, a KR_DNS_ or an errno value. 0 means the action did not fail.
int ErrorCodeOf(const std::function<void()>& AAction) {
  try {
    AAction();
  } catch (const EkrSocketError& E) {
    return E.ErrorCode();
  }
  return 0;
}

// The script result for the common case: a single reply to AQuery that holds one TXT record.
std::vector<TReply> Answer(const TkrByteArray& AQuery, const std::string& AText) {
  return {{MakeReply(AQuery, [&](TkrDnsMessage& M) { AddTxt(M, AText); })}};
}

std::string TempFile(const std::string& AContent) {
  // mkstemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char Path[] = "/tmp/kr_dns_resolv_XXXXXX";
  const int Fd = ::mkstemp(Path);
  ::close(Fd);
  // The stream is a temporary that is closed at the end of this statement, so the content is on
  // file before the path is returned. The caller removes the file.
  std::ofstream(Path) << AContent;
  return Path;
}

}  // namespace

TEST(DnsQuery, ResolveTxtJoinsEveryStringOfOneRecordAndQuotesSeveral) {
  // 18 + 400 = 418 characters, sent as 255 + 163. The caller must get them back as one text
  // without a seam.
  const std::string Key = "v=DKIM1; k=rsa; p=" + std::string(400, 'K');  // two character-strings
  TScriptedDnsServer Server([&](const TkrByteArray& Q, bool) {
    // Lower case makes the script match however the client spells the name, as in the query for
    // ONE.test.
    const std::string Name = LowerCase(QuestionName(Q));
    if (Name == "one.test") return Answer(Q, Key);
    if (Name == "two.test")
      return std::vector<TReply>{{MakeReply(Q, [](TkrDnsMessage& M) {
        AddTxt(M, "abc");
        AddTxt(M, "def");
      })}};
    // A reply without an answer record and with response code 0 is not an error: ResolveTXT then
    // returns an empty text.
    return std::vector<TReply>{{MakeReply(Q)}};
  });
  TTestQuery Q(Server.Port());
  EXPECT_EQ(Q.ResolveTXT("one.test"), Key);
  EXPECT_EQ(Q.ResolveTXT("ONE.test."), Key);  // the final dot and case do not matter
  // Quotes and commas appear only with several records, so the caller can tell two records from
  // two strings of one record.
  EXPECT_EQ(Q.ResolveTXT("two.test"), "\"abc\",\"def\"");
  EXPECT_EQ(Q.ResolveTXT("none.test"), "");
  EXPECT_EQ(Q.Server(), "127.0.0.1");
}

TEST(DnsQuery, ResolveTxtFillsHostListsNameServersAndAliases) {
  TScriptedDnsServer Server([](const TkrByteArray& Q, bool) {
    // One reply feeds every result list: the CNAME gives the alias, the NS record the name server,
    // and the A and AAAA records of the additional section the two host lists.
    return std::vector<TReply>{{MakeReply(Q, [](TkrDnsMessage& M) {
      auto* C = M.Answers().Add<TkrDnsCNAMERecord>();
      C->SetName("alias.test");
      C->SetPrimaryName("real.test");
      AddTxt(M, "text");
      auto* NS = M.NameServers().Add<TkrDnsNSRecord>();
      NS->SetName("test");
      NS->SetNameServer("ns.test");
      auto* A = M.AdditionalRecords().Add<TkrDnsARecord>();
      A->SetName("ns.test");
      A->SetIPAddress("127.0.0.9");
      auto* AAAA = M.AdditionalRecords().Add<TkrDnsAAAARecord>();
      AAAA->SetName("ns.test");
      AAAA->SetIPAddress("::9");
    })}};
  });
  TTestQuery Q(Server.Port());
  EXPECT_EQ(Q.ResolveTXT("alias.test"), "text");
  ASSERT_EQ(Q.HostList().Count(), 1);
  EXPECT_EQ(Q.HostList()[0].IPAddress(), "127.0.0.9");
  EXPECT_EQ(Q.HostList()[0].Name(), "ns.test");
  ASSERT_EQ(Q.IPv6HostList().Count(), 1);
  EXPECT_EQ(Q.IPv6HostList()[0].IPAddress(), "::9");
  // Text ends every line with a line break, the last one too. The list holds the target of the NS
  // record, not the zone "test" that owns it.
  EXPECT_EQ(Q.NameServers().Text(), "ns.test\r\n");
  // The alias is the name that owns the CNAME record, not the primary name it points to.
  EXPECT_EQ(Q.Aliases().Text(), "alias.test\r\n");
}

TEST(DnsQuery, QuestionCarriesRecursionFlagAndTheAsciiFormOfTheName) {
  std::string Asked;
  bool Recursion = false;
  TScriptedDnsServer Server([&](const TkrByteArray& Q, bool) {
    Asked = QuestionName(Q);
    // Recursion desired is 0x0100 in the 16-bit flags, which is the lowest bit of byte 2 of the
    // message.
    Recursion = Q[2] & 0x01;
    return std::vector<TReply>{{MakeReply(Q)}};
  });
  TTestQuery Q(Server.Port());
  // Only the label with a non-ASCII letter is converted; the labels around it, one with an
  // underscore, go out unchanged.
  Q.ResolveTXT("sel._domainkey.bücher.test");
  EXPECT_EQ(Asked, "sel._domainkey.xn--bcher-kva.test");
  EXPECT_TRUE(Recursion);
  Q.SetIsRecursiveDesired(false);
  Q.ResolveTXT("a.test");
  EXPECT_FALSE(Recursion);
}

// An off-path forger can send datagrams to the client's port; only the reply that carries the
// query's ID, the response bit and the question, from the server's own address, counts.
TEST(DnsQuery, ForgedRepliesAreDroppedAndTheRealOneIsTaken) {
  // Each forgery starts from a correct reply or from the query itself and spoils one thing, so a
  // case fails only if that very check is absent.
  const struct {
    const char* Name;
    std::function<TkrByteArray(const TkrByteArray&)> Forge;
    bool FromOtherPort;
  } Cases[] = {
      {.Name = "wrong ID",
       .Forge =
           [](const TkrByteArray& Q) {
             TkrByteArray R = MakeReply(Q, [](TkrDnsMessage& M) { AddTxt(M, "forged"); });
             // XOR with a nonzero value always changes the byte, so the forged ID can never match
             // by chance.
             R[1] ^= 0x5a;
             return R;
           },
       .FromOtherPort = false},
      {.Name = "wrong question",
       .Forge =
           [](const TkrByteArray& Q) {
             return MakeReply(Q, [](TkrDnsMessage& M) {
               // MakeReply has put the question into the message already; the callback overwrites
               // its name and leaves the ID right.
               M.Queries()[0].SetName("other.test");
               AddTxt(M, "forged");
             });
           },
       .FromOtherPort = false},
      {.Name = "wrong question type",
       .Forge =
           [](const TkrByteArray& Q) {
             return MakeReply(Q, [](TkrDnsMessage& M) {
               M.Queries()[0].SetRecordType(KR_DNS_TYPE_A);
               AddTxt(M, "forged");
             });
           },
       .FromOtherPort = false},
      {.Name = "query bit",
       .Forge =
           [](const TkrByteArray& Q) {
             return MakeReply(Q, [](TkrDnsMessage& M) {
               M.Header().SetIsQuery(true);
               AddTxt(M, "forged");
             });
           },
       .FromOtherPort = false},
      {.Name = "from another port",
       .Forge =
           [](const TkrByteArray& Q) { return MakeReply(Q, [](TkrDnsMessage& M) { AddTxt(M, "forged"); }); },
       .FromOtherPort = true},
      {.Name = "runt",
       .Forge = [](const TkrByteArray& Q) { return TkrByteArray(Q.begin(), Q.begin() + 5); },
       .FromOtherPort = false},
  };
  for (const auto& C : Cases) {
    TScriptedDnsServer Server([&](const TkrByteArray& Q, bool) {
      // The forgery goes first, so a client that takes the first datagram would return "forged" or
      // fail.
      return std::vector<TReply>{{C.Forge(Q), C.FromOtherPort},
                                 {MakeReply(Q, [](TkrDnsMessage& M) { AddTxt(M, "real"); })}};
    });
    TTestQuery Q(Server.Port());
    EXPECT_EQ(Q.ResolveTXT("key.test"), "real") << C.Name;

    // Forgeries alone never answer: the wait ends with the time-out.
    TScriptedDnsServer OnlyForged([&](const TkrByteArray& Q, bool) {
      return std::vector<TReply>{{C.Forge(Q), C.FromOtherPort}, {C.Forge(Q), C.FromOtherPort}};
    });
    TTestQuery F(OnlyForged.Port());
    // This wait has to run out in full for every case, so it is kept short.
    F.SetTimeOut(300);
    EXPECT_EQ(ErrorCodeOf([&] { F.ResolveTXT("key.test"); }), KR_SOCKET_TIMEOUT) << C.Name;
  }
}

// The time-out bounds the whole wait for an answer: a stream of foreign datagrams, or a reply
// that drips in a byte at a time, must not hold the query beyond it.
TEST(DnsQuery, TimeOutBoundsTheWholeWaitNotEachPiece) {
  TScriptedDnsServer Flood([](const TkrByteArray& Q, bool) {
    std::vector<TReply> Replies;
    // 30 datagrams 50 ms apart last 1500 ms. If each one restarted the time-out of 400 ms, it
    // would never expire and the query would end with "too late".
    for (int I = 0; I < 30; ++I) {
      TkrByteArray Forged = MakeReply(Q);
      // Flips the high byte of the ID, which makes the reply a foreign one.
      Forged[0] ^= 0xff;
      Replies.push_back({.Data = Forged, .DelayMs = 50});
    }
    Replies.push_back({.Data = MakeReply(Q, [](TkrDnsMessage& M) { AddTxt(M, "too late"); })});
    return Replies;
  });
  TTestQuery U(Flood.Port());
  U.SetTimeOut(400);
  EXPECT_EQ(ErrorCodeOf([&] { U.ResolveTXT("a.test"); }), KR_SOCKET_TIMEOUT);

  TScriptedDnsServer Drip([](const TkrByteArray& Q, bool) {
    return std::vector<TReply>{
        {.Data = MakeReply(Q, [](TkrDnsMessage& M) { AddTxt(M, "too late"); }), .DripMs = 25}};
  });
  TTestQuery T(Drip.Port());
  // Only a stream can deliver a message in pieces. At 25 ms a byte, a reply of more than 40 bytes
  // takes over a second, while no single gap comes near 400 ms.
  T.SetProtocol(dpUseTcp);
  T.SetTimeOut(400);
  EXPECT_EQ(ErrorCodeOf([&] { T.ResolveTXT("a.test"); }), KR_SOCKET_TIMEOUT);
}

TEST(DnsQuery, SilentServerEndsWithTheTimeOut) {
  // An empty list means the query is received and counted but not answered.
  TScriptedDnsServer Server([](const TkrByteArray&, bool) { return std::vector<TReply>{}; });
  TTestQuery Q(Server.Port());
  Q.SetTimeOut(200);
  EXPECT_EQ(ErrorCodeOf([&] { Q.ResolveTXT("key.test"); }), KR_SOCKET_TIMEOUT);
  EXPECT_EQ(Server.UdpQueries(), 1);  // sent once, never repeated
}

TEST(DnsQuery, MalformedReplyFromTheServerRaisesTheDatagramError) {
  TScriptedDnsServer Server([](const TkrByteArray& Q, bool) {
    TkrByteArray R = MakeReply(Q);
    // The answer count takes bytes 6 and 7 of the header, high byte first, so this sets it to 1.
    R[7] = 1;                                                                        // one answer...
    for (auto B : Hex("c0 0c 00 10 00 01 00 00 00 00 00 02 c0 2b")) R.push_back(B);  // pointing forwards
    return std::vector<TReply>{{R}};
  });
  TTestQuery Q(Server.Port());
  // ID, response bit and question all fit the query, so this reply is not dropped like a foreign
  // one: its broken record ends the query at once, without waiting for the time-out.
  EXPECT_EQ(ErrorCodeOf([&] { Q.ResolveTXT("key.test"); }), KR_DNS_INVALID_DATAGRAM);
}

TEST(DnsQuery, TruncatedUdpReplyIsAskedAgainOverTcp) {
  const std::string Key = "v=DKIM1; p=" + std::string(900, 'Q');
  // The second argument tells the script which transport the query came over. UDP gets a truncated
  // reply without any answer, so the key can only come from TCP.
  auto Script = [&](const TkrByteArray& Q, bool ATcp) {
    if (ATcp) return Answer(Q, Key);
    return std::vector<TReply>{{MakeReply(Q, [](TkrDnsMessage& M) { M.Header().SetIsTruncated(true); })}};
  };
  TScriptedDnsServer Server(Script);
  TTestQuery Q(Server.Port());
  std::vector<int> Sent, Received;
  Q.OnSendPacket = [&](TkrObject*, TkrStream& S) {
    // The handler sees the stream at the point where sending starts, so the packet is what lies
    // between the position and the end.
    Sent.push_back(static_cast<int>(S.Size() - S.Position()));
  };
  Q.OnReceivePacket = [&](TkrObject*, TkrStream& S) { Received.push_back(static_cast<int>(S.Size())); };
  EXPECT_EQ(Q.ResolveTXT("k4096._domainkey.test"), Key);
  EXPECT_EQ(Server.UdpQueries(), 1);
  EXPECT_EQ(Server.TcpQueries(), 1);
  ASSERT_EQ(Sent.size(), 2u);
  // The OPT record is 11 bytes: root name 1, type 2, size 2, extended flags 4 and data length 2.
  EXPECT_EQ(Sent[0], Sent[1] + 11);  // the same query; the EDNS offer only over UDP
  ASSERT_EQ(Received.size(), 2u);
  EXPECT_GT(Received[1], 900);

  Q.SetProtocol(dpUseUdp);
  // With UDP forced there is no second try over TCP. The result is empty and no error is raised,
  // so the truncated flag of the response is the only sign that something is missing.
  EXPECT_EQ(Q.ResolveTXT("k4096._domainkey.test"), "");
  EXPECT_TRUE(Q.Response().Header().IsTruncated());
  EXPECT_EQ(Server.TcpQueries(), 1);

  Q.SetProtocol(dpUseTcp);
  EXPECT_EQ(Q.ResolveTXT("k4096._domainkey.test"), Key);
  // The count stays at the two UDP queries from before: with TCP forced, UDP is not tried first.
  EXPECT_EQ(Server.UdpQueries(), 2);
  EXPECT_EQ(Server.TcpQueries(), 2);
}

TEST(DnsQuery, TcpSkipsForeignMessagesAndRefusesACutOffReply) {
  TScriptedDnsServer Skips([](const TkrByteArray& Q, bool) {
    TkrByteArray Foreign = MakeReply(Q, [](TkrDnsMessage& M) { AddTxt(M, "forged"); });
    // The wrong ID must make the client read on in the same connection, where the real message
    // follows.
    Foreign[0] ^= 0xff;
    return std::vector<TReply>{{Foreign}, {MakeReply(Q, [](TkrDnsMessage& M) { AddTxt(M, "real"); })}};
  });
  TTestQuery Q(Skips.Port());
  Q.SetProtocol(dpUseTcp);
  EXPECT_EQ(Q.ResolveTXT("a.test"), "real");

  // The length says 256 bytes, ten arrive, then the server hangs up.
  TScriptedDnsServer CutOff([](const TkrByteArray& Q, bool) {
    TkrByteArray R = MakeReply(Q);
    R.resize(10);
    // The length prefix is put in by hand, and Raw marks the data as already framed. 0x0100 is
    // 256, far more than the ten bytes behind it.
    R.insert(R.begin(), {0x01, 0x00});
    return std::vector<TReply>{{.Data = R, .Raw = true}};
  });
  TTestQuery C(CutOff.Port());
  C.SetProtocol(dpUseTcp);
  // The hang-up is reported as a bad datagram, not as a time-out and not as an empty answer.
  EXPECT_EQ(ErrorCodeOf([&] { C.ResolveTXT("a.test"); }), KR_DNS_INVALID_DATAGRAM);
}

TEST(DnsQuery, RootNameServersAreTriedInOrderAndTheLastFailureIsRaised) {
  // A query has a single port for all its servers, so the scripted servers share one port and
  // differ in their loopback address.
  auto Servers = ServersOnOnePort({
      [](const TkrByteArray& Q, bool) {
        return std::vector<TReply>{{MakeReply(Q, [](TkrDnsMessage& M) { M.Header().SetResponseCode(3); })}};
      },
      [](const TkrByteArray& Q, bool) { return Answer(Q, "found"); },
      [](const TkrByteArray&, bool) { return std::vector<TReply>{}; },
  });
  TScriptedDnsServer& NoSuchName = *Servers[0];  // 127.0.0.1; 127.0.0.2 answers, 127.0.0.3 is silent
  TTestQuery Q;
  Q.SetTimeOut(300);
  Q.SetPort(NoSuchName.Port());
  Q.SetRootNameServers(TkrStringList{"127.0.0.1", "127.0.0.2"});
  EXPECT_EQ(Q.ResolveTXT("key.test"), "found");
  EXPECT_EQ(Q.Server(), "127.0.0.2");
  EXPECT_EQ(Q.ResolveTXT("key.test"), "found");  // straight to the server that answered
  EXPECT_EQ(NoSuchName.UdpQueries(), 1);

  // A time-out, then "No such name": the caller hears the last failure, never an empty answer.
  Q.SetServer("");
  Q.SetRootNameServers(TkrStringList{"127.0.0.3", "127.0.0.1"});
  EXPECT_EQ(ErrorCodeOf([&] { Q.ResolveTXT("key.test"); }), KR_DNS_RCODE_NAME_ERROR);
  // When all of them fail, no server is chosen, so a later query would start with the list again.
  EXPECT_EQ(Q.Server(), "");
  // The same two failures in reverse order now give the time-out: the error follows the position
  // in the list, not the kind of failure.
  Q.SetRootNameServers(TkrStringList{"127.0.0.1", "127.0.0.3"});
  EXPECT_EQ(ErrorCodeOf([&] { Q.ResolveTXT("key.test"); }), KR_SOCKET_TIMEOUT);
}

TEST(DnsQuery, EmptyServerTakesTheNameServersOfResolvConf) {
  TScriptedDnsServer First([](const TkrByteArray& Q, bool) { return Answer(Q, "from resolv.conf"); });
  TTestQuery Q;
  Q.SetPort(First.Port());
  Q.ResolvConf = TempFile("# local\nnameserver 127.0.0.1\n");
  // The constructor of TTestQuery turned this off. With it on and no server set, the query fills
  // its root name servers from the file.
  Q.SetAutodetectServer(true);
  EXPECT_EQ(Q.ResolveTXT("a.test"), "from resolv.conf");
  EXPECT_EQ(Q.RootNameServers().Text(), "127.0.0.1\r\n");
  std::remove(Q.ResolvConf.c_str());
}

TEST(DnsQuery, NameServersAreReadFromResolvConfInOrderEachOnce) {
  const std::string File = TempFile(
      "# comment\n"
      "search example.test\n"
      "nameserver 127.0.0.53\n"
      "  nameserver\t::1   # trailing words are ignored\n"
      "nameserver fe80::1%eth0\n"
      "nameserver 127.0.0.53\n"
      "nameserver not-an-address\n"
      ";nameserver 127.0.0.9\n"
      "nameserver\n"
      "options edns0\n");
  // The list starts with an entry to show that loading appends and does not replace.
  TkrStringList List{"10.0.0.1"};
  TkrDnsQuery::LoadNameServersFromFile(File, List);
  // An IPv6 zone such as %eth0 is kept. The repeated address, the word that is no address, the two
  // comment lines and the line without a value add nothing.
  EXPECT_EQ(List.Join(" "), "10.0.0.1 127.0.0.53 ::1 fe80::1%eth0");
  std::remove(File.c_str());
  // A file that cannot be opened raises nothing and changes nothing.
  TkrDnsQuery::LoadNameServersFromFile(File, List);  // gone: the list stays
  EXPECT_EQ(List.Count(), 4);

  TkrStringList Words;
  TkrDnsQuery::AddNameServers("127.0.0.1, 127.0.0.2 ,127.0.0.1", Words);
  TkrDnsQuery::AddNameServers("127.0.0.2 127.0.0.3", Words);
  EXPECT_EQ(Words.Join(" "), "127.0.0.1 127.0.0.2 127.0.0.3");
}

namespace {

// A parent zone server on 127.0.0.1 that refers every question to ns.child.test at 127.0.0.2
// (same port), with or without the glue address.
std::vector<TReply> Referral(const TkrByteArray& Q, bool AGlue) {
  return {{MakeReply(Q, [&](TkrDnsMessage& M) {
    auto* NS = M.NameServers().Add<TkrDnsNSRecord>();
    NS->SetName("child.test");
    NS->SetNameServer("ns.child.test");
    if (AGlue) {
      auto* A = M.AdditionalRecords().Add<TkrDnsARecord>();
      // Spelled differently from the NS record on purpose: the glue address has to be matched to
      // its name server without regard to case.
      A->SetName("NS.child.test");
      A->SetIPAddress("127.0.0.2");
    }
  })}};
}

}  // namespace

TEST(DnsQuery, ReferralsAreFollowedToTheDelegatedServer) {
  auto Servers = ServersOnOnePort({[](const TkrByteArray& Q, bool) { return Referral(Q, true); },
                                   [](const TkrByteArray& Q, bool) { return Answer(Q, "from the child"); }});
  TScriptedDnsServer& Parent = *Servers[0];
  TScriptedDnsServer& Child = *Servers[1];
  TTestQuery Q(Parent.Port());
  Q.SetUseRecursiveQueries(true);
  EXPECT_EQ(Q.ResolveTXT("www.child.test"), "from the child");
  ASSERT_NE(Q.HostInfo(), nullptr);
  EXPECT_EQ(Q.HostInfo()->IPAddress(), "127.0.0.2");
  // The name is spelled as in the NS record, not as in the glue record.
  EXPECT_EQ(Q.HostInfo()->Name(), "ns.child.test");
  EXPECT_EQ(Q.Server(), "127.0.0.1");  // a server that was set is given back

  // Without following, or at the deepest level, the referral stays as it came.
  for (bool Follow : {false, true}) {
    Q.SetUseRecursiveQueries(Follow);
    // A maximum of 0 leaves no level for a referral, so even with following turned on the parent's
    // reply is the final one.
    Q.SetMaxRecursiveQueries(0);
    EXPECT_EQ(Q.ResolveTXT("www.child.test"), "");
    EXPECT_EQ(Q.Response().NameServers().Count(), 1) << Follow;
    EXPECT_EQ(Q.NameServers().Text(), "ns.child.test\r\n") << Follow;
  }
  // Only the first query went on to the child; the two in the loop stopped at the parent.
  EXPECT_EQ(Child.UdpQueries(), 1);
}

TEST(DnsQuery, ReferralWithoutGlueLooksUpTheNameServerThroughTheRootServers) {
  auto Servers = ServersOnOnePort({[](const TkrByteArray& Q, bool) {
                                     TkrDnsMessage M;
                                     M.Parse(Q);
                                     // The first server plays two parts: a question for an address
                                     // is answered, and any other question is referred to
                                     // ns.child.test without an address.
                                     if (M.Queries()[0].RecordType() != KR_DNS_TYPE_A)
                                       return Referral(Q, false);
                                     return std::vector<TReply>{{MakeReply(Q, [](TkrDnsMessage& R) {
                                       auto* A = R.Answers().Add<TkrDnsARecord>();
                                       A->SetName("ns.child.test");
                                       A->SetIPAddress("127.0.0.2");
                                     })}};
                                   },
                                   [](const TkrByteArray& Q, bool) { return Answer(Q, "found"); }});
  TTestQuery Q;
  Q.SetPort(Servers[0]->Port());
  Q.SetRootNameServers(TkrStringList{"127.0.0.1"});
  Q.SetUseRecursiveQueries(true);
  EXPECT_EQ(Q.ResolveTXT("www.child.test"), "found");
}

TEST(DnsQuery, ReferralToServersThatAllFailRaisesTheirError) {
  auto Servers = ServersOnOnePort({[](const TkrByteArray& Q, bool) { return Referral(Q, true); },
                                   [](const TkrByteArray&, bool) { return std::vector<TReply>{}; }});
  TTestQuery Q(Servers[0]->Port());
  Q.SetTimeOut(300);
  Q.SetUseRecursiveQueries(true);
  // The parent did reply, but only with a referral. Returning its empty answer would look as if
  // the name had no TXT record, so the failure of the child is raised instead.
  EXPECT_EQ(ErrorCodeOf([&] { Q.ResolveTXT("www.child.test"); }), KR_SOCKET_TIMEOUT);
}

TEST(DnsQuery, DefaultsAndClientSettings) {
  // The plain class, because TTestQuery changes several defaults in its constructor. This object
  // sends no query, so no real name server is involved.
  TkrDnsQuery Q;
  EXPECT_EQ(Q.Server(), "");
  EXPECT_EQ(Q.Port(), 53);
  EXPECT_EQ(Q.BatchSize(), 16384);
  EXPECT_EQ(Q.Protocol(), dpAutodetect);
  EXPECT_TRUE(Q.IsRecursiveDesired());
  EXPECT_FALSE(Q.UseRecursiveQueries());
  EXPECT_EQ(Q.MaxRecursiveQueries(), 4);
  EXPECT_TRUE(Q.AutodetectServer());
  EXPECT_FALSE(Q.UsePrimaryServer());
  EXPECT_TRUE(Q.TranslateIDN());
  EXPECT_EQ(Q.EdnsUdpSize(), 1232);
  EXPECT_EQ(Q.TimeOut(), 5000);
  EXPECT_EQ(Q.BitsPerSec(), 0);
  EXPECT_FALSE(Q.UseIpV6());
  EXPECT_FALSE(Q.DisableGuiProcessing());
  EXPECT_EQ(Q.HostInfo(), nullptr);

  TkrUdpClient U;
  EXPECT_EQ(U.Port(), 0);
  EXPECT_EQ(U.DatagramSize(), 8192);
  EXPECT_EQ(U.TimeOut(), 5000);

  int Changes = 0;
  Q.OnChanged = [&](TkrObject*) { ++Changes; };
  Q.SetPort(53);
  Q.SetProtocol(dpAutodetect);
  // Setting a property to the value it already has must not report a change.
  EXPECT_EQ(Changes, 0);
  Q.SetPort(5350);
  Q.SetUsePrimaryServer(true);
  Q.SetRootNameServers(TkrStringList{"127.0.0.1"});
  // Port, primary server and root name servers each changed once.
  EXPECT_EQ(Changes, 3);

  TScriptedDnsServer Server([](const TkrByteArray& Q, bool) { return Answer(Q, "x"); });
  TTestQuery T(Server.Port());
  T.SetTimeOut(1234);
  int UdpDatagram = 0, UdpTimeOut = 0, TcpBatch = 0;
  // The setup events hand over the client that the query is about to use, so the test can read the
  // settings passed on to it.
  T.OnSetupUdpClient = [&](TkrObject*, TkrUdpClient& C) {
    UdpDatagram = C.DatagramSize();
    UdpTimeOut = C.TimeOut();
  };
  T.OnSetupTcpClient = [&](TkrObject*, TkrTcpClientTls& C) { TcpBatch = C.BatchSize(); };
  // Forcing the protocol makes each of the two queries use one kind of client, so each event gets
  // its turn.
  T.SetProtocol(dpUseTcp);
  T.ResolveTXT("a.test");
  T.SetProtocol(dpUseUdp);
  T.ResolveTXT("a.test");
  // The datagram size follows EdnsUdpSize, the size offered to the server, and not the 8192 a
  // TkrUdpClient has by default.
  EXPECT_EQ(UdpDatagram, 1232);
  EXPECT_EQ(UdpTimeOut, 1234);
  EXPECT_EQ(TcpBatch, 16384);
}

namespace {

// The OPT record of a query (RFC 6891 6.1.2), or an empty text: "size=N version=V flags=F" for the
// one record of type 41 with the root name in the additional section.
std::string OptOf(const TkrByteArray& AQuery) {
  if (AQuery.size() < 12) return "short";
  // The additional count is the last field of the header, bytes 10 and 11, high byte first.
  const int Additional = (AQuery[10] << 8) | AQuery[11];
  if (Additional == 0) return "";
  // A query here is a header, one question and the OPT record: the OPT record is the last 11 bytes.
  if (Additional != 1 || AQuery.size() < 12 + 11) return "bad";
  const std::uint8_t* O = AQuery.data() + AQuery.size() - 11;
  // Offsets in the record: 0 is the root name, 1 and 2 the type, 3 and 4 the size in the class
  // field, 6 the version, 7 and 8 the flags, 9 and 10 the data length. Anything but an OPT record
  // without options is "bad".
  if (O[0] != 0 || ((O[1] << 8) | O[2]) != 41 || ((O[9] << 8) | O[10]) != 0) return "bad";
  return "size=" + std::to_string((O[3] << 8) | O[4]) + " version=" + std::to_string(O[6]) +
         " flags=" + std::to_string((O[7] << 8) | O[8]);
}

}  // namespace

TEST(DnsQuery, UdpQueriesOfferEdnsSoABigKeyComesWithoutTcp) {
  const std::string Key = "v=DKIM1; p=" + std::string(900, 'Q');
  std::vector<std::string> Opts;
  TScriptedDnsServer Server([&](const TkrByteArray& Q, bool ATcp) {
    // One entry for each query in the order of arrival, so comparing the whole vector checks the
    // number and the transport of the queries too.
    Opts.push_back(ATcp ? "tcp" : OptOf(Q));
    // A server that sees the offer may send up to 1232 bytes; without it, only 512.
    if (!ATcp && OptOf(Q).empty())
      return std::vector<TReply>{{MakeReply(Q, [](TkrDnsMessage& M) { M.Header().SetIsTruncated(true); })}};
    return Answer(Q, Key);
  });
  TTestQuery Q(Server.Port());
  // The key of 911 characters is over the classic 512 bytes but fits into 1232, so one UDP
  // exchange is enough.
  EXPECT_EQ(Q.ResolveTXT("k4096._domainkey.test"), Key);
  EXPECT_EQ(Opts, (std::vector<std::string>{"size=1232 version=0 flags=0"}));

  // EdnsUdpSize 0: the plain query of RFC 1035, and the truncated reply goes on over TCP.
  Opts.clear();
  Q.SetEdnsUdpSize(0);
  EXPECT_EQ(Q.ResolveTXT("k4096._domainkey.test"), Key);
  EXPECT_EQ(Opts, (std::vector<std::string>{"", "tcp"}));
  // Over TCP the offer means nothing and is not made.
  Q.SetEdnsUdpSize(1232);
  Q.SetProtocol(dpUseTcp);
  Opts.clear();
  EXPECT_EQ(Q.ResolveTXT("k4096._domainkey.test"), Key);
  EXPECT_EQ(Opts, (std::vector<std::string>{"tcp"}));
}

TEST(DnsQuery, FormErrToTheEdnsOfferAsksAgainWithoutIt) {
  std::vector<std::string> Opts;
  TScriptedDnsServer Old([&](const TkrByteArray& Q, bool) {
    // This server behaves like one that does not know EDNS: it answers response code 1 to any
    // query with an OPT record and answers the plain one normally.
    Opts.push_back(OptOf(Q));
    if (!OptOf(Q).empty())
      return std::vector<TReply>{{MakeReply(Q, [](TkrDnsMessage& M) { M.Header().SetResponseCode(1); })}};
    return Answer(Q, "plain answer");
  });
  TTestQuery Q(Old.Port());
  EXPECT_EQ(Q.ResolveTXT("a.test"), "plain answer");
  // The empty second entry is the plain query. The format error of the first one stays hidden from
  // the caller.
  EXPECT_EQ(Opts, (std::vector<std::string>{"size=1232 version=0 flags=0", ""}));

  // A server that refuses the plain query too: its FORMERR is the answer, asked twice, no more.
  Opts.clear();
  TScriptedDnsServer Always([&](const TkrByteArray& Q, bool) {
    Opts.push_back(OptOf(Q));
    return std::vector<TReply>{{MakeReply(Q, [](TkrDnsMessage& M) { M.Header().SetResponseCode(1); })}};
  });
  TTestQuery A(Always.Port());
  // Without an offer left to take back, the response code itself is raised.
  EXPECT_EQ(ErrorCodeOf([&] { A.ResolveTXT("a.test"); }), 1);
  EXPECT_EQ(Opts.size(), 2u);
}

TEST(DnsQuery, RefusedPortGoesOnToTheNextServerAtOnce) {
  // A port nobody listens on: the kernel answers with port unreachable, which a connected UDP
  // socket reports as ECONNREFUSED. The time-out is far longer than any test: waiting for it
  // instead would hang here.
  auto Servers = ServersOnOnePort({[](const TkrByteArray&, bool) { return std::vector<TReply>{}; },
                                   [](const TkrByteArray& Q, bool) { return Answer(Q, "second"); }});
  const int Port = Servers[0]->Port();
  // Frees the first address while the second server keeps the same port. The port was read before
  // this, since the object is gone afterwards.
  Servers[0].reset();
  TTestQuery Q;
  Q.SetTimeOut(120000);
  Q.SetPort(Port);
  Q.SetServer("127.0.0.1");
  // With a single server there is nothing to go on to, so the errno value of the socket reaches
  // the caller as the error code.
  EXPECT_EQ(ErrorCodeOf([&] { Q.ResolveTXT("a.test"); }), ECONNREFUSED);
  Q.SetServer("");
  Q.SetRootNameServers(TkrStringList{"127.0.0.1", "127.0.0.2"});
  // The refusal counts as the failure of that server only, and the next one in the list is asked
  // without waiting.
  EXPECT_EQ(Q.ResolveTXT("a.test"), "second");
}
