// SPDX-License-Identifier: MIT
// Shows that the local mail servers behave as the end-to-end tests expect. The client here is
// Python's smtplib (driven by scripts/testenv/smtpcheck.py), not this library.
#include "e2e/TestEnv.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// The probe script of the servers: found from this source file's place, else upwards from the
// working directory (the repo root under ctest).
std::string ProbeScript() {
  namespace fs = std::filesystem;
  // Relative to the repo root, which both searches below try to find.
  const fs::path Rel = "scripts/testenv/smtpcheck.py";
  std::error_code Ec;
  // __FILE__ may be a relative path, depending on how the compiler was called; absolute() resolves
  // it against the working directory.
  const fs::path Src = fs::absolute(__FILE__, Ec);
  // Three steps up from tests/e2e/TestEnvSmoke.cpp: tests/e2e, then tests, then the root.
  if (!Ec && fs::exists(Src.parent_path().parent_path().parent_path() / Rel, Ec))
    return (Src.parent_path().parent_path().parent_path() / Rel).string();
  for (fs::path Dir = fs::current_path(Ec); !Dir.empty(); Dir = Dir.parent_path()) {
    if (fs::exists(Dir / Rel, Ec)) return (Dir / Rel).string();
    // The parent of the root directory is the root itself, so Dir never becomes empty on an
    // absolute path and the loop would not end without this.
    if (Dir == Dir.root_path()) break;
  }
  // Nothing was found: Python is still started with this path, and its complaint becomes the
  // probe's answer, shown by the failing check.
  return Rel.string();
}

// Makes one shell word of AText, so that passwords and paths reach the script unchanged. A single
// quote cannot stand inside single quotes, so it closes them, adds an escaped quote and reopens
// them: it's becomes 'it'\''s'.
std::string Quote(const std::string& AText) {
  std::string Q = "'";
  for (char C : AText) Q += C == '\'' ? std::string("'\\''") : std::string(1, C);
  return Q + "'";
}

// Runs smtpcheck.py and returns its output, e.g. "OK sent" or "ERR 535 5.7.8 ...".
std::string Probe(const std::vector<std::string>& AArgs) {
  // The script gets the same env file that this process has read, so both talk about the same
  // servers.
  std::string Cmd =
      "/usr/bin/python3 " + Quote(ProbeScript()) + " --env " + Quote(krtest::GetTestEnv().FileName);
  for (const auto& A : AArgs) Cmd += " " + Quote(A);
  // Python's own errors go to stderr; merged here, they appear in the answer a failing check
  // prints.
  Cmd += " 2>&1";
  std::string Out;
  // When the shell cannot be started the answer stays empty, which matches no expected prefix and
  // so fails the case.
  if (FILE* F = ::popen(Cmd.c_str(), "r")) {
    char Buf[512];
    while (std::fgets(Buf, sizeof Buf, F)) Out += Buf;
    ::pclose(F);
  }
  while (!Out.empty() && (Out.back() == '\n' || Out.back() == '\r')) Out.pop_back();
  return Out;
}

// SendArgs asks only whether this is Right. None goes with an empty mechanism, where the value is
// not read at all.
enum class Login { None, Right, Wrong };

struct SendCase {
  const char* Name;
  // A pointer to member, so the table names a port and SendArgs reads its number from the loaded
  // environment.
  int krtest::TestEnv::*Port;
  const char* Security;   // none, starttls, ssl
  const char* Mechanism;  // empty: no AUTH
  Login Credentials;
  const char* LocalPart;  // recipient in the test domain, or a full foreign address
  const char* Expected;   // prefix of the probe's answer
};

std::vector<std::string> SendArgs(const SendCase& C, const std::string& AMarker) {
  const auto& Env = krtest::GetTestEnv();
  const std::string To =
      std::string(C.LocalPart).find('@') == std::string::npos ? Env.Address(C.LocalPart) : C.LocalPart;
  std::vector<std::string> Args{"send",
                                "--port",
                                std::to_string(Env.*C.Port),
                                "--security",
                                C.Security,
                                "--sender",
                                Env.Address("sender"),
                                "--to",
                                To,
                                "--marker",
                                AMarker};
  // Without a mechanism the login options are left out altogether. A wrong password is the real
  // one plus "-wrong", so it differs whatever the env file says.
  if (*C.Mechanism) {
    Args.insert(Args.end(), {"--auth", C.Mechanism, "--user", Env.User, "--password",
                             C.Credentials == Login::Right ? Env.Password : Env.Password + "-wrong"});
  }
  return Args;
}

}  // namespace

