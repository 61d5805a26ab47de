// SPDX-License-Identifier: MIT
// The whole-reply limit under TLS: a peer that sends the bytes of one TLS record a few at a time
// keeps each read of the TLS stream busy below the inactivity limit, yet the reply must still end at
// the reply limit.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "client/krTcpCommandClient.h"
#include "security/TlsPeers.h"

using namespace krinet;

namespace {

using namespace testpki;

// Python's ssl on memory BIOs, so the encrypted bytes can be sent as slowly as the test wants.
const char* const DrippingTlsPeer = R"(
import socket, ssl, sys, time
cert, key = sys.argv[1], sys.argv[2]
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(1)
print("LISTEN %d" % srv.getsockname()[1], flush=True)
conn, _ = srv.accept()
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
tls = ctx.wrap_bio(inc, out, server_side=True)
def flush():
    data = out.read()
    if data:
        conn.sendall(data)
while True:
    try:
        tls.do_handshake()
        break
    except ssl.SSLWantReadError:
        flush()
        data = conn.recv(65536)
        if not data:
            sys.exit(0)
        inc.write(data)
flush()
tls.write(b"220 " + b"x" * 200 + b"\r\n")
record = out.read()
conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
try:
    for b in record:
        conn.sendall(bytes([b]))
        time.sleep(0.05)
except OSError:
    pass
)";

class TTlsLineClient : public TkrTcpCommandClient {
 public:
  using TkrTcpCommandClient::TkrTcpCommandClient;
  int ParseResponseCode(const std::string& ALine) override {
    return ALine.size() >= 4 && ALine[3] == ' ' ? std::atoi(ALine.substr(0, 3).c_str()) : 0;
  }

 protected:
  void OpenSession() override { WaitResponse({220}); }
};

TEST(TlsReplyLimit, ARecordDrippedInPiecesEndsAtTheReplyLimit) {
  TPki Pki;
  TTrustCa Trust{Pki.Ca.CertFile};
  const auto Cert = Pki.Issue("server", TOptions());
  const std::string Script = Pki.Dir() + "/dripping_tls_peer.py";
  std::ofstream(Script) << DrippingTlsPeer;
  TPeerProcess Peer({"/usr/bin/python3", Script, Cert.CertFile, Cert.KeyFile}, "LISTEN ");
  ASSERT_GT(Peer.Port, 0);

  TTlsLineClient C;
  C.SetServer("localhost");
  C.SetPort(Peer.Port);
  C.SetUseTLS(ctImplicit);
  C.SetTimeOut(2000);      // each byte comes well inside this
  C.SetReplyTimeOut(800);  // the greeting as a whole may take this long
  const auto Start = std::chrono::steady_clock::now();
  try {
    C.Open();
    ADD_FAILURE() << "the dripped greeting was accepted";
  } catch (const EkrSocketError& E) {
    EXPECT_EQ(E.ErrorCode(), KR_SOCKET_TIMEOUT) << E.what();
  }
  // About 12 s of dripping at 50 ms a byte: bounded by the 0.8 s limit (generous for slow machines).
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::milliseconds(4000));
  EXPECT_FALSE(C.Active());
}

}  // namespace
