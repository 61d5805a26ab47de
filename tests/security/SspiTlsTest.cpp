// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>

#include "common/KrAssert.h"
#include "security/TlsPair.h"
#include "security/krSspiTls.h"

using namespace krinet;

using krtest::ExpectRaise;
using testpki::Put;
using testpki::Rest;
using testpki::TTlsPair;

namespace {

TkrByteArray Bytes(const std::string& S) {
  return TkrByteArray(S.begin(), S.end());
}

// Returns all the wire bytes for the text. A TLS record holds at most 16384 bytes of plain text,
// so 40000 bytes need at least three records.
TkrByteArray EncryptText(TkrTlsSspi& AContext, const std::string& AText) {
  TkrMemoryStream In, Out;
  Put(In, Bytes(AText));
  AContext.Encrypt(In, Out, static_cast<int>(AText.size()));
  EXPECT_EQ(In.Position(), 0);  // the caller advances the input
  return Out.Bytes();
}

// Reads from the start of the memory whatever the position is, so it shows everything decrypted so
// far and not just the last call's share.
std::string Text(TkrMemoryStream& AStream) {
  return std::string(AStream.Memory(), AStream.Memory() + AStream.Size());
}

class SspiTls : public ::testing::Test {
 protected:
  testpki::TPki Pki;
  // Must follow Pki, whose CA file it reads when constructed. Destruction runs the other way
  // round, so the environment is restored before Pki deletes its directory.
  testpki::TTrustCa Trust{Pki.Ca.CertFile};
};

}  // namespace

TEST_F(SspiTls, HandshakeWithTrustedServerVerifiesAndCarriesRecordsBothWays) {
  TTlsPair P(Pki.Issue("server", testpki::TOptions()));
  TkrTlsState S = P.Handshake();
  ASSERT_TRUE(S == tlsOk || S == tlsExtraData) << int(S);
  EXPECT_TRUE(P.Client.Verified());
  EXPECT_EQ(P.Client.Status(), 0);
  ASSERT_NE(P.Client.Certificate(), nullptr);
  EXPECT_EQ(P.Client.Certificate()->SubjectName(), "localhost");
  EXPECT_EQ(P.ServerState, tlsOk);

  // Two records and the start of a third in one input: both are decrypted, the partial one is kept.
  TkrByteArray Wire = EncryptText(P.Client, "first ");
  TkrByteArray Second = EncryptText(P.Client, "second ");
  TkrByteArray Third = EncryptText(P.Client, "third");
  Wire.insert(Wire.end(), Second.begin(), Second.end());
  // Nine bytes are the 5-byte record header and 4 bytes of the body: the length of the third
  // record is known, but it cannot be decrypted yet.
  Wire.insert(Wire.end(), Third.begin(), Third.begin() + 9);
  TkrMemoryStream Raw, Plain;
  Put(Raw, Wire);
  // Raw serves as both input and leftover: the two whole records are taken out of it and the 9
  // bytes stay for the next call.
  EXPECT_EQ(P.Server.Decrypt(Raw, Plain, Raw), tlsPartialData);
  EXPECT_EQ(Text(Plain), "first second ");
  EXPECT_EQ(Raw.Size(), 9);
  TkrByteArray Partial = Rest(Raw);
  Partial.insert(Partial.end(), Third.begin() + 9, Third.end());
  Put(Raw, Partial);
  // Plain is not cleared between the calls. Decrypt appends to it, which is why the text checked
  // next holds all three parts.
  EXPECT_EQ(P.Server.Decrypt(Raw, Plain, Raw), tlsOk);
  EXPECT_EQ(Text(Plain), "first second third");

  // A short input is an incomplete message and is left alone.
  TkrByteArray Reply = EncryptText(P.Server, std::string(40000, 'r'));  // several records
  TkrMemoryStream ClientRaw, ClientPlain;
  // Four bytes do not even fill a record header. With no whole record decrypted the answer is
  // tlsIncompleteMessage, unlike the tlsPartialData above, where two records came first.
  Put(ClientRaw, TkrByteArray(Reply.begin(), Reply.begin() + 4));
  EXPECT_EQ(P.Client.Decrypt(ClientRaw, ClientPlain, ClientRaw), tlsIncompleteMessage);
  EXPECT_EQ(ClientPlain.Size(), 0);
  // The whole reply is put in again, so the client must not have consumed the 4 bytes it saw
  // before.
  Put(ClientRaw, Reply);
  EXPECT_EQ(P.Client.Decrypt(ClientRaw, ClientPlain, ClientRaw), tlsOk);
  EXPECT_EQ(ClientPlain.Size(), 40000);

  // Closing: the client's token makes the server's context expire.
  TkrMemoryStream Token;
  EXPECT_EQ(P.Client.Shutdown(Token), tlsCompleteNeeded);
  EXPECT_GT(Token.Size(), 0);
  // The verdict goes away with the context, so Verified must be read before Shutdown.
  EXPECT_FALSE(P.Client.Verified());
  TkrMemoryStream ServerPlain;
  EXPECT_EQ(P.Server.Decrypt(Token, ServerPlain, Token), tlsContextExpired);
  TkrMemoryStream Nothing;
  EXPECT_EQ(P.Client.Shutdown(Nothing), tlsOk);  // no context any more
}

