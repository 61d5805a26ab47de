// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>

#include "security/krSspi.h"
#include "smtp/SmtpFixture.h"

using namespace krinet;

using smtptest::Base64;
using smtptest::TServerConfig;
using smtptest::TSession;
using Lines = std::vector<std::string>;

namespace {

// The lines sent between EHLO and QUIT: the login exchange.
Lines LoginLines(const Lines& ACommands) {
  Lines R;
  for (const auto& C : ACommands)
    if (!smtptest::StartsWithNoCase(C, "EHLO ") && C != "QUIT") R.push_back(C);
  return R;
}

}  // namespace

using SmtpAuth = SmtpFixture;

TEST_F(SmtpAuth, Authenticate_ChoosesTheMechanismFromOfferAndSwitches) {
  struct {
    const char* What;
    Lines Auth;  // AUTH extension lines of the EHLO reply
    bool UseSasl, SaslOnly;
    std::string User, Password, Token;
    std::string FirstCommand;  // empty: no AUTH at all
    int Error;                 // 0, or the code Open fails with
    std::string LoggedIn;
    std::set<std::string> Unavailable = {};  // offered, but answered with 504
  } Cases[] = {
      {"no credentials", {"AUTH LOGIN CRAM-MD5"}, true, false, "", "", "", "", 0, ""},
      {"no AUTH offered", {}, false, false, "alice", "secret", "", "", 0, ""},
      {"no AUTH offered, SASL only", {}, true, true, "alice", "secret", "", "", KR_SMTP_SPA_FAILED, ""},
      {"SASL off, CRAM-MD5 only",
       {"AUTH CRAM-MD5"},
       false,
       false,
       "alice",
       "secret",
       "",
       "AUTH LOGIN",
       504,
       ""},
      {"SASL off, LOGIN",
       {"AUTH LOGIN CRAM-MD5 PLAIN"},
       false,
       false,
       "alice",
       "secret",
       "",
       "AUTH LOGIN",
       0,
       "LOGIN"},
      {"token, OAUTHBEARER only",
       {"AUTH OAUTHBEARER LOGIN"},
       true,
       false,
       "alice",
       "",
       "Bearer ya29.token",
       "AUTH OAUTHBEARER " + Base64("n,a=alice,\x01"
                                    "auth=Bearer ya29.token\x01\x01"),
       0,
       "OAUTHBEARER"},
      {"token, XOAUTH2 refused as unavailable, then OAUTHBEARER",
       {"AUTH XOAUTH2 OAUTHBEARER"},
       true,
       false,
       "alice",
       "",
       "Bearer ya29.token",
       "AUTH XOAUTH2 ",
       0,
       "OAUTHBEARER",
       {"XOAUTH2"}},
      {"SCRAM-SHA-256 before SCRAM-SHA-1 and CRAM-MD5",
       {"AUTH CRAM-MD5 SCRAM-SHA-1 SCRAM-SHA-256 LOGIN"},
       true,
       false,
       "alice",
       "secret",
       "",
       "AUTH SCRAM-SHA-256 " + Base64("n,,n=alice,r"),
       0,
       "SCRAM-SHA-256"},
      {"SCRAM-SHA-1 before CRAM-MD5",
       {"AUTH CRAM-MD5 SCRAM-SHA-1"},
       true,
       false,
       "alice",
       "secret",
       "",
       "AUTH SCRAM-SHA-1 " + Base64("n,,n=alice,r"),
       0,
       "SCRAM-SHA-1"},
      {"SCRAM-SHA-256 before NTLM",
       {"AUTH NTLM CRAM-MD5 SCRAM-SHA-256"},
       true,
       false,
       "alice",
       "secret",
       "",
       "AUTH SCRAM-SHA-256 " + Base64("n,,n=alice,r"),
       0,
       "SCRAM-SHA-256"},
      {"SCRAM-SHA-1 before a token and NTLM",
       {"AUTH NTLM XOAUTH2 SCRAM-SHA-1"},
       true,
       false,
       "alice",
       "secret",
       "Bearer ya29.token",
       "AUTH SCRAM-SHA-1 " + Base64("n,,n=alice,r"),
       0,
       "SCRAM-SHA-1"},
      {"token without a password: no SCRAM",
       {"AUTH SCRAM-SHA-256 XOAUTH2"},
       true,
       false,
       "alice",
       "",
       "Bearer ya29.token",
       "AUTH XOAUTH2 " + Base64("user=alice\x01"
                                "auth=Bearer ya29.token\x01\x01"),
       0,
       "XOAUTH2"},
      {"CRAM-MD5 refused as unavailable, then LOGIN",
       {"AUTH CRAM-MD5 LOGIN"},
       true,
       false,
       "alice",
       "secret",
       "",
       "AUTH CRAM-MD5",
       0,
       "LOGIN",
       {"CRAM-MD5"}},
      {"token, XOAUTH2 before NTLM",
       {"AUTH NTLM XOAUTH2"},
       true,
       false,
       "alice",
       "",
       "Bearer ya29.token",
       "AUTH XOAUTH2 " + Base64("user=alice\x01"
                                "auth=Bearer ya29.token\x01\x01"),
       0,
       "XOAUTH2"},
      {"no token: XOAUTH2 skipped",
       {"AUTH XOAUTH2 CRAM-MD5"},
       true,
       false,
       "alice",
       "secret",
       "",
       "AUTH CRAM-MD5",
       0,
       "CRAM-MD5"},
      {"NTLM before CRAM-MD5",
       {"AUTH CRAM-MD5 NTLM"},
       true,
       false,
       "alice",
       "secret",
       "",
       "AUTH NTLM",
       0,
       "NTLM:\\alice"},
      {"CRAM-MD5 before LOGIN",
       {"AUTH LOGIN CRAM-MD5"},
       true,
       false,
       "alice",
       "secret",
       "",
       "AUTH CRAM-MD5",
       0,
       "CRAM-MD5"},
      {"lower-case names",
       {"AUTH login cram-md5"},
       true,
       false,
       "alice",
       "secret",
       "",
       "AUTH CRAM-MD5",
       0,
       "CRAM-MD5"},
      {"SASL only, LOGIN only",
       {"AUTH LOGIN"},
       true,
       true,
       "alice",
       "secret",
       "",
       "",
       KR_SMTP_SPA_FAILED,
       ""},
      {"SASL, nothing better than LOGIN",
       {"AUTH LOGIN"},
       true,
       false,
       "alice",
       "secret",
       "",
       "AUTH LOGIN",
       0,
       "LOGIN"},
      {"SASL, unknown mechanisms only",
       {"AUTH GSSAPI"},
       true,
       false,
       "alice",
       "secret",
       "",
       "AUTH LOGIN",
       504,
       ""},
      {"PLAIN without LOGIN",
       {"AUTH PLAIN"},
       false,
       false,
       "alice",
       "secret",
       "",
       "AUTH PLAIN " + Base64(std::string("\0alice\0secret", 13)),
       0,
       "PLAIN"},
      {"PLAIN without LOGIN, SASL",
       {"AUTH=PLAIN GSSAPI"},
       true,
       false,
       "alice",
       "secret",
       "",
       "AUTH PLAIN " + Base64(std::string("\0alice\0secret", 13)),
       0,
       "PLAIN"},
      {"PLAIN and LOGIN",
       {"AUTH PLAIN LOGIN"},
       false,
       false,
       "alice",
       "secret",
       "",
       "AUTH LOGIN",
       0,
       "LOGIN"},
  };
  for (auto& C : Cases) {
    SCOPED_TRACE(C.What);
    TServerConfig Config;
    Config.EhloReply = {"250-test.example"};
    for (const auto& A : C.Auth) Config.EhloReply.push_back("250-" + A);
    Config.EhloReply.push_back("250 8BITMIME");
    Config.Unavailable = C.Unavailable;
    Start(Config);
    Smtp->SetUserName(C.User);
    Smtp->SetPassword(C.Password);
    Smtp->SetAuthorization(C.Token);
    Smtp->SetUseSasl(C.UseSasl);
    Smtp->SetSaslOnly(C.SaslOnly);
    if (C.Error)
      EXPECT_EQ(ErrorCodeOf([&] { Smtp->Open(); }), C.Error);
    else
      EXPECT_NO_THROW(Smtp->Open());
    Lines Login = LoginLines(Finish());
    if (C.FirstCommand.empty())
      EXPECT_EQ(Login, Lines{});
    else
      EXPECT_EQ(Login.empty() ? std::string() : Login.front().substr(0, C.FirstCommand.size()),
                C.FirstCommand);
    EXPECT_EQ(Server->LoggedIn(), C.LoggedIn.empty() ? Lines{} : Lines{C.LoggedIn});
  }
}

