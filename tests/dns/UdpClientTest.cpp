// SPDX-License-Identifier: MIT
// The UDP client component on its own: one datagram each way, its events, and who sent a reply.
#include <gtest/gtest.h>

#include <cerrno>

#include "dns/ScriptedDnsServer.h"
#include "dns/krUdpClient.h"

using namespace krinet;

using namespace krdnstest;

// Runs the UDP client against a scripted loopback server and checks bytes, events, sender and
// errors. The echo server answers each datagram twice, first from its second socket and then from
// the queried port, so the two receives see the foreign copy before the real one. The second test
// uses a server that never replies to force the time-out, then tries port 0.
TEST(UdpClient, SendsAndReceivesDatagramsAndTellsWhoSentThem) {
  TScriptedDnsServer Echo([](const TkrByteArray& Q, bool) {
    return std::vector<TReply>{{.Data = Q, .FromOtherPort = true}, {.Data = Q}};
  });
  TkrUdpClient C;
  C.SetServer("127.0.0.1");
  C.SetPort(Echo.Port());
  C.SetTimeOut(2000);
  std::string Received;
  std::int64_t Sent = 0;
  C.OnSendPacket = [&](TkrObject*, TkrStream& S) { Sent = S.Size() - S.Position(); };
  C.OnReceivePacket = [&](TkrObject*, TkrStream& S) {
    // The event reads what lies between the stream's position and its end, so the buffer is sized
    // from that difference, 8 bytes for "datagram".
    TkrByteArray B(static_cast<std::size_t>(S.Size() - S.Position()));
    S.ReadBuffer(B.data(), static_cast<std::int64_t>(B.size()));
    Received.assign(B.begin(), B.end());
  };
  C.Open();
  EXPECT_EQ(C.ServerIP(), "127.0.0.1");
  TkrMemoryStream Out;
  Out.WriteString("datagram");
  Out.SetPosition(0);
  C.SendPacket(Out);
  EXPECT_EQ(Sent, 8);  // the event sees the whole datagram

  TkrMemoryStream First, Second;
  C.ReceivePacket(First);
  EXPECT_EQ(Received, "datagram");
  EXPECT_FALSE(C.PeerIsServer());  // the copy from the server's second socket
  EXPECT_NE(C.PeerPort(), Echo.Port());
  C.ReceivePacket(Second);
  EXPECT_EQ(Received, "datagram");
  EXPECT_TRUE(C.PeerIsServer());
  C.Close();
  EXPECT_FALSE(C.Active());
}

TEST(UdpClient, NothingToReceiveEndsWithTheTimeOutAndBadPortsAreRefused) {
  TScriptedDnsServer Silent([](const TkrByteArray&, bool) { return std::vector<TReply>{}; });
  TkrUdpClient C;
  C.SetServer("127.0.0.1");
  C.SetPort(Silent.Port());
  C.Open();
  TkrMemoryStream In;
  try {
    C.ReceivePacket(In, 100);
    FAIL() << "no time-out";
  } catch (const EkrSocketError& E) {
    EXPECT_EQ(E.ErrorCode(), KR_SOCKET_TIMEOUT);
  }
  EXPECT_EQ(C.TimeOut(), 5000);  // a single shorter wait leaves the setting alone

  int Changes = 0;
  C.OnChanged = [&](TkrObject*) { ++Changes; };
  C.SetPort(Silent.Port());
  C.SetPort(0);
  // Setting the port it already has raises no event; only the change to 0 counts. The setter takes
  // 0, and Open is what refuses it.
  EXPECT_EQ(Changes, 1);
  try {
    C.Open();
    FAIL() << "port 0 opened";
  } catch (const EkrSocketError& E) {
    EXPECT_EQ(E.ErrorCode(), KR_SOCKET_INVALID_PORT);
  }
}

TEST(UdpClient, ConnectedToTheServer_HearsOnlyItAndARefusalAtOnce) {
  TScriptedDnsServer Echo([](const TkrByteArray& Q, bool) {
    return std::vector<TReply>{{.Data = Q, .FromOtherPort = true}, {.Data = Q}};
  });
  TkrUdpClient C;
  C.SetServer("127.0.0.1");
  C.SetPort(Echo.Port());
  C.SetConnectToServer(true);
  C.Open();
  TkrMemoryStream Out;
  Out.WriteString("datagram");
  Out.SetPosition(0);
  C.SendPacket(Out);
  // The copy from the other port never arrives; the first datagram read is the server's.
  TkrMemoryStream In;
  C.ReceivePacket(In, 2000);
  EXPECT_TRUE(C.PeerIsServer());
  C.Close();

  int Port = 0;
  {
    TScriptedDnsServer Gone([](const TkrByteArray&, bool) { return std::vector<TReply>{}; });
    Port = Gone.Port();
  }
  C.SetPort(Port);
  C.Open();
  C.SendPacket(Out);
  try {
    TkrMemoryStream None;
    // Far longer than any test runs: only the refusal ends this wait.
    C.ReceivePacket(None, 600000);
    FAIL() << "a datagram from a closed port";
  } catch (const EkrSocketError& E) {
    EXPECT_EQ(E.ErrorCode(), ECONNREFUSED);
  }
}
