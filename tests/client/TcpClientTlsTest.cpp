// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "client/LineClient.h"
#include "client/krTcpClientTls.h"
#include "net/krSocketUtils.h"
#include "security/TlsPeers.h"

using namespace krinet;

using namespace testpki;

namespace {

// A protocol client whose default port the test chooses, with the stream choice visible.
class TTestClient : public krtest::TLineClient<TkrTcpClientTls> {
 public:
  TTestClient() { SetTimeOut(5000); }
  int DefaultPort() const override { return DefaultPortValue; }
  bool IsStartTlsPort(int APort) const override {
    // Adds one port to the inherited answer and never takes one away; 0 stands for no extra port.
    return ExtraStartTlsPort == APort || TkrTcpClientTls::IsStartTlsPort(APort);
  }
  using TkrTcpClientTls::CreateNetworkStream;
  using TkrTcpClientTls::CreateTlsStream;
  // Counts the calls and can leave out the handshake, so the choice of mode can be tested without
  // a connection.
  void StartTls() override {
    ++StartTlsCalls;
    if (RunStartTls) TkrTcpClientTls::StartTls();
  }

  // A variable, because a test server gets its port from the system and some tests need that very
  // port to be the protocol's default.
  int DefaultPortValue = 25;
  int ExtraStartTlsPort = 0;
  int StartTlsCalls = 0;
  bool RunStartTls = true;
};

bool IsTls(TkrNetworkStream* AStream) {
  // The cast also gives null for a null stream, so a missing stream counts as not TLS.
  return dynamic_cast<TkrTlsNetworkStream*>(AStream) != nullptr;
}

// A plain-text server that switches to TLS on "STARTTLS" and then echoes lines; "notls" answers
// the switch with plain text instead.
const char* const StartTlsPeer = R"(
import socket, ssl, sys, time
cert, key, mode = sys.argv[1:4]
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(1)
print("LISTEN %d" % srv.getsockname()[1], flush=True)
conn, _ = srv.accept()
def readline(s):
    data = b""
    while not data.endswith(b"\n"):
        c = s.recv(1)
        if not c:
            return data
        data += c
    return data
conn.sendall(b"220 plain greeting\r\n")
if readline(conn).strip() != b"STARTTLS":
    conn.sendall(b"500 expected STARTTLS\r\n")
    sys.exit(0)
conn.sendall(b"220 ready to start TLS\r\n")
if mode == "notls":
    conn.sendall(b"this is not TLS at all, just plain text\r\n")
    time.sleep(3)
    sys.exit(0)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
tls = ctx.wrap_socket(conn, server_side=True)
while True:
    line = readline(tls)
    if not line:
        break
    tls.sendall(b"echo " + line)
    if line.strip() == b"QUIT":
        break
tls.close()
)";

class TcpClientTls : public ::testing::Test {
 protected:
  TPeerProcess StartTlsServer(const TIssued& ACert, const char* AMode) {
    std::string Script = Pki.Dir() + "/starttls_peer.py";
    // The temporary stream is destroyed at the end of the statement, which writes and closes the
    // file before the interpreter opens it.
    std::ofstream(Script) << StartTlsPeer;
    // The script prints "LISTEN " and its port once it is listening, so the port is known and open
    // to connections when the client starts.
    return TPeerProcess({"/usr/bin/python3", Script, ACert.CertFile, ACert.KeyFile, AMode}, "LISTEN ");
  }
  TPki Pki;
  // Built from Pki's certificate file, so it has to stay declared after Pki: members are
  // constructed in order of declaration and destroyed in reverse.
  TTrustCa Trust{Pki.Ca.CertFile};
};

}  // namespace

