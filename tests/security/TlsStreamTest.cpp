// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/KrAssert.h"
#include "net/krSocketUtils.h"
#include "security/TlsPeers.h"
#include "security/krTlsStream.h"

using namespace krinet;

using krtest::ExpectRaise;
using krtest::TDuringWaits;
using krtest::TLoopbackPeer;
using namespace testpki;

namespace {

// Copies the whole buffer from its start, whatever the stream's position, so the read loops can
// call it after each read on a stream that keeps growing and search everything received so far.
std::string Text(TkrMemoryStream& AStream) {
  return std::string(AStream.Memory(), AStream.Memory() + AStream.Size());
}

// What the verification handler was given on its last call. The starting values tell "never
// called" (Calls 0, Status -1) from a successful verification, which reports status 0.
struct TVerifyCall {
  int Calls = 0;
  bool Verified = false;
  int Status = -1;
  std::string Text;
  std::string Subject;
};

// A client connection with a TLS stream for "localhost".
struct TClient {
  // Stream is taken as a plain pointer before the unique_ptr moves into Conn. Conn owns the stream
  // from then on, so Stream stays valid only as long as Conn keeps it.
  TClient() {
    Conn.SetTimeOut(5000);
    auto S = std::make_unique<TkrTlsNetworkStream>();
    Stream = S.get();
    Stream->SetTargetName("localhost");
    Conn.SetNetworkStream(std::move(S));
  }
  // Installs a handler that first saves the verdict it is given and then replaces it with AAnswer.
  // Seen.Verified is therefore the library's own result even when the answer differs from it. Call
  // this before Open, since verification happens during the handshake. The handler captures this,
  // so the client must not be copied or moved afterwards.
  void RecordVerification(bool AAnswer) {
    Stream->OnVerifyPeer = [this, AAnswer](TkrObject* Sender, TkrCertificate* ACertificate,
                                           const std::string& AText, int AStatus, bool& AVerified) {
      EXPECT_EQ(Sender, Stream);
      ++Seen.Calls;
      Seen.Verified = AVerified;
      Seen.Status = AStatus;
      Seen.Text = AText;
      Seen.Subject = ACertificate ? ACertificate->SubjectName() : "";
      AVerified = AAnswer;
    };
  }
  // Reads until AText has arrived (each read cycle of the connection appends).
  std::string ReadUntil(const std::string& AText) {
    // Stops when AText is found, when the connection is no longer active, or after 5000 reads. The
    // result is everything received, perhaps without AText or with more after it, which is why
    // callers compare the returned string as a whole.
    TkrMemoryStream In;
    for (int I = 0; I < 5000 && Text(In).find(AText) == std::string::npos && Conn.Active(); ++I)
      Conn.ReadData(&In);
    return Text(In);
  }
  TkrTcpClientConnection Conn;
  TkrTlsNetworkStream* Stream;
  TVerifyCall Seen;
};

class TlsStream : public ::testing::Test {
 protected:
  // Pki must stay declared before Trust: members are built in this order, and Trust is built from
  // the CA file that Pki provides.
  TPki Pki;
  TTrustCa Trust{Pki.Ca.CertFile};
};

}  // namespace

TEST_F(TlsStream, ImplicitTlsWithSServerCarriesDataBothWays) {
  auto Cert = Pki.Issue("server", TOptions());
  const TkrTlsFlags Versions[] = {KR_DEFAULT_TLS_FLAGS, TkrTlsFlags{tfUseTLS12, tfUseTLS13}};
  for (TkrTlsFlags Flags : Versions) {
    SCOPED_TRACE(Flags.Bits());
    // With -rev, s_server sends every line back reversed, so a correct reply proves that it
    // decrypted the text and did not merely echo bytes. -naccept 1 limits it to one connection,
    // hence a new server for each pass of the loop.
    TSServer Server({"-cert", Cert.CertFile, "-key", Cert.KeyFile, "-rev", "-naccept", "1"});
    TClient C;
    C.Stream->SetTLSFlags(Flags);
    C.RecordVerification(true);
    int Ready = 0;
    C.Conn.OnReady = [&](TkrObject*) { ++Ready; };
    C.Conn.Open("127.0.0.1", Server.Port);
    EXPECT_EQ(Ready, 1);
    EXPECT_EQ(C.Seen.Calls, 1);
    EXPECT_TRUE(C.Seen.Verified);
    EXPECT_EQ(C.Seen.Status, 0);
    EXPECT_EQ(C.Seen.Text, "The operation completed successfully");
    EXPECT_EQ(C.Seen.Subject, "localhost");
    EXPECT_TRUE(C.Stream->Verified());

    // Many lines in one write: several records and several batches of the connection.
    std::string Lines, Reversed;
    for (int I = 0; I < 400; ++I) {
      std::string L = "line " + std::to_string(I) + " of the test text";
      Lines += L + "\n";
      Reversed += std::string(L.rbegin(), L.rend()) + "\n";
    }
    C.Conn.WriteString("hello world\n" + Lines, "");
    // Reversed covers all 400 lines, so finding it means that the last line has arrived. The
    // comparison then also demands the greeting in front of it and nothing else. EXPECT_TRUE with
    // a byte count keeps a failure from printing both long strings.
    std::string Got = C.ReadUntil(Reversed);
    EXPECT_TRUE(Got == "dlrow olleh\n" + Reversed) << Got.size() << " bytes";
    C.Conn.Close(true);
    EXPECT_FALSE(C.Conn.Active());
  }
}

