// SPDX-License-Identifier: MIT
#include "dns/krDnsQuery.h"

#include <algorithm>
#include <exception>
#include <fstream>
#include <iterator>

#include "platform/krCommon.h"
#include "platform/krSysUtils.h"
#include "text/krIdnTranslator.h"
#include "text/krUtils.h"

namespace krinet {

namespace {

// A reply answers the query when it carries its ID, is marked as a response and repeats its
// questions (RFC 5452 section 9.1). Anything else is dropped unread.
bool ReplyMatches(const TkrByteArray& AData, const TkrDnsMessage& AQuery) {
  // Twelve bytes is the fixed DNS header. The reads of bytes 0 to 5 below, and of the reply code
  // in byte 3 by ExchangeUdpOnce, rely on this check.
  if (AData.size() < 12) return false;
  // Bytes 0-1 hold the ID, high byte first, and the top bit of byte 2 is set in responses only.
  if (MakeWord(AData[0], AData[1]) != AQuery.Header().ID() || !(AData[2] & 0x80)) return false;
  const int Count = MakeWord(AData[4], AData[5]);
  if (Count != AQuery.Queries().Count()) return false;
  try {
    // The questions start right after the header; ParseQuery moves Index on to the next one.
    int Index = 12;
    for (int I = 0; I < Count; ++I) {
      TkrDnsRecord Question;
      Question.ParseQuery(AData, Index);
      const TkrDnsRecord& Asked = AQuery.Queries()[I];
      std::string AskedName = Asked.Name();
      if (!AskedName.empty() && AskedName.back() == '.') AskedName.pop_back();  // written without it
      if (!SameText(Question.Name(), AskedName) || Question.RecordType() != Asked.RecordType() ||
          Question.RecordClass() != Asked.RecordClass())
        return false;
    }
  } catch (const EkrDnsError&) {
    // A question section that cannot be read counts as no match, so the caller goes on waiting
    // instead of failing the lookup.
    return false;
  }
  return true;
}

// Compared with the low four bits of header byte 3, where the reply code stands.
constexpr int KR_DNS_RCODE_FORMAT_ERROR = 1;
constexpr int KR_DNS_TYPE_OPT = 41;

// Appends the OPT pseudo-record of RFC 6891 6.1.2 to a built query and counts it in ARCOUNT: the
// root name, type 41, the offered payload size as class, extended code, version 0 and flags 0 as
// TTL, no options.
void AppendEdnsOffer(TkrMemoryStream& AQuery, int AUdpSize) {
  // Works on the finished bytes, which must hold at least the 12-byte header, because ARCOUNT at
  // bytes 10-11 has to be raised along with the record.
  TkrByteArray Data = AQuery.Bytes();
  const int Additional = MakeWord(Data[10], Data[11]) + 1;
  Data[10] = static_cast<std::uint8_t>(Additional >> 8);
  Data[11] = static_cast<std::uint8_t>(Additional);
  // Eleven bytes in network order: name, type (2), class (2), TTL (4) and data length (2). An
  // offer of 1232 bytes is written as 4, 208, since 4 * 256 + 208 = 1232.
  const std::uint8_t Opt[] = {0,
                              0,
                              KR_DNS_TYPE_OPT,
                              static_cast<std::uint8_t>(AUdpSize >> 8),
                              static_cast<std::uint8_t>(AUdpSize),
                              0,
                              0,
                              0,
                              0,
                              0,
                              0};
  Data.insert(Data.end(), std::begin(Opt), std::end(Opt));
  // Emptying the stream first makes the new bytes replace the old query. The caller rewinds the
  // stream before sending it.
  AQuery.SetSize(0);
  AQuery.SetPosition(0);
  AQuery.WriteBytes(Data);
}

// Tests the TC flag in the raw bytes, so it works even when the cut-off message could not be
// parsed.
bool IsTruncatedReply(const TkrByteArray& AData) {
  return AData.size() > 2 && (AData[2] & 0x02);
}

// What is left of a wait of ATimeOut ms that started at AStart; KR_INFINITE stays infinite.
int RemainingTime(int ATimeOut, std::uint64_t AStart) {
  if (ATimeOut < 0) return ATimeOut;
  const std::uint64_t Elapsed = GetTickCount64() - AStart;
  // With 5000 ms allowed and 1200 gone, 3800 is returned; at 5000 or more this raises. The result
  // is therefore at least 1, and Elapsed fits an int in the cast below.
  if (Elapsed >= static_cast<std::uint64_t>(ATimeOut)) RaiseSocketError(SkrTimeoutError, KR_SOCKET_TIMEOUT);
  return ATimeOut - static_cast<int>(Elapsed);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Host lists

TkrHostInfo* TkrHostList::Items(int AIndex) const {
  // Checked before the cast, which would turn a negative index into a huge one.
  KrCheckListIndex(AIndex, Count());
  return FItems[static_cast<std::size_t>(AIndex)].get();
}

// The list owns the item; the returned pointer refers to the item itself and must not be deleted
// by the caller.
TkrHostInfo* TkrHostList::Add(std::unique_ptr<TkrHostInfo> AItem) {
  FItems.push_back(std::move(AItem));
  return FItems.back().get();
}

// ---------------------------------------------------------------------------------------------
// The query component

TkrDnsQuery::TkrDnsQuery(TkrComponent* AOwner) : TkrComponent(AOwner) {
  // Edits made directly to the list are thus reported like changes made through the setters.
  FRootNameServers.OnChange = [this](TkrObject*) { DoChanged(); };
}

TkrDnsQuery::~TkrDnsQuery() {
  // Set before anything else so that DoChanged stays silent during the teardown.
  Destroying();
  FRootNameServers.OnChange = nullptr;
  try {
    // An exception must not leave a destructor, so errors from closing are swallowed here.
    CloseClients();
  } catch (...) {
  }
}

// Sends one TXT query, then sorts the reply's other records into the host, name server and alias
// lists. A failed lookup or a reply code other than 0 raises before any list is filled.
std::string TkrDnsQuery::ResolveTXT(const std::string& AHostName) {
  Clear();
  PrepareQuery(FQuery, AHostName, KR_DNS_TYPE_TXT);
  Resolve(FQuery, FResponse);

  // The additional section usually carries addresses of hosts named elsewhere in the reply; IPv4
  // and IPv6 go to separate lists.
  for (int I = 0; I < FResponse.AdditionalRecords().Count(); ++I) {
    const TkrDnsRecord* R = &FResponse.AdditionalRecords()[I];
    if (auto* A = dynamic_cast<const TkrDnsARecord*>(R))
      FHostList.Add(std::make_unique<TkrHostInfo>(A->IPAddress(), A->Name()));
    else if (auto* AAAA = dynamic_cast<const TkrDnsAAAARecord*>(R))
      FIPv6HostList.Add(std::make_unique<TkrHostInfo>(AAAA->IPAddress(), AAAA->Name()));
    else if (R->RecordType() == KR_DNS_TYPE_CNAME)
      FAliases.Add(R->Name());
  }
  for (int I = 0; I < FResponse.NameServers().Count(); ++I)
    if (auto* NS = dynamic_cast<const TkrDnsNSRecord*>(&FResponse.NameServers()[I]))
      FNameServers.Add(NS->NameServer());
  std::string Result;
  int Found = 0;
  for (int I = 0; I < FResponse.Answers().Count(); ++I) {
    const TkrDnsRecord* R = &FResponse.Answers()[I];
    // The alias stored is the record's owner name, not the canonical name it points to.
    if (R->RecordType() == KR_DNS_TYPE_CNAME) FAliases.Add(R->Name());
    if (auto* TXT = dynamic_cast<const TkrDnsTXTRecord*>(R)) {
      if (Found++) Result += ',';
      Result += GetQuotedString(TXT->Text());
    }
  }
  // A single record is returned as plain text. Two records, a and b, come back quoted and joined
  // by a comma, so that commas inside a text stay distinguishable. With no TXT record the result
  // is empty.
  return Found == 1 ? ExtractQuotedString(Result) : Result;
}

// The records stay in FResponse for the caller to read; the host, alias and server lists are left
// empty by Clear.
void TkrDnsQuery::ResolveRecords(const std::string& AHostName, int AType) {
  Clear();
  PrepareQuery(FQuery, AHostName, AType);
  Resolve(FQuery, FResponse);
}

// An explicit server is asked alone; otherwise the listed servers are tried in order until one
// exchange succeeds.
void TkrDnsQuery::Resolve(TkrDnsMessage& AQuery, TkrDnsMessage& AResponse) {
  // Detected servers are stored in FRootNameServers, so later calls find the list filled and do
  // not load it again.
  if (FAutodetectServer && FServer.empty() && FRootNameServers.Count() == 0)
    LoadSystemNameServers(FRootNameServers);
  if (!FServer.empty() || FRootNameServers.Count() == 0) {
    // Following referrals overwrites FServer; the guard puts the configured value back on success
    // and on error.
    const std::string Saved = FServer;
    TkrScopeGuard Restore([&] { SetServer(Saved); });
    InternalResolve(AQuery, AResponse, 0);
    return;
  }
  // Iterates over a copy, since SetServer can run OnChanged handlers, which may edit the list.
  const TkrStringList Servers = FRootNameServers;
  std::exception_ptr LastError;
  for (int I = 0; I < Servers.Count(); ++I) {
    SetServer(Servers[I]);
    try {
      InternalResolve(AQuery, AResponse, 0);
      // Referrals may have moved FServer on. It is left at the listed server that led to the
      // answer, so the next Resolve asks that one directly.
      SetServer(Servers[I]);
      return;
    } catch (const EkrSocketError&) {
      // EkrDnsError derives from EkrSocketError, so unreadable replies and error reply codes also
      // lead to the next server, not just network failures.
      LastError = std::current_exception();
      // An empty FServer makes the next Resolve start from the list again if every server fails.
      SetServer(std::string());
    }
  }
  // Reached only after each server has failed; the caller sees the error of the last one.
  if (LastError) std::rethrow_exception(LastError);
}

// An empty AServer lets Resolve choose from the server list. The query and response are the
// caller's, so a side lookup does not disturb the main one.
void TkrDnsQuery::QueryHost(const std::string& AHostName, const std::string& AServer, int AKind,
                            TkrDnsMessage& AQuery, TkrDnsMessage& AResponse) {
  SetServer(AServer);
  PrepareQuery(AQuery, AHostName, AKind == 1 ? KR_DNS_TYPE_AAAA : KR_DNS_TYPE_A);
  Resolve(AQuery, AResponse);
}

// Sends the query to FServer and, when the reply has no answers, follows its NS records one level
// deeper. With FMaxRecursiveQueries at 2, depths 0, 1 and 2 each ask a server, and a referral
// received at depth 2 is returned as it is.
void TkrDnsQuery::InternalResolve(TkrDnsMessage& AQuery, TkrDnsMessage& AResponse, int ADepth) {
  if (ADepth > FMaxRecursiveQueries) return;
  ExchangeMessages(AQuery, AResponse);
  // At the deepest level a referral stays as it was received.
  if (!FUseRecursiveQueries || AResponse.Answers().Count() > 0 || ADepth >= FMaxRecursiveQueries) return;
  std::exception_ptr LastError;
  for (int I = 0; I < AResponse.NameServers().Count(); ++I) {
    auto* NS = dynamic_cast<const TkrDnsNSRecord*>(&AResponse.NameServers()[I]);
    if (!NS) continue;
    try {
      std::string Next;
      // An address supplied with the referral saves a separate lookup. FindItem may return
      // nullptr, which dynamic_cast passes on as nullptr.
      if (auto* Glue = dynamic_cast<const TkrDnsARecord*>(
              AResponse.AdditionalRecords().FindItem(NS->NameServer(), KR_DNS_TYPE_A))) {
        Next = Glue->IPAddress();
      } else {
        TkrDnsMessage HostQuery, HostResponse;
        // This nested lookup changes FServer, which is why SetServer(Next) must come after it.
        QueryHost(NS->NameServer(), std::string(), 0, HostQuery, HostResponse);
        if (HostResponse.Answers().Count() > 0)
          if (auto* A = dynamic_cast<const TkrDnsARecord*>(&HostResponse.Answers()[0])) Next = A->IPAddress();
      }
      // Without an address this name server cannot be asked, so the next one is tried.
      if (Next.empty()) continue;
      SetServer(Next);
      FHostInfo = std::make_unique<TkrHostInfo>(Next, NS->NameServer());
      // The deeper reply goes into its own message: parsing clears its target, and AResponse still
      // holds the NS records this loop walks through.
      TkrDnsMessage Fresh;
      InternalResolve(AQuery, Fresh, ADepth + 1);
      // Assign replaces the record NS points to, so the loop has to end right here.
      AResponse.Assign(Fresh);
      return;
    } catch (const EkrSocketError&) {
      LastError = std::current_exception();
    }
  }
  // Every delegated server failed: that must not read as an empty answer.
  if (LastError) std::rethrow_exception(LastError);
}

// UDP comes first unless TCP is demanded. A truncated reply is accepted as it is under dpUseUdp
// and otherwise fetched again over TCP.
void TkrDnsQuery::ExchangeMessages(TkrDnsMessage& AQuery, TkrDnsMessage& AResponse) {
  // Closes both clients on every way out, so each exchange opens its own connection. Close errors
  // are swallowed so that they cannot replace the real result or error.
  TkrScopeGuard Close([this] {
    try {
      CloseClients();
    } catch (const EkrSocketError&) {
    }
  });
  bool Truncated = false;
  if (FProtocol != dpUseTcp) {
    ExchangeUdp(AQuery, AResponse, Truncated);
    if (FProtocol == dpUseUdp || !Truncated) return;
  }
  ExchangeTcp(AQuery, AResponse);
}

void TkrDnsQuery::ExchangeUdp(TkrDnsMessage& AQuery, TkrDnsMessage& AResponse, bool& ATruncated) {
  // RFC 6891 7: a server that does not know EDNS answers FORMERR; it gets the plain query.
  if (FEdnsUdpSize > 0 && ExchangeUdpOnce(AQuery, AResponse, true, ATruncated)) return;
  // The result can be ignored: only an attempt with the EDNS offer returns false.
  ExchangeUdpOnce(AQuery, AResponse, false, ATruncated);
}

// Returns true once a matching reply has been handled, and false only when the server rejected the
// EDNS offer with a format error. Timeouts and aborted connections raise.
bool TkrDnsQuery::ExchangeUdpOnce(TkrDnsMessage& AQuery, TkrDnsMessage& AResponse, bool AEdns,
                                  bool& ATruncated) {
  TkrUdpClient& Client = GetUdpClient();
  Client.Open();
  TkrMemoryStream Out;
  AQuery.Build(Out, KR_DNS_UDP_SIZE);
  // Must follow Build, because the offer is patched into finished bytes and is not part of AQuery.
  if (AEdns) AppendEdnsOffer(Out, FEdnsUdpSize);
  Out.SetPosition(0);
  Client.SendPacket(Out);
  // Sending has moved the position; the handler gets the packet from its start.
  Out.SetPosition(0);
  DoSendPacket(Out);
  const std::uint64_t Start = GetTickCount64();
  // The first wait is the full timeout and later ones only the rest, so a stream of foreign
  // datagrams cannot prolong the exchange.
  for (int Wait = FTimeOut;; Wait = RemainingTime(FTimeOut, Start)) {
    TkrMemoryStream In;
    Client.ReceivePacket(In, Wait);
    if (Client.Connection().IsAborted()) RaiseSocketError(SkrConnectionNotActive, KR_SOCKET_NOT_ACTIVE);
    // Parsing uses this copy, so a handler that reads or alters the stream does not affect the
    // result.
    const TkrByteArray Data = In.Bytes();
    // Only the server asked may answer, and only this query.
    if (!Client.PeerIsServer() || !ReplyMatches(Data, AQuery)) continue;
    In.SetPosition(0);
    DoReceivePacket(In);
    // Tested on the raw byte before Parse, which would raise for this reply code and prevent the
    // retry without EDNS.
    if (AEdns && (Data[3] & 0x0F) == KR_DNS_RCODE_FORMAT_ERROR) return false;
    ATruncated = IsTruncatedReply(Data);
    if (ATruncated && FProtocol == dpAutodetect) {
      // The whole reply comes over TCP; a cut-off UDP reply may not even parse.
      try {
        // Whatever can be read is provisional, and the TCP exchange parses into the same message
        // afterwards.
        AResponse.Parse(Data);
      } catch (const EkrDnsError&) {
      }
      return true;
    }
    AResponse.Parse(Data);
    return true;
  }
}

void TkrDnsQuery::ExchangeTcp(TkrDnsMessage& AQuery, TkrDnsMessage& AResponse) {
  // One deadline for the whole exchange: connecting, writing and every read of a dripped answer.
  const std::uint64_t Start = GetTickCount64();
  TkrTcpClientTls& Client = GetTcpClient();
  Client.Open();
  TkrMemoryStream Message;
  // Two bytes of the batch are kept free for the length prefix.
  AQuery.Build(Message, FBatchSize - 2);
  TkrMemoryStream Out;
  // Over TCP each DNS message is preceded by its length in two bytes, so a 29-byte query is sent
  // as 0, 29 and then the message.
  TkrByteArray Length(2);
  int Index = 0;
  ByteArrayWriteWord(static_cast<std::uint16_t>(Message.Size()), Length, Index);
  Out.WriteBytes(Length);
  Out.CopyFrom(Message, 0);
  Out.SetPosition(0);
  Client.Connection().WriteData(&Out);
  // Handlers get the message without its length prefix, just as over UDP.
  Message.SetPosition(0);
  DoSendPacket(Message);

  TkrTcpClientConnection& C = Client.Connection();
  // The loop shortens the connection's timeout before each read; the guard restores the configured
  // value for later use.
  const int SavedTimeOut = C.TimeOut();
  TkrScopeGuard Restore([&] { C.SetTimeOut(SavedTimeOut); });
  TkrByteArray Received;
  for (;;) {
    // Messages on the stream are framed by their length; one that does not answer the query is
    // skipped like a foreign datagram.
    while (Received.size() < 2 || Received.size() < 2u + MakeWord(Received[0], Received[1])) {
      // The connection ended before a complete message arrived, so there is nothing valid to
      // parse.
      if (!C.Active()) throw EkrDnsError(SkrDnsInvalidDatagram, KR_DNS_INVALID_DATAGRAM);
      C.SetTimeOut(RemainingTime(FTimeOut, Start));
      TkrMemoryStream In;
      C.ReadData(&In);
      const TkrByteArray Piece = In.Bytes();
      // One read may bring part of a message or several at once, so the bytes are collected until
      // a whole frame is there.
      Received.insert(Received.end(), Piece.begin(), Piece.end());
    }
    // A prefix of 0, 45 gives End 47: the reply is bytes 2 to 46, and anything from byte 47 on
    // belongs to the next message.
    const std::size_t End = 2u + MakeWord(Received[0], Received[1]);
    const TkrByteArray Reply(Received.begin() + 2, Received.begin() + static_cast<std::ptrdiff_t>(End));
    // Surplus bytes stay in the buffer, and the next pass may find a full message there without
    // reading.
    Received.erase(Received.begin(), Received.begin() + static_cast<std::ptrdiff_t>(End));
    if (!ReplyMatches(Reply, AQuery)) continue;
    TkrMemoryStream In;
    In.WriteBytes(Reply);
    In.SetPosition(0);
    DoReceivePacket(In);
    AResponse.Parse(Reply);
    return;
  }
}

void TkrDnsQuery::LoadSystemNameServers(TkrStringList& AList) {
  LoadNameServersFromFile(KR_RESOLV_CONF, AList);
}

void TkrDnsQuery::LoadNameServersFromFile(const std::string& AFileName, TkrStringList& AList) {
  std::ifstream In(AFileName);
  // A file that cannot be opened leaves AList as it was and raises nothing.
  if (!In) return;
  std::string Line;
  while (std::getline(In, Line)) {
    // The carriage return is a delimiter so that lines ending in CR LF do not leave one on the
    // address.
    const std::string Delimiters = " \t\r";
    if (ExtractWord(1, Line, Delimiters) != "nameserver") continue;
    const std::string Address = ExtractWord(2, Line, Delimiters);
    // The address must be numeric; a scope suffix (fe80::1%eth0) belongs to it and is kept.
    const std::string Bare = Address.substr(0, Address.find('%'));
    if (Bare.empty() || !TkrIPAddress::IsValidIpAddress(Bare)) continue;
    // Duplicates are dropped and the file's order is kept, which is the order in which Resolve
    // asks the servers.
    if (AList.IndexOf(Address) < 0) AList.Add(Address);
  }
}

// Adds the names from a text such as "ns1, ns2", skipping those already listed. Unlike the file
// reader, it does not require numeric addresses.
void TkrDnsQuery::AddNameServers(const std::string& AText, TkrStringList& AList) {
  const std::string Delimiters = " ,";
  const int Count = WordCount(AText, Delimiters);
  for (int I = 1; I <= Count; ++I) {
    const std::string Word = ExtractWord(I, AText, Delimiters);
    if (!Word.empty() && AList.IndexOf(Word) < 0) AList.Add(Word);
  }
}

void TkrDnsQuery::PrepareQuery(TkrDnsMessage& AQuery, const std::string& AName, int ARecordType) {
  // Has to come first: it draws a new random ID and resets the flags that the next lines set.
  AQuery.Clear();
  AQuery.Header().SetIsQuery(true);
  AQuery.Header().SetIsRecursionDesired(FIsRecursiveDesired);
  TkrDnsRecord* Question = AQuery.Queries().Add(AQuery.CreateRecordByType(ARecordType));
  // Set explicitly because CreateRecordByType returns a plain record for types it does not
  // understand, and the question must still carry the type asked for.
  Question->SetRecordType(ARecordType);
  Question->SetRecordClass(rcInternet);
  // The converted name is what gets sent, and ReplyMatches later compares the reply with this same
  // form.
  Question->SetName(FTranslateIDN ? TkrIdnTranslator::GetAscii(AName) : AName);
}

// Drops the results of the previous lookup; the configured server and the name server list are
// kept.
void TkrDnsQuery::Clear() {
  FQuery.Clear();
  FResponse.Clear();
  FHostList.Clear();
  FIPv6HostList.Clear();
  FMailServers.Clear();
  FNameServers.Clear();
  FAliases.Clear();
  FHostInfo.reset();
}

// The client objects are kept for reuse and opened again by the next exchange.
void TkrDnsQuery::CloseClients() {
  if (FUdpClient) FUdpClient->Close();
  if (FTcpClient) FTcpClient->Close();
}

TkrUdpClient& TkrDnsQuery::GetUdpClient() {
  if (!FUdpClient) {
    // Stored before syncing, since SyncUdpClient does nothing while FUdpClient is null.
    FUdpClient = CreateUdpClient();
    SyncUdpClient();
  }
  return *FUdpClient;
}

TkrTcpClientTls& TkrDnsQuery::GetTcpClient() {
  if (!FTcpClient) {
    FTcpClient = CreateTcpClient();
    SyncTcpClient();
  }
  return *FTcpClient;
}

// Copies the settings to the client if there is one; before that, GetUdpClient does it at
// creation.
void TkrDnsQuery::SyncUdpClient() {
  if (!FUdpClient) return;
  TkrUdpClient& C = *FUdpClient;
  C.SetServer(FServer);
  C.SetPort(FPort);
  // A reply may be as big as the EDNS offer allows.
  C.SetDatagramSize(std::max(KR_DNS_UDP_SIZE, FEdnsUdpSize));
  C.SetTimeOut(FTimeOut);
  C.SetBitsPerSec(FBitsPerSec);
  C.SetUseIpV6(FUseIpV6);
  C.SetLocalBinding(FLocalBinding);
  C.SetDisableGuiProcessing(FDisableGuiProcessing);
  // A name server that is not there is then known at once, and the next one is asked.
  C.SetConnectToServer(true);
  // Comes last so that a handler can override the values above. It runs on every sync, including
  // server switches during a lookup, so handlers must cope with repeated calls.
  DoSetupUdpClient(C);
}

void TkrDnsQuery::SyncTcpClient() {
  if (!FTcpClient) return;
  TkrTcpClientTls& C = *FTcpClient;
  C.SetServer(FServer);
  C.SetPort(FPort);
  C.SetBatchSize(FBatchSize);
  C.SetTimeOut(FTimeOut);
  C.SetBitsPerSec(FBitsPerSec);
  C.SetUseIpV6(FUseIpV6);
  C.SetLocalBinding(FLocalBinding);
  C.SetDisableGuiProcessing(FDisableGuiProcessing);
  DoSetupTcpClient(C);
}

std::unique_ptr<TkrUdpClient> TkrDnsQuery::CreateUdpClient() {
  return std::make_unique<TkrUdpClient>();
}

std::unique_ptr<TkrTcpClientTls> TkrDnsQuery::CreateTcpClient() {
  return std::make_unique<TkrTcpClientTls>();
}

// Existing clients are updated before OnChanged runs, so a handler finds them consistent with the
// new value.
void TkrDnsQuery::SetSyncedProperty() {
  SyncUdpClient();
  SyncTcpClient();
  DoChanged();
}

// Also used internally while servers are tried and referrals followed, so OnChanged can fire in
// the middle of a lookup.
void TkrDnsQuery::SetServer(const std::string& AValue) {
  KrSetProperty(FServer, AValue, [this] { SetSyncedProperty(); });
}

void TkrDnsQuery::SetPort(int AValue) {
  KrSetProperty(FPort, AValue, [this] { SetSyncedProperty(); });
}

// Besides the TCP client's batch, this limits the size of a query sent over TCP.
void TkrDnsQuery::SetBatchSize(int AValue) {
  KrSetProperty(FBatchSize, AValue, [this] { SetSyncedProperty(); });
}

void TkrDnsQuery::SetTimeOut(int AValue) {
  KrSetProperty(FTimeOut, AValue, [this] { SetSyncedProperty(); });
}

void TkrDnsQuery::SetBitsPerSec(int AValue) {
  KrSetProperty(FBitsPerSec, AValue, [this] { SetSyncedProperty(); });
}

void TkrDnsQuery::SetUseIpV6(bool AValue) {
  KrSetProperty(FUseIpV6, AValue, [this] { SetSyncedProperty(); });
}

void TkrDnsQuery::SetLocalBinding(const std::string& AValue) {
  KrSetProperty(FLocalBinding, AValue, [this] { SetSyncedProperty(); });
}

void TkrDnsQuery::SetDisableGuiProcessing(bool AValue) {
  KrSetProperty(FDisableGuiProcessing, AValue, [this] { SetSyncedProperty(); });
}

// The clients hold no copy of this setting, which is read at each exchange, so only the change
// notice is needed.
void TkrDnsQuery::SetProtocol(TkrDnsProtocol AValue) {
  KrSetProperty(FProtocol, AValue, [this] { DoChanged(); });
}

void TkrDnsQuery::SetIsRecursiveDesired(bool AValue) {
  KrSetProperty(FIsRecursiveDesired, AValue, [this] { DoChanged(); });
}

void TkrDnsQuery::SetUseRecursiveQueries(bool AValue) {
  KrSetProperty(FUseRecursiveQueries, AValue, [this] { DoChanged(); });
}

void TkrDnsQuery::SetMaxRecursiveQueries(int AValue) {
  KrSetProperty(FMaxRecursiveQueries, AValue, [this] { DoChanged(); });
}

void TkrDnsQuery::SetAutodetectServer(bool AValue) {
  KrSetProperty(FAutodetectServer, AValue, [this] { DoChanged(); });
}

void TkrDnsQuery::SetUsePrimaryServer(bool AValue) {
  KrSetProperty(FUsePrimaryServer, AValue, [this] { DoChanged(); });
}

void TkrDnsQuery::SetRootNameServers(const TkrStringList& AValue) {
  // Assigning the list to itself is skipped. There is no DoChanged call here because the list's
  // OnChange hook from the constructor reports changes.
  if (&AValue != &FRootNameServers) FRootNameServers.Assign(AValue);
}

void TkrDnsQuery::SetEdnsUdpSize(int AValue) {
  // Zero or less turns the offer off; other values are held between 512 and 65535, so 100 becomes
  // 512 and 70000 becomes 65535, the most the two size bytes of the OPT record can hold.
  const int Value = AValue <= 0 ? 0 : std::min(std::max(AValue, KR_DNS_UDP_SIZE), 65535);
  // Synced because the UDP client's datagram size depends on it.
  KrSetProperty(FEdnsUdpSize, Value, [this] { SetSyncedProperty(); });
}

void TkrDnsQuery::SetTranslateIDN(bool AValue) {
  KrSetProperty(FTranslateIDN, AValue, [this] { DoChanged(); });
}

void TkrDnsQuery::DoChanged() {
  // No notice goes out during destruction, when handlers would receive a half-destroyed object.
  if (OnChanged && !IsDestroying()) OnChanged(this);
}

void TkrDnsQuery::DoSendPacket(TkrStream& AData) {
  if (OnSendPacket) OnSendPacket(this, AData);
}

void TkrDnsQuery::DoReceivePacket(TkrStream& AData) {
  if (OnReceivePacket) OnReceivePacket(this, AData);
}

void TkrDnsQuery::DoSetupUdpClient(TkrUdpClient& AClient) {
  if (OnSetupUdpClient) OnSetupUdpClient(this, AClient);
}

void TkrDnsQuery::DoSetupTcpClient(TkrTcpClientTls& AClient) {
  if (OnSetupTcpClient) OnSetupTcpClient(this, AClient);
}

}  // namespace krinet
