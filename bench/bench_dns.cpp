// SPDX-License-Identifier: MIT
// TXT lookups per second of TkrDnsQuery against the local dnsmasq, beside dig in batch mode
// (dig -f) and Python's dnspython, in alternating rounds doing the same lookups:
//   (a) the 2048-bit DKIM key record over UDP;
//   (b) the 4096-bit key record, whose UDP reply is truncated, so every lookup runs UDP then TCP
//       (dig with +noedns so that it falls back the same way).
// The system resolver (getent, getaddrinfo) is not a peer here: it would ask the machine's own
// name servers. Needs the name servers of scripts/testenv/dns-up, dig (bind9-dnsutils) and Debian's
// python3-dnspython. Usage: bench_dns [count] [rounds]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dns/krDnsQuery.h"
#include "krBenchTable.h"

using namespace krinet;

namespace {

std::map<std::string, std::string> ReadDnsEnv() {
  std::map<std::string, std::string> Env;
  const char* Dir = std::getenv("KR_TESTENV_DIR");
  std::ifstream In(std::string(Dir && *Dir ? Dir : "/tmp/krinet-testenv") + "/dns.env");
  for (std::string Line; std::getline(In, Line);) {
    auto Eq = Line.find('=');
    if (Eq != std::string::npos) Env[Line.substr(0, Eq)] = Line.substr(Eq + 1);
  }
  return Env;
}

const char* const kPythonPeer = R"PY(
import sys, time, dns.message, dns.query, dns.rdatatype
host, port, name, count, tcp_fallback = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5] == "1"
start = time.perf_counter()
for _ in range(count):
    q = dns.message.make_query(name, dns.rdatatype.TXT)  # no EDNS, like the others
    r = dns.query.udp(q, host, port=port, timeout=5)
    if tcp_fallback and r.flags & 0x0200:
        r = dns.query.tcp(q, host, port=port, timeout=5)
    text = b"".join(b"".join(rd.strings) for rd in r.answer[0])
print("python", time.perf_counter() - start)
)PY";

struct TStats {
  std::vector<double> Ratios;  // peer seconds / our seconds: above 1 means we are faster
  void Print(const char* APeer) {
    std::sort(Ratios.begin(), Ratios.end());
    if (Ratios.empty()) return;
    std::printf("  vs %-8s ratio median %.2f (min %.2f, max %.2f)\n", APeer, Ratios[Ratios.size() / 2],
                Ratios.front(), Ratios.back());
  }
};

double ParseSeconds(const std::string& AOutput) {
  auto Sp = AOutput.rfind(' ');
  return Sp == std::string::npos ? -1 : std::atof(AOutput.c_str() + Sp + 1);
}

void Scenario(const char* ATitle, const std::string& AHost, int APort, const std::string& AName, bool ATcp,
              int ACount, int ARounds, const std::string& AExpected) {
  const std::string Batch = "/tmp/kr_bench_dns_batch.txt";
  {
    std::ofstream B(Batch);
    for (int I = 0; I < ACount; ++I) B << AName << " TXT\n";
  }
  const std::string Script = "/tmp/kr_bench_dns_peer.py";
  std::ofstream(Script) << kPythonPeer;
  const std::string DigCommand = "dig -p " + std::to_string(APort) + " @" + AHost +
                                 " +short +norec +tries=1 +time=5" + " +noedns" + " -f " + Batch +
                                 " >/dev/null";
  const std::string PyCommand = "/usr/bin/python3 " + Script + " " + AHost + " " + std::to_string(APort) +
                                " " + AName + " " + std::to_string(ACount) + (ATcp ? " 1" : " 0");
  TkrDnsQuery Q;
  Q.SetAutodetectServer(false);
  Q.SetServer(AHost);
  Q.SetPort(APort);
  Q.SetDisableGuiProcessing(true);
  if (Q.ResolveTXT(AName) != AExpected) {
    std::printf("%s: the record read differs from the key file; skipped\n", ATitle);
    return;
  }
  std::vector<double> Ours;
  TStats Dig, Python;
  for (int R = 0; R < ARounds; ++R) {
    const double OurTime = Seconds([&] {
      for (int I = 0; I < ACount; ++I) Q.ResolveTXT(AName);
    });
    Ours.push_back(OurTime);
    const double DigTime = Seconds([&] { CommandOutput(DigCommand); });
    Dig.Ratios.push_back(DigTime / OurTime);
    const double PyTime = ParseSeconds(CommandOutput(PyCommand));
    if (PyTime > 0) Python.Ratios.push_back(PyTime / OurTime);
  }
  std::sort(Ours.begin(), Ours.end());
  std::printf("%s: %d lookups x %d rounds, TkrDnsQuery median %.0f lookups/s\n", ATitle, ACount, ARounds,
              ACount / Ours[Ours.size() / 2]);
  Dig.Print("dig -f");
  Python.Print("dnspython");
  std::remove(Batch.c_str());
  std::remove(Script.c_str());
}

std::string ReadFirstLine(const std::string& AFile) {
  std::ifstream In(AFile);
  std::string Line;
  std::getline(In, Line);
  return Line;
}

}  // namespace

int main(int argc, char** argv) {
  const int Count = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int Rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  auto Env = ReadDnsEnv();
  if (Env["KR_DNS_HOST"].empty()) {
    std::printf("no name servers: run scripts/testenv/up (or dns-up) first\n");
    return 1;
  }
  const std::string Host = Env["KR_DNS_HOST"];
  const int Port = std::atoi(Env["KR_DNS_PORT"].c_str());
  const std::string Domain = Env["KR_DNS_DOMAIN"];
  std::printf("ratio = peer time / our time for the same lookups (above 1: TkrDnsQuery is faster)\n");
  Scenario("(a) k2048 over UDP", Host, Port, "k2048._domainkey." + Domain, false, Count, Rounds,
           ReadFirstLine(Env["KR_DKIM_DIR"] + "/k2048.txt"));
  Scenario("(b) k4096, UDP then TCP", Host, Port, "k4096._domainkey." + Domain, true, Count / 4, Rounds,
           ReadFirstLine(Env["KR_DKIM_DIR"] + "/k4096.txt"));
  return 0;
}
