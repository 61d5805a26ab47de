// SPDX-License-Identifier: MIT
// Helpers of the DKIM tests: one shared signing key, messages as lines, a verifier whose key
// records come from a table instead of DNS, and running the outside signers and verifiers.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "dkim/krDkim.h"
#include "mime/MessageOracle.h"
#include "mime/krEncoder.h"

using namespace krinet;

namespace dkimtest {

// The oracle folder and the temporary folder are the message tests' own.
using msgtest::OracleDir;
using msgtest::TempDir;

inline void WriteFile(const std::string& AName, const std::string& AData) {
  std::ofstream(AName, std::ios::binary) << AData;
}

inline std::string ReadFile(const std::string& AName) {
  std::ifstream In(AName, std::ios::binary);
  std::ostringstream S;
  S << In.rdbuf();
  return S.str();
}

// Runs a shell command and returns what it printed; AStatus gets its exit status.
inline std::string Capture(const std::string& ACommand, int* AStatus = nullptr) {
  std::string Out;
  FILE* P = ::popen(ACommand.c_str(), "r");
  if (!P) return Out;
  char Buf[4096];
  std::size_t N;
  while ((N = std::fread(Buf, 1, sizeof(Buf), P)) > 0) Out.append(Buf, N);
  const int Status = ::pclose(P);
  if (AStatus) *AStatus = Status;
  return Out;
}

inline TkrStringList Lines(const std::string& AText) {
  TkrStringList L;
  std::string T = AText;
  if (T.size() >= 2 && T.compare(T.size() - 2, 2, "\r\n") == 0) T.resize(T.size() - 2);
  for (std::size_t P = 0;;) {
    const std::size_t E = T.find("\r\n", P);
    L.Add(T.substr(P, E == std::string::npos ? std::string::npos : E - P));
    if (E == std::string::npos) break;
    P = E + 2;
  }
  return L;
}

// The message as it goes on the wire: every line ends with CR LF.
inline std::string Wire(const TkrStringList& ALines) {
  std::string S;
  for (int I = 0; I < ALines.Count(); ++I) S += ALines[I] + "\r\n";
  return S;
}

inline TkrStringList SampleMessage() {
  return TkrStringList{"From: Joe SixPack <joe@football.example.com>",
                       "To: Suzie Q <suzie@shopping.example.net>",
                       "Subject: Is dinner ready?",
                       "Date: Fri, 11 Jul 2003 21:00:37 -0700 (PDT)",
                       "Message-ID: <20030712040037.46341.5F8J@football.example.com>",
                       "",
                       "Hi.",
                       "",
                       "We lost the game.  Are you hungry yet?",
                       "",
                       "Joe.",
                       "",
                       ""};
}

// A 2048-bit key made once per test program.
inline TkrRsaKey& SharedKey() {
  static TkrCryptApiRsaKey* Key = [] {
    auto* K = new TkrCryptApiRsaKey;
    K->Init();
    K->GenerateKey();
    return K;
  }();
  return *Key;
}

inline std::string KeyRecord(TkrRsaKey& AKey) {
  return "v=DKIM1; k=rsa; p=" + TkrEncoder::EncodeBytes(AKey.GetPublicKeyInfo(), cmBase64);
}

inline std::string PrivatePem(TkrRsaKey& AKey) {
  const std::string B64 = TkrEncoder::EncodeBytes(AKey.GetRsaPrivateKey(), cmBase64);
  std::string Pem = "-----BEGIN RSA PRIVATE KEY-----\n";
  for (std::size_t P = 0; P < B64.size(); P += 64) Pem += B64.substr(P, 64) + "\n";
  return Pem + "-----END RSA PRIVATE KEY-----\n";
}

// A verifier whose key records are looked up in a table (selector._domainkey.domain -> records).
class TTableDkim : public TkrDkim {
 public:
  std::map<std::string, std::vector<std::string>> Records;
  int Lookups = 0;

 protected:
  void ResolveKeyRecords(const std::string& AName, TkrStringList& ARecords) override {
    ++Lookups;
    auto It = Records.find(AName);
    if (It == Records.end()) TkrDkim::ResolveKeyRecords(AName, ARecords);
    for (const std::string& R : It->second) ARecords.Add(R);
  }
};

// A signer on the shared key.
inline void SetUpSigner(TkrDkim& ADkim, const std::string& ACanonicalization = "") {
  ADkim.SetDomain("example.com");
  ADkim.SetSelector("sel");
  ADkim.SetCanonicalization(ACanonicalization);
  ADkim.Key().SetRsaPrivateKey(SharedKey().GetRsaPrivateKey());
}

}  // namespace dkimtest