// A server whose NTLM refuses every login (v1 only, say) still lets the client in: SCRAM goes first, and
// NTLM is never tried.
TEST_F(SmtpAuth, Authenticate_ScramBeforeAFailingNtlm) {
  TServerConfig Config;
  Config.EhloReply = {"250-test.example", "250 AUTH NTLM CRAM-MD5 SCRAM-SHA-1 SCRAM-SHA-256"};
  Config.Hook = [](TSession& S, const std::string& ALine) {
    if (!smtptest::StartsWithNoCase(ALine, "AUTH NTLM")) return false;
    S.Send("535 5.7.8 NTLMv1 only");
    return true;
  };
  Start(Config);
  Smtp->SetUserName("alice");
  Smtp->SetPassword("secret");
  Smtp->SetUseSasl(true);
  ASSERT_NO_THROW(Smtp->Open());
  EXPECT_TRUE(Smtp->LoggedIn());
  Finish();
  EXPECT_FALSE(Server->Received("AUTH NTLM"));
  EXPECT_EQ(Server->LoggedIn(), Lines{"SCRAM-SHA-256"});
}

// The token provider is asked at login, and once more when the server refuses the token as invalid; the
// fresh token logs in on the same connection. A second refusal, or a refusal for another reason, ends it.
TEST_F(SmtpAuth, TokenProvider_AFreshTokenAfterInvalidTokenLogsInOnTheSameConnection) {
  struct {
    const char* What;
    const char* Offer;
    std::vector<std::string> Tokens;  // what the provider hands out, call by call
    std::string ErrorStatus;          // of the server's error JSON; empty: the scripted server's own
    int Error;
    std::vector<bool> Calls;  // AExpired of each call
    int AuthLines;
  } Cases[] = {
      {"XOAUTH2", "AUTH XOAUTH2", {"Bearer stale", "Bearer fresh"}, "", 0, {false, true}, 2},
      {"OAUTHBEARER", "AUTH OAUTHBEARER", {"Bearer stale", "Bearer fresh"}, "", 0, {false, true}, 2},
      {"the first token is good", "AUTH XOAUTH2", {"Bearer fresh"}, "", 0, {false}, 1},
      {"stale twice", "AUTH OAUTHBEARER", {"Bearer stale", "Bearer older"}, "", 535, {false, true}, 2},
      {"the same token again", "AUTH XOAUTH2", {"Bearer stale", "Bearer stale"}, "", 535, {false, true}, 1},
      {"refused for its scope",
       "AUTH OAUTHBEARER",
       {"Bearer stale", "Bearer fresh"},
       "insufficient_scope",
       535,
       {false},
       1},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    TServerConfig Config;
    Config.EhloReply = {"250-test.example", std::string("250 ") + C.Offer};
    Config.Token = "Bearer fresh";
    if (!C.ErrorStatus.empty())
      Config.Hook = [Status = C.ErrorStatus](TSession& S, const std::string& ALine) {
        if (!smtptest::StartsWithNoCase(ALine, "AUTH ")) return false;
        S.Send("334 " + Base64("{\"status\":\"" + Status + "\"}"));
        std::string Cancel;
        S.ReadLine(Cancel);
        S.Send("535 5.7.8 Token not accepted");
        return true;
      };
    Start(Config);
    Smtp->SetUserName("alice");
    auto Calls = std::make_shared<std::vector<bool>>();
    Smtp->OnGetAccessToken = [Calls, Tokens = C.Tokens](TkrObject*, bool AExpired, std::string& AToken) {
      Calls->push_back(AExpired);
      AToken = Calls->size() <= Tokens.size() ? Tokens[Calls->size() - 1] : std::string();
    };
    if (C.Error)
      EXPECT_EQ(ErrorCodeOf([&] { Smtp->Open(); }), C.Error);
    else
      EXPECT_NO_THROW(Smtp->Open());
    const Lines Sent = Finish();
    EXPECT_EQ(*Calls, C.Calls);
    EXPECT_EQ(std::count_if(Sent.begin(), Sent.end(),
                            [](const std::string& L) { return L.compare(0, 5, "AUTH ") == 0; }),
              C.AuthLines);
    EXPECT_EQ(Server->Sessions(), 1);
    EXPECT_EQ(Server->LoggedIn().size(), C.Error ? 0u : 1u);
  }
}

