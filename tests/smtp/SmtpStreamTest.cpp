// SPDX-License-Identifier: MIT
// A message that is not composed yet goes out as it is composed. The data on the wire must be the
// bytes the composed lines would have given, for every shape of message, pipelined or not, with and
// without 8BITMIME, and MAIL must announce the size those bytes have.
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "mime/MessageOracle.h"
#include "mime/krMailMessage.h"
#include "smtp/SmtpFixture.h"

using namespace krinet;

using msgtest::RandomBytes;
using msgtest::TempDir;
using msgtest::WriteBytes;
using smtptest::TServerConfig;

namespace {

// What one DATA brought, exactly as it came (stuffing dots and line ends), and the MAIL before it.
struct TWireData {
  std::string Mail;
  std::string Raw;
};

// A server that keeps the raw data of every message.
TServerConfig RecordingServer(std::vector<TWireData>& AOut, bool AEightBitMime) {
  TServerConfig Config;
  Config.EhloReply = {"250-test.example", "250-PIPELINING", "250-SIZE 100000000"};
  Config.EhloReply.push_back(AEightBitMime ? "250 8BITMIME" : "250 HELP");
  auto Mail = std::make_shared<std::string>();
  Config.Hook = [&AOut, Mail](smtptest::TSession& S, const std::string& ALine) {
    if (smtptest::StartsWithNoCase(ALine, "MAIL ")) *Mail = ALine;
    if (ALine != "DATA") return false;
    S.Send("354 go ahead");
    TWireData D{*Mail, std::string()};
    std::string L;
    while (S.ReadLine(L) && L != ".") D.Raw += L + "\r\n";
    AOut.push_back(std::move(D));
    S.Send("250 2.0.0 Ok: queued");
    return true;
  };
  return Config;
}

// Boundaries, generated Content-IDs, the Date and the Message-ID differ from one composition to
// the next; each becomes a fixed text.
std::string Normalised(const std::string& AText) {
  std::string R = msgtest::WithBoundariesNumbered(AText);
  R = std::regex_replace(R, std::regex("pic\\.png@[0-9.]+"), "pic.png@(id)");
  R = std::regex_replace(R, std::regex("(^|\r\n)Date: [^\r]*"), "$1Date: (date)");
  return std::regex_replace(R, std::regex("(^|\r\n)Message-ID: [^\r]*"), "$1Message-ID: (id)");
}

std::string SizeOf(const std::string& AMail) {
  static const std::regex kSize(" SIZE=([0-9]+)");
  std::smatch M;
  return std::regex_search(AMail, M, kSize) ? M[1].str() : std::string();
}

void Addressed(TkrMailMessage& M) {
  M.From().SetFullAddress("Sender <sender@example.com>");
  M.ToList().Add("rcpt@example.com");
  M.BCCList().Add("hidden@example.com");
  M.SetSubject("Streamed");
}

// A signer that marks what it signed, so the wire shows the signed lines went out.
class TMarkSigner : public TkrMessageSigner {
 public:
  void Sign(TkrStringList& ALines) override {
    ALines.Insert(0, "X-Signed: " + std::to_string(ALines.Count()));
  }
};

}  // namespace

using SmtpStream = SmtpFixture;

