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

// Asked when the peer wants a certificate: set ACertificate (or add to AExtraCerts); the stream does
// not take ownership.
using TkrGetCertificateEvent = std::function<void(TkrObject* Sender, TkrCertificate*& ACertificate,
                                                  TkrCertificateList& AExtraCerts, bool& Handled)>;
// Told the outcome of the peer verification; AVerified may be changed either way.
using TkrVerifyPeerEvent =
    std::function<void(TkrObject* Sender, TkrCertificate* ACertificate, const std::string& AStatusText,
                       int AStatusCode, bool& AVerified)>;

class TkrTlsNetworkStream : public TkrNetworkStream {
 public:
  TkrTlsNetworkStream();
  ~TkrTlsNetworkStream() override;

  void Assign(TkrNetworkStream* ASource) override;
  void Close(bool ANotifyPeer) override;
  // The session is announced ready by the handshake itself, not by the connection.
  void StreamReady() override;
  bool ReadData(TkrStream* AData) override;
  bool WriteData(TkrStream* AData) override;
  int GetReadBatchSize() override;
  int GetWriteBatchSize() override;
  bool IsProceedLimit() override;
  void InitProgress() override;
  void UpdateProgress(std::int64_t ABytes) override;
  void OpenClientSession() override;
  void OpenServerSession() override;

  void HandshakeStep(TkrStream* AOutput);
  void ProcessInput(TkrMemoryStream& AInput, TkrStream* AOutput);
  bool SendPending(TkrStream* AData, std::int64_t ACount);
  void VerifyPeer();
  void FreeContext();

  // The context of the current session (nullptr before the first one).
  TkrTlsSspi* Context();
  TkrTlsState State() const { return FState; }
  bool Verified() const { return FVerified; }
  std::int64_t RawBytesProceed() const { return FRawCounter; }

  // Every setting at once; each setter below changes one of them. A change reaches the context of
  // the current session at once.
  const TkrTlsSettings& TlsSettings() const { return FSettings; }
  void SetTlsSettings(const TkrTlsSettings& AValue);

  TkrCertificateVerifyFlags CertificateFlags() const { return FSettings.CertificateFlags; }
  void SetCertificateFlags(TkrCertificateVerifyFlags AValue) {
    Set(&TkrTlsSettings::CertificateFlags, AValue);
  }
  const std::string& TargetName() const { return FSettings.TargetName; }
  void SetTargetName(const std::string& AValue) { Set(&TkrTlsSettings::TargetName, AValue); }
  TkrTlsFlags TLSFlags() const { return FSettings.TLSFlags; }
  void SetTLSFlags(TkrTlsFlags AValue) { Set(&TkrTlsSettings::TLSFlags, AValue); }
  bool RequestClientCertificate() const { return FSettings.RequestClientCertificate; }
  void SetRequestClientCertificate(bool AValue) { Set(&TkrTlsSettings::RequestClientCertificate, AValue); }
  const std::string& SecurityPackage() const { return FSettings.SecurityPackage; }
  void SetSecurityPackage(const std::string& AValue) { Set(&TkrTlsSettings::SecurityPackage, AValue); }
  bool UseStrongCryptoAlgorithms() const { return FSettings.UseStrongCryptoAlgorithms; }
  void SetUseStrongCryptoAlgorithms(bool AValue) { Set(&TkrTlsSettings::UseStrongCryptoAlgorithms, AValue); }
  bool SendRootCertificate() const { return FSettings.SendRootCertificate; }
  void SetSendRootCertificate(bool AValue) { Set(&TkrTlsSettings::SendRootCertificate, AValue); }
  TkrCertificateChainVerifyFlags CertChainFlags() const { return FSettings.CertChainFlags; }
  void SetCertChainFlags(TkrCertificateChainVerifyFlags AValue) {
    Set(&TkrTlsSettings::CertChainFlags, AValue);
  }
  int CertChainRetrievalTimeout() const { return FSettings.CertChainRetrievalTimeout; }
  void SetCertChainRetrievalTimeout(int AValue) { Set(&TkrTlsSettings::CertChainRetrievalTimeout, AValue); }
  bool UseSystemTLSFlags() const { return FSettings.UseSystemTLSFlags; }
  void SetUseSystemTLSFlags(bool AValue) { Set(&TkrTlsSettings::UseSystemTLSFlags, AValue); }
  /// The security level the server's chain is verified at (see TkrTlsSettings).
  int CertificateSecurityLevel() const { return FSettings.CertificateSecurityLevel; }
  /// Sets the security level the server's chain is verified at.
  void SetCertificateSecurityLevel(int AValue) { Set(&TkrTlsSettings::CertificateSecurityLevel, AValue); }
  /// The CRL file consulted for revocation checking (see TkrTlsSettings).
  const std::string& CrlFile() const { return FSettings.CrlFile; }
  /// Sets the CRL file consulted for revocation checking.
  void SetCrlFile(const std::string& AValue) { Set(&TkrTlsSettings::CrlFile, AValue); }
  // A server session's own certificate (with its key), offered when the session asks for it;
  // not owned. OnGetCertificate can supply it instead.
  TkrCertificate* ServerCertificate() const { return FServerCertificate; }
  void SetServerCertificate(TkrCertificate* AValue) { FServerCertificate = AValue; }

  /// Limit in ms on the whole handshake, however often bytes arrive: 0 (default) twice the
  /// connection's TimeOut, KR_INFINITE none. A handshake still running then fails as timed out.
  int HandshakeTimeOut() const { return FHandshakeTimeOut; }
  /// Sets the limit on the whole handshake.
  void SetHandshakeTimeOut(int AValue) { FHandshakeTimeOut = AValue; }

  TkrGetCertificateEvent OnGetCertificate;
  TkrVerifyPeerEvent OnVerifyPeer;

 private:
  template <typename T, typename U>
  void Set(T TkrTlsSettings::*AField, U&& AValue) {
    FSettings.*AField = std::forward<U>(AValue);
    SetTlsSettings(FSettings);
  }
  class TSocketSink;
  bool SendOutput();
  // Sends what the socket takes now; the count sent (less than ASize on would-block).
  std::size_t SendSome(const std::uint8_t* AData, std::size_t ASize);
  // The largest record of the session (0 before it is ready).
  int MaxRecord();
  // After a completed handshake: decrypts the peer bytes the context kept back.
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