TEST_F(SmtpAuth, SpaFailureHasItsText) {
  TServerConfig Config;
  Config.EhloReply = {"250-test.example", "250 AUTH LOGIN"};
  Start(Config);
  Smtp->SetUserName("alice");
  Smtp->SetUseSasl(true);
  Smtp->SetSaslOnly(true);
  std::string Message;
  EXPECT_EQ(ErrorCodeOf<EkrSmtpError>([&] { Smtp->Open(); }, &Message), KR_SMTP_SPA_FAILED);
  EXPECT_EQ(Message, "Unable to logon to the server using Secure Password Authentication");
  EXPECT_FALSE(Smtp->Active());
}

TEST_F(SmtpAuth, AuthLogin_EmptyUserNameIsAnEmptyLine) {
  TServerConfig Config;
  Config.User = "";
  Start(Config);
  Smtp->SetPassword("secret");
  Smtp->Open();
  EXPECT_EQ(LoginLines(Finish()), (Lines{"AUTH LOGIN", "", Base64("secret")}));
  EXPECT_EQ(Server->LoggedIn(), Lines{"LOGIN"});
}

TEST_F(SmtpAuth, WrongPasswordFailsOpenWithTheServerReplyAndOpenWorksAgain) {
  for (const char* Mechanism : {"LOGIN", "CRAM-MD5", "PLAIN", "NTLM"}) {
    SCOPED_TRACE(Mechanism);
    TServerConfig Config;
    Config.EhloReply = {"250-test.example", std::string("250 AUTH ") + Mechanism};
    Start(Config);
    Smtp->SetUseSasl(true);
    Smtp->SetUserName("alice");
    Smtp->SetPassword("wrong");
    std::string Message;
    EXPECT_EQ(ErrorCodeOf<EkrTcpClientError>([&] { Smtp->Open(); }, &Message), 535);
    EXPECT_EQ(Message, "535 5.7.8 Error: authentication failed");
    EXPECT_FALSE(Smtp->Active());
    Smtp->SetPassword("secret");
    EXPECT_NO_THROW(Smtp->Open());
    EXPECT_TRUE(Smtp->Active());
    Finish();
    EXPECT_EQ(Server->LoggedIn().size(), 1u);
  }
}