// Checks the negotiated version from both ends: the client's context reports dwProtocol, and
// s_server prints its own view. The last part needs no agreement at all, because it offers 1.3 to
// a server that has it switched off.
TEST_F(TlsStream, NegotiatedVersionFollowsTheFlags) {
  auto Cert = Pki.Issue("server", TOptions());
  struct Case {
    const char* Name;
    TkrTlsFlags Flags;
    std::vector<std::string> ServerArgs;
    std::uint32_t Protocol;
    const char* PeerSays;
  };
  // The cases separate a set of flags from a lowest version. {tfUseTLS, tfUseTLS11, tfUseTLS12}
  // ends at 1.2, while KrTlsFlagsFrom(tfUseTLS12) also includes what lies above it and so ends at
  // 1.3 with the same server. The last case shows the default flags falling back to 1.2 when the
  // server has no 1.3.
  const Case Cases[] = {
      {.Name = "default flags",
       .Flags = KR_DEFAULT_TLS_FLAGS,
       .ServerArgs = {},
       .Protocol = SP_PROT_TLS1_3_CLIENT,
       .PeerSays = "Protocol version: TLSv1.3"},
      {.Name = "flags up to 1.2",
       .Flags = {tfUseTLS, tfUseTLS11, tfUseTLS12},
       .ServerArgs = {},
       .Protocol = SP_PROT_TLS1_2_CLIENT,
       .PeerSays = "Protocol version: TLSv1.2"},
      {.Name = "lowest version 1.2",
       .Flags = KrTlsFlagsFrom(tfUseTLS12),
       .ServerArgs = {},
       .Protocol = SP_PROT_TLS1_3_CLIENT,
       .PeerSays = "Protocol version: TLSv1.3"},
      {.Name = "lowest version 1.3",
       .Flags = KrTlsFlagsFrom(tfUseTLS13),
       .ServerArgs = {},
       .Protocol = SP_PROT_TLS1_3_CLIENT,
       .PeerSays = "Protocol version: TLSv1.3"},
      {.Name = "default flags, server without 1.3",
       .Flags = KR_DEFAULT_TLS_FLAGS,
       .ServerArgs = {"-no_tls1_3"},
       .Protocol = SP_PROT_TLS1_2_CLIENT,
       .PeerSays = "Protocol version: TLSv1.2"},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    std::vector<std::string> Args = {"-cert", Cert.CertFile, "-key", Cert.KeyFile, "-rev", "-naccept", "1"};
    Args.insert(Args.end(), K.ServerArgs.begin(), K.ServerArgs.end());
    TSServer Server(Args);
    TClient C;
    C.Stream->SetTLSFlags(K.Flags);
    C.Conn.Open("127.0.0.1", Server.Port);
    // An ASSERT, because the next line dereferences the context.
    ASSERT_NE(C.Stream->Context(), nullptr);
    EXPECT_EQ(C.Stream->Context()->ConnectionInfo().dwProtocol, K.Protocol);
    C.Conn.WriteString("version\n", "");
    // This read has to come before the look at the server's output. Output() takes what is in the
    // pipe without waiting, and the reversed line shows that the server has finished its handshake
    // and reported the version.
    EXPECT_EQ(C.ReadUntil("noisrev\n"), "noisrev\n");
    EXPECT_NE(Server.Output().find(K.PeerSays), std::string::npos) << Server.Output();
    C.Conn.Close(true);
  }

  // A lowest version the server does not reach fails the handshake with the provider's error.
  TSServer Old({"-cert", Cert.CertFile, "-key", Cert.KeyFile, "-rev", "-naccept", "1", "-no_tls1_3"});
  TClient C;
  C.Stream->SetTLSFlags(KrTlsFlagsFrom(tfUseTLS13));
  // No version in common is a failure of the handshake itself, so it arrives as EkrSSPIError. A
  // certificate that the client refuses raises EkrSocketError, as the following tests expect.
  ExpectRaise<EkrSSPIError>([&] { C.Conn.Open("127.0.0.1", Old.Port); },
                            {.Code = SEC_E_UNSUPPORTED_FUNCTION});
}

// The same self-signed server is met twice. When the handler refuses, Open raises with the
// verification's code and text; when it accepts, the session works although the recorded status
// still says that the root is not trusted. The handler's answer thus overrides the verdict without
// changing the status.
TEST_F(TlsStream, UntrustedServerIsRefusedUnlessTheHandlerAccepts) {
  TOptions O;
  O.SelfSigned = true;
  auto Cert = Pki.Issue("self", O);
  for (bool Accept : {false, true}) {
    SCOPED_TRACE(Accept);
    TSServer Server({"-cert", Cert.CertFile, "-key", Cert.KeyFile, "-rev", "-naccept", "1"});
    TClient C;
    C.RecordVerification(Accept);
    if (!Accept) {
      ExpectRaise<EkrSocketError>([&] { C.Conn.Open("127.0.0.1", Server.Port); },
                                  {.Code = -2146762487, .Text = "self-signed certificate"});
      EXPECT_FALSE(C.Seen.Verified);
      continue;
    }
    C.Conn.Open("127.0.0.1", Server.Port);
    EXPECT_EQ(C.Seen.Status, static_cast<int>(CERT_E_UNTRUSTEDROOT));
    C.Conn.WriteString("abc\n", "");
    EXPECT_EQ(C.ReadUntil("cba\n"), "cba\n");
  }
}

// Varies which certificates the server sends and which root signed them, and checks the status and
// text that the client derives. Sending more changes the text but not the status: an untrusted
// root that is missing gives "unable to get local issuer certificate", the same root sent along
// gives "self-signed certificate in certificate chain".
TEST_F(TlsStream, ChainStatusFollowsTheIssuersTheStoreHolds) {
  // A second PKI whose root is not trusted; its names differ from the trusted one's.
  TPki Other;
  auto Inter = Pki.IssueIntermediate("inter");
  auto OtherInter = Other.IssueIntermediate("other-inter");
  TOptions ByInter;
  ByInter.Issuer = &Inter;
  TOptions ByOtherInter;
  ByOtherInter.Issuer = &OtherInter;
  auto ViaInter = Pki.Issue("via-inter", ByInter);
  auto ViaOtherInter = Other.Issue("via-other-inter", ByOtherInter);
  auto ByOtherRoot = Other.Issue("by-other-root", TOptions());
  const std::string InterChain = Pki.WriteBundle("inter-chain", {&Inter});
  const std::string OtherChain = Other.WriteBundle("other-chain", {&OtherInter});
  const std::string OtherChainWithRoot = Other.WriteBundle("other-chain-root", {&OtherInter, &Other.Ca});
  struct Case {
    const char* Name;
    // Points at the local certificates above, which must outlive the table.
    const TIssued* Leaf;
    std::string Chain = {};  // extra certificates the server sends; empty: none
    TkrCertificateVerifyFlags Flags = {};
    TkrSecStatus Status = 0;
    const char* Text = "";
  };
  // ViaInter ends at the trusted root in the first two cases, yet the second fails: the client
  // cannot build the path when the server leaves out the intermediate. The last two cases repeat
  // failing chains with cfIgnoreUnknownAuthority and expect status 0, so the flag acts before the
  // handler sees the result.
  const Case Cases[] = {
      {.Name = "trusted root through an intermediate", .Leaf = &ViaInter, .Chain = InterChain},
      {.Name = "intermediate not sent: issuer missing from the store",
       .Leaf = &ViaInter,
       .Status = CERT_E_UNTRUSTEDROOT,
       .Text = "unable to get local issuer certificate"},
      {.Name = "issued by a root the store does not hold",
       .Leaf = &ByOtherRoot,
       .Status = CERT_E_UNTRUSTEDROOT,
       .Text = "unable to get local issuer certificate"},
      {.Name = "untrusted root through an intermediate",
       .Leaf = &ViaOtherInter,
       .Chain = OtherChain,
       .Status = CERT_E_UNTRUSTEDROOT,
       .Text = "unable to get local issuer certificate"},
      {.Name = "untrusted root sent through an intermediate",
       .Leaf = &ViaOtherInter,
       .Chain = OtherChainWithRoot,
       .Status = CERT_E_UNTRUSTEDROOT,
       .Text = "self-signed certificate in certificate chain"},
      {.Name = "untrusted root through an intermediate, unknown CA ignored",
       .Leaf = &ViaOtherInter,
       .Chain = OtherChain,
       .Flags = {cfIgnoreUnknownAuthority}},
      {.Name = "untrusted root sent, unknown CA ignored",
       .Leaf = &ViaOtherInter,
       .Chain = OtherChainWithRoot,
       .Flags = {cfIgnoreUnknownAuthority}},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    std::vector<std::string> Args = {"-cert", K.Leaf->CertFile, "-key", K.Leaf->KeyFile,
                                     "-rev",  "-naccept",       "1"};
    if (!K.Chain.empty()) Args.insert(Args.end(), {"-cert_chain", K.Chain});
    TSServer Server(Args);
    TClient C;
    C.Stream->SetCertificateFlags(K.Flags);
    // The handler answers as the case expects, so the outcome of Open follows that answer. What
    // the library itself decided is checked through Seen: the status, and the verdict before the
    // handler replaced it.
    C.RecordVerification(K.Status == 0);
    if (K.Status != 0) {
      ExpectRaise<EkrSocketError>([&] { C.Conn.Open("127.0.0.1", Server.Port); },
                                  {.Code = static_cast<int>(K.Status), .Text = K.Text});
      EXPECT_EQ(C.Seen.Status, static_cast<int>(K.Status));
      EXPECT_FALSE(C.Seen.Verified);
      continue;
    }
    C.Conn.Open("127.0.0.1", Server.Port);
    EXPECT_EQ(C.Seen.Status, 0);
    EXPECT_TRUE(C.Seen.Verified);
    C.Conn.WriteString("abc\n", "");
    EXPECT_EQ(C.ReadUntil("cba\n"), "cba\n");
  }
}

