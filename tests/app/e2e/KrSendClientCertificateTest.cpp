// SPDX-License-Identifier: MIT
// krsend's client certificate against OpenSSL's s_server that requires one: with --tls-cert and
// --tls-key the server sees it; without, the handshake fails with the server's alert.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <tuple>

#include "app/common/KrProcess.h"

using ::testing::HasSubstr;

namespace {

// Runs krsend against an OpenSSL s_server that demands a client certificate. The fixture makes a
// key and a self-signed certificate for each side, StartServer launches the server with a prepared
// SMTP dialogue, and Args builds the krsend command line to which a test adds the certificate
// options. The server has to be listening before krsend starts, so tests look for ACCEPT in its
// log first. The port is fixed, so tests that start the server cannot run side by side on one
// machine.
constexpr int KPort = 21010;

class KrSendClientCertificate : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [Key, Cert, Name] : {std::tuple{"client.key", "client.pem", "/CN=krsend-client"},
                                          std::tuple{"server.key", "server.pem", "/CN=127.0.0.1"}}) {
      // A self-signed certificate is its own issuer, which lets client.pem serve as the server's
      // CA file later. -nodes leaves the keys unencrypted, so nothing asks for a passphrase.
      const auto R = krtest::Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                  "-keyout", (Dir.Path() / Key).string(), "-out",
                                  (Dir.Path() / Cert).string(), "-days", "2", "-subj", Name});
      ASSERT_EQ(R.ExitCode, 0) << R.Err;
    }
  }
  // s_server asks for a client certificate signed by client.pem and answers a whole SMTP session
  // at once; it prints what it verified and received.
  std::unique_ptr<krtest::TBackground> StartServer() {
    // The seven replies cover greeting, EHLO, MAIL, RCPT, DATA, end of message and QUIT. The sleep
    // holds the server's input open, since its end could close the session too early. The capital
    // -Verify makes the client certificate mandatory.
    const std::string Script =
        "(printf '220 hi\\r\\n250 ok\\r\\n250 ok\\r\\n250 ok\\r\\n354 go\\r\\n250 ok\\r\\n221 bye\\r\\n'; "
        "sleep 10) | "
        "exec timeout 20 /usr/bin/openssl s_server -accept 127.0.0.1:" +
        std::to_string(KPort) + " -naccept 1 -cert '" + (Dir.Path() / "server.pem").string() + "' -key '" +
        (Dir.Path() / "server.key").string() + "' -Verify 1 -verify_return_error -CAfile '" +
        (Dir.Path() / "client.pem").string() + "'";
    auto Server =
        std::make_unique<krtest::TBackground>(std::vector<std::string>{"/bin/sh", "-c", Script}, Log);
    // Waits up to 5 seconds (100 times 50 ms) and returns the server even if it never got ready;
    // the callers assert on ACCEPT for that reason.
    for (int I = 0; I < 100 && Server->Log().find("ACCEPT") == std::string::npos; ++I)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return Server;
  }
  std::vector<std::string> Args(std::vector<std::string> AExtra) {
    std::vector<std::string> A{KR_SEND_PATH,  "--server", "127.0.0.1",    "--port",    std::to_string(KPort),
                               "--tls",       "implicit", "--unverified", "accept",    "--from",
                               "a@b.example", "--to",     "c@d.example",  "--timeout", "10",
                               "--quiet"};
    A.insert(A.end(), AExtra.begin(), AExtra.end());
    return A;
  }
  krtest::TTempDir Dir;
  std::filesystem::path Log = Dir.Path() / "s_server.log";
};

TEST_F(KrSendClientCertificate, IsPresentedWhenTheServerAsksForIt) {
  {
    const auto Server = StartServer();
    ASSERT_THAT(Server->Log(), HasSubstr("ACCEPT"));
    const auto R = krtest::Run(Args({"--tls-cert", (Dir.Path() / "client.pem").string(), "--tls-key",
                                     (Dir.Path() / "client.key").string()}),
                               "the letter\n");
    EXPECT_EQ(R.ExitCode, 0) << R.Err;
  }
  EXPECT_THAT(krtest::ReadFile(Log), HasSubstr("CN = krsend-client"));
  EXPECT_THAT(krtest::ReadFile(Log), HasSubstr("RCPT TO:<c@d.example>"));
}

TEST_F(KrSendClientCertificate, WithoutOneTheServersRefusalIsAProtocolError) {
  const auto Server = StartServer();
  ASSERT_THAT(Server->Log(), HasSubstr("ACCEPT"));
  const auto R = krtest::Run(Args({}), "the letter\n");
  // 76 is EX_PROTOCOL. The server's TLS alert supplies the text expected next.
  EXPECT_EQ(R.ExitCode, 76) << R.Err;
  EXPECT_THAT(R.Err, HasSubstr("certificate required"));
}

TEST_F(KrSendClientCertificate, AKeyThatCannotBeReadIsAConfigurationError) {
  const auto R = krtest::Run(Args({"--tls-cert", (Dir.Path() / "client.pem").string(), "--tls-key",
                                   (Dir.Path() / "missing.key").string()}),
                             "the letter\n");
  // No server runs in this test, so 78 (EX_CONFIG) also shows that the key is read before a
  // connection is tried.
  EXPECT_EQ(R.ExitCode, 78) << R.Err;
}

}  // namespace