TEST_F(SmtpAuth, CramMD5_EmptyPasswordAnswersUserAndSpace) {
  TServerConfig Config;
  Config.EhloReply = {"250-test.example", "250 AUTH CRAM-MD5"};
  Start(Config);
  Smtp->SetUseSasl(true);
  Smtp->SetUserName("alice");
  EXPECT_EQ(ErrorCodeOf([&] { Smtp->Open(); }), 535);
  EXPECT_EQ(LoginLines(Finish()), (Lines{"AUTH CRAM-MD5", Base64("alice ")}));
}

TEST_F(SmtpAuth, XOAuth2_ErrorChallengeIsAnsweredWithAnEmptyLineAndTheFinalReplyRaised) {
  TServerConfig Config;
  Config.EhloReply = {"250-test.example", "250 AUTH XOAUTH2"};
  Start(Config);
  Smtp->SetUserName("alice");
  Smtp->SetAuthorization("Bearer expired");
  std::string Message;
  EXPECT_EQ(ErrorCodeOf<EkrTcpClientError>([&] { Smtp->Open(); }, &Message), 535);
  EXPECT_EQ(Message, "535 5.7.8 Username and Password not accepted");
  EXPECT_EQ(LoginLines(Finish()), (Lines{"AUTH XOAUTH2 " + Base64("user=alice\x01"
                                                                  "auth=Bearer expired\x01\x01"),
                                         ""}));
}

TEST_F(SmtpAuth, Ntlm_DomainUserLogsInWithThreeSteps) {
  // The user name is upper-cased for the key, the domain is taken as it is.
  for (const std::string Domain : {"CORP", "Corp"}) {
    SCOPED_TRACE(Domain);
    TServerConfig Config;
    Config.EhloReply = {"250-test.example", "250 AUTH NTLM"};
    Start(Config);
    Smtp->SetUseSasl(true);
    Smtp->SetUserName(Domain + "\\alice");
    Smtp->SetPassword("secret");
    Smtp->Open();
    Lines Login = LoginLines(Finish());
    ASSERT_EQ(Login.size(), 3u);
    EXPECT_EQ(Login[0], "AUTH NTLM");
    EXPECT_EQ(Server->LoggedIn(), Lines{"NTLM:" + Domain + "\\alice"});
  }
}

