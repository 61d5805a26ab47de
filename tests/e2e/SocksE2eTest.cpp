// SPDX-License-Identifier: MIT
// The SMTP client through real SOCKS proxies (Dante, microsocks, OpenSSH's dynamic forwarding) to
// the local Postfix: plain, STARTTLS with a login and implicit TLS, and the proxies' own refusals.
#include <gtest/gtest.h>

#include <string>

#include "client/krSocks.h"
#include "e2e/SocksEnv.h"
#include "e2e/TestEnv.h"
#include "mime/krMailMessage.h"
#include "smtp/krSmtp.h"

using namespace krinet;

namespace {

struct TProxy {
  const char* Name;
  TkrFirewallType Type;
  int Port;
  bool Login;
};

// Has to run before Open. The login set here is the proxy's own, separate from the user name and
// password the client gives the mail server.
void UseProxy(TkrSmtp& ASmtp, const TProxy& AProxy) {
  const auto& S = krtest::GetSocksEnv();
  TkrFirewallSettings& F = ASmtp.FirewallSettings();
  F.SetServer(S.Host);
  F.SetPort(AProxy.Port);
  F.SetFirewallType(AProxy.Type);
  F.SetUserName(AProxy.Login ? S.User : "");
  F.SetPassword(AProxy.Login ? S.Password : "");
}

}  // namespace

// Six proxies times three targets give 18 sessions, each with its own client and message. The
// assertions inside the loops end the whole test, so the first pairing that fails is the last one
// tried, and SCOPED_TRACE names it.
TEST(SocksE2e, MessagesReachPostfixThroughEachProxyPlainWithStartTlsAndWithImplicitTls) {
  KR_REQUIRE_SOCKS();
  const auto& Env = krtest::GetTestEnv();
  const auto& S = krtest::GetSocksEnv();
  const TProxy Proxies[] = {
      {"dante socks4", ftSocks4, S.Dante, false},
      {"dante socks5", ftSocks5, S.Dante, false},
      {"microsocks socks5 login", ftSocks5, S.Microsocks, true},
      {"ssh -D socks4", ftSocks4, S.Ssh, false},
      {"ssh -D socks4a", ftSocks4a, S.Ssh, false},
      {"ssh -D socks5", ftSocks5, S.Ssh, false},
  };
  struct TTarget {
    const char* Name;
    int Port;
    TkrClientTlsMode Tls;
    bool Login;
  };
  const TTarget Targets[] = {{"plain", Env.PortPlain, ctNone, false},
                             {"STARTTLS with login", Env.PortSubmission, ctExplicit, true},
                             {"implicit TLS", Env.PortSmtps, ctImplicit, true}};
  // A mailbox no other test clears: the servers are shared with tests that run at the same time.
  const std::string To = Env.Address("postmaster");
  // Clears what an earlier run left behind: a failed assertion returns before the clearing at the
  // end. It also keeps the polling short, as each poll reads every message in the mailbox.
  krtest::ClearMaildir(To);
  for (const TProxy& P : Proxies) {
    for (const TTarget& T : Targets) {
      SCOPED_TRACE(std::string(P.Name) + " to " + T.Name);
      // Unique to this pairing, so mail from an earlier pairing cannot pass for this one.
      const std::string Marker = krtest::UniqueMarker("socks");
      TkrSmtp Smtp;
      Smtp.SetServer("localhost");  // the name the proxy resolves (4a and 5) and TLS verifies
      Smtp.SetPort(T.Port);
      Smtp.SetUseTLS(T.Tls);
      Smtp.SetTimeOut(15000);
      Smtp.SetHostName("client.krinet.test");
      // Independent of the proxy's login: microsocks with the submission port uses both, one for
      // the proxy and one for Postfix.
      if (T.Login) {
        Smtp.SetUserName(Env.User);
        Smtp.SetPassword(Env.Password);
      }
      UseProxy(Smtp, P);
      TkrMailMessage Message;
      Message.BuildMessage("Through the proxy.\r\n.leading dot\r\n" + Marker, "");
      Message.From().SetFullAddress("sender@" + Env.MailDomain);
      Message.ToList().Add(To);
      Message.SetSubject("Proxy " + Marker);
      // One assertion around all three steps, so a throw in any of them ends the test at once
      // instead of waiting 15 seconds for mail that was never sent.
      ASSERT_NO_THROW({
        Smtp.Open();
        Smtp.Send(&Message);
        Smtp.Close();
      });
      auto Delivered = krtest::WaitForMessageContaining(To, Marker);
      ASSERT_TRUE(Delivered.has_value());
      EXPECT_NE(Delivered->Content.find("Subject: Proxy " + Marker + "\n"), std::string::npos);
      // The Maildir stores lines ending in LF, hence "\n" where the message was built with CR LF.
      // The line break right before ".leading dot" makes the check exact: a dot left doubled by
      // the transfer would not match.
      EXPECT_NE(Delivered->Content.find("Through the proxy.\n.leading dot\n" + Marker), std::string::npos);
      // Postfix notes TLS in its Received field exactly when the session ran it.
      EXPECT_EQ(Delivered->Content.find("(using TLS") != std::string::npos, T.Tls != ctNone)
          << Delivered->Content.substr(0, 600);
    }
  }
  krtest::ClearMaildir(To);
}

