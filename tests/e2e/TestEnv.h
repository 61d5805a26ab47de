// SPDX-License-Identifier: MIT
// The local mail servers of the end-to-end tests (started by scripts/testenv/up) as seen from a test:
// their settings from the env file, and the Maildirs that receive what they deliver.
//
//   TEST(Smtp, SendsToSubmissionPort) {
//     KR_REQUIRE_TESTENV();                       // skips when the servers were never started
//     const auto& Env = krtest::GetTestEnv();     // also makes OpenSSL trust the test CA
//     krtest::ClearMaildir(Env.Address("to"));
//     ... connect to Env.Host : Env.PortSubmission as Env.User / Env.Password, send ...
//     auto Mails = krtest::WaitForMessages(Env.Address("to"), 1);
//     ASSERT_EQ(Mails.size(), 1u);
//   }
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace krtest {

struct TestEnv {
  bool Loaded = false;
  std::string FileName;                       // the env file that was read
  std::string Error;                          // why it could not be read
  std::map<std::string, std::string> Values;  // every KEY=VALUE line

  std::string Host;
  int PortPlain = 0;           // STARTTLS offered, no AUTH; takes mail for the test domain only
  int PortSubmission = 0;      // STARTTLS required, then AUTH PLAIN LOGIN CRAM-MD5
  int PortSmtps = 0;           // implicit TLS, AUTH PLAIN LOGIN CRAM-MD5
  int PortNtlm = 0;            // AUTH NTLM PLAIN LOGIN, also without TLS
  int SinkPort = 0;            // accepts and discards everything
  std::string User, Password;  // for the submission and SMTPS ports
  std::string NtlmUser, NtlmDomain, NtlmPassword;  // for the NTLM port
  std::string MailDomain;                          // "krinet.test"
  std::vector<std::string> Mailboxes;              // local parts that have a Maildir
  std::string MaildirRoot, MaildirPattern;         // pattern: %d domain, %u local part
  std::string TestCa;                              // PEM file of the CA that signed the servers
  std::string PostfixLog;

  std::string Get(const std::string& AKey) const {
    auto It = Values.find(AKey);
    return It == Values.end() ? std::string() : It->second;
  }

  std::string Address(const std::string& ALocalPart) const { return ALocalPart + "@" + MailDomain; }

  // The Maildir that receives mail for AAddress (a bare address such as "to@krinet.test").
  std::filesystem::path MaildirOf(const std::string& AAddress) const {
    std::string Lower = AAddress;
    std::transform(Lower.begin(), Lower.end(), Lower.begin(),
                   [](unsigned char C) { return static_cast<char>(std::tolower(C)); });
    const auto At = Lower.rfind('@');
    const std::string Local = At == std::string::npos ? Lower : Lower.substr(0, At);
    const std::string Domain = At == std::string::npos ? MailDomain : Lower.substr(At + 1);
    std::string Rel;
    for (std::size_t I = 0; I < MaildirPattern.size(); ++I) {
      if (MaildirPattern[I] == '%' && I + 1 < MaildirPattern.size()) {
        const char C = MaildirPattern[++I];
        if (C == 'd')
          Rel += Domain;
        else if (C == 'u')
          Rel += Local;
        else
          Rel += C;
      } else {
        Rel += MaildirPattern[I];
      }
    }
    return std::filesystem::path(MaildirRoot) / Rel;
  }
};

inline std::string TestEnvFileName() {
  const char* P = std::getenv("KR_TESTENV");
  return P && *P ? P : "/tmp/krinet-testenv/env";
}

// The KEY=VALUE lines of AName ("socks.env", "proxy.env", ...) beside the mail servers' env file, which
// the other start scripts write; empty when it is missing. APath gets the file's path.
inline std::map<std::string, std::string> ReadSiblingEnvFile(const std::string& AName, std::string& APath) {
  const auto File = std::filesystem::path(TestEnvFileName()).parent_path() / AName;
  APath = File.string();
  std::ifstream In(File);
  std::map<std::string, std::string> V;
  for (std::string Line; std::getline(In, Line);) {
    const auto Eq = Line.find('=');
    if (Eq != std::string::npos) V[Line.substr(0, Eq)] = Line.substr(Eq + 1);
  }
  return V;
}

inline TestEnv LoadTestEnv(const std::string& AFileName) {
  TestEnv Env;
  Env.FileName = AFileName;
  std::ifstream In(AFileName);
  if (!In) {
    Env.Error = "no mail test environment: " + AFileName +
                " cannot be read; run scripts/testenv/up as root (or set KR_TESTENV)";
    return Env;
  }
  std::string Line;
  while (std::getline(In, Line)) {
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    const auto Eq = Line.find('=');
    if (Line.empty() || Line[0] == '#' || Eq == std::string::npos) continue;
    Env.Values[Line.substr(0, Eq)] = Line.substr(Eq + 1);
  }
  auto Port = [&](const char* AKey) {
    try {
      return std::stoi(Env.Get(AKey));
    } catch (const std::exception&) {
      return 0;
    }
  };
  Env.Host = Env.Get("KR_SMTP_HOST");
  Env.PortPlain = Port("KR_SMTP_PORT_PLAIN");
  Env.PortSubmission = Port("KR_SMTP_PORT_SUBMISSION");
  Env.PortSmtps = Port("KR_SMTP_PORT_SMTPS");
  Env.PortNtlm = Port("KR_SMTP_PORT_NTLM");
  Env.SinkPort = Port("KR_SMTP_SINK_PORT");
  Env.User = Env.Get("KR_SMTP_USER");
  Env.Password = Env.Get("KR_SMTP_PASSWORD");
  Env.NtlmUser = Env.Get("KR_NTLM_USER");
  Env.NtlmDomain = Env.Get("KR_NTLM_DOMAIN");
  Env.NtlmPassword = Env.Get("KR_NTLM_PASSWORD");
  Env.MailDomain = Env.Get("KR_MAIL_DOMAIN");
  Env.MaildirRoot = Env.Get("KR_MAILDIR_ROOT");
  Env.MaildirPattern = Env.Get("KR_MAILDIR_PATTERN");
  Env.TestCa = Env.Get("KR_TEST_CA");
  Env.PostfixLog = Env.Get("KR_POSTFIX_LOG");
  std::stringstream Boxes(Env.Get("KR_MAILBOXES"));
  for (std::string Box; std::getline(Boxes, Box, ',');)
    if (!Box.empty()) Env.Mailboxes.push_back(Box);
  if (Env.Host.empty() || !Env.PortPlain || Env.MaildirRoot.empty() || Env.MaildirPattern.empty() ||
      Env.TestCa.empty()) {
    Env.Error =
        "the mail test environment file " + AFileName + " is incomplete; run scripts/testenv/up again";
    return Env;
  }
  Env.Loaded = true;
  return Env;
}

// Read once per process. OpenSSL is told to trust the test CA through SSL_CERT_FILE, for this
// process only; the machine's trust store stays as it is.
inline const TestEnv& GetTestEnv() {
  static const TestEnv Env = [] {
    TestEnv E = LoadTestEnv(TestEnvFileName());
    if (E.Loaded) ::setenv("SSL_CERT_FILE", E.TestCa.c_str(), 1);
    return E;
  }();
  return Env;
}

// A text that no earlier test run has used, to tell this test's message from stray ones.
inline std::string UniqueMarker(const std::string& APrefix = "kr") {
  static std::atomic<unsigned> Counter{0};
  const auto Now = std::chrono::system_clock::now().time_since_epoch();
  return APrefix + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(Now).count()) + "-" +
         std::to_string(++Counter);
}