TEST(TcpClientTlsModes, StreamChoiceAndExplicitSwitchFollowModeAndPort) {
  struct Case {
    TkrClientTlsMode Mode;
    int Port;
    bool TlsAtConnect;
    bool StartTlsNeeded;
  };
  // With the default port 25, ctNone stays plain even on 465 and ctImplicit uses TLS even on 25.
  // ctExplicit starts plain on both and asks for the switch. ctAutomatic follows the port: plain
  // and then STARTTLS on 25 and 587, TLS from the first byte on 465. No row has both results true,
  // since a stream that is already TLS needs no switch.
  const Case Cases[] = {
      {ctNone, 25, false, false},      {ctNone, 465, false, false},     {ctAutomatic, 25, false, true},
      {ctAutomatic, 465, true, false}, {ctAutomatic, 587, false, true}, {ctImplicit, 25, true, false},
      {ctExplicit, 25, false, true},   {ctExplicit, 465, false, true},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(testing::Message() << "mode " << C.Mode << " port " << C.Port);
    TTestClient Client;
    // Needed because this client never connects, so a real handshake would have nothing to run on.
    Client.RunStartTls = false;
    Client.SetUseTLS(C.Mode);
    Client.SetPort(C.Port);
    EXPECT_EQ(IsTls(Client.CreateNetworkStream().get()), C.TlsAtConnect);
    EXPECT_EQ(Client.StartTlsIfNeeded(), C.StartTlsNeeded);
    // Checks that the returned value agrees with what was done: true goes with one call of
    // StartTls, false with none.
    EXPECT_EQ(Client.StartTlsCalls, C.StartTlsNeeded ? 1 : 0);
  }
  // A protocol that names a second STARTTLS port (submission on 587) keeps ctAutomatic plain there too.
  for (int Port : {25, 587, 465}) {
    SCOPED_TRACE(Port);
    TTestClient Client;
    Client.RunStartTls = false;
    Client.ExtraStartTlsPort = 587;
    Client.SetUseTLS(ctAutomatic);
    Client.SetPort(Port);
    EXPECT_EQ(IsTls(Client.CreateNetworkStream().get()), Port == 465);
    EXPECT_EQ(Client.StartTlsIfNeeded(), Port != 465);
  }
}

TEST(TcpClientTlsModes, TlsStreamCarriesTheClientsSettings) {
  TTestClient Client;
  int Changes = 0;
  // Attached after construction, so the time-out set by the constructor is not counted.
  Client.OnChanged = [&](TkrObject*) { ++Changes; };
  Client.SetServer("mail.example.test");
  Client.SetCertificateFlags({cfIgnoreDateInvalid});
  Client.SetCertChainFlags({rfCheckEndOnly});
  Client.SetCertChainRetrievalTimeout(1234);
  Client.SetTLSFlags({tfUseTLS12, tfUseTLS13});
  Client.SetUseSystemTLSFlags(false);
  Client.SetSendRootCertificate(true);
  Client.SetUseStrongCryptoAlgorithms(true);
  Client.SetSecurityPackage("OpenSSL");
  Client.SetSecurityPackage("OpenSSL");  // unchanged: no notification
  // Nine different settings changed, one notification each; the repeated security package is the
  // tenth call and adds nothing.
  EXPECT_EQ(Changes, 9);
  auto Stream = Client.CreateTlsStream();
  auto* S = dynamic_cast<TkrTlsNetworkStream*>(Stream.get());
  ASSERT_NE(S, nullptr);
  // The server name becomes the name the certificate is checked against.
  EXPECT_EQ(S->TargetName(), "mail.example.test");
  EXPECT_EQ(S->CertificateFlags(), TkrCertificateVerifyFlags{cfIgnoreDateInvalid});
  EXPECT_EQ(S->CertChainFlags(), TkrCertificateChainVerifyFlags{rfCheckEndOnly});
  EXPECT_EQ(S->CertChainRetrievalTimeout(), 1234);
  EXPECT_EQ(S->TLSFlags(), (TkrTlsFlags{tfUseTLS12, tfUseTLS13}));
  EXPECT_FALSE(S->UseSystemTLSFlags());
  EXPECT_TRUE(S->SendRootCertificate());
  EXPECT_TRUE(S->UseStrongCryptoAlgorithms());
  EXPECT_EQ(S->SecurityPackage(), "OpenSSL");

  // The stream's events reach the client's, with the client as Sender.
  TkrObject* VerifySender = nullptr;
  Client.OnVerifyServer = [&](TkrObject* Sender, TkrCertificate*, const std::string& AText, int ACode,
                              bool& AVerified) {
    VerifySender = Sender;
    EXPECT_EQ(AText, "text");
    EXPECT_EQ(ACode, 7);
    AVerified = true;
  };
  bool Verified = false;
  // Calls the stream's event by hand, as a handshake would, to test the forwarding without a peer.
  // The flag goes by reference, so the client's answer has to come back through both handlers.
  S->OnVerifyPeer(S, nullptr, "text", 7, Verified);
  EXPECT_EQ(VerifySender, &Client);
  EXPECT_TRUE(Verified);
  TkrObject* CertSender = nullptr;
  Client.OnGetCertificate = [&](TkrObject* Sender, TkrCertificate*&, TkrCertificateList&, bool&) {
    CertSender = Sender;
  };
  TkrCertificate* Cert = nullptr;
  TkrCertificateList List(false);
  bool Handled = false;
  S->OnGetCertificate(S, Cert, List, Handled);
  // The sender passed in was the stream; the application must see its client instead, as it knows
  // nothing of the stream.
  EXPECT_EQ(CertSender, &Client);
}