namespace {

// Runs a command through the shell with its output discarded. The result is that of std::system,
// and callers compare it with 0, which means that the command ran and succeeded.
int Shell(const std::string& ACommand) {
  return std::system((ACommand + " >/dev/null 2>&1").c_str());
}

}  // namespace

// Sets up one leaf with stapled responses and CRLs of several kinds, then lets each case combine a
// staple, a CRL file and flags. The files are made once before the loop, and each case starts its
// own server and client.
TEST_F(TlsStream, RevocationComesFromTheStapledOcspResponseOrTheCrlFile) {
  TPki Other;
  TOptions LeafOptions;
  // The serial is fixed because the index lines below name the certificate by it: the bytes 0x12,
  // 0x34 are the text "1234" there. If the two differ, the responder finds no entry for the leaf,
  // and neither the good nor the revoked response says what its name promises.
  LeafOptions.Serial = {0x12, 0x34};
  auto Leaf = Pki.Issue("leaf", LeafOptions);
  const std::string Dir = Pki.Dir();
  // Responses made by the openssl command from an index of the root's certificates.
  auto Index = [&](const std::string& AName, const std::string& ALine) {
    const std::string File = Dir + "/" + AName + ".idx";
    std::FILE* F = std::fopen(File.c_str(), "w");
    std::fputs(ALine.c_str(), F);
    std::fclose(F);
    return File;
  };
  // The fields are separated by tabs: state, expiry, revocation time, serial, file name, subject.
  // A valid entry (V) leaves the revocation time empty, hence the two tabs in a row, while the
  // revoked entry (R) below fills it with a time and a reason.
  const std::string GoodIndex = Index("good", "V\t301231000000Z\t\t1234\tunknown\t/CN=localhost\n");
  const std::string RevokedIndex =
      Index("revoked", "R\t301231000000Z\t260101000000Z,keyCompromise\t1234\tunknown\t/CN=localhost\n");
  auto Respond = [&](const std::string& AOut, const std::string& AIndex, const TIssued& ASigner) {
    // The issuer and the certificate asked about are the same in every call, and just the signer
    // changes. The response signed with Other.Ca therefore names the right leaf and can be turned
    // down for its signature alone.
    const std::string Out = Dir + "/" + AOut + ".der";
    EXPECT_EQ(Shell("openssl ocsp -index " + AIndex + " -rsigner " + ASigner.CertFile + " -rkey " +
                    ASigner.KeyFile + " -CA " + Pki.Ca.CertFile + " -issuer " + Pki.Ca.CertFile + " -cert " +
                    Leaf.CertFile + " -respout " + Out + " -ndays 1"),
              0);
    return Out;
  };
  const std::string Good = Respond("good", GoodIndex, Pki.Ca);
  const std::string Revoked = Respond("revoked", RevokedIndex, Pki.Ca);
  const std::string WrongResponder = Respond("wrong", GoodIndex, Other.Ca);
  const std::string Expired = Pki.WriteOcspResponse("expired", Leaf, -3, -1);
  const std::string EmptyCrl = Pki.WriteCrl("empty", {});
  const std::string RevokingCrl = Pki.WriteCrl("revoking", {&Leaf});
  const std::string OtherCrl = Other.WriteCrl("other", {});
  // A marker, not a path: the loop compares Staple with it and then leaves out -status_file, so
  // that the server has nothing to staple.
  const std::string NoStaple = "(none)";

  struct Case {
    const char* Name;
    std::string Staple;
    std::string Crl = {};
    // Revocation checking of the leaf is on unless a case clears these flags. The "not asked for"
    // case does so with an empty set and passes even with a revoked response at hand.
    TkrCertificateChainVerifyFlags Chain = {rfCheckEndOnly};
    TkrCertificateVerifyFlags Flags = {};
    TkrSecStatus Status = 0;
    std::string Text = {};
  };
  // The cases fix how the two sources combine. A CRL that lists the leaf wins over a good
  // response, and a clean CRL makes up for an expired one. When neither source can decide, the
  // status is CRYPT_E_REVOCATION_OFFLINE and the text gives both reasons, the response's first and
  // the CRL's after a semicolon.
  const Case Cases[] = {
      {.Name = "good response", .Staple = Good},
      {.Name = "revoked response",
       .Staple = Revoked,
       .Status = CRYPT_E_REVOKED,
       .Text = "certificate revoked"},
      {.Name = "response signed by another CA",
       .Staple = WrongResponder,
       .Status = CRYPT_E_REVOCATION_OFFLINE,
       .Text = "the stapled OCSP response is not signed by the certificate's issuer or its responder; no CRL "
               "file was given"},
      {.Name = "expired response",
       .Staple = Expired,
       .Status = CRYPT_E_REVOCATION_OFFLINE,
       .Text = "the stapled OCSP response is outside its validity period; no CRL file was given"},
      {.Name = "neither response nor CRL",
       .Staple = NoStaple,
       .Status = CRYPT_E_REVOCATION_OFFLINE,
       .Text = "the server stapled no OCSP response; no CRL file was given"},
      {.Name = "neither, revocation ignored", .Staple = NoStaple, .Flags = {cfIgnoreRevocation}},
      {.Name = "not asked for: a revoked response is not even requested", .Staple = Revoked, .Chain = {}},
      {.Name = "CRL that lists nothing", .Staple = NoStaple, .Crl = EmptyCrl},
      {.Name = "CRL that lists the certificate",
       .Staple = NoStaple,
       .Crl = RevokingCrl,
       .Status = CRYPT_E_REVOKED,
       .Text = "certificate revoked"},
      {.Name = "good response, CRL that lists the certificate",
       .Staple = Good,
       .Crl = RevokingCrl,
       .Status = CRYPT_E_REVOKED,
       .Text = "certificate revoked"},
      {.Name = "expired response, CRL that lists nothing", .Staple = Expired, .Crl = EmptyCrl},
      {.Name = "CRL of another issuer",
       .Staple = NoStaple,
       .Crl = OtherCrl,
       .Status = CRYPT_E_REVOCATION_OFFLINE,
       .Text = "the server stapled no OCSP response; unable to get certificate CRL"},
      {.Name = "CRL file missing",
       .Staple = NoStaple,
       .Crl = Dir + "/missing.pem",
       .Status = CRYPT_E_REVOCATION_OFFLINE,
       .Text = "the server stapled no OCSP response; the CRL file " + Dir + "/missing.pem cannot be opened"},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    std::vector<std::string> Args = {"-cert", Leaf.CertFile, "-key", Leaf.KeyFile, "-rev", "-naccept", "1"};
    if (K.Staple != NoStaple) Args.insert(Args.end(), {"-status_file", K.Staple});
    TSServer Server(Args);
    TClient C;
    C.Stream->SetCertChainFlags(K.Chain);
    C.Stream->SetCertificateFlags(K.Flags);
    C.Stream->SetCrlFile(K.Crl);
    C.RecordVerification(K.Status == 0);
    if (K.Status != 0) {
      ExpectRaise<EkrSocketError>([&] { C.Conn.Open("127.0.0.1", Server.Port); },
                                  {.Code = static_cast<int>(K.Status), .Text = K.Text});
      EXPECT_FALSE(C.Seen.Verified);
      continue;
    }
    C.Conn.Open("127.0.0.1", Server.Port);
    EXPECT_EQ(C.Seen.Status, 0) << C.Seen.Text;
    EXPECT_TRUE(C.Seen.Verified);
    C.Conn.WriteString("abc\n", "");
    EXPECT_EQ(C.ReadUntil("cba\n"), "cba\n");
  }
}