TEST(SocksE2e, RefusalsOfRealProxiesRaiseTheirTextAndLeaveTheClientClosed) {
  KR_REQUIRE_SOCKS();
  const auto& Env = krtest::GetTestEnv();
  const auto& S = krtest::GetSocksEnv();
  // Listening on port 0 lets the system pick a free port, which Port() then reports. Probe is
  // local to the lambda and is gone before any case connects.
  const int Closed = [] {
    // A loopback port nothing listens on.
    TkrTcpServerConnection Probe;
    Probe.SetNetworkStream(std::make_unique<TkrNetworkStream>());
    Probe.Listen("127.0.0.1", 0);
    return Probe.Port();
  }();
  struct TCase {
    const char* Name;
    TProxy Proxy;
    std::string Password;  // for the login proxy
    int TargetPort;
    // The numbering depends on the protocol: 91 comes from a SOCKS 4 reply, 5 from a SOCKS 5
    // reply, and 255 is the method number by which a SOCKS 5 proxy turns down all the methods
    // offered.
    int Code;
    std::string Message;
  };
  // The first three cases aim at a working Postfix port, so the refusal can only concern the login
  // or the protocol. The last three aim at the closed port, and the same failure is reported
  // differently: SOCKS 5 names the reason, SOCKS 4 has only its general rejection, and ssh is
  // expected to drop the connection.
  const TCase Cases[] = {
      {"microsocks wrong password",
       {"", ftSocks5, S.Microsocks, true},
       "wrong",
       Env.PortPlain,
       2,
       "SOCKS error: authentication failed"},
      {"microsocks without a login",
       {"", ftSocks5, S.Microsocks, false},
       "",
       Env.PortPlain,
       255,
       "SOCKS error: No acceptable authentication methods"},
      {"dante refuses socks4a",
       {"", ftSocks4a, S.Dante, false},
       "",
       Env.PortPlain,
       91,
       "SOCKS error: request rejected or failed"},
      {"dante socks5 closed port",
       {"", ftSocks5, S.Dante, false},
       "",
       Closed,
       5,
       "SOCKS error: Connection refused"},
      {"dante socks4 closed port",
       {"", ftSocks4, S.Dante, false},
       "",
       Closed,
       91,
       "SOCKS error: request rejected or failed"},
      {"ssh -D closed port",
       {"", ftSocks5, S.Ssh, false},
       "",
       Closed,
       KR_SOCKS_PROXY_CLOSED,
       GetSocksErrorText(KR_SOCKS_PROXY_CLOSED)},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TkrSmtp Smtp;
    Smtp.SetServer("localhost");
    Smtp.SetPort(C.TargetPort);
    Smtp.SetTimeOut(15000);
    UseProxy(Smtp, C.Proxy);
    // Must follow UseProxy, which has just set the right password; the user name stays the right
    // one.
    if (C.Proxy.Login) Smtp.FirewallSettings().SetPassword(C.Password);
    try {
      Smtp.Open();
      ADD_FAILURE() << "the proxy let the client through";
    } catch (const EkrSocksFirewallError& E) {
      EXPECT_EQ(E.Message(), C.Message);
      EXPECT_EQ(E.ErrorCode(), C.Code);
    } catch (const EkrException& E) {
      // Handlers are tried in order, so this one gets only library errors that are not the
      // expected type. The failure is recorded and the next case still runs.
      ADD_FAILURE() << "another error: " << E.Message();
    }
    EXPECT_FALSE(Smtp.Active());
  }
}
