// SPDX-License-Identifier: MIT
// The DNS query component: asks a name server (or the machine's name servers in turn) over UDP,
// TCP when the UDP reply is truncated, optionally follows referrals, and collects what the reply
// holds. Replies are accepted only when they answer the query that was sent.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/krTcpClientTls.h"
#include "dns/krDnsMessage.h"
#include "dns/krUdpClient.h"
#include "platform/krClasses.h"

namespace krinet {

/// How queries go: UDP with a retry over TCP when the reply is truncated, UDP only, or TCP only.
enum TkrDnsProtocol { dpAutodetect, dpUseUdp, dpUseTcp };

/// One host found: its address and name.
class TkrHostInfo : public TkrObject {
 public:
  /// A host AName at AIPAddress.
  TkrHostInfo(std::string AIPAddress, std::string AName)
      : FIPAddress(std::move(AIPAddress)), FName(std::move(AName)) {}
  /// The address as text.
  const std::string& IPAddress() const { return FIPAddress; }
  /// The host name.
  const std::string& Name() const { return FName; }

 private:
  std::string FIPAddress;
  std::string FName;
};

/// The hosts found by a query; owns them.
class TkrHostList : public TkrObject {
 public:
  /// Number of hosts.
  int Count() const { return static_cast<int>(FItems.size()); }
  /// The host at AIndex (owned by the list); raises EkrListError for an index out of range.
  TkrHostInfo* Items(int AIndex) const;
  /// The item at AIndex; raises EkrListError for an index out of range.
  TkrHostInfo& operator[](int AIndex) const { return *Items(AIndex); }
  /// First item, for range-for.
  TkrIndexIterator<TkrHostList> begin() const { return {this, 0}; }
  /// Past the last item.
  TkrIndexIterator<TkrHostList> end() const { return {this, Count()}; }
  /// Appends AItem (the list takes ownership) and returns it.
  TkrHostInfo* Add(std::unique_ptr<TkrHostInfo> AItem);
  /// Removes every host.
  void Clear() { FItems.clear(); }

 private:
  std::vector<std::unique_ptr<TkrHostInfo>> FItems;
};

class TkrMailServerList : public TkrHostList {};

/// An event with the bytes of a DNS message sent or received.
using TkrDnsPacketEvent = std::function<void(TkrObject* Sender, TkrStream& AData)>;
/// Lets the application set up the UDP client before a query (timeouts, binding).
using TkrDnsSetupUdpClientEvent = std::function<void(TkrObject* Sender, TkrUdpClient& AClient)>;
/// Lets the application set up the TCP client before a query (TLS, proxy).
using TkrDnsSetupTcpClientEvent = std::function<void(TkrObject* Sender, TkrTcpClientTls& AClient)>;

/// The machine's name servers.
constexpr const char* KR_RESOLV_CONF = "/etc/resolv.conf";

/// The DNS resolver component: sends queries to a name server (or the system's) and reads the answers.
class TkrDnsQuery : public TkrComponent {
 public:
  /// A resolver owned by AOwner (may be nullptr): port 53, UDP first, recursion desired.
  explicit TkrDnsQuery(TkrComponent* AOwner = nullptr);
  ~TkrDnsQuery() override;

  /// The text of every TXT record of the answer: one record as it is (its character-strings joined),
  /// several each in double quotes, separated by ","; a name without TXT records gives empty text.
  /// A name that does not exist raises EkrDnsError 3 ("No such name"); time-outs, other reply codes
  /// and malformed replies raise too, so a failure never reads as "no record".
  std::string ResolveTXT(const std::string& AHostName);
  /// Runs a prepared query against Server, or the root name servers in turn. When every root name
  /// server fails, the last failure is raised: a failure must never read as "no such record".
  void Resolve(TkrDnsMessage& AQuery, TkrDnsMessage& AResponse);
  /// Asks for the records of type AType (KR_DNS_TYPE_MX, ...) of AHostName; the reply is in
  /// Response(). Raises as ResolveTXT does (EkrDnsError 3 for a name that does not exist).
  void ResolveRecords(const std::string& AHostName, int AType);
  /// AKind 0 asks for A records, 1 for AAAA.
  void QueryHost(const std::string& AHostName, const std::string& AServer, int AKind, TkrDnsMessage& AQuery,
                 TkrDnsMessage& AResponse);

  /// The nameserver lines of a resolv.conf file, in order, each once (scope suffixes such as %eth0
  /// kept). A file that cannot be read leaves the list as it is.
  static void LoadNameServersFromFile(const std::string& AFileName, TkrStringList& AList);
  /// The words of AText (separated by spaces or commas), each added unless the list has it already.
  static void AddNameServers(const std::string& AText, TkrStringList& AList);