TEST_F(SmtpAuth, Ntlm_BadChallengesRaiseThePackageError) {
  struct {
    const char* What;
    std::string Challenge;  // the 334 reply to the negotiate token
    int Status;
  } Cases[] = {
      {"not NTLMSSP", "334 " + Base64("certainly not a challenge"), SEC_E_INVALID_TOKEN},
      {"empty challenge", "334 ", SEC_E_INVALID_TOKEN},
  };
  for (auto& C : Cases) {
    SCOPED_TRACE(C.What);
    TServerConfig Config;
    Config.EhloReply = {"250-test.example", "250 AUTH NTLM"};
    std::string Challenge = C.Challenge;
    Config.Hook = [Challenge](TSession& S, const std::string& ALine) {
      if (ALine == "AUTH NTLM") {
        S.Send("334 ");
        std::string Negotiate;
        S.ReadLine(Negotiate);
        S.Send(Challenge);
        return true;
      }
      return false;
    };
    Start(Config);
    Smtp->SetUseSasl(true);
    Smtp->SetUserName("alice");
    Smtp->SetPassword("secret");
    try {
      Smtp->Open();
      ADD_FAILURE() << "no error";
    } catch (const EkrSSPIError& E) {
      EXPECT_EQ(E.ErrorCode(), C.Status);
    }
    EXPECT_FALSE(Smtp->Active());
  }
}

TEST_F(SmtpAuth, Ntlm_WithoutUserNameHasNoCredentials) {
  TServerConfig Config;
  Config.EhloReply = {"250-test.example", "250 AUTH NTLM"};
  Start(Config);
  Smtp->SetUseSasl(true);
  Smtp->SetPassword("secret");
  try {
    Smtp->Open();
    ADD_FAILURE() << "no error";
  } catch (const EkrSSPIError& E) {
    EXPECT_EQ(E.ErrorCode(), SEC_E_NO_CREDENTIALS);
  }
  EXPECT_EQ(LoginLines(Finish()), Lines{"AUTH NTLM"});
}

TEST(SmtpXOAuth2String, IsUserAndTokenWithSeparatorsInBase64) {
  TkrSmtp Smtp;
  Smtp.SetUserName("someuser@example.com");
  Smtp.SetAuthorization("Bearer ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg");
  EXPECT_EQ(Smtp.BuildXOAuth2String(),
            "dXNlcj1zb21ldXNlckBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB5YTI5LnZGOWRmdDRxbVRjMk52YjNSbGNrQmhkSFJoZG1s"
            "emRHRXVZMjl0Q2cBAQ==");
  EXPECT_TRUE(Smtp.UseSasl());
}

TEST_F(SmtpAuth, Scram_WrongPasswordOrAServerThatCannotProveThePasswordFailsTheOpen) {
  struct {
    const char* What;
    bool Sha256;
    std::string Password;
    bool WrongSignature;
    int Code;
    smtptest::TScramNonce Nonce = smtptest::snContinued;
  } Cases[] = {
      {.What = "SHA-256, wrong password",
       .Sha256 = true,
       .Password = "wrong",
       .WrongSignature = false,
       .Code = 535},
      {.What = "SHA-1, wrong password",
       .Sha256 = false,
       .Password = "wrong",
       .WrongSignature = false,
       .Code = 535},
      {.What = "SHA-256, forged server",
       .Sha256 = true,
       .Password = "secret",
       .WrongSignature = true,
       .Code = KR_SMTP_SCRAM_SERVER},
      {.What = "SHA-1, forged server",
       .Sha256 = false,
       .Password = "secret",
       .WrongSignature = true,
       .Code = KR_SMTP_SCRAM_SERVER},
      // The server's nonce must continue the client's with a part of its own.
      {.What = "SHA-256, the client's nonce echoed",
       .Sha256 = true,
       .Password = "secret",
       .WrongSignature = false,
       .Code = KR_SMTP_SCRAM_SERVER,
       .Nonce = smtptest::snEchoed},
      {.What = "SHA-1, an unrelated nonce",
       .Sha256 = false,
       .Password = "secret",
       .WrongSignature = false,
       .Code = KR_SMTP_SCRAM_SERVER,
       .Nonce = smtptest::snUnrelated},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    TServerConfig Config;
    Config.EhloReply = {"250-test.example",
                        std::string("250 AUTH ") + (C.Sha256 ? "SCRAM-SHA-256" : "SCRAM-SHA-1")};
    Config.ScramWrongSignature = C.WrongSignature;
    Config.ScramNonce = C.Nonce;
    Start(Config);
    Smtp->SetUserName("alice");
    Smtp->SetPassword(C.Password);
    Smtp->SetUseSasl(true);
    Smtp->SetMailFrom("alice@example.com");
    Smtp->MailToList().Add("bob@example.com");
    Smtp->MailData().Add("body");
    EXPECT_EQ(ErrorCodeOf<EkrSmtpError>([&] { Smtp->Open(); }), C.Code);
    EXPECT_FALSE(Smtp->Active());
    EXPECT_FALSE(Smtp->LoggedIn());
    const Lines Sent = LoginLines(Finish());
    // A forged server gets no goodbye to the proof: the exchange is cancelled, nothing else is sent.
    if (C.WrongSignature) {
      ASSERT_EQ(Sent.size(), 3u);
      EXPECT_EQ(Sent[2], "*");
    }
    // A bad nonce ends the exchange before any proof is sent.
    if (C.Nonce != smtptest::snContinued) {
      EXPECT_EQ(Sent, (Lines{Sent.front(), "*"}));
    }
    EXPECT_TRUE(Server->LoggedIn().empty());
  }
}