// Each case issues a server certificate with one trait and compares the client's verdict. A zero
// status, Verified and an empty StatusText must go together.
TEST_F(SspiTls, VerificationStatusFollowsCertificateAndIgnoreFlags) {
  struct Case {
    const char* Name;
    testpki::TOptions Options;
    TkrCertificateVerifyFlags Flags = {};
    TkrSecStatus Status = 0;  // 0: verified
  };
  testpki::TOptions SelfSigned;
  SelfSigned.SelfSigned = true;
  testpki::TOptions OtherName;
  OtherName.CommonName = "other.example.test";
  // The default alternative names include localhost, so changing the common name alone would not
  // give a mismatch.
  OtherName.AltNames = {"DNS:other.example.test"};
  testpki::TOptions Expired;
  // Valid from 30 days ago until yesterday. The start has to move too, because the default of one
  // day ago would coincide with the end.
  Expired.NotBeforeDays = -30;
  Expired.NotAfterDays = -1;
  testpki::TOptions ExpiredOtherName = Expired;
  // The common name stays localhost here, yet the case below expects a name mismatch once the date
  // is ignored: with DNS alternative names present, the common name does not count.
  ExpiredOtherName.AltNames = {"DNS:other.example.test"};
  testpki::TOptions ClientOnly;
  ClientOnly.ExtendedKeyUsage = "clientAuth";
  // When two errors apply, the expiry is reported first. Ignoring it uncovers the name mismatch,
  // so a flag removes its own error and does not hide the others.
  const Case Cases[] = {
      {.Name = "self-signed", .Options = SelfSigned, .Status = CERT_E_UNTRUSTEDROOT},
      {.Name = "self-signed, unknown CA ignored", .Options = SelfSigned, .Flags = {cfIgnoreUnknownAuthority}},
      {.Name = "other name", .Options = OtherName, .Status = CERT_E_CN_NO_MATCH},
      {.Name = "other name ignored", .Options = OtherName, .Flags = {cfIgnoreCommonNameInvalid}},
      {.Name = "other name, every policy error ignored",
       .Options = OtherName,
       .Flags = {cfIgnoreChainPolicyErrors}},
      {.Name = "self-signed, every policy error ignored",
       .Options = SelfSigned,
       .Flags = {cfIgnoreChainPolicyErrors}},
      {.Name = "expired", .Options = Expired, .Status = CERT_E_EXPIRED},
      {.Name = "expired ignored", .Options = Expired, .Flags = {cfIgnoreDateInvalid}},
      {.Name = "expired and other name", .Options = ExpiredOtherName, .Status = CERT_E_EXPIRED},
      {.Name = "expired ignored, other name",
       .Options = ExpiredOtherName,
       .Flags = {cfIgnoreDateInvalid},
       .Status = CERT_E_CN_NO_MATCH},
      {.Name = "client-only usage", .Options = ClientOnly, .Status = CERT_E_WRONG_USAGE},
      {.Name = "client-only usage ignored", .Options = ClientOnly, .Flags = {cfIgnoreWrongUsage}},
  };
  // Numbers the certificate files. Issue names the files after its first argument, so a repeated
  // name would overwrite the earlier case's certificate and key.
  int N = 0;
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    TTlsPair P(Pki.Issue("server" + std::to_string(N++), C.Options));
    P.Client.SetCertificateFlags(C.Flags);
    TkrTlsState S = P.Handshake();
    // A bad certificate does not stop the handshake. The verdict is found in Status and Verified,
    // which a caller has to check after a successful state.
    ASSERT_TRUE(S == tlsOk || S == tlsExtraData || S == tlsSendToken) << int(S);
    EXPECT_EQ(P.Client.Status(), C.Status);
    EXPECT_EQ(P.Client.Verified(), C.Status == 0);
    EXPECT_EQ(P.Client.StatusText().empty(), C.Status == 0);
    if (C.Status != 0) {
      EXPECT_EQ(GetSspiErrorText(C.Status), P.Client.StatusText());
    }
  }
}