// Each CRL speaks for the certificates its own issuer signed: the root's CRL covers the
// intermediate, and the intermediate's CRL covers the leaf. Checking the whole chain therefore
// needs both, while checking the leaf alone needs just the intermediate's.
TEST_F(TlsStream, WholeChainRevocationNeedsACrlForEachCaBelowTheRoot) {
  auto Inter = Pki.IssueIntermediate("inter");
  TOptions ByInter;
  ByInter.Issuer = &Inter;
  auto Leaf = Pki.Issue("leaf", ByInter);
  const std::string InterChain = Pki.WriteBundle("inter-chain", {&Inter});
  auto Join = [&](const std::string& AName, const std::vector<std::string>& AFiles) {
    // SetCrlFile takes a single path, so the CRLs of both CAs are put into one file. PEM blocks
    // may simply follow each other, which makes plain concatenation enough.
    const std::string Out = Pki.Dir() + "/" + AName + ".pem";
    std::string All;
    for (const std::string& F : AFiles) {
      std::FILE* In = std::fopen(F.c_str(), "r");
      char Buf[4096];
      std::size_t N;
      while ((N = std::fread(Buf, 1, sizeof Buf, In)) > 0) All.append(Buf, N);
      std::fclose(In);
    }
    std::FILE* O = std::fopen(Out.c_str(), "w");
    std::fwrite(All.data(), 1, All.size(), O);
    std::fclose(O);
    return Out;
  };
  // Without a third argument the CRL comes from the root; with &Inter it comes from the
  // intermediate. The issuer has to match the certificate listed, since a CRL says nothing about
  // certificates of another CA.
  const std::string RootClean = Pki.WriteCrl("root-clean", {});
  const std::string RootRevokesInter = Pki.WriteCrl("root-revokes", {&Inter});
  const std::string InterClean = Pki.WriteCrl("inter-clean", {}, &Inter);
  const std::string InterRevokesLeaf = Pki.WriteCrl("inter-revokes", {&Leaf}, &Inter);
  struct Case {
    const char* Name;
    std::string Crl;
    TkrCertificateChainVerifyFlags Chain;
    TkrSecStatus Status = 0;
    std::string Text = {};
  };
  // The last two cases use the same file, InterClean, and differ in the flags alone. rfCheckAll
  // also looks for a CRL covering the intermediate and fails without the root's; rfCheckEndOnly
  // stops at the leaf and passes.
  const Case Cases[] = {
      {"both CAs' CRLs list nothing", Join("clean", {RootClean, InterClean}), {rfCheckAll}},
      {"the root's CRL lists the intermediate",
       Join("a", {RootRevokesInter, InterClean}),
       {rfCheckAll},
       CRYPT_E_REVOKED,
       "certificate revoked"},
      {"the intermediate's CRL lists the leaf",
       Join("b", {RootClean, InterRevokesLeaf}),
       {rfExcludeRoot},
       CRYPT_E_REVOKED,
       "certificate revoked"},
      {"no CRL for the intermediate",
       InterClean,
       {rfCheckAll},
       CRYPT_E_REVOCATION_OFFLINE,
       "unable to get certificate CRL"},
      {"no CRL for the intermediate, the leaf only", InterClean, {rfCheckEndOnly}},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    TSServer Server(
        {"-cert", Leaf.CertFile, "-key", Leaf.KeyFile, "-cert_chain", InterChain, "-rev", "-naccept", "1"});
    TClient C;
    C.Stream->SetCertChainFlags(K.Chain);
    C.Stream->SetCrlFile(K.Crl);
    C.RecordVerification(K.Status == 0);
    if (K.Status != 0) {
      ExpectRaise<EkrSocketError>([&] { C.Conn.Open("127.0.0.1", Server.Port); },
                                  {.Code = static_cast<int>(K.Status), .Text = K.Text});
      continue;
    }
    C.Conn.Open("127.0.0.1", Server.Port);
    EXPECT_EQ(C.Seen.Status, 0) << C.Seen.Text;
    EXPECT_TRUE(C.Seen.Verified);
  }
}

