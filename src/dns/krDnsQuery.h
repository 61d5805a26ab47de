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

enum TkrDnsProtocol { dpAutodetect, dpUseUdp, dpUseTcp };

class TkrHostInfo : public TkrObject {
 public:
  TkrHostInfo(std::string AIPAddress, std::string AName)
      : FIPAddress(std::move(AIPAddress)), FName(std::move(AName)) {}
  const std::string& IPAddress() const { return FIPAddress; }
  const std::string& Name() const { return FName; }

 private:
  std::string FIPAddress;
  std::string FName;
};

class TkrHostList : public TkrObject {
 public:
  int Count() const { return static_cast<int>(FItems.size()); }
  TkrHostInfo* Items(int AIndex) const;
  /// The item at AIndex; raises EkrListError for an index out of range.
  TkrHostInfo& operator[](int AIndex) const { return *Items(AIndex); }
  /// First item, for range-for.
  TkrIndexIterator<TkrHostList> begin() const { return {this, 0}; }
  /// Past the last item.
  TkrIndexIterator<TkrHostList> end() const { return {this, Count()}; }
  TkrHostInfo* Add(std::unique_ptr<TkrHostInfo> AItem);
  void Clear() { FItems.clear(); }

 private:
  std::vector<std::unique_ptr<TkrHostInfo>> FItems;
};

class TkrMailServerList : public TkrHostList {};

using TkrDnsPacketEvent = std::function<void(TkrObject* Sender, TkrStream& AData)>;
using TkrDnsSetupUdpClientEvent = std::function<void(TkrObject* Sender, TkrUdpClient& AClient)>;
using TkrDnsSetupTcpClientEvent = std::function<void(TkrObject* Sender, TkrTcpClientTls& AClient)>;

// The machine's name servers.
constexpr const char* KR_RESOLV_CONF = "/etc/resolv.conf";

class TkrDnsQuery : public TkrComponent {
 public:
  explicit TkrDnsQuery(TkrComponent* AOwner = nullptr);
  ~TkrDnsQuery() override;

  // The text of every TXT record of the answer: one record as it is (its character-strings joined),
  // several each in double quotes, separated by ","; a name without TXT records gives empty text.
  // A name that does not exist raises EkrDnsError 3 ("No such name"); time-outs, other reply codes
  // and malformed replies raise too, so a failure never reads as "no record".
  std::string ResolveTXT(const std::string& AHostName);
  // Runs a prepared query against Server, or the root name servers in turn. When every root name
  // server fails, the last failure is raised: a failure must never read as "no such record".
  void Resolve(TkrDnsMessage& AQuery, TkrDnsMessage& AResponse);
  // AKind 0 asks for A records, 1 for AAAA.
  void QueryHost(const std::string& AHostName, const std::string& AServer, int AKind, TkrDnsMessage& AQuery,
                 TkrDnsMessage& AResponse);

  // The nameserver lines of a resolv.conf file, in order, each once (scope suffixes such as %eth0
  // kept). A file that cannot be read leaves the list as it is.
  static void LoadNameServersFromFile(const std::string& AFileName, TkrStringList& AList);
  // The words of AText (separated by spaces or commas), each added unless the list has it already.
  static void AddNameServers(const std::string& AText, TkrStringList& AList);

  void Clear();
  void CloseClients();

  TkrDnsMessage& Query() { return FQuery; }
  TkrDnsMessage& Response() { return FResponse; }
  TkrHostList& HostList() { return FHostList; }
  TkrHostList& IPv6HostList() { return FIPv6HostList; }
  TkrMailServerList& MailServers() { return FMailServers; }
  TkrStringList& NameServers() { return FNameServers; }
  TkrStringList& Aliases() { return FAliases; }
  // The last name server taken from a referral, or nullptr.
  TkrHostInfo* HostInfo() const { return FHostInfo.get(); }

  const std::string& Server() const { return FServer; }
  void SetServer(const std::string& AValue);
  int Port() const { return FPort; }
  void SetPort(int AValue);
  int BatchSize() const { return FBatchSize; }
  void SetBatchSize(int AValue);
  TkrDnsProtocol Protocol() const { return FProtocol; }
  void SetProtocol(TkrDnsProtocol AValue);
  bool IsRecursiveDesired() const { return FIsRecursiveDesired; }
  void SetIsRecursiveDesired(bool AValue);
  bool UseRecursiveQueries() const { return FUseRecursiveQueries; }
  void SetUseRecursiveQueries(bool AValue);
  int MaxRecursiveQueries() const { return FMaxRecursiveQueries; }
  void SetMaxRecursiveQueries(int AValue);
  bool AutodetectServer() const { return FAutodetectServer; }
  void SetAutodetectServer(bool AValue);
  bool UsePrimaryServer() const { return FUsePrimaryServer; }
  void SetUsePrimaryServer(bool AValue);
  TkrStringList& RootNameServers() { return FRootNameServers; }
  void SetRootNameServers(const TkrStringList& AValue);
  bool TranslateIDN() const { return FTranslateIDN; }
  void SetTranslateIDN(bool AValue);
  int TimeOut() const { return FTimeOut; }
  void SetTimeOut(int AValue);
  int BitsPerSec() const { return FBitsPerSec; }
  void SetBitsPerSec(int AValue);
  bool UseIpV6() const { return FUseIpV6; }
  void SetUseIpV6(bool AValue);
  const std::string& LocalBinding() const { return FLocalBinding; }
  void SetLocalBinding(const std::string& AValue);
  bool DisableGuiProcessing() const { return FDisableGuiProcessing; }
  void SetDisableGuiProcessing(bool AValue);

  TkrNotifyEvent OnChanged;
  TkrDnsPacketEvent OnSendPacket;
  TkrDnsPacketEvent OnReceivePacket;
  TkrDnsSetupUdpClientEvent OnSetupUdpClient;
  TkrDnsSetupTcpClientEvent OnSetupTcpClient;

 protected:
  virtual void InternalResolve(TkrDnsMessage& AQuery, TkrDnsMessage& AResponse, int ADepth);
  virtual void ExchangeMessages(TkrDnsMessage& AQuery, TkrDnsMessage& AResponse);
  // The machine's name servers (the nameserver lines of /etc/resolv.conf) into AList.
  virtual void LoadSystemNameServers(TkrStringList& AList);
  TkrUdpClient& GetUdpClient();
  TkrTcpClientTls& GetTcpClient();
  void SyncUdpClient();
  void SyncTcpClient();
  virtual std::unique_ptr<TkrUdpClient> CreateUdpClient();
  virtual std::unique_ptr<TkrTcpClientTls> CreateTcpClient();

  virtual void DoChanged();
  virtual void DoSendPacket(TkrStream& AData);
  virtual void DoReceivePacket(TkrStream& AData);
  virtual void DoSetupUdpClient(TkrUdpClient& AClient);
  virtual void DoSetupTcpClient(TkrTcpClientTls& AClient);

 private:
  void PrepareQuery(TkrDnsMessage& AQuery, const std::string& AName, int ARecordType);
  void ExchangeUdp(TkrDnsMessage& AQuery, TkrDnsMessage& AResponse, bool& ATruncated);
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
  int FTimeOut = 5000;
  int FBitsPerSec = 0;
  bool FUseIpV6 = false;
  std::string FLocalBinding;
  bool FDisableGuiProcessing = false;
};

}  // namespace krinet
