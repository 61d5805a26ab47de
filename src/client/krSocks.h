// SPDX-License-Identifier: MIT
// SOCKS 4, 4a and 5 client streams. A SOCKS stream wraps the stream a client would otherwise use
// (plain or TLS): while it negotiates it talks SOCKS over the socket itself, reading each reply to
// its exact size so that no reply byte is left for the protocol above; once the proxy reports the
// target connected it hands every operation to the wrapped stream, so TLS runs end to end through
// the tunnel. Only outgoing CONNECT is supported.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/krSocket.h"

namespace krinet {

// A refusal or a malformed reply of the proxy, or settings that cannot be sent. ErrorCode is the
// reply byte for the proxy's own answers, or one of the negative codes below.
class EkrSocksFirewallError : public EkrSocketError {
 public:
  using EkrSocketError::EkrSocketError;
};

// A user name, password or host name longer than its one-byte length allows.
constexpr int KR_SOCKS_FIELD_TOO_LONG = -110;
// The proxy closed the connection before the negotiation was finished.
constexpr int KR_SOCKS_PROXY_CLOSED = -111;
// SOCKS 4 carries IPv4 addresses only.
constexpr int KR_SOCKS_NO_IPV4_ADDRESS = -112;
// A NUL byte would end a SOCKS 4 field early.
constexpr int KR_SOCKS_NUL_IN_FIELD = -113;
/// The proxy answered in another protocol (an HTTP proxy, a mail server); the text quotes its first line.
constexpr int KR_SOCKS_NOT_SOCKS = -114;

// Texts of the SOCKS 4 reply codes (90 to 93), of the SOCKS 5 connect reply codes (0 to 8) and of
// the negative codes above; any other reply code reads "Unknown SOCKS error occured".
std::string GetSocks4ReplyText(int ACode);
std::string GetSocks5ReplyText(int ACode);
std::string GetSocksErrorText(int ACode);

class TkrSocksNetworkStream : public TkrNetworkStream {
 public:
  // Negotiation states: the first request, SOCKS 5 authentication, the SOCKS 5 connect request,
  // negotiation finished, tunnel open (all work goes to the base stream).
  static constexpr std::uint8_t stGreeting = 0;
  static constexpr std::uint8_t stAuthenticate = 1;
  static constexpr std::uint8_t stConnectRequest = 2;
  static constexpr std::uint8_t stNegotiated = 3;
  static constexpr std::uint8_t stTunnel = 4;

  // Takes ownership of ABaseStream (a plain stream when none is given).
  explicit TkrSocksNetworkStream(std::unique_ptr<TkrNetworkStream> ABaseStream);
  ~TkrSocksNetworkStream() override;

  void SetConnection(TkrConnection* AConnection) override;
  void Assign(TkrNetworkStream* ASource) override;
  bool Connect(TkrIPAddress& AAddress, int APort) override;
  void ConnectEnd() override;
  void SetBroadcast() override;
  void Listen() override;
  void Accept() override;
  void Close(bool ANotifyPeer) override;
  void Disconnecting() override;
  void StreamReady() override;
  bool ReadData(TkrStream* AData) override;
  bool WriteData(TkrStream* AData) override;
  bool ReadFrom(TkrStream* AData, std::string& AFromAddress, int& APort) override;
  bool WriteTo(TkrStream* AData, const std::string& AAddress, int APort) override;
  int GetReadBatchSize() override;
  int GetWriteBatchSize() override;
  bool IsProceedLimit() override;
  void InitProgress() override;
  void UpdateProgress(std::int64_t ABytes) override;
  void OpenClientSession() override;
  void OpenServerSession() override;

  // The bytes to send in the current state.
  virtual void BuildRequest(TkrByteArray& ARequest) = 0;
  // True when AReply (every byte received of the awaited reply) was complete and accepted; a
  // refusal raises EkrSocksFirewallError.
  virtual bool ParseReply(const TkrByteArray& AReply) = 0;
  // Bytes of the reply awaited.
  virtual int GetReplySize() = 0;