// Each weak property is tried at level 2 and again at level 0, so the refusal can be put down to
// the level and not to the certificate being unusable. The RSA-2048 case at level 2 shows that
// this level still lets an ordinary key through.
TEST_F(TlsStream, WeakServerChainsAreRefusedUnlessTheLevelIsLowered) {
  TOptions Rsa1024;
  Rsa1024.RsaBits = 1024;
  TOptions Sha1;
  Sha1.Digest = EVP_sha1;
  TOptions Rsa2048;
  Rsa2048.RsaBits = 2048;
  struct Case {
    const char* Name;
    TOptions Options;
    int Level;
    const char* Refusal;  // nullptr: verified
  };
  const Case Cases[] = {
      {"RSA-1024 leaf", Rsa1024, 2, "EE certificate key too weak"},
      {"SHA-1 signed leaf", Sha1, 2, "CA signature digest algorithm too weak"},
      {"RSA-1024 leaf, level lowered", Rsa1024, 0, nullptr},
      {"SHA-1 signed leaf, level lowered", Sha1, 0, nullptr},
      {"RSA-2048 leaf", Rsa2048, 2, nullptr},
  };
  int N = 0;
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    // The counter gives every case its own name, weak0 to weak4, so that no case reuses the files
    // of an earlier one.
    auto Cert = Pki.Issue("weak" + std::to_string(N++), K.Options);
    // The server itself accepts anything, so that only the client's verification decides.
    TSServer Server({"-cert", Cert.CertFile, "-key", Cert.KeyFile, "-cipher", "DEFAULT:@SECLEVEL=0", "-rev",
                     "-naccept", "1"});
    TClient C;
    C.Stream->SetCertificateSecurityLevel(K.Level);
    C.RecordVerification(K.Refusal == nullptr);
    if (K.Refusal) {
      // Weakness has its own code, TRUST_E_FAIL, apart from CERT_E_UNTRUSTEDROOT for a missing or
      // untrusted issuer. The code is shared by both kinds of weakness, and the text tells a short
      // key from a weak signature digest.
      ExpectRaise<EkrSocketError>([&] { C.Conn.Open("127.0.0.1", Server.Port); },
                                  {.Code = static_cast<int>(TRUST_E_FAIL), .Text = K.Refusal});
      EXPECT_EQ(C.Seen.Calls, 1);
      EXPECT_EQ(C.Seen.Status, static_cast<int>(TRUST_E_FAIL));
      EXPECT_EQ(C.Seen.Text, K.Refusal);
      EXPECT_FALSE(C.Seen.Verified);
      continue;
    }
    C.Conn.Open("127.0.0.1", Server.Port);
    EXPECT_EQ(C.Seen.Status, 0);
    EXPECT_TRUE(C.Seen.Verified);
    C.Conn.WriteString("abc\n", "");
    EXPECT_EQ(C.ReadUntil("cba\n"), "cba\n");
  }
}

// The two blocks differ in one letter of the server's options: -Verify demands a client
// certificate and fails the handshake without one, -verify merely asks. The first needs the
// handler; the second shows that a client with no handler still gets a session.
TEST_F(TlsStream, ClientCertificateIsOfferedWhenTheServerAsks) {
  auto ServerCert = Pki.Issue("server", TOptions());
  TOptions ClientOptions;
  // A server checks that a client's certificate may be used for client authentication, so the
  // extended key usage has to say so.
  ClientOptions.ExtendedKeyUsage = "clientAuth";
  auto ClientIssued = Pki.Issue("client", ClientOptions);
  // The handler below hands out a plain pointer to this certificate. It is declared outside the
  // block so that it outlives the client that uses it.
  auto ClientCert = TkrCertificate::LoadFromPemFile(ClientIssued.CertFile, ClientIssued.KeyFile);
  {
    // The server insists on a certificate: the handler supplies one.
    TSServer Server({"-cert", ServerCert.CertFile, "-key", ServerCert.KeyFile, "-Verify", "1", "-CAfile",
                     Pki.Ca.CertFile, "-verify_return_error", "-rev", "-naccept", "1"});
    TClient C;
    int Asked = 0;
    C.Stream->OnGetCertificate = [&](TkrObject*, TkrCertificate*& ACert, TkrCertificateList&, bool&) {
      ++Asked;
      ACert = ClientCert.get();
    };
    C.Conn.Open("127.0.0.1", Server.Port);
    C.Conn.WriteString("with cert\n", "");
    EXPECT_EQ(C.ReadUntil("trec htiw\n"), "trec htiw\n");
    EXPECT_EQ(Asked, 1);
    // Even a completed session does not say that the certificate was checked; the server's own
    // report does. It is read after the reversed line has come back, when the server is past its
    // handshake.
    EXPECT_NE(Server.Output().find("Verification: OK"), std::string::npos);
  }
  {
    // The server asks but does not insist: without a handler the session goes on without one.
    TSServer Server({"-cert", ServerCert.CertFile, "-key", ServerCert.KeyFile, "-verify", "1", "-CAfile",
                     Pki.Ca.CertFile, "-rev", "-naccept", "1"});
    TClient C;
    C.Conn.Open("127.0.0.1", Server.Port);
    C.Conn.WriteString("no cert\n", "");
    EXPECT_EQ(C.ReadUntil("trec on\n"), "trec on\n");
  }
}

TEST_F(TlsStream, DataInTheLastHandshakeFlightIsReadWithoutWaiting) {
  auto Issued = Pki.Issue("server", TOptions());
  auto Cert = TkrCertificate::LoadFromPemFile(Issued.CertFile, Issued.KeyFile);
  TLoopbackPeer Peer;
  TTlsServerPeer Server(Peer, *Cert);
  Server.Session.SetTLSFlags({tfUseTLS12});  // a TLS 1.2 server's last flight ends the client's handshake
  // Called by the peer once its session has reached tlsOk, because sealing needs the keys that the
  // handshake produces. The sealed record is queued behind the last token, and as Piece is 0, both
  // go out in one send.
  Server.LastFlight = [&] { return Seal(Server.Session, "220 greeting in the same flight\r\n"); };
  TDuringWaits Handshake([&] { return Server.HandshakeStep(); });
  TClient C;
  // Short, so that a client that waits on the socket although it already holds the data fails
  // soon.
  C.Conn.SetTimeOut(1500);
  C.Conn.Open("127.0.0.1", Peer.Port());
  ASSERT_TRUE(Handshake.Done());
  // The greeting came in with the bytes that ended the handshake, so the stream must report it as
  // readable now. A connection that looked at the socket alone would see nothing there.
  EXPECT_TRUE(C.Stream->HasReadData());
  TkrMemoryStream In;
  C.Conn.ReadData(&In);  // the peer sends nothing more: waiting for the socket would time out
  EXPECT_EQ(Text(In), "220 greeting in the same flight\r\n");
  C.Conn.Close(false);
}