TEST_F(SmtpAuth, OAuthBearer_ErrorIsAnsweredWithCtrlAAndALongTokenFollowsA334) {
  TServerConfig Config;
  Config.EhloReply = {"250-test.example", "250 AUTH OAUTHBEARER XOAUTH2"};
  Config.Unavailable = {"XOAUTH2"};
  Start(Config);
  Smtp->SetUserName("alice");
  Smtp->SetAuthorization("Bearer expired");
  EXPECT_EQ(ErrorCodeOf<EkrSmtpError>([&] { Smtp->Open(); }), 535);
  Lines Sent = LoginLines(Finish());
  ASSERT_EQ(Sent.size(), 3u);
  EXPECT_EQ(Sent[2], Base64("\x01"));

  // A token that would make the AUTH line longer than 512 octets goes on a line of its own.
  Config.Unavailable.clear();
  Config.Token = "Bearer " + std::string(600, 't');
  Start(Config);
  Smtp->SetUserName("alice");
  Smtp->SetAuthorization(Config.Token);
  EXPECT_NO_THROW(Smtp->Open());
  Sent = LoginLines(Finish());
  ASSERT_EQ(Sent.size(), 2u);
  EXPECT_EQ(Sent[0], "AUTH XOAUTH2");
  EXPECT_EQ(Server->LoggedIn(), Lines{"XOAUTH2"});
}

namespace {

std::string FromHex(const std::string& AHex) {
  std::string R;
  for (std::size_t I = 0; I + 1 < AHex.size(); I += 2)
    R += static_cast<char>(std::stoi(AHex.substr(I, 2), nullptr, 16));
  return R;
}

}  // namespace

// The scripted server's NTLMv2 check is built from OpenSSL alone; here it meets the published example
// values, so a fault in the client's NTLM cannot pass on both sides.
TEST(SmtpTestServerNtlm, TheServersOwnNtlmV2GivesThePublishedValues) {
  EXPECT_EQ(smtptest::Md4(""), FromHex("31d6cfe0d16ae931b73c59d7e0c089c0"));
  EXPECT_EQ(smtptest::Md4("abc"), FromHex("a448017aaf21d8525fc10ae87aa6729d"));
  EXPECT_EQ(smtptest::Md4(smtptest::Utf16Le("Password")), FromHex("a4f49c406510bdcab6824ee7c30fd852"));
  const std::string Owf = smtptest::NtowfV2("Password", "User", "Domain");
  EXPECT_EQ(Owf, FromHex("0c868a403bfd7a93a3001ef22ef02e3f"));
  const std::string Temp = FromHex(
      "01010000000000000000000000000000aaaaaaaaaaaaaaaa0000000002000c004400"
      "6f006d00610069006e0001000c005300650072007600650072000000000000000000");
  EXPECT_EQ(smtptest::Hmac(EVP_md5(), Owf, FromHex("0123456789abcdef") + Temp),
            FromHex("68cd0ab851e51c96aabc927bebef6a1c"));
}