TEST_F(SspiTls, SelfSignedStatusCarriesOpenSslText) {
  testpki::TOptions O;
  O.SelfSigned = true;
  TTlsPair P(Pki.Issue("self", O));
  P.Handshake();
  // The signed 32-bit reading of 0x800B0109, which is CERT_E_UNTRUSTEDROOT.
  EXPECT_EQ(P.Client.Status(), -2146762487);
  EXPECT_EQ(P.Client.StatusText(), "self-signed certificate");
}

// The server requests a certificate but does not insist on one: without an offer the handshake
// still completes, and the server's Certificate stays null.
TEST_F(SspiTls, ServerAskingForClientCertificate) {
  auto ClientIssued = Pki.Issue("client", testpki::TOptions());
  auto ClientCert = TkrCertificate::LoadFromPemFile(ClientIssued.CertFile, ClientIssued.KeyFile);
  for (bool Offer : {true, false}) {
    SCOPED_TRACE(Offer ? "with a certificate" : "without a certificate");
    TTlsPair P(Pki.Issue(Offer ? "server1" : "server2", testpki::TOptions()));
    P.Server.SetRequestClientCertificate(true);
    TkrCertificateList List(false);
    // The list takes a raw pointer while ClientCert goes on holding the certificate, so ClientCert
    // is declared outside the loop and outlives each list.
    if (Offer) List.Add(ClientCert.get());
    TkrTlsState S = P.Handshake(&List);
    ASSERT_TRUE(S == tlsOk || S == tlsExtraData) << int(S);
    EXPECT_TRUE(P.Client.Verified());
    EXPECT_EQ(P.ServerState, tlsOk);
    if (Offer) {
      ASSERT_NE(P.Server.Certificate(), nullptr);
      // The server builds its certificate object from what the client sent, so the two are
      // compared by thumbprint and not by pointer.
      EXPECT_EQ(P.Server.Certificate()->Sha1Thumbprint(), ClientCert->Sha1Thumbprint());
    } else {
      EXPECT_EQ(P.Server.Certificate(), nullptr);
    }
  }
}

TEST_F(SspiTls, Tls13SessionCompletesWithClientsLastToken) {
  TTlsPair P(Pki.Issue("server", testpki::TOptions()));
  P.Client.SetTLSFlags({tfUseTLS12, tfUseTLS13});
  // This flag alone selects the provider's defaults and does not shut out TLS 1.2. Version 1.3
  // results because it is the highest one both sides share.
  P.Server.SetTLSFlags({tfUseTLS13});
  P.Handshake();
  // In TLS 1.3 the client sends the last handshake message, so its final step may still report a
  // token to send. Completion is therefore asked for directly instead of being read from the
  // returned state.
  EXPECT_TRUE(P.Client.HandshakeComplete());
  EXPECT_TRUE(P.Client.Verified());
  TkrMemoryStream Raw, Plain;
  Put(Raw, EncryptText(P.Server, "hello over 1.3"));
  EXPECT_EQ(P.Client.Decrypt(Raw, Plain, Raw), tlsOk);
  EXPECT_EQ(Text(Plain), "hello over 1.3");
}