struct DeliveredMail {
  std::filesystem::path FileName;
  std::string Content;  // the message as stored: header, blank line, body; lines end in LF
};

// Delivered messages of AAddress (new/ and cur/), oldest first.
inline std::vector<std::filesystem::path> ListMessages(const std::string& AAddress) {
  namespace fs = std::filesystem;
  const fs::path Dir = GetTestEnv().MaildirOf(AAddress);
  std::vector<std::pair<fs::file_time_type, fs::path>> Found;
  for (const char* Sub : {"new", "cur"}) {
    std::error_code Ec;
    for (fs::directory_iterator It(Dir / Sub, Ec), End; !Ec && It != End; It.increment(Ec)) {
      std::error_code Ec2;
      if (It->is_regular_file(Ec2)) Found.emplace_back(It->last_write_time(Ec2), It->path());
    }
  }
  std::sort(Found.begin(), Found.end());
  std::vector<fs::path> Result;
  for (auto& F : Found) Result.push_back(F.second);
  return Result;
}

inline std::vector<DeliveredMail> ReadMessages(const std::string& AAddress) {
  std::vector<DeliveredMail> Mails;
  for (const auto& F : ListMessages(AAddress)) {
    std::ifstream In(F, std::ios::binary);
    if (!In) continue;  // moved from new/ to cur/ meanwhile
    std::ostringstream S;
    S << In.rdbuf();
    Mails.push_back({F, S.str()});
  }
  return Mails;
}

// Removes the delivered messages of AAddress; the Maildir itself stays for later deliveries.
inline void ClearMaildir(const std::string& AAddress) {
  for (const auto& F : ListMessages(AAddress)) {
    std::error_code Ec;
    std::filesystem::remove(F, Ec);
  }
}

// Polls until at least ACount messages have arrived or ATimeOut has passed, and returns what is there.
inline std::vector<DeliveredMail> WaitForMessages(
    const std::string& AAddress, std::size_t ACount,
    std::chrono::milliseconds ATimeOut = std::chrono::seconds(15)) {
  const auto Deadline = std::chrono::steady_clock::now() + ATimeOut;
  for (;;) {
    if (ListMessages(AAddress).size() >= ACount || std::chrono::steady_clock::now() >= Deadline)
      return ReadMessages(AAddress);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Polls until a message of AAddress contains AText (a header value, a marker...).
inline std::optional<DeliveredMail> WaitForMessageContaining(
    const std::string& AAddress, const std::string& AText,
    std::chrono::milliseconds ATimeOut = std::chrono::seconds(15)) {
  const auto Deadline = std::chrono::steady_clock::now() + ATimeOut;
  for (;;) {
    for (auto& M : ReadMessages(AAddress))
      if (M.Content.find(AText) != std::string::npos) return M;
    if (std::chrono::steady_clock::now() >= Deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace krtest

// Skips the current test, with the reason, when the mail servers have not been set up.
#define KR_REQUIRE_TESTENV()                                                          \
  do {                                                                                \
    if (!::krtest::GetTestEnv().Loaded) GTEST_SKIP() << ::krtest::GetTestEnv().Error; \
  } while (0)
