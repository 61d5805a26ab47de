// SPDX-License-Identifier: MIT
// The network stream that puts TLS between a connection and its socket. Callers keep reading and
// writing plain bytes; the stream runs the handshake through the connection's next-action requests,
// encrypts and decrypts records, and sends the closing message.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "net/krSocket.h"
#include "security/krCertificate.h"
#include "security/krSspiTls.h"

namespace krinet {

/// Asked when the peer wants a certificate: set ACertificate (or add to AExtraCerts); the stream does
/// not take ownership.
using TkrGetCertificateEvent = std::function<void(TkrObject* Sender, TkrCertificate*& ACertificate,
                                                  TkrCertificateList& AExtraCerts, bool& Handled)>;
/// Told the outcome of the peer verification; AVerified may be changed either way.
using TkrVerifyPeerEvent =
    std::function<void(TkrObject* Sender, TkrCertificate* ACertificate, const std::string& AStatusText,
                       int AStatusCode, bool& AVerified)>;

/// The network stream with TLS: plain bytes in and out, records on the socket; the handshake runs as the
/// connection asks.
class TkrTlsNetworkStream : public TkrNetworkStream {
 public:
  TkrTlsNetworkStream();
  ~TkrTlsNetworkStream() override;

  /// Takes over the connection of ASource (the plain stream of an open connection, for STARTTLS).
  void Assign(TkrNetworkStream* ASource) override;
  /// Sends the TLS closing message when ANotifyPeer, then closes the connection.
  void Close(bool ANotifyPeer) override;
  /// The session is announced ready by the handshake itself, not by the connection.
  void StreamReady() override;
  /// Decrypts what the peer sent into AData; false when nothing could be read yet.
  bool ReadData(TkrStream* AData) override;
  /// Encrypts AData and sends it; false when the socket takes nothing more now.
  bool WriteData(TkrStream* AData) override;
  /// The plain bytes read at a time.
  int GetReadBatchSize() override;
  /// The bytes written at a time: the connection's batch plus the overhead of a record.
  int GetWriteBatchSize() override;
  /// Whether the bandwidth limit stops sending for now.
  bool IsProceedLimit() override;
  /// Starts counting progress anew.
  void InitProgress() override;
  /// Adds ABytes to RawBytesProceed.
  void UpdateProgress(std::int64_t ABytes) override;
  /// Starts the handshake as the client.
  void OpenClientSession() override;
  /// Starts the handshake as the server.
  void OpenServerSession() override;

  /// Runs one step of the handshake; what it produces is sent, the decrypted bytes that follow go to AOutput.
  void HandshakeStep(TkrStream* AOutput);
  /// Hands the peer bytes of AInput to the session; plain bytes go to AOutput.
  void ProcessInput(TkrMemoryStream& AInput, TkrStream* AOutput);
  /// Sends the encrypted bytes not yet sent; false when the socket took not all of them.
  bool SendPending(TkrStream* AData, std::int64_t ACount);
  /// Checks the peer's certificate and raises OnVerifyPeer; raises EkrSocketError when it stays unverified.
  void VerifyPeer();
  /// Ends the session's context.
  void FreeContext();

  /// The context of the current session (nullptr before the first one).
  TkrTlsSspi* Context();
  /// The state of the session (the handshake's progress).
  TkrTlsState State() const { return FState; }
  /// Whether the peer's certificate was accepted.
  bool Verified() const { return FVerified; }
  /// Socket bytes counted so far (see UpdateProgress).
  std::int64_t RawBytesProceed() const { return FRawCounter; }

  /// Every setting at once; each setter below changes one of them. A change reaches the context of
  /// the current session at once.
  const TkrTlsSettings& TlsSettings() const { return FSettings; }
  /// Sets every TLS setting at once.
  void SetTlsSettings(const TkrTlsSettings& AValue);