  /// Empties the results of the last query.
  void Clear();
  /// Closes the UDP and TCP clients.
  void CloseClients();

  /// The last query message (owned by the resolver).
  TkrDnsMessage& Query() { return FQuery; }
  /// The last response message (owned by the resolver).
  TkrDnsMessage& Response() { return FResponse; }
  /// The IPv4 hosts of the last answer (owned by the resolver).
  TkrHostList& HostList() { return FHostList; }
  /// The IPv6 hosts of the last answer (owned by the resolver).
  TkrHostList& IPv6HostList() { return FIPv6HostList; }
  /// The mail servers of the last MX answer (owned by the resolver).
  TkrMailServerList& MailServers() { return FMailServers; }
  /// The name servers of the last answer, one per line.
  TkrStringList& NameServers() { return FNameServers; }
  /// The aliases (CNAME names) of the last answer, one per line.
  TkrStringList& Aliases() { return FAliases; }
  /// The last name server taken from a referral, or nullptr.
  TkrHostInfo* HostInfo() const { return FHostInfo.get(); }

  /// The name server asked; empty (the default) asks RootNameServers, or the system's with AutodetectServer.
  const std::string& Server() const { return FServer; }
  /// Sets Server.
  void SetServer(const std::string& AValue);
  /// The name server's port; default 53.
  int Port() const { return FPort; }
  /// Sets Port.
  void SetPort(int AValue);
  /// The largest DNS message read, in bytes; default 16384.
  int BatchSize() const { return FBatchSize; }
  /// Sets BatchSize.
  void SetBatchSize(int AValue);
  /// UDP, TCP or both; default dpAutodetect.
  TkrDnsProtocol Protocol() const { return FProtocol; }
  /// Sets Protocol.
  void SetProtocol(TkrDnsProtocol AValue);
  /// Whether queries ask the server for recursion (RD); default true.
  bool IsRecursiveDesired() const { return FIsRecursiveDesired; }
  /// Sets IsRecursiveDesired.
  void SetIsRecursiveDesired(bool AValue);
  /// Whether referrals are followed here, name server by name server; default false.
  bool UseRecursiveQueries() const { return FUseRecursiveQueries; }
  /// Sets UseRecursiveQueries.
  void SetUseRecursiveQueries(bool AValue);
  /// How many referrals are followed at most; default 4.
  int MaxRecursiveQueries() const { return FMaxRecursiveQueries; }
  /// Sets MaxRecursiveQueries.
  void SetMaxRecursiveQueries(int AValue);
  /// Whether the system's name servers (/etc/resolv.conf) are used when Server and RootNameServers are empty;
  /// default true.
  bool AutodetectServer() const { return FAutodetectServer; }
  /// Sets AutodetectServer.
  void SetAutodetectServer(bool AValue);
  /// Whether only the first of the name servers is asked; default false. Stored only: the resolver does
  /// not use it.
  bool UsePrimaryServer() const { return FUsePrimaryServer; }
  /// Sets UsePrimaryServer.
  void SetUsePrimaryServer(bool AValue);
  /// The name servers asked in turn when Server is empty, one per line.
  TkrStringList& RootNameServers() { return FRootNameServers; }
  /// Copies AValue into RootNameServers.
  void SetRootNameServers(const TkrStringList& AValue);
  /// Whether international host names are translated to their ACE form; default true.
  bool TranslateIDN() const { return FTranslateIDN; }
  /// Sets TranslateIDN.
  void SetTranslateIDN(bool AValue);
  /// The UDP payload size a UDP query offers in an EDNS(0) OPT record (RFC 6891), in bytes; default
  /// 1232, which crosses the usual paths unfragmented. 0 sends the plain RFC 1035 query (512 bytes).
  /// A server that answers the offer with FORMERR is asked once more without it.
  int EdnsUdpSize() const { return FEdnsUdpSize; }
  /// Sets EdnsUdpSize: 0, or 512 to 65535 bytes (values in between are raised to 512).
  void SetEdnsUdpSize(int AValue);
  /// Longest wait for a reply in milliseconds; default 5000.
  int TimeOut() const { return FTimeOut; }
  /// Sets TimeOut.
  void SetTimeOut(int AValue);
  /// Bandwidth limit in bits per second; 0 (the default) sets none.
  int BitsPerSec() const { return FBitsPerSec; }
  /// Sets BitsPerSec.
  void SetBitsPerSec(int AValue);
  /// Whether the name server is reached over IPv6 first; default false.
  bool UseIpV6() const { return FUseIpV6; }
  /// Sets UseIpV6.
  void SetUseIpV6(bool AValue);
  /// The local address the clients bind to; empty (the default) lets the system choose.
  const std::string& LocalBinding() const { return FLocalBinding; }
  /// Sets LocalBinding.
  void SetLocalBinding(const std::string& AValue);
  /// Whether waits stop dispatching the thread's queued messages and timers; default false.
  bool DisableGuiProcessing() const { return FDisableGuiProcessing; }
  /// Sets DisableGuiProcessing.
  void SetDisableGuiProcessing(bool AValue);

