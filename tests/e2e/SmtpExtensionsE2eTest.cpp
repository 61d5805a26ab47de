// SPDX-License-Identifier: MIT
// The ESMTP extensions against Postfix, which offers PIPELINING, SIZE, 8BITMIME, DSN, CHUNKING and
// ENHANCEDSTATUSCODES: what the client sends, and that the message arrives as it was composed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e/SmtpRecorder.h"
#include "e2e/TestEnv.h"
#include "mime/krMailMessage.h"
#include "smtp/krSmtp.h"

using namespace krinet;

namespace {

// Matches AText anywhere in a command, not only at its start, so a parameter such as " SIZE=" is
// found behind the address it follows.
bool Has(const std::vector<std::string>& ASent, const std::string& AText) {
  for (const auto& S : ASent)
    if (S.find(AText) != std::string::npos) return true;
  return false;
}

}  // namespace

TEST(SmtpExtensionsE2e, PipelinedChunked8BitMessageWithDsnArrivesIntact) {
  KR_REQUIRE_TESTENV();
  const auto& Env = krtest::GetTestEnv();
  for (const bool Chunking : {false, true}) {
    SCOPED_TRACE(Chunking ? "BDAT" : "DATA");
    // A new marker for each pass: the wait below cannot be satisfied by the message of the pass
    // before.
    const std::string Marker = krtest::UniqueMarker("ext");
    TkrSmtp Smtp;
    Smtp.SetServer(Env.Host);
    Smtp.SetPort(Env.PortSubmission);
    Smtp.SetUseTLS(ctAutomatic);  // 587: STARTTLS
    Smtp.SetTimeOut(15000);
    Smtp.SetUserName(Env.User);
    Smtp.SetPassword(Env.Password);
    Smtp.SetLoginRequired(true);
    Smtp.SetUseChunking(Chunking);
    // Smaller than the text: the 300 lines below alone are 10*13 + 90*14 + 200*15 = 4390 bytes, so
    // BDAT needs more than one chunk.
    Smtp.SetChunkSize(4096);
    Smtp.SetDsnNotify("FAILURE,DELAY");
    Smtp.SetDsnReturn("HDRS");
    Smtp.SetDsnEnvelopeId(Marker);
    Smtp.SetDsnOriginalRecipient(true);
    // Hooked in before Open, so the record covers the session from its first command.
    auto Sent = krtest::RecordCommands(Smtp);
    TkrMailMessage Message;
    Message.SetCharSet("utf-8");
    // The literal is split after \x9F because the following "e" is a hex digit and would be read
    // as part of the escape.
    std::string Text =
        "Gr\xC3\xBC\xC3\x9F"
        "e aus K\xC3\xB6ln " +
        Marker + "\r\n";
    // Every line starts with a dot, which DATA has to double on the wire and BDAT sends as it is.
    for (int I = 0; I < 300; ++I) Text += ".line " + std::to_string(I) + " \xE2\x82\xAC\r\n";
    Message.BuildMessage(Text, "");
    Message.From().SetFullAddress(Env.Address("sender"));
    Message.ToList().Add(Env.Address("to"));
    Message.ToList().Add(Env.Address("cc"));
    Message.SetSubject(Marker);
    Smtp.Open();
    EXPECT_TRUE(Smtp.LoggedIn());
    Smtp.Send(&Message);
    Smtp.Close();

    EXPECT_TRUE(Has(*Sent, " SIZE=")) << Sent->front();
    EXPECT_TRUE(Has(*Sent, " RET=HDRS ENVID=" + Marker));
    // Looks at the second recipient, so DSN parameters on the first RCPT alone would not pass.
    EXPECT_TRUE(Has(*Sent, " NOTIFY=FAILURE,DELAY ORCPT=rfc822;" + Env.Address("cc")));
    EXPECT_EQ(Has(*Sent, "BDAT "), Chunking);
    // "BDAT" does not contain "DATA", so a chunk command cannot satisfy this search.
    EXPECT_EQ(Has(*Sent, "DATA"), !Chunking);
    const auto Mail = krtest::WaitForMessageContaining(Env.Address("cc"), Marker);
    ASSERT_TRUE(Mail.has_value());
    // 299 is the last index of the loop, so a message cut off after an earlier chunk fails here.
    EXPECT_NE(Mail->Content.find(".line 299 "), std::string::npos);
    EXPECT_NE(Mail->Content.find("Subject: " + Marker), std::string::npos);
  }
}

TEST(SmtpExtensionsE2e, PipelinedRefusalCarriesTheEnhancedCodeAndTheOthersGetTheMessage) {
  KR_REQUIRE_TESTENV();
  const auto& Env = krtest::GetTestEnv();
  const std::string Marker = krtest::UniqueMarker("pipe");
  TkrSmtp Smtp;
  Smtp.SetServer(Env.Host);
  // This port takes mail without a login, but for the test domain only; all three recipients are
  // in it, so the refusal is about the mailbox and not about relaying.
  Smtp.SetPort(Env.PortPlain);
  Smtp.SetUseTLS(ctAutomatic);
  Smtp.SetTimeOut(15000);
  Smtp.SetSkipFailedRecipients(true);
  Smtp.SetMailFrom(Env.Address("sender"));
  // The unknown mailbox stands between two good ones, so a pipelined reply matched to the wrong
  // recipient would show.
  for (const std::string& To : {Env.Address("alice"), "nobody-here@" + Env.MailDomain, Env.Address("bob")})
    Smtp.MailToList().Add(To);
  Smtp.MailData().SetText("Subject: " + Marker + "\r\n\r\nto two of three\r\n");
  Smtp.Open();
  try {
    Smtp.Send();
    // Reached only when Send returns normally: skipping a recipient must still end in an
    // exception.
    ADD_FAILURE() << "the refused recipient was not reported";
  } catch (const EkrSmtpError& E) {
    EXPECT_EQ(E.ErrorCode(), KR_SMTP_RECIPIENTS_FAILED);
  }
  // An assertion that ends the test, since the next lines index entry 0.
  ASSERT_EQ(Smtp.FailedRecipients().Count(), 1);
  EXPECT_EQ(Smtp.FailedRecipients()[0].ErrorCode(), 550);
  EXPECT_EQ(Smtp.FailedRecipients()[0].EnhancedCode(), "5.1.1");
  Smtp.Close();
  EXPECT_TRUE(krtest::WaitForMessageContaining(Env.Address("alice"), Marker).has_value());
  EXPECT_TRUE(krtest::WaitForMessageContaining(Env.Address("bob"), Marker).has_value());
}