TEST_F(SmtpStream, Send_StreamsTheBytesMessageSourceWouldGiveForEveryShape) {
  TempDir Dir;
  const std::string Img = Dir.File("pic.png");
  const std::string Att = Dir.File("data.bin");
  WriteBytes(Img, RandomBytes(300, 1));
  WriteBytes(Att, RandomBytes(200000, 2));  // many base64 lines, several batches, a short last line
  const std::string Exact = Dir.File("exact.bin");
  WriteBytes(Exact, RandomBytes(57 * 40, 3));  // whole base64 lines only
  const std::string Raw = Dir.File("raw.txt");
  {
    std::string T = ".leading dot\r\n0123\r4567\n89\r\r\nzero ";
    T += std::string(1, '\0') + " in a line\r\n.\r\n\xE9t\xE9\r";
    std::ofstream(Raw, std::ios::binary) << T;
  }
  const std::string Html = "<p>hi <img src=\"" + Img + "\"></p>";
  const auto Attach = [](TkrMailMessage& M, const std::string& AText, const std::string& AFile) {
    TkrStringList Files;
    Files.Add(AFile);
    M.BuildMessage(AText, "", nullptr, &Files);
  };
  const struct {
    const char* Name;
    std::function<void(TkrMailMessage&)> Build;
  } Cases[] = {
      {.Name = "plain quoted-printable",
       .Build =
           [](TkrMailMessage& M) { M.BuildMessage(std::string(90, 'a') + " end\r\n.dot\r\n..two", ""); }},
      {.Name = "latin text and header",
       .Build =
           [](TkrMailMessage& M) {
             M.BuildMessage("caf\xE9 and r\xE9sum\xE9\r\n= sign\r\n", "");
             M.SetSubject(
                 "Caf\xE9 r\xE9sum\xE9 with a subject long enough to be folded over more than one line");
           }},
      {.Name = "forced base64",
       .Build =
           [](TkrMailMessage& M) {
             M.SetEncoding(cmBase64);
             M.BuildMessage(std::string(200, 'x'), "");
           }},
      {.Name = "alternative", .Build = [](TkrMailMessage& M) { M.BuildMessage("text", "<b>html</b>"); }},
      {.Name = "attachment", .Build = [&](TkrMailMessage& M) { Attach(M, "A short text.", Att); }},
      {.Name = "attachment of whole lines", .Build = [&](TkrMailMessage& M) { Attach(M, "x", Exact); }},
      {.Name = "narrow lines",
       .Build =
           [&](TkrMailMessage& M) {
             M.SetCharsPerLine(100);
             Attach(M, "x", Att);
           }},
      {.Name = "nested",
       .Build =
           [&](TkrMailMessage& M) {
             TkrStringList Images, Files;
             Images.Add(Img);
             Files.Add(Att);
             M.BuildMessage("hi", Html, &Images, &Files);
           }},
      {.Name = "uuencode",
       .Build =
           [&](TkrMailMessage& M) {
             Attach(M, "text", Att);
             M.SetMessageFormat(mfUUencode);
           }},
      {.Name = "8-bit with dots, zeros and bare line ends",
       .Build =
           [&](TkrMailMessage& M) {
             Attach(M, "text with a zero " + std::string(1, '\0') + " in it", Raw);
             M.SetEncoding(cm8Bit);
             M.Bodies().Items(1)->SetEncoding(cm8Bit);
           }},
      {.Name = "newsgroups (composed whole for the Lines field)",
       .Build =
           [](TkrMailMessage& M) {
             M.BuildMessage("one\r\ntwo", "");
             M.NewsGroups().Add("comp.a");
           }},
  };
  for (const bool EightBitMime : {true, false})
    for (const bool Pipelining : {true, false})
      for (const auto& C : Cases) {
        SCOPED_TRACE(std::string(C.Name) + (Pipelining ? ", pipelined" : "") +
                     (EightBitMime ? ", 8BITMIME" : ", 7-bit server"));
        std::vector<TWireData> Got;
        Start(RecordingServer(Got, EightBitMime));
        Smtp->SetUsePipelining(Pipelining);
        TkrMailMessage M;
        C.Build(M);
        Addressed(M);
        Smtp->Open();
        Smtp->Send(&M);  // streamed
        const bool Streamed = !M.HasComposedSource();
        EXPECT_EQ(Streamed, M.NewsGroups().Count() == 0);
        M.MessageSource();
        Smtp->Send(&M);  // the composed lines
        Finish();
        ASSERT_EQ(Got.size(), 2u);
        EXPECT_EQ(Normalised(Got[0].Raw), Normalised(Got[1].Raw));
        EXPECT_EQ(Got[0].Raw.find("hidden@"), std::string::npos);
        // The announced size is that of the bytes sent (the composed lines are measured as they are;
        // a nested part draws its boundary anew for each pass, which may change its length).
        if (std::string(C.Name) != "nested") {
          EXPECT_EQ(SizeOf(Got[0].Mail), std::to_string(Got[0].Raw.size()));
        }
        EXPECT_EQ(Got[0].Mail.find("BODY=8BITMIME") != std::string::npos,
                  Got[1].Mail.find("BODY=8BITMIME") != std::string::npos);
      }
}

TEST_F(SmtpStream, Send_LargerThanTheServerTakesIsRefusedBeforeMail) {
  TempDir Dir;
  const std::string Att = Dir.File("big.bin");
  WriteBytes(Att, RandomBytes(30000, 4));
  TServerConfig Config;
  Config.EhloReply = {"250-test.example", "250-SIZE 20000", "250 8BITMIME"};
  Start(Config);
  TkrMailMessage M;
  TkrStringList Files;
  Files.Add(Att);
  M.BuildMessage("x", "", nullptr, &Files);
  Addressed(M);
  Smtp->Open();
  EXPECT_EQ(ErrorCodeOf<EkrSmtpError>([&] { Smtp->Send(&M); }), KR_SMTP_MESSAGE_TOO_LARGE);
  EXPECT_FALSE(M.HasComposedSource());
  for (const auto& L : Between(Finish())) EXPECT_FALSE(smtptest::StartsWithNoCase(L, "MAIL")) << L;
}

TEST_F(SmtpStream, Send_SignedMessageSendsTheSignedComposedLines) {
  Start();
  TMarkSigner Signer;
  TkrMailMessage M;
  M.BuildMessage("body", "");
  Addressed(M);
  M.SetDkim(&Signer);
  Smtp->Open();
  Smtp->Send(&M);
  EXPECT_TRUE(M.HasComposedSource());
  Finish();
  ASSERT_EQ(Server->Messages().size(), 1u);
  EXPECT_EQ(Server->Messages()[0].Lines[0].rfind("X-Signed: ", 0), 0u);
}

TEST_F(SmtpStream, Send_StreamsBdatChunksWithTheBytesOfTheComposedLines) {
  TempDir Dir;
  const std::string Att = Dir.File("a.bin");
  WriteBytes(Att, RandomBytes(20000, 5));
  TServerConfig Config;
  Config.EhloReply = {"250-test.example", "250-CHUNKING", "250 8BITMIME"};
  Start(Config);
  Smtp->SetUseChunking(true);
  Smtp->SetChunkSize(4000);
  TkrMailMessage M;
  TkrStringList Files;
  Files.Add(Att);
  M.BuildMessage(".dot stays as it is", "", nullptr, &Files);
  Addressed(M);
  Smtp->Open();
  Smtp->Send(&M);
  EXPECT_FALSE(M.HasComposedSource());
  M.MessageSource();
  Smtp->Send(&M);
  const auto Commands = Finish();
  const auto Messages = Server->Messages();
  ASSERT_EQ(Messages.size(), 2u);
  EXPECT_EQ(Normalised(Messages[0].Raw), Normalised(Messages[1].Raw));
  EXPECT_NE(Messages[0].Raw.find("\r\n.dot stays"), std::string::npos);
  int Last = 0, Chunks = 0;
  for (const auto& C : Commands) {
    if (C.rfind("BDAT ", 0) != 0) continue;
    ++Chunks;
    Last += C.find(" LAST") != std::string::npos;
  }
  EXPECT_GT(Chunks, 8);  // several chunks for each message
  EXPECT_EQ(Last, 2);
}
