// SPDX-License-Identifier: MIT
// Mail signed here and sent through Postfix to an OpenDKIM milter (scripts/testenv/dkim-up), which
// writes its verdict into an Authentication-Results field of the delivered message.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "dkim/krDkim.h"
#include "e2e/TestEnv.h"
#include "mime/krEncoder.h"
#include "mime/krMailMessage.h"
#include "smtp/krSmtp.h"

using namespace krinet;

namespace {

// KEY=VALUE lines that dkim-up writes beside the test environment's own file.
std::map<std::string, std::string> DkimEnv() {
  // When the file is missing the map stays empty; the test notices that by its empty port value.
  std::map<std::string, std::string> Values;
  std::ifstream In(std::filesystem::path(krtest::TestEnvFileName()).parent_path() / "dkim.env");
  std::string Line;
  while (std::getline(In, Line)) {
    const std::size_t Eq = Line.find('=');
    if (Eq != std::string::npos) Values[Line.substr(0, Eq)] = Line.substr(Eq + 1);
  }
  return Values;
}

// A verifier that hands out Record for whatever name it is asked, so its check needs no DNS.
// Record must be set before Verify is called.
class TRecordDkim : public TkrDkim {
 public:
  std::string Record;

 protected:
  void ResolveKeyRecords(const std::string&, TkrStringList& ARecords) override { ARecords.Add(Record); }
};

}  // namespace

TEST(DkimMilterE2e, OpenDkimMilterPassesWhatTheLibrarySends_InEveryCanonicalization) {
  KR_REQUIRE_TESTENV();
  const auto& Env = krtest::GetTestEnv();
  auto Dkim = DkimEnv();
  // Once the main environment is up, a missing milter setup fails the test instead of skipping it.
  ASSERT_FALSE(Dkim["KR_DKIM_SMTP_PORT"].empty()) << "scripts/testenv/dkim-up has not run";
  const std::string To = Env.Address("to");
  for (const char* C : {"simple/simple", "simple/relaxed", "relaxed/simple", "relaxed/relaxed"}) {
    SCOPED_TRACE(C);
    const std::string Marker = krtest::UniqueMarker("dkim");
    TkrDkim Signer;
    Signer.SetDomain(Dkim["KR_DKIM_DOMAIN"]);
    Signer.SetSelector(Dkim["KR_DKIM_SELECTOR"]);
    Signer.SetCanonicalization(C);
    Signer.Key().LoadFromFile(Dkim["KR_DKIM_KEY"]);
    TkrMailMessage Message;
    // The message is given the signer's address, so Signer has to live until Send has returned.
    Message.SetDkim(&Signer);
    // The body holds what the canonicalizations treat differently: simple keeps runs of spaces and
    // blanks at a line's end, relaxed shrinks or drops them, and both ignore empty lines at the
    // end of the body. The leading dot has to survive SMTP's dot stuffing.
    Message.BuildMessage("Hello,  this line has   runs of spaces  \r\n.a line with a leading dot\r\n\r\n" +
                             Marker + "\r\n\r\n\r\n",
                         "");
    Message.From().SetFullAddress("Sender <sender@" + Env.MailDomain + ">");
    Message.ToList().Add(To);
    Message.SetSubject("Signed " + Marker);

    TkrSmtp Smtp;
    Smtp.SetServer(Dkim["KR_DKIM_SMTP_HOST"]);
    Smtp.SetPort(std::stoi(Dkim["KR_DKIM_SMTP_PORT"]));
    Smtp.SetTimeOut(15000);
    Smtp.SetHostName("client.krinet.test");
    Smtp.Open();
    Smtp.Send(&Message);
    Smtp.Close();

    auto Delivered = krtest::WaitForMessageContaining(To, Marker);
    ASSERT_TRUE(Delivered.has_value());
    const std::string& Content = Delivered->Content;
    const std::size_t Ar = Content.find("Authentication-Results: krinet-dkim;");
    ASSERT_NE(Ar, std::string::npos) << Content;
    // The field may be folded, so the verdict runs from its name to the end of the line with the
    // next "dkim=". Without one, both searches give npos and the rest of the message is taken,
    // which then fails the check below.
    const std::string Verdict = Content.substr(Ar, Content.find("\n", Content.find("dkim=", Ar)) - Ar);
    EXPECT_NE(Verdict.find("dkim=pass"), std::string::npos) << Verdict;

    // What arrived verifies here too.
    TkrStringList Lines;
    std::size_t P = 0;
    // Cuts at line feeds: "a\nb\n" gives "a" and "b". Text after the last line feed would not be
    // added.
    for (std::size_t E; (E = Content.find('\n', P)) != std::string::npos; P = E + 1)
      Lines.Add(Content.substr(P, E - P));
    TRecordDkim Verifier;
    Verifier.Record = Dkim["KR_DKIM_RECORD"];
    Verifier.Verify(Lines);
    ASSERT_EQ(Verifier.Signatures().Count(), 1);
    EXPECT_EQ(Verifier.Signatures().Items(0)->VerifyStatus().Status(), vsVerified);
  }
}
