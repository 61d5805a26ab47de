// SPDX-License-Identifier: MIT
// Messages sent through Postfix and read back as Postfix stored them in the Maildir (LF line ends):
// the fields Postfix adds stay extra fields, and everything the sender wrote comes back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "e2e/TestEnv.h"
#include "mime/krMailMessage.h"
#include "smtp/krSmtp.h"

using namespace krinet;

namespace {

// The fixed seed gives the same bytes on every run, so a failed comparison can be repeated. Each
// byte is the low eight bits of one draw, so NUL, CR, LF and values above 127 can all occur, which
// are the bytes a text path would alter.
std::string RandomBytes(std::size_t ACount, unsigned ASeed) {
  std::mt19937 Gen(ASeed);
  std::string R(ACount, '\0');
  for (auto& C : R) C = static_cast<char>(Gen() & 0xFF);
  return R;
}

}  // namespace

TEST(ReceivedMail, DeliveredByPostfix_ReadsBackAsItWasSent) {
  KR_REQUIRE_TESTENV();
  const auto& Env = krtest::GetTestEnv();
  // Other tests use the same Maildirs at the same time: the message is found by a mark of its own.
  const std::string Mark =
      "read-back-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char Templ[] = "/tmp/krreadbackXXXXXX";
  const std::filesystem::path Dir = ::mkdtemp(Templ);
  const std::string Data = RandomBytes(200000, 5);
  const std::string Image = std::string("\x89PNG\r\n\x1a\n", 8) + RandomBytes(3000, 6);
  // The literal is split because a hex escape takes every hex digit that follows: without the
  // break, the "fbe" of "fbericht" would be read as part of \xBC.
  const std::string Name =
      "Pr\xC3\xBC"
      "fbericht M\xC3\xA4rz.bin";
  // Each temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before its path is handed on.
  std::ofstream(Dir / Name, std::ios::binary) << Data;
  std::ofstream(Dir / "logo.png", std::ios::binary) << Image;

  TkrMailMessage Out;
  Out.SetCharSet("utf-8");
  TkrStringList Images, Files;
  Images.Add((Dir / "logo.png").string());
  Files.Add((Dir / Name).string());
  const std::string Text =
      "Gr\xC3\xBC\xC3\x9F"
      "e,\r\nthe report is attached.";
  // The src is the same path string that went into Images; further down, the test expects one
  // image back with an unchanged Content-ID.
  const std::string Html =
      "<p>Gr\xC3\xBC\xC3\x9F"
      "e <img src=\"" +
      (Dir / "logo.png").string() + "\"></p>";
  Out.BuildMessage(Text, Html, &Images, &Files);
  Out.From().SetFullAddress("J\xC3\xBCrgen M\xC3\xBCller <" + Env.Address("sender") + ">");
  Out.ToList().Add("\"Smith, Anna\" <" + Env.Address("user3") + ">");
  Out.SetPriority(mpHigh);
  Out.SetSubject("\xE2\x9C\x93 " + Mark);
  Out.ExtraFields().Add("X-Read-Back: " + Mark);

  TkrSmtp Smtp;
  Smtp.SetServer(Env.Host);
  Smtp.SetPort(Env.PortPlain);
  Smtp.SetUseTLS(ctNone);
  Smtp.SetTimeOut(20000);
  Smtp.SetHostName("client.krinet.test");
  Smtp.Open();
  Smtp.Send(&Out);
  Smtp.Close();
  const auto Mail = krtest::WaitForMessageContaining(Env.Address("user3"), Mark);
  // Removed before the ASSERT, which leaves the test at once and would otherwise keep the
  // directory when no message arrives.
  std::filesystem::remove_all(Dir);
  ASSERT_TRUE(Mail.has_value()) << "the message did not arrive";

  TkrMailMessage In;
  std::map<std::string, std::string> Saved;
  // Supplies a memory stream for each attachment, from which the next handler copies the bytes.
  // Both are set before LoadFromString because nothing later in the test asks for the attachments
  // to be saved.
  In.OnSaveAttachment = [](TkrObject*, TkrMessageBody*, std::string&, std::unique_ptr<TkrStream>& D,
                           bool& H) {
    D = std::make_unique<TkrMemoryStream>();
    H = true;
  };
  In.OnAttachmentSaved = [&](TkrObject*, TkrMessageBody*, const std::string& AName, TkrStream& D) {
    std::string Bytes(static_cast<std::size_t>(D.Size()), '\0');
    if (!Bytes.empty()) D.ReadBuffer(Bytes.data(), D.Size());
    Saved[AName] = Bytes;
  };
  In.LoadFromString(Mail->Content);

  EXPECT_EQ(In.Subject(), Out.Subject());
  EXPECT_EQ(In.From().Name(), "J\xC3\xBCrgen M\xC3\xBCller");
  EXPECT_EQ(In.From().Email(), Env.Address("sender"));
  ASSERT_EQ(In.ToList().Count(), 1);
  EXPECT_EQ(In.ToList().Items(0)->Name(), "Smith, Anna");
  EXPECT_EQ(In.Priority(), mpHigh);
  EXPECT_FALSE(In.MessageID().empty()) << "the SMTP client adds one";
  bool Received = false;
  bool Marked = false;
  // The flags are gathered over all extra fields, so neither the position nor the number of the
  // fields Postfix adds matters.
  for (const std::string& F : In.ExtraFields().ToVector()) {
    Received |= F.rfind("Received: ", 0) == 0;
    Marked |= F == "X-Read-Back: " + Mark;
  }
  EXPECT_TRUE(Marked) << "the sender's own extra field comes back";
  EXPECT_TRUE(Received) << "Postfix's trace fields are kept";
  EXPECT_EQ(In.ContentType(), "multipart/mixed");
  ASSERT_EQ(In.Images().size(), 1u);
  EXPECT_EQ(In.Images()[0]->ContentID(), Out.Images()[0]->ContentID());
  // If the image was never saved, operator[] yields an empty string, so the comparison fails
  // instead of throwing.
  EXPECT_EQ(Saved["logo.png"], Image);
  ASSERT_EQ(In.Attachments().size(), 1u);
  EXPECT_EQ(In.Attachments()[0]->FileName(), Name);
  EXPECT_EQ(Saved[Name], Data);
}
