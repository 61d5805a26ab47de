// SPDX-License-Identifier: MIT
#include "client/krSocks.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "platform/krCommon.h"

namespace krinet {

namespace {

// Negotiates SOCKS 4, 4a or 5 with a proxy over the plain socket and then forwards the work to the
// wrapped base stream. FState decides which: below stTunnel, WriteData sends what BuildRequest
// makes and ReadData collects the reply for ParseReply, which either asks for more bytes, moves to
// the next state or raises. After the last reply ParseReply sets stNegotiated and calls
// StreamReady, which switches to stTunnel and opens the base stream's session. In the tunnel, the
// base stream's next action, close flag and buffered-data flag are copied back after its calls, as
// the connection looks at the outer stream alone.
const TkrErrorText kSocks4Replies[] = {
    {90, "Request granted"},
    {91, "SOCKS error: request rejected or failed"},
    {92, "SOCKS error: request rejected becasue SOCKS server cannot connect to identd on the client"},
    {93, "SOCKS error: request rejected because the client program and identd report different user-ids"},
};

const TkrErrorText kSocks5Replies[] = {
    {0, "Succeeded"},
    {1, "General SOCKS server failure"},
    {2, "SOCKS error: connection not allowed by ruleset"},
    {3, "SOCKS error: Network unreachable"},
    {4, "SOCKS error: Host unreachable"},
    {5, "SOCKS error: Connection refused"},
    {6, "SOCKS error: TTL expired"},
    {7, "SOCKS error: Command not supported"},
    {8, "SOCKS error: Address type not supported"},
};

const TkrErrorText kSocksErrors[] = {
    {KR_SOCKS_FIELD_TOO_LONG, "SOCKS error: user name, password or host name longer than 255 bytes"},
    {KR_SOCKS_PROXY_CLOSED, "SOCKS error: the proxy closed the connection during the negotiation"},
    {KR_SOCKS_NO_IPV4_ADDRESS, "SOCKS error: SOCKS 4 cannot reach a target without an IPv4 address"},
    {KR_SOCKS_NUL_IN_FIELD, "SOCKS error: user name or host name contains a NUL byte"},
    {KR_SOCKS_NOT_SOCKS, "SOCKS error: the proxy answered in another protocol"},
};

// Enough of a foreign peer's first line to say what it is.
constexpr int kForeignLineMax = 120;

const char* const kUnknownSocksError = "Unknown SOCKS error occured";
const char* const kNoAcceptableMethods = "SOCKS error: No acceptable authentication methods";
const char* const kAuthenticationFailed = "SOCKS error: authentication failed";
constexpr int kSocks5AddressTypeNotSupported = 8;

// The array reference lets the compiler pass on the table's length. An empty text from the lookup
// is replaced by the general message.
template <std::size_t N>
std::string ReplyText(const TkrErrorText (&ATable)[N], int ACode) {
  const char* Text = KrErrorTextOf(ATable, ACode);
  return *Text ? Text : kUnknownSocksError;
}

[[noreturn]] void RaiseSocks(const std::string& AText, int ACode) {
  throw EkrSocksFirewallError(AText, ACode);
}

[[noreturn]] void RaiseSocks(int ACode) {
  RaiseSocks(GetSocksErrorText(ACode), ACode);
}

void Append(TkrByteArray& ARequest, const std::string& AText) {
  ARequest.insert(ARequest.end(), AText.begin(), AText.end());
}

}  // namespace

std::string GetSocks4ReplyText(int ACode) {
  return ReplyText(kSocks4Replies, ACode);
}

std::string GetSocks5ReplyText(int ACode) {
  return ReplyText(kSocks5Replies, ACode);
}

std::string GetSocksErrorText(int ACode) {
  return ReplyText(kSocksErrors, ACode);
}

// ---------------------------------------------------------------------------------------------
// TkrSocksNetworkStream

TkrSocksNetworkStream::TkrSocksNetworkStream(std::unique_ptr<TkrNetworkStream> ABaseStream)
    : FBaseStream(ABaseStream ? std::move(ABaseStream) : std::make_unique<TkrNetworkStream>()) {
  // The client speaks first in the negotiation, so the first thing to wait for is a chance to
  // write.
  SetNextAction(naWrite);
}

TkrSocksNetworkStream::~TkrSocksNetworkStream() = default;

void TkrSocksNetworkStream::SetConnection(TkrConnection* AConnection) {
  TkrNetworkStream::SetConnection(AConnection);
  // Both streams work on the same connection: this one during the negotiation, the base stream in
  // the tunnel.
  FBaseStream->SetConnection(AConnection);
}

void TkrSocksNetworkStream::Assign(TkrNetworkStream* ASource) {
  TkrNetworkStream::Assign(ASource);
  auto* Source = dynamic_cast<TkrSocksNetworkStream*>(ASource);
  // With a source of another kind only the inherited settings are copied. State, buffers and base
  // stream are left out in either case, so a negotiation under way is not duplicated.
  if (!Source || Source == this) return;
  FTargetServer = Source->FTargetServer;
  FTargetPort = Source->FTargetPort;
  FUserName = Source->FUserName;
  FPassword = Source->FPassword;
  FNegotiationTimeOut = Source->FNegotiationTimeOut;
}

bool TkrSocksNetworkStream::Connect(TkrIPAddress& AAddress, int APort) {
  // Leaves the tunnel state of an earlier connection, or the first read and write would go
  // straight to the base stream. The base stream's flags are cleared too, since AdoptBaseState
  // would copy stale ones into this stream.
  FState = stGreeting;
  FBaseStream->SetNeedClose(false);
  FBaseStream->SetHasReadData(false);
  return TkrNetworkStream::Connect(AAddress, APort);
}

void TkrSocksNetworkStream::ConnectEnd() {
  TkrNetworkStream::ConnectEnd();
  FBaseStream->ConnectEnd();
}

void TkrSocksNetworkStream::SetBroadcast() {}
void TkrSocksNetworkStream::Listen() {}
void TkrSocksNetworkStream::Accept() {}
void TkrSocksNetworkStream::OpenServerSession() {}

bool TkrSocksNetworkStream::ReadFrom(TkrStream*, std::string&, int&) {
  return false;
}

bool TkrSocksNetworkStream::WriteTo(TkrStream*, const std::string&, int) {
  return false;
}

void TkrSocksNetworkStream::Close(bool ANotifyPeer) {
  // Ends a limit that a broken-off negotiation left running, so it does not apply to later waits
  // on the same connection.
  EndDeadline();
  TkrNetworkStream::Close(ANotifyPeer);
  FBaseStream->Close(ANotifyPeer);
  // A TLS base may still have its closing message to send.
  if (InTunnel()) AdoptBaseState(false);
}

void TkrSocksNetworkStream::Disconnecting() {
  FBaseStream->Disconnecting();
}

void TkrSocksNetworkStream::StreamReady() {
  if (InTunnel()) {
    FBaseStream->StreamReady();
    return;
  }
  // Calls that come before the negotiation has finished are ignored, so ParseReply must set
  // stNegotiated before it calls this.
  if (FState != stNegotiated) return;
  // The base stream's session (a TLS handshake) has a limit of its own.
  EndDeadline();
  // The state must change first: OpenClientSession checks it, and with any other state it would
  // start the negotiation over instead of opening the base stream's session.
  FState = stTunnel;
  OpenClientSession();
}

// Works only with a synchronous connection; others get no limit here. With the setting at 0 and a
// TimeOut of 30000 ms the whole negotiation gets 60000 ms, and with no TimeOut it gets no limit.
void TkrSocksNetworkStream::StartDeadline() {
  auto* Sync = dynamic_cast<TkrSyncConnection*>(FConnection);
  if (!Sync) return;
  int Limit = FNegotiationTimeOut;
  if (Limit == 0) Limit = Sync->TimeOut() > 0 ? 2 * Sync->TimeOut() : KR_INFINITE;
  if (Limit < 0) return;
  // The inactivity time-out restarts with every byte; a proxy dripping its replies must still end.
  Sync->SetDeadline(Limit);
  FDeadlineSet = true;
}

void TkrSocksNetworkStream::EndDeadline() {
  // The flag makes repeated calls harmless and keeps this stream from clearing a deadline it did
  // not set.
  if (!FDeadlineSet) return;
  FDeadlineSet = false;
  if (auto* Sync = dynamic_cast<TkrSyncConnection*>(FConnection)) Sync->ClearDeadline();
}

bool TkrSocksNetworkStream::IsForeignReply(const TkrByteArray& AReply) {
  // Versions and reply codes start 0, 1, 4 or 5: a printable first byte is some other protocol's text.
  if (AReply.empty() || AReply[0] < 0x20 || AReply[0] > 0x7E) return false;
  // The flag stays set, so later reads collect up to kForeignLineMax bytes of the peer's line
  // instead of the size of a SOCKS reply.
  FForeignReply = true;
  SetNextAction(naRead);
  return true;
}

void TkrSocksNetworkStream::OpenClientSession() {
  if (InTunnel()) {
    ClearNextAction();
    FBaseStream->OpenClientSession();
    AdoptBaseState(false);
    return;
  }
  // Drops any half-sent request and half-read reply, which would otherwise be taken as part of the
  // new negotiation.
  FState = stGreeting;
  FReadBuffer.Clear();
  FRequest.Clear();
  FForeignReply = false;
  SetNextAction(naWrite);
}

void TkrSocksNetworkStream::AdoptBaseState(bool AReadDone) {
  SetNextAction(FBaseStream->NextAction());
  // The close flag is only raised here, never lowered, so a close already noticed on this stream
  // is not lost.
  if (FBaseStream->NeedClose()) SetNeedClose(true);
  // The connection reads without waiting while this is set: a TLS base may hold decrypted bytes.
  if (AReadDone)
    SetHasReadData(FBaseStream->HasReadData());
  else if (FBaseStream->HasReadData())
    SetHasReadData(true);
}

bool TkrSocksNetworkStream::ReadData(TkrStream* AData) {
  if (InTunnel()) {
    ClearNextAction();
    const bool Result = FBaseStream->ReadData(AData);
    AdoptBaseState(true);
    return Result;
  }
  // Counts what is still to come, as a reply may arrive in pieces or announce its size late. For a
  // SOCKS 5 connect reply with an IPv4 address this is 5 at first, then 10 - 5 = 5. AData stays
  // untouched until the tunnel is open.
  const std::int64_t Missing = (FForeignReply ? kForeignLineMax : GetReplySize()) - FReadBuffer.Size();
  bool Result = true;
  if (Missing > 0 && FConnection) {
    TkrNetworkStream::InitProgress();
    // Read exactly the missing bytes: whatever follows the reply belongs to the tunnel.
    FConnection->SetBytesToProceed(Missing);
    // The guard also lifts the limit when the read throws; otherwise later reads on the connection
    // would stay capped.
    TkrScopeGuard Unlimit([this] { FConnection->SetBytesToProceed(-1); });
    // New bytes go behind those of earlier reads, since ParseReply expects the reply from its
    // first byte.
    FReadBuffer.Seek(0, soEnd);
    Result = TkrNetworkStream::ReadData(&FReadBuffer);
  } else {
    ClearNextAction();
  }
  // Taken before ParseReply, which may open the base session and pick up that stream's close flag.
  // Closed therefore tells only of the negotiation.
  const bool Closed = NeedClose();
  if (FForeignReply || IsForeignReply(FReadBuffer.Bytes())) {
    const TkrByteArray Got = FReadBuffer.Bytes();
    const auto Eol = std::find(Got.begin(), Got.end(), '\n');
    // Waits for a line end, a close or 120 bytes. If the greeting's two reply bytes are "HT", the
    // next read asks for up to 118 more.
    if (Eol == Got.end() && !Closed && Got.size() < static_cast<std::size_t>(kForeignLineMax)) {
      SetNextAction(naRead);
      return Result;
    }
    // Quoted as text with anything unprintable left out: the peer's bytes are not ours to show raw.
    std::string Line;
    for (auto I = Got.begin(); I != Eol; ++I)
      if (*I >= 0x20 && *I <= 0x7E) Line.push_back(static_cast<char>(*I));
    RaiseSocks(GetSocksErrorText(KR_SOCKS_NOT_SOCKS) + ": \"" + Line + "\"", KR_SOCKS_NOT_SOCKS);
  }
  // ParseReply runs before the close is judged, so a refusal followed by a close is reported as
  // the refusal.
  if (ParseReply(FReadBuffer.Bytes())) {
    FReadBuffer.Clear();
    // The reply was accepted but steps remain, such as the SOCKS 5 connect request, and they
    // cannot be done on a closed connection. Past that point the close is left to the tunnel's
    // user.
    if (Closed && FState < stNegotiated) RaiseSocks(KR_SOCKS_PROXY_CLOSED);
  } else if (Closed) {
    RaiseSocks(KR_SOCKS_PROXY_CLOSED);
  }
  return Result;
}

bool TkrSocksNetworkStream::WriteData(TkrStream* AData) {
  if (InTunnel()) {
    ClearNextAction();
    const bool Result = FBaseStream->WriteData(AData);
    AdoptBaseState(false);
    return Result;
  }
  // An empty FRequest means that no request is under way. After a partial send it still holds the
  // request, so the next call continues it instead of building a new one.
  if (FRequest.Size() == 0) {
    // The limit starts with the first request, after the connect with its own time-out.
    if (FState == stGreeting) StartDeadline();
    TkrByteArray Request;
    BuildRequest(Request);
    FRequest.WriteBytes(Request);
    // Back to the start, so that sending begins with the first byte of the request.
    FRequest.SetPosition(0);
  }
  TkrNetworkStream::InitProgress();
  if (!TkrNetworkStream::WriteData(&FRequest)) return false;  // the rest goes on the next write event
  FRequest.Clear();
  SetNextAction(naRead);
  return true;
}

int TkrSocksNetworkStream::GetReadBatchSize() {
  // During the negotiation the plain socket's own batch size applies, because the base stream
  // takes no part yet.
  return InTunnel() ? FBaseStream->GetReadBatchSize() : TkrNetworkStream::GetReadBatchSize();
}

int TkrSocksNetworkStream::GetWriteBatchSize() {
  return InTunnel() ? FBaseStream->GetWriteBatchSize() : TkrNetworkStream::GetWriteBatchSize();
}

bool TkrSocksNetworkStream::IsProceedLimit() {
  return InTunnel() ? FBaseStream->IsProceedLimit() : TkrNetworkStream::IsProceedLimit();
}

void TkrSocksNetworkStream::InitProgress() {
  TkrNetworkStream::InitProgress();
  if (InTunnel()) FBaseStream->InitProgress();
}

void TkrSocksNetworkStream::UpdateProgress(std::int64_t ABytes) {
  // Negotiation bytes count towards the read limit only; the client's progress never sees them.
  if (InTunnel())
    FBaseStream->UpdateProgress(ABytes);
  else
    FBytesProceed += ABytes;
}

void TkrSocksNetworkStream::CheckFieldLength(const std::string& AValue) {
  // 255 is the largest value a one-byte length can hold; a longer field would have its length cut
  // and its remaining bytes read as the next field.
  if (AValue.size() > 255) RaiseSocks(KR_SOCKS_FIELD_TOO_LONG);
}

bool TkrSocksNetworkStream::ParseIPv4(const std::string& AText, std::uint8_t (&AAddress)[4]) {
  in_addr A{};
  // inet_pton stops at the first NUL, so without the search a text with more behind a NUL would
  // pass as a plain address. On failure AAddress is left as it was.
  if (AText.find('\0') != std::string::npos || ::inet_pton(AF_INET, AText.c_str(), &A) != 1) return false;
  // s_addr is already in network byte order, so its bytes are copied as they stand.
  std::memcpy(AAddress, &A.s_addr, 4);
  return true;
}

void TkrSocksNetworkStream::AppendPort(TkrByteArray& ARequest, int APort) {
  // High byte first: port 1080 is 0x0438 and goes out as 4, 56.
  ARequest.push_back(static_cast<std::uint8_t>((APort >> 8) & 0xFF));
  ARequest.push_back(static_cast<std::uint8_t>(APort & 0xFF));
}

// ---------------------------------------------------------------------------------------------
// SOCKS 4 and 4a

void TkrSocks4NetworkStream::GetTargetAddress(std::uint8_t (&AAddress)[4], std::string& AHostName) {
  // An empty host name tells BuildRequest to add nothing after the user id.
  AHostName.clear();
  if (TargetServer().find('\0') != std::string::npos) RaiseSocks(KR_SOCKS_NUL_IN_FIELD);
  // SOCKS 4 can only carry IPv4, whatever family the connection to the proxy prefers.
  const std::string IP = TkrHostResolver::GetIPAddress(TargetServer(), false);
  std::unique_ptr<TkrIPAddress> Address = TkrIPAddress::CreateIpAddress(IP);
  if (Address->GetFamily() != AF_INET) RaiseSocks(KR_SOCKS_NO_IPV4_ADDRESS);
  std::memcpy(AAddress, &reinterpret_cast<const sockaddr_in*>(Address->GetAddress())->sin_addr.s_addr, 4);
}

void TkrSocks4aNetworkStream::GetTargetAddress(std::uint8_t (&AAddress)[4], std::string& AHostName) {
  AHostName.clear();
  // A dotted-quad target needs no name and goes out just as in SOCKS 4.
  if (ParseIPv4(TargetServer(), AAddress)) return;
  AHostName = TargetServer();
  CheckFieldLength(AHostName);
  if (AHostName.find('\0') != std::string::npos) RaiseSocks(KR_SOCKS_NUL_IN_FIELD);
  // An address of three zeros and a non-zero last byte is the 4a sign that a host name follows and
  // that the proxy must resolve it.
  const std::uint8_t Marker[4] = {0, 0, 0, 1};
  std::memcpy(AAddress, Marker, 4);
}

void TkrSocks4NetworkStream::BuildRequest(TkrByteArray& ARequest) {
  CheckFieldLength(UserName());
  if (UserName().find('\0') != std::string::npos) RaiseSocks(KR_SOCKS_NUL_IN_FIELD);
  std::uint8_t Address[4];
  std::string HostName;
  GetTargetAddress(Address, HostName);
  // Version 4, command 1 (connect), port, address, then the user id up to its NUL. Port 80 with
  // user "bob" makes 2 + 2 + 4 + 3 + 1 = 12 bytes. The closing NUL is sent for an empty user name
  // too.
  ARequest = {4, 1};
  AppendPort(ARequest, TargetPort());
  ARequest.insert(ARequest.end(), Address, Address + 4);
  Append(ARequest, UserName());
  ARequest.push_back(0);
  if (!HostName.empty()) {
    Append(ARequest, HostName);
    ARequest.push_back(0);
  }
}

bool TkrSocks4NetworkStream::ParseReply(const TkrByteArray& AReply) {
  // A refusal is known from the first two bytes; the rest of the reply is not needed for it.
  if (AReply.size() >= 2 && (AReply[0] != 0 || AReply[1] != 90))
    RaiseSocks(GetSocks4ReplyText(AReply[1]), AReply[1]);
  // Only the first two bytes carry the verdict, but all eight must be read, or the rest would
  // reach the tunnel as the target's data.
  if (AReply.size() < 8) {
    SetNextAction(naRead);
    return false;
  }
  SetState(stNegotiated);
  StreamReady();
  return true;
}

// ---------------------------------------------------------------------------------------------
// SOCKS 5

bool TkrSocks5NetworkStream::Connect(TkrIPAddress& AAddress, int APort) {
  // Forgets the reply size of an earlier connection; BuildRequest sets the new one with each
  // request.
  FBytesToRead = 0;
  return TkrSocksNetworkStream::Connect(AAddress, APort);
}

void TkrSocks5NetworkStream::BuildRequest(TkrByteArray& ARequest) {
  switch (State()) {
    case stGreeting:
      // Nothing leaves before every field is known to fit its length byte.
      CheckFieldLength(UserName());
      CheckFieldLength(Password());
      CheckFieldLength(TargetServer());
      // Offers exactly one method: 0 (no login) without a user name, otherwise 2 (user name and
      // password).
      ARequest = {5, 1, static_cast<std::uint8_t>(UserName().empty() ? 0 : 2)};
      FBytesToRead = 2;
      break;
    case stAuthenticate:
      CheckFieldLength(UserName());
      CheckFieldLength(Password());
      // The login has its own version number, 1, and a length byte before each field: "bob" with
      // "pw" gives 1, 3, bob, 2, pw, which is 8 bytes.
      ARequest = {1, static_cast<std::uint8_t>(UserName().size())};
      Append(ARequest, UserName());
      ARequest.push_back(static_cast<std::uint8_t>(Password().size()));
      Append(ARequest, Password());
      FBytesToRead = 2;
      break;
    default: {
      CheckFieldLength(TargetServer());
      std::uint8_t Address[4];
      ARequest = {5, 1, 0};
      if (ParseIPv4(TargetServer(), Address)) {
        ARequest.push_back(1);
        ARequest.insert(ARequest.end(), Address, Address + 4);
      } else {
        // Type 3 sends the target as text for the proxy to resolve. For example.com and port 443
        // the request is 5 + 11 + 2 = 18 bytes.
        ARequest.push_back(3);
        ARequest.push_back(static_cast<std::uint8_t>(TargetServer().size()));
        Append(ARequest, TargetServer());
      }
      AppendPort(ARequest, TargetPort());
      // The first five bytes tell the size of the whole reply (its bound address).
      FBytesToRead = 5;
      break;
    }
  }
}

bool TkrSocks5NetworkStream::ParseReply(const TkrByteArray& AReply) {
  const std::size_t Size = AReply.size();
  // A break out of any case means the reply is still incomplete and leads to the naRead at the
  // end.
  switch (State()) {
    case stGreeting:
      if (Size < 2) break;
      // Method 0 is accepted even when a login was offered, and the authentication step is then
      // skipped.
      if (AReply[0] == 5 && AReply[1] == 0)
        SetState(stConnectRequest);
      else if (AReply[0] == 5 && AReply[1] == 2)
        SetState(stAuthenticate);
      else
        RaiseSocks(kNoAcceptableMethods, AReply[1]);
      SetNextAction(naWrite);
      return true;
    case stAuthenticate:
      if (Size < 2) break;
      if (AReply[0] != 1 || AReply[1] != 0) RaiseSocks(kAuthenticationFailed, AReply[1]);
      SetState(stConnectRequest);
      SetNextAction(naWrite);
      return true;
    case stConnectRequest: {
      // Version and reply code are enough to report a refusal, even if the proxy sends no more
      // than these two bytes.
      if (Size < 2) break;
      if (AReply[0] != 5 || AReply[1] != 0) RaiseSocks(GetSocks5ReplyText(AReply[1]), AReply[1]);
      if (Size < 5) {
        FBytesToRead = 5;
        break;
      }
      // Version, reply, reserved, address type, the bound address and the port (RFC 1928).
      switch (AReply[3]) {
        case 1:
          FBytesToRead = 4 + 4 + 2;
          break;
        case 4:
          FBytesToRead = 4 + 16 + 2;
          break;
        case 3:
          // The fifth byte is the length of the name, which is why five bytes are read before the
          // size is worked out. A name of 11 bytes gives 4 + 1 + 11 + 2 = 18.
          FBytesToRead = 4 + 1 + AReply[4] + 2;
          break;
        default:
          // The text is that of reply code 8, while the error code carries the address type byte
          // received.
          RaiseSocks(GetSocks5ReplyText(kSocks5AddressTypeNotSupported), AReply[3]);
      }
      // On the first pass only five bytes are in, so this asks for the rest; the next call works
      // out the same size and goes on.
      if (Size < static_cast<std::size_t>(FBytesToRead)) break;
      SetState(stNegotiated);
      StreamReady();
      return true;
    }
    default:
      // No reply is awaited in the other states, so no further read is requested.
      return false;
  }
  SetNextAction(naRead);
  return false;
}

}  // namespace krinet