  /// Raised after a property changed.
  TkrNotifyEvent OnChanged;
  /// Raised with each query message sent.
  TkrDnsPacketEvent OnSendPacket;
  /// Raised with each reply message received.
  TkrDnsPacketEvent OnReceivePacket;
  /// Raised before the UDP client is used.
  TkrDnsSetupUdpClientEvent OnSetupUdpClient;
  /// Raised before the TCP client is used.
  TkrDnsSetupTcpClientEvent OnSetupTcpClient;

 protected:
  /// Sends AQuery and reads AResponse, following referrals up to ADepth when UseRecursiveQueries.
  virtual void InternalResolve(TkrDnsMessage& AQuery, TkrDnsMessage& AResponse, int ADepth);
  /// One exchange with Server over UDP or TCP as Protocol says; raises EkrDnsError or EkrSocketError on
  /// failure.
  virtual void ExchangeMessages(TkrDnsMessage& AQuery, TkrDnsMessage& AResponse);
  /// The machine's name servers (the nameserver lines of /etc/resolv.conf) into AList.
  virtual void LoadSystemNameServers(TkrStringList& AList);
  /// The UDP client (created on first use, owned by the resolver).
  TkrUdpClient& GetUdpClient();
  /// The TCP client (created on first use, owned by the resolver).
  TkrTcpClientTls& GetTcpClient();
  /// Hands the resolver's settings to the UDP client.
  void SyncUdpClient();
  /// Hands the resolver's settings to the TCP client.
  void SyncTcpClient();
  /// Creates the UDP client.
  virtual std::unique_ptr<TkrUdpClient> CreateUdpClient();
  /// Creates the TCP client.
  virtual std::unique_ptr<TkrTcpClientTls> CreateTcpClient();

  /// Raises OnChanged.
  virtual void DoChanged();
  /// Raises OnSendPacket.
  virtual void DoSendPacket(TkrStream& AData);
  /// Raises OnReceivePacket.
  virtual void DoReceivePacket(TkrStream& AData);
  /// Raises OnSetupUdpClient.
  virtual void DoSetupUdpClient(TkrUdpClient& AClient);
  /// Raises OnSetupTcpClient.
  virtual void DoSetupTcpClient(TkrTcpClientTls& AClient);

 private:
  void PrepareQuery(TkrDnsMessage& AQuery, const std::string& AName, int ARecordType);
  void ExchangeUdp(TkrDnsMessage& AQuery, TkrDnsMessage& AResponse, bool& ATruncated);
  // One UDP query and its reply; AEdns adds the OPT record. False when the reply was FORMERR.
  bool ExchangeUdpOnce(TkrDnsMessage& AQuery, TkrDnsMessage& AResponse, bool AEdns, bool& ATruncated);
  void ExchangeTcp(TkrDnsMessage& AQuery, TkrDnsMessage& AResponse);
  void SetSyncedProperty();

  TkrDnsMessage FQuery;
  TkrDnsMessage FResponse;
  TkrHostList FHostList;
  TkrHostList FIPv6HostList;
  TkrMailServerList FMailServers;
  TkrStringList FNameServers;
  TkrStringList FAliases;
  std::unique_ptr<TkrHostInfo> FHostInfo;
  std::unique_ptr<TkrUdpClient> FUdpClient;
  std::unique_ptr<TkrTcpClientTls> FTcpClient;

  std::string FServer;
  int FPort = 53;
  int FBatchSize = 16384;
  TkrDnsProtocol FProtocol = dpAutodetect;
  bool FIsRecursiveDesired = true;
  bool FUseRecursiveQueries = false;
  int FMaxRecursiveQueries = 4;
  bool FAutodetectServer = true;
  bool FUsePrimaryServer = false;
  TkrStringList FRootNameServers;
  bool FTranslateIDN = true;
  int FEdnsUdpSize = 1232;
  int FTimeOut = 5000;
  int FBitsPerSec = 0;
  bool FUseIpV6 = false;
  std::string FLocalBinding;
  bool FDisableGuiProcessing = false;
};

}  // namespace krinet