TEST(TestEnvSmoke, MailServers_DeliverToMaildirOnEveryPortAndMechanism) {
  KR_REQUIRE_TESTENV();
  using E = krtest::TestEnv;
  const SendCase Cases[] = {
      {"25 STARTTLS, no login", &E::PortPlain, "starttls", "", Login::None, "to", "OK"},
      {"587 STARTTLS PLAIN", &E::PortSubmission, "starttls", "PLAIN", Login::Right, "to", "OK"},
      {"587 STARTTLS LOGIN", &E::PortSubmission, "starttls", "LOGIN", Login::Right, "to", "OK"},
      {"587 STARTTLS CRAM-MD5", &E::PortSubmission, "starttls", "CRAM-MD5", Login::Right, "to", "OK"},
      {"465 TLS PLAIN", &E::PortSmtps, "ssl", "PLAIN", Login::Right, "to", "OK"},
      {"465 TLS LOGIN", &E::PortSmtps, "ssl", "LOGIN", Login::Right, "to", "OK"},
      {"465 TLS CRAM-MD5", &E::PortSmtps, "ssl", "CRAM-MD5", Login::Right, "to", "OK"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::string Marker = krtest::UniqueMarker("smoke");
    const std::string Answer = Probe(SendArgs(C, Marker));
    // rfind with position 0 can match only at the very start, which makes it a prefix test: "OK
    // sent" passes for "OK". Ending the test here avoids a wait for mail that was refused.
    ASSERT_EQ(Answer.rfind(C.Expected, 0), 0u) << Answer;
    const auto Mail = krtest::WaitForMessageContaining(krtest::GetTestEnv().Address("to"), Marker);
    ASSERT_TRUE(Mail.has_value()) << "not delivered to " << krtest::GetTestEnv().MaildirOf("to@krinet.test");
    EXPECT_NE(Mail->Content.find("Subject: test environment check"), std::string::npos);
  }
}

// Each case differs from a working one in a single respect where it can: "to" is accepted on 25
// without a login, yet on 587 the same recipient gets 554 until the client logs in.
TEST(TestEnvSmoke, MailServers_RefuseBadLoginUnknownRecipientAndUnauthenticatedRelay) {
  KR_REQUIRE_TESTENV();
  using E = krtest::TestEnv;
  const SendCase Cases[] = {
      {"wrong password on 587", &E::PortSubmission, "starttls", "PLAIN", Login::Wrong, "to", "ERR 535"},
      {"wrong password on 465", &E::PortSmtps, "ssl", "CRAM-MD5", Login::Wrong, "to", "ERR 535"},
      {"unknown mailbox", &E::PortPlain, "none", "", Login::None, "nobody", "ERR 550"},
      {"no login on 587", &E::PortSubmission, "starttls", "", Login::None, "to", "ERR 554"},
      {"foreign domain on 25", &E::PortPlain, "starttls", "", Login::None, "someone@example.com", "ERR 554"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    // The marker only fills the argument the script is given; the answer alone is checked, not the
    // Maildir.
    const std::string Answer = Probe(SendArgs(C, krtest::UniqueMarker("refused")));
    EXPECT_EQ(Answer.rfind(C.Expected, 0), 0u) << Answer;
  }
}

TEST(TestEnvSmoke, NtlmPort_OffersNtlmAndVerifiesNtlmv2Responses) {
  KR_REQUIRE_TESTENV();
  const auto& Env = krtest::GetTestEnv();
  const std::string Port = std::to_string(Env.PortNtlm);
  // Asked without TLS, so NTLM has to be on offer before any STARTTLS.
  const std::string Ehlo = Probe({"ehlo", "--port", Port});
  EXPECT_NE(Ehlo.find("NTLM"), std::string::npos) << Ehlo;
  EXPECT_NE(Ehlo.find("STARTTLS"), std::string::npos) << Ehlo;

  // Password is a std::string because the last case builds its value at run time.
  struct {
    const char* Security;
    std::string Password;
    const char* Expected;
  } const Cases[] = {
      {"none", Env.NtlmPassword, "OK"},
      {"starttls", Env.NtlmPassword, "OK"},
      {"none", Env.NtlmPassword + "x", "ERR 535"},
  };
  // The last case changes nothing but the password, by one added character, so a server that
  // accepted any NTLM response would fail it.
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::string(C.Security) + " " + C.Expected);
    const std::string Answer = Probe({"ntlm", "--port", Port, "--security", C.Security, "--user",
                                      Env.NtlmUser, "--domain", Env.NtlmDomain, "--password", C.Password});
    EXPECT_EQ(Answer.rfind(C.Expected, 0), 0u) << Answer;
  }
}
