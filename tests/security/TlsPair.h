// SPDX-License-Identifier: MIT
// A TLS client context and the library's own server context wired together through memory, so
// that handshakes, records and closing can be driven without sockets.
#pragma once

#include <memory>
#include <string>

#include "security/TestPki.h"
#include "security/krSspiTls.h"

using namespace krinet;

namespace testpki {

inline void Put(TkrMemoryStream& AStream, const TkrByteArray& ABytes) {
  AStream.Clear();
  if (!ABytes.empty()) AStream.WriteBuffer(ABytes.data(), static_cast<std::int64_t>(ABytes.size()));
  AStream.SetPosition(0);
}

inline TkrByteArray Rest(TkrMemoryStream& AStream) {
  TkrByteArray B(AStream.Memory() + AStream.Position(), AStream.Memory() + AStream.Size());
  return B;
}

class TTlsPair {
 public:
  explicit TTlsPair(const TIssued& AServer)
      : ServerCert(TkrCertificate::LoadFromPemFile(AServer.CertFile, AServer.KeyFile)) {
    Client.SetTargetName("localhost");
    // The TLS 1.2 handshake shape unless a test asks for TLS 1.3: its states are what most tests check,
    // and a 1.3 server's session tickets would overwrite the client's verification status.
    Server.SetTLSFlags({tfUseTLS, tfUseTLS11, tfUseTLS12});
  }

  // Runs the handshake to its end on both sides. The client's certificate list is offered when
  // the server asks for one. Returns the client's last state.
  TkrTlsState Handshake(TkrCertificateList* AClientCerts = nullptr) {
    TkrCertificateList None(false), ServerList(false);
    ServerList.Add(ServerCert.get());
    TkrMemoryStream C2S, S2C;
    ClientState = Client.Handshake(C2S, None, false);
    bool ClientDone = false, ServerDone = false;
    for (int Round = 0; Round < 10 && !(ClientDone && ServerDone); ++Round) {
      if (!ServerDone && C2S.Size() > 0) {
        TkrMemoryStream S;
        Put(S, Rest(C2S));
        C2S.Clear();
        ServerState = Server.Handshake(S, ServerList, false);
        if (ServerState == tlsSendToken || ServerState == tlsOk) Put(S2C, Rest(S));
        ServerDone = ServerState == tlsOk;
      }
      if (S2C.Size() > 0) {
        if (ClientDone) {
          // Records after the handshake (session tickets) go through the record layer.
          TkrMemoryStream Plain, Extra;
          Client.Decrypt(S2C, Plain, Extra);
          S2C.Clear();
          continue;
        }
        TkrMemoryStream C;
        Put(C, Rest(S2C));
        S2C.Clear();
        ClientState = Client.Handshake(C, None, false);
        if (ClientState == tlsNeedCertificate)
          ClientState = Client.Handshake(C, AClientCerts ? *AClientCerts : None, true);
        if (ClientState == tlsSendToken) Put(C2S, Rest(C));
        if (ClientState == tlsExtraData) LeftOver = Rest(C);
        ClientDone = ClientState == tlsOk || ClientState == tlsExtraData ||
                     (ClientState == tlsSendToken && Client.HandshakeComplete());
      }
    }
    return ClientState;
  }

  TkrTlsClientSspi Client;
  TkrTlsServerSspi Server;
  std::unique_ptr<TkrCertificate> ServerCert;
  TkrTlsState ClientState = tlsIdle;
  TkrTlsState ServerState = tlsIdle;
  TkrByteArray LeftOver;
};

}  // namespace testpki