TEST_F(TlsStream, HandshakeFlightsAndRecordsSplitAcrossSegmentsAreReadWhole) {
  auto Issued = Pki.Issue("server", TOptions());
  auto Cert = TkrCertificate::LoadFromPemFile(Issued.CertFile, Issued.KeyFile);
  // Each piece goes out in a wait of the client, so the client meets every flight and record cut.
  TLoopbackPeer Peer;
  TTlsServerPeer Server(Peer, *Cert);
  Server.Session.SetTLSFlags({tfUseTLS12});
  // Every step now sends at most 97 bytes, so a flight of 1000 bytes would take 11 steps. The
  // client has to keep an incomplete token and go on reading instead of failing on it.
  Server.Piece = 97;
  const std::string Payload = "250 a reply that travels in many small pieces\r\n";
  TClient C;
  {
    // The block ends this script before the one for the record is set up. When Done is true the
    // server's queue is empty, so Piece can be changed below without touching handshake bytes.
    TDuringWaits Handshake([&] { return Server.HandshakeStep(); });
    C.Conn.Open("127.0.0.1", Peer.Port());
    ASSERT_TRUE(Handshake.Done());
    EXPECT_GT(Handshake.Runs(), 4);  // the flights went out in several pieces
  }
  EXPECT_TRUE(C.Stream->Verified());
  // The first piece holds the 5-byte record header and 2 bytes of the body. The payload is 47
  // bytes long, so header and text alone need 8 pieces (52 / 7, rounded up), and a single ReadData
  // must keep waiting until the record is complete.
  Server.Piece = 7;
  Server.Queue(Seal(Server.Session, Payload));
  TDuringWaits Record([&] { return Server.SendStep(); });
  TkrMemoryStream In;
  C.Conn.ReadData(&In);  // one read cycle of the connection
  EXPECT_EQ(Text(In), Payload);
  EXPECT_TRUE(Record.Done());
  C.Conn.Close(false);
}

// Bulk data to a reader that reads only while the writer waits for room, so that the socket refuses
// part of it and the rest waits in the stream: every byte arrives once and in order, progress counts plain
// bytes, and the records are full-size although the batch is smaller. Streams that cannot be read in place
// take another path.
TEST_F(TlsStream, BulkWriteToASlowReaderArrivesWholeInFullRecords) {
  auto Issued = Pki.Issue("server", TOptions());
  auto Cert = TkrCertificate::LoadFromPemFile(Issued.CertFile, Issued.KeyFile);
  std::string Payload(3 << 20, '\0');
  // 7919 leaves 15 when divided by 26, so the text runs a, p, e, t, i and repeats after 26 bytes.
  // A full record of 16384 bytes is not a multiple of 26, so neighbouring records start at
  // different letters and swapped ones show up.
  for (std::size_t I = 0; I < Payload.size(); ++I) Payload[I] = static_cast<char>('a' + (I * 7919 % 26));
  const std::string FileName = Pki.Dir() + "/payload.bin";
  // The temporary stream is gone at the end of this statement, before the file case opens the same
  // file for reading.
  TkrFileStream(FileName, fmCreate).WriteBuffer(Payload.data(), static_cast<std::int64_t>(Payload.size()));
  struct Case {
    const char* Name;
    // A factory and not a stream, because every case needs a fresh one. The memory stream is left
    // at its end by the write, which is why the loop sets the position to 0 before sending.
    std::function<std::unique_ptr<TkrStream>()> Make;
    int BitsPerSec = 0;  // a limit makes the stream stage its records instead of sending them at once
  };
  auto Memory = [&] {
    auto M = std::make_unique<TkrMemoryStream>();
    M->WriteBuffer(Payload.data(), static_cast<std::int64_t>(Payload.size()));
    return std::unique_ptr<TkrStream>(std::move(M));
  };
  const Case Cases[] = {
      {.Name = "memory stream", .Make = Memory},
      {.Name = "string stream",
       .Make = [&] { return std::unique_ptr<TkrStream>(new TkrStringStream(Payload)); }},
      {.Name = "file stream",
       .Make = [&] { return std::unique_ptr<TkrStream>(new TkrFileStream(FileName, fmOpenRead)); }},
      {.Name = "memory stream with a bandwidth limit", .Make = Memory, .BitsPerSec = 400'000'000},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    TLoopbackPeer Peer(AF_INET, 64 << 10);
    TTlsServerPeer Server(Peer, *Cert);
    std::string Got;
    std::size_t LargestRecord = 0;
    TkrByteArray Wire;
    // Decrypts the whole records that have arrived.
    const auto Read = [&](const std::string& AIn) {
      // Wire carries the unfinished tail of a record from one call to the next, since the bytes
      // arrive cut at arbitrary places and Decrypt is to be given whole records.
      Wire.insert(Wire.end(), AIn.begin(), AIn.end());
      std::size_t Whole = 0;  // complete records at the front of Wire
      while (Wire.size() - Whole >= 5) {
        // A record starts with its type, two version bytes and a big-endian length. For the header
        // 23, 3, 3, 0x40, 0x11 the length is 0x4011 = 16401, and the record takes 5 + 16401 =
        // 16406 bytes of Wire. If fewer have come, the loop leaves it for the next call.
        const std::size_t Len = (std::size_t(Wire[Whole + 3]) << 8) | Wire[Whole + 4];
        if (Wire.size() - Whole - 5 < Len) break;
        // Type 23 is application data. The length is that of the encrypted body, so it includes
        // the cipher's overhead on top of the plain bytes.
        if (Wire[Whole] == 23) LargestRecord = std::max(LargestRecord, Len);
        Whole += 5 + Len;
      }
      TkrMemoryStream Raw, Plain, Extra;
      Put(Raw, TkrByteArray(Wire.begin(), Wire.begin() + static_cast<long>(Whole)));
      if (Whole) Server.Session.Decrypt(Raw, Plain, Extra);
      Got.append(Plain.Memory(), Plain.Memory() + Plain.Size());
      // Removes exactly what was decrypted. Dropping more would lose the start of the next record,
      // and keeping some would decrypt a record twice and break the session's sequence.
      Wire.erase(Wire.begin(), Wire.begin() + static_cast<long>(Whole));
    };
    TClient C;
    C.Conn.SetBatchSize(8192);
    C.Conn.SetBitsPerSec(K.BitsPerSec);
    std::int64_t Progress = 0;
    // Keeps the last value instead of adding up: the callback reports a running total, which the
    // check below compares with the payload's size.
    C.Conn.OnProgress = [&](TkrObject*, std::int64_t ABytes, std::int64_t) { Progress = ABytes; };
    {
      TDuringWaits Handshake([&] { return Server.HandshakeStep(); });
      C.Conn.Open("127.0.0.1", Peer.Port());
    }
    // The client's last handshake message may still be unread here. It has to go through
    // Handshake, because Read passes whatever it gets to Decrypt.
    ASSERT_TRUE(Server.FinishHandshake());  // with TLS 1.3 the client is done first
    const int Small = 4096;                 // a small send buffer: the socket refuses most of each write
    setsockopt(C.Conn.Socket().Handle(), SOL_SOCKET, SO_SNDBUF, &Small, sizeof Small);
    auto Data = K.Make();
    Data->SetPosition(0);
    C.Conn.InitProgress(0, Data->Size());
    {
      // The peer reads only while the client waits for room in its socket.
      TDuringWaits Reader([&] {
        // Returning false keeps the script going for as long as the client waits; it never counts
        // as done. The peer is thus read during the client's waits and at no other time in this
        // block.
        Read(Peer.Available());
        return false;
      });
      C.Conn.WriteData(Data.get());
      // At least one run proves that the writer really had to wait for room. Without that, the
      // case would not exercise the queue of unsent bytes.
      EXPECT_GT(Reader.Runs(), 0);
      // Progress counts the bytes the peer has taken, so it is whole once the queue has drained.
      EXPECT_TRUE(C.Conn.WaitUntilSent());
    }
    EXPECT_EQ(Data->Position(), Data->Size());
    EXPECT_EQ(Progress, static_cast<std::int64_t>(Payload.size()));
    // The reader script has ended, but bytes that the client's socket has handed over may still
    // lie unread at the peer. The loop fetches them and stops when the payload is complete, when
    // nothing more becomes readable, or when a readable socket yields no bytes.
    while (Got.size() < Payload.size() && krtest::WaitReadable(Peer.Fd())) {
      const std::string In = Peer.Available();
      if (In.empty()) break;
      Read(In);
    }
    EXPECT_TRUE(Got == Payload) << Got.size() << " of " << Payload.size() << " bytes";
    // A batch of 8192 bytes sealed on its own would give records of little more than 8192.
    // Reaching 16384 means that the stream gathered more than one batch into a record.
    EXPECT_GE(LargestRecord, 16384u);
    C.Conn.Close(false);
  }
}