TEST_F(TcpClientTls, ImplicitTlsAgainstSServerVerifiesAndCarriesData) {
  auto Cert = Pki.Issue("server", TOptions());
  for (TkrClientTlsMode Mode : {ctImplicit, ctAutomatic}) {
    SCOPED_TRACE(Mode);
    // Started anew for each mode, because -naccept 1 lets a server take one connection.
    TSServer Server({"-cert", Cert.CertFile, "-key", Cert.KeyFile, "-rev", "-naccept", "1"});
    TTestClient Client;
    Client.SetServer("localhost");
    Client.SetPort(Server.Port);  // not the default port: ctAutomatic starts with TLS too
    Client.SetUseTLS(Mode);
    int Calls = 0;
    Client.OnVerifyServer = [&](TkrObject* Sender, TkrCertificate* ACert, const std::string& AText, int ACode,
                                bool& AVerified) {
      ++Calls;
      EXPECT_EQ(Sender, &Client);
      // The handler is called for a good certificate too, with the flag already true and code 0;
      // it can still change the result.
      EXPECT_TRUE(AVerified);
      EXPECT_EQ(ACode, 0);
      EXPECT_EQ(AText, "The operation completed successfully");
      // A fatal assertion inside the lambda leaves just the lambda, which is enough to keep the
      // next line from using a null pointer.
      ASSERT_NE(ACert, nullptr);
      EXPECT_EQ(ACert->IssuerName(), Pki.CaName());
    };
    Client.Open();
    EXPECT_EQ(Calls, 1);
    EXPECT_TRUE(IsTls(Client.Connection().GetNetworkStream()));
    Client.WriteLine("implicit");
    EXPECT_EQ(Client.ReadLine(), "ticilpmi\n");
    Client.Close();
    EXPECT_FALSE(Client.Active());
    // TLS began with the connection, so the explicit switch must not have run as well.
    EXPECT_EQ(Client.StartTlsCalls, 0);
  }
}