TEST_F(SspiTls, BadPeerBytesRaiseSspiErrors) {
  // A peer that does not speak TLS answers the client hello with a plain-text greeting.
  TkrTlsClientSspi Client;
  Client.SetTargetName("localhost");
  TkrCertificateList None(false);
  TkrMemoryStream Data;
  // With no input the first step only produces the client hello, so nothing can fail before the
  // greeting arrives.
  ASSERT_EQ(Client.Handshake(Data, None, false), tlsSendToken);
  // Read as a record header, the greeting has '2' as its type and "20", 0x3230, as its version. A
  // TLS version starts with byte 3, hence the wrong version text.
  Put(Data, Bytes("220 mail.example.test ESMTP ready\r\n"));
  ExpectRaise<EkrSSPIError>([&] { Client.Handshake(Data, None, false); },
                            {.Code = SEC_E_ILLEGAL_MESSAGE, .Containing = "wrong version number"});

  // Garbage records after a complete handshake.
  TTlsPair P(Pki.Issue("server", testpki::TOptions()));
  P.Handshake();
  TkrByteArray Record = EncryptText(P.Client, "valid data");
  // Starting at byte 8 leaves the 5-byte header intact. Type, version and length still pass, so
  // the failure comes from decryption and not from framing.
  for (std::size_t I = 8; I < Record.size(); ++I) Record[I] ^= 0x5A;
  TkrMemoryStream Raw, Plain;
  Put(Raw, Record);
  const auto Forged =
      ExpectRaise<EkrSSPIError>([&] { P.Server.Decrypt(Raw, Plain, Raw); }, {.Code = SEC_E_DECRYPT_FAILURE});
  // The result tests false when the expected error was not obtained. ExpectRaise has then reported
  // that already, and Forged must not be dereferenced.
  if (Forged) {
    EXPECT_FALSE(Forged->Message().empty());
  }
}

TEST_F(SspiTls, ProtocolSetThatEnablesNothingFailsTheHandshake) {
  TTlsPair P(Pki.Issue("server", testpki::TOptions()));
  // Setting the flags does not raise. The empty protocol set shows up only when the handshake
  // starts.
  P.Client.SetTLSFlags({tfUseSSL3});
  ExpectRaise<EkrSSPIError>([&] { P.Handshake(); },
                            {.Code = SEC_E_UNSUPPORTED_FUNCTION, .Containing = "no protocols available"});
}

// A connection may fail by a returned state or by a raised error, and both count as not connected.
// The last case pairs tfUseSSL3 with tfUseTLS13 on the server to get a server that refuses TLS
// 1.2.
TEST_F(SspiTls, ProtocolRangeFollowsTlsFlags) {
  struct Case {
    const char* Name;
    TkrTlsFlags Client;
    TkrTlsFlags Server;
    bool Connects;
  };
  const Case Cases[] = {
      // No protocol bit of its own: the provider's defaults, which still reach a TLS 1.2 server.
      {.Name = "TLS 1.3 flag alone", .Client = {tfUseTLS13}, .Server = {tfUseTLS12}, .Connects = true},
      {.Name = "TLS 1.2 and 1.3",
       .Client = {tfUseTLS12, tfUseTLS13},
       .Server = {tfUseTLS12},
       .Connects = true},
      // Beside a protocol bit the flag enables TLS 1.3 and nothing below what is asked for.
      {.Name = "TLS 1.3 beside a dead protocol",
       .Client = {tfUseSSL3, tfUseTLS13},
       .Server = {tfUseTLS12},
       .Connects = false},
      {.Name = "TLS 1.2 only against a TLS 1.3 server",
       .Client = {tfUseTLS12},
       .Server = {tfUseSSL3, tfUseTLS13},
       .Connects = false},
  };
  int N = 0;
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    TTlsPair P(Pki.Issue("range" + std::to_string(N++), testpki::TOptions()));
    P.Client.SetTLSFlags(C.Client);
    P.Server.SetTLSFlags(C.Server);
    bool Connected = false;
    try {
      TkrTlsState S = P.Handshake();
      // tlsSendToken is also returned in the middle of a handshake, after the client hello for
      // one, so the state alone does not prove a connection.
      Connected = (S == tlsOk || S == tlsExtraData || S == tlsSendToken) && P.Client.HandshakeComplete();
    } catch (const EkrSSPIError& E) {
      // Checked even where no connection is expected, so a failure for some unrelated reason does
      // not pass as the right outcome.
      EXPECT_EQ(E.ErrorCode(), SEC_E_UNSUPPORTED_FUNCTION) << E.Message();
    }
    EXPECT_EQ(Connected, C.Connects);
  }
}