TEST_F(TlsStream, PeerClosingMessageClosesTheConnection) {
  auto Issued = Pki.Issue("server", TOptions());
  auto Cert = TkrCertificate::LoadFromPemFile(Issued.CertFile, Issued.KeyFile);
  TLoopbackPeer Peer;
  TTlsServerPeer Server(Peer, *Cert);
  TClient C;
  {
    TDuringWaits Handshake([&] { return Server.HandshakeStep(); });
    C.Conn.Open("127.0.0.1", Peer.Port());
  }
  ASSERT_TRUE(Server.FinishHandshake());  // with TLS 1.3 the client is done first
  // A last record and the closing message in one piece, once the client's handshake has ended.
  Server.Queue(Seal(Server.Session, "221 bye\r\n"));
  TkrMemoryStream Token;
  // Shutdown writes the closing message into Token. It must come after the Seal above: records are
  // numbered as they are made, and the client can read them only in that order. Piece is 0, so the
  // single SendStep sends both together.
  Server.Session.Shutdown(Token);
  Server.Queue(Token.Bytes());
  Server.SendStep();
  TkrMemoryStream In;
  C.Conn.ReadData(&In);
  // The first read may return the text and leave the connection active, or already handle the
  // closing message too; both are accepted. The peer's socket stays open throughout, so it is the
  // TLS message that ends the connection.
  if (C.Conn.Active()) C.Conn.ReadData(&In);
  EXPECT_EQ(Text(In), "221 bye\r\n");
  EXPECT_FALSE(C.Conn.Active());
}

// Both ends are the library's: the server runs on its own thread because Accept and the reads on
// each side block. The exchange is a greeting, a command, a reply and the closing message, each
// step waiting for the one before.
TEST_F(TlsStream, ServerSessionOverTheLibrarysOwnStreams) {
  auto Issued = Pki.Issue("server", TOptions());
  auto Cert = TkrCertificate::LoadFromPemFile(Issued.CertFile, Issued.KeyFile);
  TkrTcpServerConnection Listener;
  Listener.SetTimeOut(5000);
  Listener.SetNetworkStream(std::make_unique<TkrNetworkStream>());
  // Port 0 lets the system choose a free port. Listening starts before the thread and the client
  // do, so the client cannot connect too early.
  Listener.Listen("127.0.0.1", 0);
  const int Port = Listener.Port();
  std::string ServerGot, ServerError;
  std::thread ServerThread([&] {
    try {
      TkrTcpConnection Peer;
      Peer.SetTimeOut(5000);
      auto S = std::make_unique<TkrTlsNetworkStream>();
      // The accepted connection gets its TLS stream and certificate before Accept, while the
      // listener itself keeps a plain stream. The certificate is passed as a plain pointer and has
      // to outlive the thread, which the join below ensures.
      S->SetServerCertificate(Cert.get());
      Peer.SetNetworkStream(std::move(S));
      Listener.Accept(Peer);
      Peer.WriteString("220 ready\r\n", "");
      TkrMemoryStream In;
      while (Text(In).find("\r\n") == std::string::npos && Peer.Active()) Peer.ReadData(&In);
      ServerGot = Text(In);
      Peer.WriteString("221 closing\r\n", "");
      Peer.Close(true);  // sends the closing message
    } catch (const std::exception& E) {
      // An exception that leaves a thread's function ends the whole program, so the text is kept
      // and compared on the main thread.
      ServerError = E.what();
    }
  });
  TClient C;
  C.Conn.Open("127.0.0.1", Port);
  EXPECT_EQ(C.ReadUntil("\r\n"), "220 ready\r\n");
  C.Conn.WriteString("QUIT\r\n", "");
  TkrMemoryStream In;
  while (C.Conn.Active()) C.Conn.ReadData(&In);  // ends with the server's closing message
  EXPECT_EQ(Text(In), "221 closing\r\n");
  // ServerGot and ServerError are written by the thread without a lock and may be read only after
  // this join.
  ServerThread.join();
  EXPECT_EQ(ServerError, "");
  EXPECT_EQ(ServerGot, "QUIT\r\n");
}