TEST_F(TcpClientTls, StartTlsSwitchesAnOpenPlainConnection) {
  auto Cert = Pki.Issue("server", TOptions());
  struct Case {
    TkrClientTlsMode Mode;
    bool CallStartTlsDirectly;
  };
  // StartTls is called directly for ctNone because that mode never asks for the switch by itself.
  // The two other modes go through StartTlsIfNeeded.
  const Case Cases[] = {{ctNone, true}, {ctExplicit, false}, {ctAutomatic, false}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Mode);
    TPeerProcess Peer = StartTlsServer(Cert, "tls");
    TTestClient Client;
    Client.SetServer("localhost");
    Client.SetPort(Peer.Port);
    Client.DefaultPortValue = Peer.Port;  // ctAutomatic on the protocol's default port: STARTTLS
    Client.SetUseTLS(C.Mode);
    Client.Open();
    EXPECT_FALSE(IsTls(Client.Connection().GetNetworkStream()));
    EXPECT_EQ(Client.ReadLine(), "220 plain greeting\r\n");
    Client.WriteLine("STARTTLS");
    // The plain reply must be read to its end before the switch, or its bytes would be taken for
    // the start of the TLS handshake.
    EXPECT_EQ(Client.ReadLine(), "220 ready to start TLS\r\n");
    if (C.CallStartTlsDirectly)
      Client.StartTls();
    else
      EXPECT_TRUE(Client.StartTlsIfNeeded());
    EXPECT_TRUE(IsTls(Client.Connection().GetNetworkStream()));
    // A direct StartTls turns ctNone into ctExplicit, so the setting agrees with the encrypted
    // link; the other modes keep their value.
    EXPECT_EQ(Client.UseTLS(), C.Mode == ctNone ? ctExplicit : C.Mode);
    Client.WriteLine("over TLS");
    EXPECT_EQ(Client.ReadLine(), "echo over TLS\r\n");
    Client.WriteLine("QUIT");
    // The peer still echoes QUIT and then leaves its loop, so reading the echo sees the session
    // through to its end.
    EXPECT_EQ(Client.ReadLine(), "echo QUIT\r\n");
    Client.Close();
  }
}

TEST_F(TcpClientTls, StartTlsWithAPeerThatStaysPlainClosesTheClient) {
  auto Cert = Pki.Issue("server", TOptions());
  TPeerProcess Peer = StartTlsServer(Cert, "notls");
  TTestClient Client;
  Client.SetServer("localhost");
  Client.SetPort(Peer.Port);
  Client.Open();
  // The text does not matter here, but the greeting and the reply to STARTTLS have to be taken off
  // the stream before the handshake.
  Client.ReadLine();
  Client.WriteLine("STARTTLS");
  Client.ReadLine();
  EXPECT_THROW(Client.StartTls(), EkrSSPIError);
  // After a failed handshake the connection can serve neither as plain text nor as TLS, so the
  // client has to be closed and not fall back.
  EXPECT_FALSE(Client.Active());
  // The mode changes even though the switch failed.
  EXPECT_EQ(Client.UseTLS(), ctExplicit);
}