  /// Certificate errors accepted anyway (see TkrTcpClientTls::CertificateFlags).
  TkrCertificateVerifyFlags CertificateFlags() const { return FSettings.CertificateFlags; }
  /// Sets CertificateFlags.
  void SetCertificateFlags(TkrCertificateVerifyFlags AValue) {
    Set(&TkrTlsSettings::CertificateFlags, AValue);
  }
  /// The name checked against the peer's certificate and sent for SNI (client sessions).
  const std::string& TargetName() const { return FSettings.TargetName; }
  /// Sets TargetName.
  void SetTargetName(const std::string& AValue) { Set(&TkrTlsSettings::TargetName, AValue); }
  /// The TLS versions allowed.
  TkrTlsFlags TLSFlags() const { return FSettings.TLSFlags; }
  /// Sets TLSFlags.
  void SetTLSFlags(TkrTlsFlags AValue) { Set(&TkrTlsSettings::TLSFlags, AValue); }
  /// Whether a server session asks the client for a certificate; default false.
  bool RequestClientCertificate() const { return FSettings.RequestClientCertificate; }
  /// Sets RequestClientCertificate.
  void SetRequestClientCertificate(bool AValue) { Set(&TkrTlsSettings::RequestClientCertificate, AValue); }
  /// The security package that runs TLS; empty takes OpenSSL.
  const std::string& SecurityPackage() const { return FSettings.SecurityPackage; }
  /// Sets SecurityPackage.
  void SetSecurityPackage(const std::string& AValue) { Set(&TkrTlsSettings::SecurityPackage, AValue); }
  /// Whether only strong algorithms are allowed (OpenSSL security level 3); default false.
  bool UseStrongCryptoAlgorithms() const { return FSettings.UseStrongCryptoAlgorithms; }
  /// Sets UseStrongCryptoAlgorithms.
  void SetUseStrongCryptoAlgorithms(bool AValue) { Set(&TkrTlsSettings::UseStrongCryptoAlgorithms, AValue); }
  /// Whether a self-signed root goes with the own certificate chain; default false.
  bool SendRootCertificate() const { return FSettings.SendRootCertificate; }
  /// Sets SendRootCertificate.
  void SetSendRootCertificate(bool AValue) { Set(&TkrTlsSettings::SendRootCertificate, AValue); }
  /// Revocation checking of the peer's chain (see TkrCertificateChainVerifyFlag; the cache flags have no
  /// effect on Linux).
  TkrCertificateChainVerifyFlags CertChainFlags() const { return FSettings.CertChainFlags; }
  /// Sets CertChainFlags.
  void SetCertChainFlags(TkrCertificateChainVerifyFlags AValue) {
    Set(&TkrTlsSettings::CertChainFlags, AValue);
  }
  /// Time limit for fetching chain data in milliseconds; no effect on Linux.
  int CertChainRetrievalTimeout() const { return FSettings.CertChainRetrievalTimeout; }
  /// Sets CertChainRetrievalTimeout.
  void SetCertChainRetrievalTimeout(int AValue) { Set(&TkrTlsSettings::CertChainRetrievalTimeout, AValue); }
  /// Whether the system's TLS version choice applies; no effect on Linux.
  bool UseSystemTLSFlags() const { return FSettings.UseSystemTLSFlags; }
  /// Sets UseSystemTLSFlags.
  void SetUseSystemTLSFlags(bool AValue) { Set(&TkrTlsSettings::UseSystemTLSFlags, AValue); }
  /// The security level the server's chain is verified at (see TkrTlsSettings).
  int CertificateSecurityLevel() const { return FSettings.CertificateSecurityLevel; }
  /// Sets the security level the server's chain is verified at.
  void SetCertificateSecurityLevel(int AValue) { Set(&TkrTlsSettings::CertificateSecurityLevel, AValue); }
  /// The CRL file consulted for revocation checking (see TkrTlsSettings).
  const std::string& CrlFile() const { return FSettings.CrlFile; }
  /// Sets the CRL file consulted for revocation checking.
  void SetCrlFile(const std::string& AValue) { Set(&TkrTlsSettings::CrlFile, AValue); }
  /// A server session's own certificate (with its key), offered when the session asks for it;
  /// not owned. OnGetCertificate can supply it instead.
  TkrCertificate* ServerCertificate() const { return FServerCertificate; }
  /// Sets ServerCertificate (not owned).
  void SetServerCertificate(TkrCertificate* AValue) { FServerCertificate = AValue; }

  /// Limit in ms on the whole handshake, however often bytes arrive: 0 (default) twice the
  /// connection's TimeOut, KR_INFINITE none. A handshake still running then fails as timed out.
  int HandshakeTimeOut() const { return FHandshakeTimeOut; }
  /// Sets the limit on the whole handshake.
  void SetHandshakeTimeOut(int AValue) { FHandshakeTimeOut = AValue; }

  /// Raised when the peer asks for a certificate.
  TkrGetCertificateEvent OnGetCertificate;
  /// Raised after the peer's certificate was checked; AVerified may be changed.
  TkrVerifyPeerEvent OnVerifyPeer;

 private:
  template <typename T, typename U>
  void Set(T TkrTlsSettings::*AField, U&& AValue) {
    FSettings.*AField = std::forward<U>(AValue);
    SetTlsSettings(FSettings);
  }
  class TSocketSink;
  bool SendOutput();
  /// Sends what the socket takes now; the count sent (less than ASize on would-block).
  std::size_t SendSome(const std::uint8_t* AData, std::size_t ASize);
  /// The largest record of the session (0 before it is ready).
  int MaxRecord();
  /// After a completed handshake: decrypts the peer bytes the context kept back.
  void ProcessPendingInput(TkrStream* AOutput);
  // Puts the handshake's limit on the connection's waits, or takes it off again.
  void StartHandshakeDeadline();
  void EndHandshakeDeadline();

  TkrMemoryStream FDecrypted;
  TkrMemoryStream FOutput;
  TkrMemoryStream FRaw;
  TkrByteArray FScratch;  // plain bytes of a stream that cannot be read in place
  std::unique_ptr<TkrTlsSspi> FContext;
  TkrTlsState FState = tlsIdle;
  int FRecordOverhead = 0;
  bool FHandshakePending = false;
  std::int64_t FCurrentChunk = 0;
  TkrTlsSettings FSettings;
  bool FVerified = false;
  std::recursive_mutex FContextLock;
  std::int64_t FRawCounter = 0;
  TkrCertificate* FServerCertificate = nullptr;
  int FHandshakeTimeOut = 0;
  bool FDeadlineSet = false;
};

}  // namespace krinet