TEST_F(TlsStream, BadPeersFailWithClearErrorsAndNoHang) {
  // Each peer is one step run from the client's waits; True ends it.
  struct Case {
    const char* Name;
    std::function<bool(TLoopbackPeer&)> Peer;
  };
  auto Issued = Pki.Issue("server", TOptions());
  auto Cert = TkrCertificate::LoadFromPemFile(Issued.CertFile, Issued.KeyFile);
  std::unique_ptr<TTlsServerPeer> Tls;  // the session of the current case's peer
  const Case Cases[] = {
      {.Name = "plain-text server",
       .Peer =
           [](TLoopbackPeer& APeer) {
             // Waiting for the client hello makes sure that the client is in its handshake when
             // the plain text or the close reaches it. Until then the step returns false and is
             // run again.
             if (APeer.Available().empty()) return false;  // the client hello
             APeer.Send("220 hi\r\n");
             return true;
           }},
      {.Name = "drops after the client hello",
       .Peer =
           [](TLoopbackPeer& APeer) {
             if (APeer.Available().empty()) return false;
             APeer.Close();
             return true;
           }},
      {.Name = "garbage after the handshake",
       .Peer =
           [&](TLoopbackPeer& APeer) {
             if (!Tls) Tls = std::make_unique<TTlsServerPeer>(APeer, *Cert);
             if (!Tls->HandshakeStep()) return false;
             // A well-formed header, application data of 20 bytes, followed by the values 1 to 20.
             // The client accepts it as a complete record, and the failure comes from decrypting
             // the body, which was never sealed with the session's keys. The list form is needed
             // because the header contains a zero byte.
             APeer.Send(std::string{23, 3,  3,  0,  20, 1,  2,  3,  4,  5,  6,  7, 8,
                                    9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
             return true;
           }},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    TLoopbackPeer Peer;
    // The session refers to the Peer it was made with, and Peer is new in every pass. Resetting it
    // lets the script build a session for the current one.
    Tls.reset();
    TDuringWaits Script([&] { return K.Peer(Peer); });
    TClient C;
    // Chosen together with the limit of 2500 ms below: a client that ends by running into this
    // time-out takes longer than the limit, so a hang cannot pass for a detected error.
    C.Conn.SetTimeOut(3000);
    auto Start = std::chrono::steady_clock::now();
    bool Raised = false;
    try {
      C.Conn.Open("127.0.0.1", Peer.Port());
      TkrMemoryStream In;
      C.Conn.ReadData(&In);
    } catch (const EkrSSPIError& E) {
      Raised = true;
      EXPECT_FALSE(E.Message().empty());
    } catch (const EkrSocketError& E) {
      Raised = true;
      EXPECT_NE(E.ErrorCode(), -1) << "timed out: " << E.Message();
    }
    EXPECT_TRUE(Raised);
    EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::milliseconds(2500));
    C.Conn.Close(false);
  }
}

// Tests the server side against another implementation, with 1.2 and 1.3 in turn. s_client
// verifies the certificate and the name's CA and stops on an error, so receiving its line also
// shows that it accepted the chain.
TEST_F(TlsStream, ServerSessionAnswersOpenSslClient) {
  auto Issued = Pki.Issue("server", TOptions());
  auto Cert = TkrCertificate::LoadFromPemFile(Issued.CertFile, Issued.KeyFile);
  for (const char* Version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(Version);
    TkrTcpServerConnection Listener;
    Listener.SetTimeOut(5000);
    Listener.SetNetworkStream(std::make_unique<TkrNetworkStream>());
    Listener.Listen("127.0.0.1", 0);
    // The client sends its line right after the handshake (with TLS 1.3 possibly in the same
    // flight as its Finished) and prints what comes back.
    const std::string Cmd = "printf 'EHLO client\\r\\n' | openssl s_client -quiet -connect 127.0.0.1:" +
                            std::to_string(Listener.Port()) + " " + Version +
                            " -servername localhost -CAfile " + Pki.Ca.CertFile +
                            " -verify_return_error 2>/dev/null";
    std::string ClientOut;
    std::thread ClientThread([&] {
      // printf ends at once and closes the input. -quiet also keeps s_client from leaving at the
      // end of its input, so it stays to print the reply until the server closes.
      FILE* P = popen(Cmd.c_str(), "r");
      char Buf[256];
      while (P && std::fgets(Buf, sizeof(Buf), P)) ClientOut += Buf;
      if (P) pclose(P);
    });
    TkrTcpConnection Peer;
    Peer.SetTimeOut(5000);
    auto S = std::make_unique<TkrTlsNetworkStream>();
    S->SetTLSFlags({tfUseTLS12, tfUseTLS13});
    S->SetServerCertificate(Cert.get());
    Peer.SetNetworkStream(std::move(S));
    ASSERT_TRUE(Listener.Accept(Peer));
    TkrMemoryStream In;
    while (Text(In).find("\r\n") == std::string::npos && Peer.Active()) Peer.ReadData(&In);
    EXPECT_EQ(Text(In), "EHLO client\r\n");
    Peer.WriteString("250 hello from the library\r\n", "");
    // Closing comes before the join: the client runs until the session ends, so joining first
    // would wait for a client that is itself waiting. ClientOut is complete and may be read once
    // the join returns.
    Peer.Close(true);
    ClientThread.join();
    EXPECT_EQ(ClientOut, "250 hello from the library\r\n");
  }
}

TEST(TlsStreamSettings, SettersReachTheLiveContextAndAssignCopiesEverySetting) {
  TkrTlsNetworkStream A;
  // The session is opened before any setter runs, so the checks below prove that the setters
  // change a context that already exists and not just the stream's stored settings.
  A.OpenServerSession();
  A.SetCertificateFlags({cfIgnoreDateInvalid});
  A.SetCertChainFlags({rfCheckAll});
  A.SetCertChainRetrievalTimeout(250);
  A.SetTLSFlags({tfUseTLS12});
  A.SetUseSystemTLSFlags(false);
  A.SetSendRootCertificate(true);
  A.SetUseStrongCryptoAlgorithms(true);
  A.SetSecurityPackage("OpenSSL");
  A.SetTargetName("mail.example.test");
  A.SetRequestClientCertificate(true);
  A.SetCertificateSecurityLevel(1);
  A.SetCrlFile("/etc/krinet/test.crl");
  A.SetHandshakeTimeOut(1234);
  ASSERT_NE(A.Context(), nullptr);
  EXPECT_TRUE(A.Context()->TlsSettings() == A.TlsSettings());
  // The cast also checks the kind of context: a server session must have a TkrTlsServerSspi.
  // Setters for either role can be called in any session, such as SetTargetName above, which
  // matters only once a client context is made.
  auto* Server = dynamic_cast<TkrTlsServerSspi*>(A.Context());
  ASSERT_NE(Server, nullptr);
  EXPECT_TRUE(Server->RequestClientCertificate());
  EXPECT_EQ(Server->TLSFlags(), TkrTlsFlags{tfUseTLS12});

  // A new session's context starts from the stream's settings too.
  A.OpenClientSession();
  // Opening the client session has given the stream another context, so Server no longer stands
  // for it. None of the setters ran again; the values come from the stream.
  auto* Client = dynamic_cast<TkrTlsClientSspi*>(A.Context());
  ASSERT_NE(Client, nullptr);
  EXPECT_EQ(Client->TargetName(), "mail.example.test");
  EXPECT_EQ(Client->CertChainRetrievalTimeout(), 250);
  EXPECT_EQ(Client->CertificateSecurityLevel(), 1);
  EXPECT_EQ(Client->CrlFile(), "/etc/krinet/test.crl");

  // An empty handler is enough: A needs to have one, or the last check would hold for B even if
  // Assign did copy events.
  A.OnVerifyPeer = [](TkrObject*, TkrCertificate*, const std::string&, int, bool&) {};
  TkrTlsNetworkStream B;
  B.Assign(&A);
  EXPECT_TRUE(B.TlsSettings() == A.TlsSettings());
  EXPECT_EQ(B.HandshakeTimeOut(), 1234);
  EXPECT_FALSE(B.OnVerifyPeer);  // events are not copied
}