  std::uint8_t State() const { return FState; }
  TkrNetworkStream& BaseStream() const { return *FBaseStream; }
  const TkrMemoryStream& ReadBuffer() const { return FReadBuffer; }

  const std::string& TargetServer() const { return FTargetServer; }
  void SetTargetServer(const std::string& AValue) { FTargetServer = AValue; }
  int TargetPort() const { return FTargetPort; }
  void SetTargetPort(int AValue) { FTargetPort = AValue; }
  const std::string& UserName() const { return FUserName; }
  void SetUserName(const std::string& AValue) { FUserName = AValue; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& AValue) { FPassword = AValue; }
  /// Limit in ms on the whole negotiation, however often bytes arrive: 0 (default) twice the
  /// connection's TimeOut, KR_INFINITE none. A negotiation still running then fails as timed out.
  int NegotiationTimeOut() const { return FNegotiationTimeOut; }
  /// Sets the limit on the whole negotiation.
  void SetNegotiationTimeOut(int AValue) { FNegotiationTimeOut = AValue; }

 protected:
  void SetState(std::uint8_t AValue) { FState = AValue; }
  // Raises "too long" for a value that does not fit a one-byte length.
  static void CheckFieldLength(const std::string& AValue);
  // True for dotted-quad IPv4 text; AAddress gets its four bytes.
  static bool ParseIPv4(const std::string& AText, std::uint8_t (&AAddress)[4]);
  static void AppendPort(TkrByteArray& ARequest, int APort);
  // True when AReply starts with a byte no SOCKS reply has (printable text): the rest of the peer's
  // first line is then read and raised as KR_SOCKS_NOT_SOCKS.
  virtual bool IsForeignReply(const TkrByteArray& AReply);

 private:
  bool InTunnel() const { return FState == stTunnel; }
  // After a call handed to the base stream: its next action, its close and its buffered data
  // become this stream's, since the connection only looks at this one.
  void AdoptBaseState(bool AReadDone);
  // Puts the negotiation's limit on the connection's waits, or takes it off again.
  void StartDeadline();
  void EndDeadline();

  std::uint8_t FState = stGreeting;
  std::unique_ptr<TkrNetworkStream> FBaseStream;
  TkrMemoryStream FReadBuffer;
  // The request being sent; kept until all of it left, so a would-block resumes it.
  TkrMemoryStream FRequest;
  std::string FTargetServer;
  int FTargetPort = 0;
  std::string FUserName;
  std::string FPassword;
  int FNegotiationTimeOut = 0;
  bool FDeadlineSet = false;
  bool FForeignReply = false;
};

// SOCKS 4: the target goes to the proxy as an IPv4 address, resolved here.
class TkrSocks4NetworkStream : public TkrSocksNetworkStream {
 public:
  using TkrSocksNetworkStream::TkrSocksNetworkStream;
  void BuildRequest(TkrByteArray& ARequest) override;
  bool ParseReply(const TkrByteArray& AReply) override;
  int GetReplySize() override { return 8; }

 protected:
  // The four address bytes of the request and the host name that follows the user id (4a only).
  virtual void GetTargetAddress(std::uint8_t (&AAddress)[4], std::string& AHostName);
};

// SOCKS 4a: a host name target goes to the proxy by name, behind the address 0.0.0.1.
class TkrSocks4aNetworkStream : public TkrSocks4NetworkStream {
 public:
  using TkrSocks4NetworkStream::TkrSocks4NetworkStream;

 protected:
  void GetTargetAddress(std::uint8_t (&AAddress)[4], std::string& AHostName) override;
};

// SOCKS 5 with no authentication or user name and password (RFC 1929).
class TkrSocks5NetworkStream : public TkrSocksNetworkStream {
 public:
  using TkrSocksNetworkStream::TkrSocksNetworkStream;
  bool Connect(TkrIPAddress& AAddress, int APort) override;
  void BuildRequest(TkrByteArray& ARequest) override;
  bool ParseReply(const TkrByteArray& AReply) override;
  int GetReplySize() override { return FBytesToRead; }

  int BytesToRead() const { return FBytesToRead; }

 private:
  int FBytesToRead = 0;
};

}  // namespace krinet