TEST_F(SspiTls, TargetNameIsCheckedAsNameOrAddress) {
  struct {
    std::string Name;
    TkrSecStatus Status = 0;  // 0: verified
  } Cases[] = {
      {.Name = "localhost"},
      {.Name = "127.0.0.1"},
      {.Name = "wrong.example.test", .Status = CERT_E_CN_NO_MATCH},
      {.Name = "127.0.0.2", .Status = CERT_E_CN_NO_MATCH},
      // A name that cannot be checked as given is not skipped.
      {.Name = std::string("wrong.example.test\0localhost", 28), .Status = CERT_E_CN_NO_MATCH},
  };
  int N = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE(N);
    TTlsPair P(Pki.Issue("name" + std::to_string(N++), testpki::TOptions()));
    P.Client.SetTargetName(C.Name);
    P.Handshake();
    EXPECT_EQ(P.Client.Status(), C.Status);
    EXPECT_EQ(P.Client.Verified(), C.Status == 0);
  }
}

TEST_F(SspiTls, UnknownSecurityPackageFailsCredentialAcquisition) {
  TkrTlsClientSspi Client;
  // The name is stored unchecked. The lookup happens when the first Handshake acquires
  // credentials, and the name is still set after the failure.
  Client.SetSecurityPackage("Kerberos");
  TkrCertificateList None(false);
  TkrMemoryStream Data;
  ExpectRaise<EkrSSPIError>(
      [&] { Client.Handshake(Data, None, false); },
      {.Code = SEC_E_SECPKG_NOT_FOUND, .Text = "The requested security package does not exist"});
  EXPECT_EQ(Client.PackageName(), "Kerberos");
}

TEST(SspiTlsSettings, FlagsMapToProtocolChainAndPolicyBits) {
  // The client mask is 0x80 + 0x200 + 0x800 for TLS 1.0, 1.1 and 1.2, and the server mask 0x40 +
  // 0x100 + 0x400. TLS 1.3 is in the default flags but adds no bit to either.
  EXPECT_EQ(TkrTlsSspi::EnabledProtocols(KR_DEFAULT_TLS_FLAGS, false), 0xA80u);
  EXPECT_EQ(TkrTlsSspi::EnabledProtocols(KR_DEFAULT_TLS_FLAGS, true), 0x540u);
  // SSL 2 drops out beside TLS 1.2, but stays beside SSL 3 in the next check: 0x08 + 0x20 = 0x28.
  EXPECT_EQ(TkrTlsSspi::EnabledProtocols({tfUseSSL2, tfUseTLS12}, false), SP_PROT_TLS1_2_CLIENT);
  EXPECT_EQ(TkrTlsSspi::EnabledProtocols({tfUseSSL2, tfUseSSL3}, false), 0x28u);
  EXPECT_EQ(TkrTlsSspi::EnabledProtocols({tfUseTLS13}, false), 0u);
  EXPECT_EQ(KR_DEFAULT_TLS_FLAGS.Bits(), 60u);  // TLS 1.3 beside 1.0, 1.1 and 1.2
  EXPECT_EQ(KrTlsFlagsFrom(tfUseTLS), KR_DEFAULT_TLS_FLAGS);
  EXPECT_EQ(KrTlsFlagsFrom(tfUseTLS12), (TkrTlsFlags{tfUseTLS12, tfUseTLS13}));

  // One revocation scope is chosen at most: end certificate before whole chain, and whole chain
  // before chain without root. The cache flag is independent and is added to it.
  EXPECT_EQ(TkrTlsSspi::ChainFlags({rfCheckAll, rfCheckEndOnly}), CERT_CHAIN_REVOCATION_CHECK_END_CERT);
  EXPECT_EQ(TkrTlsSspi::ChainFlags({rfExcludeRoot, rfCheckAll}), CERT_CHAIN_REVOCATION_CHECK_CHAIN);
  EXPECT_EQ(TkrTlsSspi::ChainFlags({rfExcludeRoot, rfCacheEndCert}),
            CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | CERT_CHAIN_CACHE_END_CERT);

  // Ignoring every policy error fills the policy flags, while the single ignore flags below go
  // into the checks, one bit each: 0x100 + 0x2000 = 0x2100.
  EXPECT_EQ(TkrTlsSspi::PolicyFlags({cfIgnoreChainPolicyErrors}), 0xFFFFu);
  EXPECT_EQ(TkrTlsSspi::PolicyChecks({cfIgnoreChainPolicyErrors}), 0u);
  EXPECT_EQ(TkrTlsSspi::PolicyFlags({cfIgnoreUnknownAuthority, cfIgnoreDateInvalid}), 0u);
  EXPECT_EQ(TkrTlsSspi::PolicyChecks({cfIgnoreUnknownAuthority, cfIgnoreDateInvalid}), 0x2100u);

  TkrTlsClientSspi Client;
  EXPECT_EQ(Client.TLSFlags(), KR_DEFAULT_TLS_FLAGS);
  EXPECT_TRUE(Client.UseSystemTLSFlags());
  EXPECT_EQ(Client.PackageName(), "OpenSSL");
  // stod throws if the default target name is not numeric. The tolerance allows for the time
  // between construction and the call to Now().
  double Stamp = std::stod(Client.TargetName());  // the date-time written as a number
  EXPECT_NEAR(Stamp, Now(), 0.01);
}