TEST_F(TcpClientTls, ServerVerificationOutcomeDecidesTheOpen) {
  // Valid and from the trusted CA, but issued for another name than the "localhost" the client
  // connects to, so the name is the one thing wrong.
  TOptions OtherName;
  OtherName.CommonName = "other.example.test";
  OtherName.AltNames = {"DNS:other.example.test"};
  TOptions Expired;
  // Valid from ten days ago until two days ago, so it has expired on any run.
  Expired.NotBeforeDays = -10;
  Expired.NotAfterDays = -2;
  TOptions Trusted;
  // aeLeave installs a handler that changes nothing, which shows that its presence alone does not
  // accept a certificate; aeNoHandler installs none.
  enum TAnswer { aeLeave, aeAccept, aeRefuse, aeNoHandler };
  struct Case {
    const char* Name;
    TOptions Options;
    TkrCertificateVerifyFlags Flags;
    TAnswer Answer;
    int Error;  // 0: the open succeeds
  };
  // The flags and the handler are two separate ways past a failed check. The last row runs the
  // other way: nothing is wrong, and the handler refuses. Its -1 is a mark of this table and not
  // an expected code, because 0 already means that the open succeeds.
  const Case Cases[] = {
      {"wrong name", OtherName, {}, aeLeave, static_cast<int>(CERT_E_CN_NO_MATCH)},
      {"wrong name ignored", OtherName, {cfIgnoreCommonNameInvalid}, aeLeave, 0},
      {"wrong name accepted by the handler", OtherName, {}, aeAccept, 0},
      {"expired, no handler", Expired, {}, aeNoHandler, static_cast<int>(CERT_E_EXPIRED)},
      {"expired ignored", Expired, {cfIgnoreDateInvalid}, aeNoHandler, 0},
      {"trusted but refused by the handler", Trusted, {}, aeRefuse, 0 - 1},
  };
  int N = 0;
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    // The counter gives the certificates different names, server0, server1 and so on.
    auto Cert = Pki.Issue("server" + std::to_string(N++), C.Options);
    TSServer Server({"-cert", Cert.CertFile, "-key", Cert.KeyFile, "-rev", "-naccept", "1"});
    TTestClient Client;
    Client.SetServer("localhost");
    Client.SetPort(Server.Port);
    Client.SetUseTLS(ctImplicit);
    Client.SetCertificateFlags(C.Flags);
    if (C.Answer != aeNoHandler)
      Client.OnVerifyServer = [&](TkrObject*, TkrCertificate*, const std::string&, int, bool& AVerified) {
        if (C.Answer == aeAccept) AVerified = true;
        if (C.Answer == aeRefuse) AVerified = false;
      };
    if (C.Error == 0) {
      Client.Open();
      Client.WriteLine("ok");
      EXPECT_EQ(Client.ReadLine(), "ko\n");
      Client.Close();
      continue;
    }
    try {
      Client.Open();
      // Reached when no exception came. FAIL returns from the test function, so the remaining
      // cases do not run.
      FAIL() << "the open succeeded";
    } catch (const EkrSocketError& E) {
      // The check itself found no error, so the exception carries its status 0 and success text;
      // the refusal shows in the exception alone.
      if (C.Error == -1) {
        EXPECT_EQ(E.ErrorCode(), 0);  // a verified certificate refused: status 0 and its text
        EXPECT_EQ(E.Message(), "The operation completed successfully");
      } else {
        EXPECT_EQ(E.ErrorCode(), C.Error);
        EXPECT_EQ(E.Message(), C.Error == static_cast<int>(CERT_E_EXPIRED) ? "certificate has expired"
                                                                           : "hostname mismatch");
      }
    }
    EXPECT_FALSE(Client.Active());
  }
}

TEST_F(TcpClientTls, ClientCertificateFromPemThroughOnGetCertificate) {
  auto ServerCert = Pki.Issue("server", TOptions());
  TOptions ClientOptions;
  // Marks the certificate for client use, as a server checks that purpose when it verifies a
  // client.
  ClientOptions.ExtendedKeyUsage = "clientAuth";
  auto ClientIssued = Pki.Issue("client", ClientOptions);
  auto ClientCert = TkrCertificate::LoadFromPemFile(ClientIssued.CertFile, ClientIssued.KeyFile);
  // -Verify demands a client certificate and -verify_return_error ends the handshake if its check
  // fails, so a session that carries data proves that the right certificate was sent.
  TSServer Server({"-cert", ServerCert.CertFile, "-key", ServerCert.KeyFile, "-Verify", "1", "-CAfile",
                   Pki.Ca.CertFile, "-verify_return_error", "-rev", "-naccept", "1"});
  TTestClient Client;
  Client.SetServer("localhost");
  Client.SetPort(Server.Port);
  Client.SetUseTLS(ctImplicit);
  TkrObject* Sender = nullptr;
  Client.OnGetCertificate = [&](TkrObject* ASender, TkrCertificate*& ACert, TkrCertificateList&,
                                bool& Handled) {
    Sender = ASender;
    // Hands out a bare pointer while ClientCert stays the owner, so the certificate has to outlive
    // its use by the client.
    ACert = ClientCert.get();
    Handled = true;
  };
  Client.Open();
  EXPECT_EQ(Sender, &Client);
  Client.WriteLine("cert");
  // In TLS 1.3 the client can finish its handshake before the server has checked the certificate,
  // so the answer to this line is the real proof of acceptance.
  EXPECT_EQ(Client.ReadLine(), "trec\n");
  Client.Close();
  // Reads the certificate after the close, to show that the client did not destroy an object it
  // was lent.
  EXPECT_NE(ClientCert->SubjectName(), "");  // still the application's object
}