TEST(SspiErrors, TextsStatusesAndRaising) {
  const std::pair<int, const char*> Texts[] = {
      {20, "Out of memory"},
      {-1, "Could not load the dll (schannel.dll, security.dll or secur32.dll)"},
      {-4, "AcquireCredentials failed"},
      {-5, "None of needed security package was found"},
      {-9, "Error querying local certificate"},
      {-11, "Error occured when authenticating server credentials"},
      {-12, "Not supported"},
      {0, "The operation completed successfully"},
      {SEC_E_ILLEGAL_MESSAGE, "The message received was unexpected or badly formatted"},
      {0x12345678, "The unknown error was occured: 12345678"},
  };
  for (const auto& [Code, Text] : Texts) EXPECT_EQ(GetSspiErrorText(Code), Text) << Code;

  // An unknown code raises with the alternative's text.
  ExpectRaise<EkrSSPIError>([] { RaiseSspiError(0x12345678, -4); },
                            {.Code = 0x12345678, .Text = "AcquireCredentials failed"});
  // These statuses steer the exchange and come back as states. SEC_E_INCOMPLETE_MESSAGE is among
  // them despite being an error code, because it only asks for more bytes; a real failure such as
  // SEC_E_DECRYPT_FAILURE raises.
  const std::pair<int, TkrTlsState> States[] = {
      {0, tlsOk},
      {SEC_I_CONTINUE_NEEDED, tlsContinueNeeded},
      {SEC_I_COMPLETE_NEEDED, tlsCompleteNeeded},
      {SEC_I_CONTEXT_EXPIRED, tlsContextExpired},
      {SEC_I_RENEGOTIATE, tlsRenegotiate},
      {SEC_E_INCOMPLETE_MESSAGE, tlsIncompleteMessage},
  };
  for (const auto& [Status, State] : States) EXPECT_EQ(CheckSspiStatus(Status), State);
  EXPECT_THROW(CheckSspiStatus(SEC_E_DECRYPT_FAILURE), EkrSSPIError);

  TkrSspi Loader;
  std::vector<TkrSecPkgInfo> Packages;
  ASSERT_EQ(Loader.GetFunctionTable()->EnumerateSecurityPackagesA(Packages), 0);
  // Guards the access to Packages[0]. Only the first entry is compared, so further registered
  // packages behind it do not matter.
  ASSERT_FALSE(Packages.empty());
  EXPECT_EQ(Packages[0].Name, "OpenSSL");
}
