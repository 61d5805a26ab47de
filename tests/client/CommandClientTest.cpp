// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/krTcpCommandClient.h"
#include "common/KrAssert.h"
#include "net/TestServer.h"
#include "platform/krMessages.h"

using namespace krinet;

using krtest::TTestServer;

namespace {

// Records every send the connection makes, so tests see the batches as they leave.
class TRecordingStream : public TkrNetworkStream {
 public:
  explicit TRecordingStream(std::vector<std::string>* ASends) : FSends(ASends) {}
  // Sends first and logs afterwards, using the returned count rather than ALength. After a partial
  // send only the accepted bytes are logged, so joining the entries gives the byte stream without
  // repeats. Results of zero or below add no entry.
  int NetSend(const void* ABuffer, int ALength) override {
    const int N = TkrNetworkStream::NetSend(ABuffer, ALength);
    if (N > 0) FSends->emplace_back(static_cast<const char*>(ABuffer), static_cast<std::size_t>(N));
    return N;
  }

 private:
  // Not owned. The vector has to outlive the stream, which keeps only this pointer.
  std::vector<std::string>* FSends;
};

// A line protocol like SMTP's: "ddd text" or "ddd" ends a reply with code ddd; "." ends a block.
class TLineClient : public TkrTcpCommandClient {
 public:
  using TkrTcpCommandClient::ReadResponse;
  using TkrTcpCommandClient::TkrTcpCommandClient;

  std::vector<std::string> Sends;
  // Off by default because many of the scripted servers say nothing on connect, and waiting for a
  // 220 there would make Open fail.
  bool GreetOnOpen = false;
  int Sessions = 0;
  int KeepAlives = 0;
  // Stays 0 as long as keep-alives are sent only between exchanges.
  int KeepAlivesInsideExchange = 0;

  int ParseResponseCode(const std::string& ALine) override {
    if (ALine == ".") return 1;
    if (ALine.size() >= 3 && std::isdigit(static_cast<unsigned char>(ALine[0])) &&
        std::isdigit(static_cast<unsigned char>(ALine[1])) &&
        std::isdigit(static_cast<unsigned char>(ALine[2])) && (ALine.size() == 3 || ALine[3] == ' '))
      return std::stoi(ALine.substr(0, 3));
    return TkrTcpCommandClient::ParseResponseCode(ALine);
  }
  int ParseContinuationCode(const std::string& ALine) override {
    if (ALine.size() >= 4 && ALine[3] == '-' && std::isdigit(static_cast<unsigned char>(ALine[0])) &&
        std::isdigit(static_cast<unsigned char>(ALine[1])) &&
        std::isdigit(static_cast<unsigned char>(ALine[2])))
      return std::stoi(ALine.substr(0, 3));
    return 0;
  }

 protected:
  std::unique_ptr<TkrNetworkStream> CreateNetworkStream() override {
    return std::make_unique<TRecordingStream>(&Sends);
  }
  // An exception from WaitResponse leaves through Open, which is how a refusing greeting makes
  // opening fail.
  void OpenSession() override {
    ++Sessions;
    if (GreetOnOpen) WaitResponse({220});
  }
  void CloseSession() override { SendSilentCommand("QUIT", {221}); }
  // InProgress is read before the NOOP is sent, since SendCommandSync starts an exchange of its
  // own and would otherwise be counted as an overlap.
  void SendKeepAlive() override {
    ++KeepAlives;
    if (InProgress()) ++KeepAlivesInsideExchange;
    SendCommandSync("NOOP", {250});
  }
};

// Returns a closed client, so a test can still set handlers, limits and batch size before it calls
// Open.
std::unique_ptr<TLineClient> MakeClient(int APort, int ATimeOut = 2000) {
  auto C = std::make_unique<TLineClient>();
  C->SetServer("127.0.0.1");
  C->SetPort(APort);
  C->SetTimeOut(ATimeOut);
  return C;
}

// Drops the batch boundaries, so the content can be compared apart from how it was split.
std::string Joined(const std::vector<std::string>& ASends) {
  std::string S;
  for (const auto& P : ASends) S += P;
  return S;
}

}  // namespace

TEST(CommandClient, MultiLineReplyInPiecesBecomesWholeLines) {
  TTestServer Server([](int Fd) {
    krtest::RecvUntil(Fd, "EHLO me\r\n");
    // The cuts fall inside a word, inside the second line and between CR and LF. The pauses make
    // it likely that the pieces arrive in separate reads, so the client has to carry an unfinished
    // line over from one read to the next.
    for (const char* Piece : {"250-mail.exa", "mple.com hel", "lo\r\n250 SIZE", " 1000\r", "\n"}) {
      krtest::SendAll(Fd, Piece);
      krtest::SleepMs(30);
    }
    krtest::RecvAll(Fd, 1000);
  });
  auto C = MakeClient(Server.Port());
  std::vector<std::string> Commands;
  int Received = 0;
  C->OnSendCommand = [&](TkrObject*, const std::string& AText) { Commands.push_back(AText); };
  C->OnReceiveResponse = [&](TkrObject*, TkrStringList&) { ++Received; };
  C->Open();
  C->SendCommandSync("EHLO me", {250});
  // Five pieces have to become two lines, with the line ends removed.
  ASSERT_EQ(C->Response().Count(), 2);
  EXPECT_EQ(C->Response()[0], "250-mail.example.com hello");
  EXPECT_EQ(C->Response()[1], "250 SIZE 1000");
  EXPECT_EQ(C->LastResponseCode(), 250);
  // The event gets the text as sent, with its line end included.
  EXPECT_EQ(Commands, std::vector<std::string>{"EHLO me\r\n"});
  EXPECT_EQ(Received, 1);
  EXPECT_FALSE(C->InProgress());
}

TEST(CommandClient, UnacceptedCodeRaisesTheTrimmedReplyAndKeepsTheConnection) {
  // A 0 ends the list of accepted codes. {0, 250} and {251, 0, 250} therefore both refuse a 250
  // reply, because the 250 stands behind the 0. The error text is the whole reply joined with CRLF
  // and stripped of white space at its end, so "250 OK \t " is reported as "250 OK".
  struct {
    TkrOkCodes Ok;
    const char* Reply;
    int Code;
    const char* Message;
  } Cases[] = {
      {{250}, "550 5.1.1 no such user\r\n", 550, "550 5.1.1 no such user"},
      {{0}, "250 OK\r\n", 250, "250 OK"},
      {{0, 250}, "250 OK\r\n", 250, "250 OK"},
      {{251, 0, 250}, "250 OK \t \r\n", 250, "250 OK"},
      {{354}, "451-first\r\n451 second\r\n", 451, "451-first\r\n451 second"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Reply);
    TTestServer Server([&](int Fd) {
      krtest::RecvUntil(Fd, "CMD\r\n");
      krtest::SendAll(Fd, Case.Reply);
      krtest::RecvAll(Fd, 1000);
    });
    auto C = MakeClient(Server.Port());
    int Received = 0;
    C->OnReceiveResponse = [&](TkrObject*, TkrStringList&) { ++Received; };
    C->Open();
    krtest::ExpectRaise<EkrTcpClientError>([&] { C->SendCommandSync("CMD", Case.Ok); },
                                           {.Code = Case.Code, .Text = Case.Message});
    // A refused command is an answer, not a broken connection: the client stays open and the code
    // and lines of the reply can still be read.
    EXPECT_TRUE(C->Active());
    EXPECT_EQ(C->LastResponseCode(), Case.Code);
    EXPECT_GE(C->Response().Count(), 1);
    // The event is for accepted replies; a refused one is reported by the exception alone.
    EXPECT_EQ(Received, 0);
    EXPECT_FALSE(C->InProgress());
  }
}

TEST(CommandClient, LinesWithoutCodesKeepReadingUntilTheTimeOut) {
  TTestServer Server([](int Fd) {
    krtest::RecvUntil(Fd, "CMD\r\n");
    krtest::SendAll(Fd, "no code here\r\nnor here\r\n");
    krtest::RecvAll(Fd, 2000);
  });
  auto C = MakeClient(Server.Port(), 300);
  C->Open();
  krtest::ExpectRaise<EkrSocketError>([&] { C->SendCommandSync("CMD", {250}); },
                                      {.Code = -1, .Text = "Timeout error occured"});
  // The lines read before the time-out remain available, and the connection stays open.
  EXPECT_EQ(C->Response().Count(), 2);
  EXPECT_TRUE(C->Active());
}

TEST(CommandClient, AReplyThatNeverEndsIsCutOffInsteadOfHoldingTheClient) {
  // Text without a reply code, each piece well inside the time-out: without a limit the wait never ends.
  TTestServer Server([](int Fd) {
    krtest::RecvUntil(Fd, "CMD\r\n");
    const std::string Piece(64 * 1024, 'x');
    // A piece is 65,536 characters plus CRLF, so 200 of them come to 13,107,600 bytes, enough to
    // pass the size limit. With no code in the text, the limit is what ends the wait.
    for (int I = 0; I < 200; ++I) krtest::SendAll(Fd, Piece + "\r\n");
  });
  auto C = MakeClient(Server.Port(), 2000);
  C->Open();
  krtest::ExpectRaise<EkrTcpClientError>(
      [&] { C->SendCommandSync("CMD", {250}); },
      {.Code = KR_TCP_REPLY_TOO_LONG, .Text = "The reply exceeds the size limit for a reply"});
  C->Close();
}

TEST(CommandClient, WaitMultipleLinesReadsADotTerminatedBlock) {
  TTestServer Server([](int Fd) {
    krtest::RecvUntil(Fd, "LIST\r\n");
    // The first block lines travel in the same send as the 200 reply. The client must stop the
    // reply at its final line and keep the rest for WaitMultipleLines.
    krtest::SendAll(Fd, "200 here it comes\r\nfirst\r\n..dotted\r\n");
    krtest::SleepMs(30);
    // Inside a block a line such as "599 not..." is plain data, although ParseResponseCode would
    // return 599 for it. The empty line is data too; only the lone dot ends the block.
    krtest::SendAll(Fd, "\r\n599 not a reply code here\r\n.\r\n");
    krtest::RecvAll(Fd, 1000);
  });
  auto C = MakeClient(Server.Port());
  C->Open();
  C->SendCommandSync("LIST", {200});
  std::vector<std::int64_t> Progress;
  C->OnProgress = [&](TkrObject*, std::int64_t ABytes, std::int64_t ATotal) {
    Progress.push_back(ABytes);
    EXPECT_EQ(ATotal, 100);
  };
  C->WaitMultipleLines(100);
  // The terminating dot is left out, and the doubled dot of "..dotted" is reduced to one.
  EXPECT_EQ(C->Response().ToVector(),
            (std::vector<std::string>{"first", ".dotted", "", "599 not a reply code here"}));
  ASSERT_FALSE(Progress.empty());
  // The block takes 49 bytes on the wire, yet the last report equals the expected total of 100
  // that the caller passed in.
  EXPECT_EQ(Progress.back(), 100);
}

TEST(CommandClient, SendMultipleLines_SendsTheExactBytesInBoundedBatches) {
  const std::string Long(8190, 'L');
  struct {
    const char* Name;
    std::vector<std::string> Lines;
    std::string EndLine;
    int Batch;
    std::string Expected;
    bool LinesFitBatches = true;
  } Cases[] = {
      {"dot-stuffing with the end line '.'",
       {"Subject: x", "", ".", ".hidden", "a.b"},
       ".",
       8192,
       "Subject: x\r\n\r\n..\r\n..hidden\r\na.b\r\n.\r\n"},
      {"a dot line that opens a batch is stuffed there",
       {"12345678", ".x", "1234567", ".", "y"},
       ".",
       10,
       "12345678\r\n..x\r\n1234567\r\n..\r\ny\r\n.\r\n"},
      {"no stuffing with another end line", {".", ".x"}, "END", 8192, ".\r\n.x\r\nEND\r\n"},
      {"end line already ended", {"a", "."}, ".\r\n", 8192, "a\r\n..\r\n.\r\n"},
      {"no end line", {"a", "b"}, "", 8192, "a\r\nb\r\n"},
      {"small batches",
       {"12345", "12345", "1", "123456789012"},
       ".",
       10,
       "12345\r\n12345\r\n1\r\n123456789012\r\n.\r\n",
       false},
      {"a long line alone, stuffed like any other",
       {"a", "." + Long, "b"},
       ".",
       8192,
       "a\r\n.." + Long + "\r\nb\r\n.\r\n",
       false},
      {"line breaks inside a line are lines of their own",
       {"x\r\n.\r\nMAIL FROM:<evil>", "cr\ronly", "lf\n.lf"},
       ".",
       8192,
       "x\r\n..\r\nMAIL FROM:<evil>\r\ncr\r\nonly\r\nlf\r\n..lf\r\n.\r\n"},
      {"a line break in the last bytes of a mid-length line",
       {"0123456789abcdefghijklmn\n.", "0123456789abcdefghi\rz"},
       ".",
       8192,
       "0123456789abcdefghijklmn\r\n..\r\n0123456789abcdefghi\r\nz\r\n.\r\n"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::string Received;
    TTestServer Server([&](int Fd) { Received = krtest::RecvAll(Fd, 1000); });
    auto C = MakeClient(Server.Port());
    C->SetBatchSize(Case.Batch);
    int Commands = 0;
    C->OnSendCommand = [&](TkrObject*, const std::string&) { ++Commands; };
    C->Open();
    TkrStringList Lines;
    for (const auto& L : Case.Lines) Lines.Add(L);
    C->SendMultipleLines(Lines, Case.EndLine);
    EXPECT_FALSE(C->InProgress());
    EXPECT_EQ(Joined(C->Sends), Case.Expected);
    for (const auto& S : C->Sends) EXPECT_LE(static_cast<int>(S.size()), Case.Batch);
    // Every flushed batch ends with a whole line, and the end line is a write of its own.
    if (Case.LinesFitBatches) {
      for (const auto& S : C->Sends) EXPECT_EQ(S.substr(S.size() - 2), "\r\n");
    }
    std::string Term = Case.EndLine;
    if (!Term.empty() && Term.back() != '\n') Term += "\r\n";
    if (!Term.empty()) {
      EXPECT_EQ(C->Sends.back(), Term);
    }
    EXPECT_EQ(Commands, 0);
    C->Connection().Close(false);
    Server.Join();
    EXPECT_EQ(Received, Case.Expected);
  }
}

TEST(CommandClient, SendText_Base64BlocksGoInWholeLinesAndOtherShapesAsStuffedText) {
  struct {
    const char* Name;
    std::string Block;
    std::size_t LineChars;
    int Batch;
    std::string Expected;
  } Cases[] = {
      {"whole lines fill the batches", "abcd\r\nefgh\r\nijkl\r\nmn", 4, 14,
       "abcd\r\nefgh\r\nijkl\r\nmn\r\n.\r\n"},
      {"a line that begins with a dot is stuffed", "abcd\r\n.fgh\r\n.j", 4, 64,
       "abcd\r\n..fgh\r\n..j\r\n.\r\n"},
      {"a bare CR or LF inside a line ends a line", "ab\rd\r\nef\n.\r\nij", 4, 64,
       "ab\r\nd\r\nef\r\n..\r\nij\r\n.\r\n"},
      {"a line end out of place loses nothing", "abc\r\ndefgh\r\n", 4, 64, "abc\r\ndefgh\r\n.\r\n"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::string Received;
    TTestServer Server([&](int Fd) { Received = krtest::RecvAll(Fd, 1000); });
    auto C = MakeClient(Server.Port());
    C->SetBatchSize(Case.Batch);
    C->Open();
    C->SendText(
        [&](TkrTextWriter& AWriter) {
          AWriter.AddBase64Block(Case.Block.data(), Case.Block.size(), Case.LineChars);
        },
        0, ".");
    EXPECT_EQ(Joined(C->Sends), Case.Expected);
    for (const auto& S : C->Sends) {
      EXPECT_LE(static_cast<int>(S.size()), Case.Batch);
      EXPECT_EQ(S.substr(S.size() - 2), "\r\n");
    }
    C->Connection().Close(false);
    Server.Join();
    EXPECT_EQ(Received, Case.Expected);
  }
}

TEST(CommandClient, SendMultipleLines_LongLineIsWrittenAloneAfterAFlush) {
  TTestServer Server([](int Fd) { krtest::RecvAll(Fd, 1000); });
  auto C = MakeClient(Server.Port());
  C->Open();
  TkrStringList Lines;
  Lines.Add("short");
  // With CRLF this line is exactly 8,192 bytes, the default batch size, so it fills a batch alone.
  // The 7 bytes of "short\r\n" must be flushed before it to keep the order.
  Lines.Add(std::string(8190, 'x'));
  Lines.Add("after");
  C->SendMultipleLines(Lines, ".");
  ASSERT_EQ(C->Sends.size(), 4u);
  EXPECT_EQ(C->Sends[0], "short\r\n");
  EXPECT_EQ(C->Sends[1].size(), 8192u);
  EXPECT_EQ(C->Sends[2], "after\r\n");
  EXPECT_EQ(C->Sends[3], ".\r\n");
}

TEST(CommandClient, ProgressOnlyForTransfersNeverForSingleCommands) {
  TTestServer Server([](int Fd) {
    krtest::RecvUntil(Fd, "NOOP\r\n");
    krtest::SendAll(Fd, "250 ok\r\n");
    krtest::RecvAll(Fd, 1000);
  });
  auto C = MakeClient(Server.Port());
  std::vector<std::pair<std::int64_t, std::int64_t>> Progress;
  C->OnProgress = [&](TkrObject*, std::int64_t A, std::int64_t T) { Progress.emplace_back(A, T); };
  C->Open();
  C->SendCommandSync("NOOP", {250});
  // Checked before the transfer starts, because the same vector collects the reports of both
  // steps.
  EXPECT_TRUE(Progress.empty());
  TkrStringList Lines;
  Lines.Add("abc");
  Lines.Add("de");
  C->SendMultipleLines(Lines, ".");
  ASSERT_FALSE(Progress.empty());
  // The total counts line ends and the end line: 5 bytes for "abc\r\n", 4 for "de\r\n" and 3 for
  // ".\r\n" make 12.
  EXPECT_EQ(Progress.back().first, 12);
  EXPECT_EQ(Progress.back().second, 12);
  // The connection's own handler is back once the transfer is over.
  EXPECT_FALSE(static_cast<bool>(C->Connection().OnProgress));
}

TEST(CommandClient, BadInputGivesTheLibraryErrors) {
  TTestServer Server([](int Fd) { krtest::RecvAll(Fd, 1000); });
  auto C = MakeClient(Server.Port());
  // Called before Open on purpose: sending does not open the connection by itself.
  krtest::ExpectRaise<EkrSocketError>([&] { C->SendCommand("NOOP"); },
                                      {.Code = -6, .Text = "The connection to the server is not active"});
  C->Open();
  // A line break would let one call carry two commands, so the text is refused as a whole.
  krtest::ExpectRaise<EkrTcpClientError>([&] { C->SendCommand("RCPT TO:<a@b>\r\nDATA"); },
                                         {.Code = -102, .Text = "Line break in a command line"});
  // The setter accepts 0; the error comes when the value is used.
  C->SetBatchSize(0);
  TkrStringList Lines;
  Lines.Add("x");
  krtest::ExpectRaise<EkrSocketError>([&] { C->SendMultipleLines(Lines, "."); },
                                      {.Code = -4, .Text = "Invalid Batch Size"});
  // The refused calls must not have sent a part of their text.
  EXPECT_TRUE(C->Sends.empty());
}

TEST(TcpClient, OpenRefusesBadSettingsAndLeavesTheClientClosed) {
  auto C = MakeClient(krtest::ClosedPort());
  try {
    C->Open();
    ADD_FAILURE() << "connected to a closed port";
  } catch (const EkrSocketError& E) {
    EXPECT_EQ(E.ErrorCode(), ECONNREFUSED);
    EXPECT_EQ(E.Message(), std::strerror(ECONNREFUSED));
  }
  EXPECT_FALSE(C->Active());

  C->SetPort(-1);
  krtest::ExpectRaise<EkrSocketError>([&] { C->Open(); }, {.Code = -3, .Text = "Invalid port number"});
  C->SetPort(25);
  C->SetBatchSize(0);
  krtest::ExpectRaise<EkrSocketError>([&] { C->Open(); }, {.Code = -4, .Text = "Invalid Batch Size"});
  C->SetBatchSize(8192);
  C->FirewallSettings().SetServer("127.0.0.1");
  C->FirewallSettings().SetFirewallType(static_cast<TkrFirewallType>(99));
  krtest::ExpectRaise<EkrTcpClientError>([&] { C->Open(); },
                                         {.Code = -101, .Text = "Unsupported firewall type"});
  EXPECT_FALSE(C->Active());
  EXPECT_EQ(C->Sessions, 0);
}

TEST(TcpClient, OpenOnAnActiveClientDoesNothing) {
  TTestServer Server([](int Fd) {
    krtest::SendAll(Fd, "220 hi\r\n");
    krtest::RecvAll(Fd, 1000);
  });
  auto C = MakeClient(Server.Port());
  C->GreetOnOpen = true;
  int Opened = 0;
  C->OnOpen = [&](TkrObject*) { ++Opened; };
  C->Open();
  // An unchanged handle shows that the second Open kept the socket instead of connecting again.
  const int Handle = C->Connection().Socket().Handle();
  C->Open();
  EXPECT_EQ(Opened, 1);
  EXPECT_EQ(C->Sessions, 1);
  EXPECT_EQ(C->Connection().Socket().Handle(), Handle);
}

TEST(TcpClient, FailingOpenSessionLeavesTheClientClosedWithoutQuit) {
  // Starts with a text the server cannot receive here, so an empty string at the end proves that
  // the handler ran and read nothing, not even a QUIT.
  std::string Received = "unset";
  TTestServer Server([&](int Fd) {
    krtest::SendAll(Fd, "554 go away\r\n");
    Received = krtest::RecvAll(Fd, 1000);
  });
  auto C = MakeClient(Server.Port());
  C->GreetOnOpen = true;
  int Opened = 0;
  int Closed = 0;
  C->OnOpen = [&](TkrObject*) { ++Opened; };
  C->OnClose = [&](TkrObject*) { ++Closed; };
  krtest::ExpectRaise<EkrTcpClientError>([&] { C->Open(); }, {.Code = 554, .Text = "554 go away"});
  EXPECT_FALSE(C->Active());
  EXPECT_FALSE(C->InProgress());
  Server.Join();
  EXPECT_EQ(Received, "");
  // Neither event fires: the session never counted as open, so there is nothing to report as
  // closed.
  EXPECT_EQ(Opened, 0);
  EXPECT_EQ(Closed, 0);
}

TEST(TcpClient, CloseSendsTheSessionEndOnlyWhenOpen) {
  // Closing a client that was never opened must do nothing: no connection attempt, no exception
  // and no OnClose.
  auto Never = MakeClient(krtest::ClosedPort());
  int NeverClosed = 0;
  Never->OnClose = [&](TkrObject*) { ++NeverClosed; };
  EXPECT_NO_THROW(Never->Close());
  EXPECT_EQ(NeverClosed, 0);

  std::string Received;
  TTestServer Server([&](int Fd) {
    krtest::SendAll(Fd, "220 hi\r\n");
    Received = krtest::RecvUntil(Fd, "QUIT\r\n", 2000);
    krtest::SendAll(Fd, "221 bye\r\n");
  });
  auto C = MakeClient(Server.Port());
  C->GreetOnOpen = true;
  int Closed = 0;
  C->OnClose = [&](TkrObject*) { ++Closed; };
  C->Open();
  C->Close();
  EXPECT_FALSE(C->Active());
  EXPECT_EQ(Closed, 1);
  Server.Join();
  EXPECT_EQ(Received, "QUIT\r\n");
}

TEST(TcpClient, KeepAliveNeverInterleavesWithARunningExchange) {
  int Noops = 0;
  TTestServer Server([&](int Fd) {
    krtest::SendAll(Fd, "220 hi\r\n");
    std::string Buffer;
    for (;;) {
      // A read may bring part of a line or several lines, so the text is collected in Buffer and
      // the inner loop takes out whole lines. An empty result means that nothing more came, and
      // ends the handler.
      std::string More = krtest::RecvUntil(Fd, "\r\n", 2000);
      if (More.empty()) return;
      Buffer += More;
      std::size_t Pos;
      while ((Pos = Buffer.find("\r\n")) != std::string::npos) {
        const std::string Line = Buffer.substr(0, Pos);
        Buffer.erase(0, Pos + 2);
        if (Line == "SLOW") {
          krtest::SleepMs(300);
          krtest::SendAll(Fd, "250 done\r\n");
        } else if (Line == "NOOP") {
          ++Noops;
          krtest::SendAll(Fd, "250 ok\r\n");
        } else if (Line == "QUIT") {
          krtest::SendAll(Fd, "221 bye\r\n");
          return;
        }
      }
    }
  });
  auto C = MakeClient(Server.Port());
  C->GreetOnOpen = true;
  // At 40 ms the timer is due about seven times within the 300 ms that SLOW takes.
  C->SetKeepAlive(40);
  C->Open();
  // The timer comes due several times while SLOW waits for its reply.
  C->SendCommandSync("SLOW", {250});
  EXPECT_EQ(C->Response()[0], "250 done");
  EXPECT_EQ(C->KeepAlivesInsideExchange, 0);
  // Idle: the timer sends its keep-alive.
  for (int I = 0; I < 100 && C->KeepAlives < 2; ++I) {
    krtest::SleepMs(10);
    ProcessMessages();
  }
  EXPECT_GE(C->KeepAlives, 2);
  C->Close();
  Server.Join();
  // Compared after the join, when the server no longer changes its count. Equal numbers mean that
  // every keep-alive arrived as a whole line.
  EXPECT_EQ(Noops, C->KeepAlives);
}

TEST(TcpClient, HeldSettingsGoToTheConnectionAndNotifyOnChange) {
  TLineClient C;
  int Changes = 0;
  C.OnChanged = [&](TkrObject*) { ++Changes; };
  EXPECT_EQ(C.TimeOut(), 60000);
  EXPECT_EQ(C.BatchSize(), 8192);
  EXPECT_EQ(C.Port(), 0);
  C.SetTimeOut(1234);
  C.SetTimeOut(1234);
  C.SetBatchSize(100);
  C.SetLocalBinding("127.0.0.1");
  C.SetUseIpV6(true);
  C.SetDisableGuiProcessing(true);
  C.SetConnectTimeOut(77);
  C.SetBitsPerSec(8000);
  // Eight setter calls give seven changes, because setting 1234 a second time changes nothing.
  EXPECT_EQ(Changes, 7);
  TkrTcpClientConnection& K = C.Connection();
  EXPECT_EQ(K.TimeOut(), 1234);
  EXPECT_EQ(K.BatchSize(), 100);
  EXPECT_EQ(K.LocalBinding(), "127.0.0.1");
  EXPECT_TRUE(K.UseIpV6());
  EXPECT_TRUE(K.DisableGuiProcessing());
  EXPECT_EQ(K.ConnectTimeOut(), 77);
  EXPECT_EQ(K.BitsPerSec(), 8000);
  TkrFirewallSettings F;
  F.SetServer("proxy");
  F.SetPort(1081);
  F.SetFirewallType(ftSocks5);
  C.SetFirewallSettings(F);
  EXPECT_EQ(C.FirewallSettings().Server(), "proxy");
  EXPECT_EQ(C.FirewallSettings().Port(), 1081);
  EXPECT_EQ(C.FirewallSettings().FirewallType(), ftSocks5);
  // Replacing the firewall settings does not raise OnChanged.
  EXPECT_EQ(Changes, 7);
}

TEST(CommandClient, AbortDuringAReplyWaitEndsItWithoutAnErrorOrAHang) {
  TTestServer Server([](int Fd) {
    krtest::RecvUntil(Fd, "WAIT\r\n");
    // The line has no end, so the client is still waiting for the rest when the abort comes.
    krtest::SendAll(Fd, "250-partial ");
    krtest::RecvAll(Fd, 3000);
  });
  auto C = MakeClient(Server.Port(), 5000);
  int Received = 0;
  C->OnReceiveResponse = [&](TkrObject*, TkrStringList&) { ++Received; };
  C->Open();
  // The timer message is handled while SendCommandSync is waiting, so Abort runs inside the very
  // call it has to end. This depends on the wait processing messages.
  const TkrWindowHandle W = CreateMessageWindow([&](TkrMessage& M) {
    if (M.Msg == WM_TIMER) C->Connection().Abort();
  });
  SetTimer(W, 1, 100);
  // Without the abort this would end in the time-out error.
  EXPECT_NO_THROW(C->SendCommandSync("WAIT", {250}));
  DestroyMessageWindow(W);
  // Nothing was accepted, so no reply is reported.
  EXPECT_EQ(Received, 0);
  EXPECT_FALSE(C->InProgress());
  C->Close();
  EXPECT_FALSE(C->Active());
}

TEST(CommandClient, AReplyEndsAtItsFirstFinalLineAndTheRestWaitsForTheNextCommand) {
  // A refusal followed at once by a success: the refusal is the reply, the success the next one.
  TTestServer Server([](int Fd) {
    krtest::RecvUntil(Fd, "ONE\r\n");
    // One send holds a whole refusal, a whole success and the start of a third reply. The handler
    // does not answer TWO: the "250 ok" already received serves as its reply.
    krtest::SendAll(Fd, "554-rejected\r\n554 as spam\r\n250 ok\r\n221 b");
    krtest::RecvUntil(Fd, "THREE\r\n");
    krtest::SendAll(Fd, "ye\r\n");
    krtest::RecvAll(Fd, 1000);
  });
  auto C = MakeClient(Server.Port());
  C->Open();
  // The error must contain the two 554 lines only. Taking in "250 ok" as well would turn the
  // refusal into a success and leave the next command without its reply.
  krtest::ExpectRaise<EkrTcpClientError>([&] { C->SendCommandSync("ONE", {250}); },
                                         {.Code = 554, .Text = "554-rejected\r\n554 as spam"});
  EXPECT_EQ(C->Response().Count(), 2);
  C->SendCommandSync("TWO", {250});
  EXPECT_EQ(C->Response().ToVector(), std::vector<std::string>{"250 ok"});
  // The line kept open is completed by the next read.
  C->SendCommandSync("THREE", {221});
  EXPECT_EQ(C->Response().ToVector(), std::vector<std::string>{"221 bye"});
}

TEST(CommandClient, APipelinedBatchOfRepliesIsTakenOneReplyAtATimeInOrder) {
  // A server answering a long pipelined batch in one piece: each wait takes its own reply (one line or
  // several), in order; the last reply arrives cut in two, and a malformed one still ends the session.
  constexpr int kReplies = 3000;
  std::string Batch;
  for (int I = 0; I < kReplies; ++I)
    Batch += I % 3 == 2 ? "550-no " + std::to_string(I) + "\r\n550 no\r\n"
                        : "250 ok " + std::to_string(I) + "\r\n";
  TTestServer Server([&](int Fd) {
    krtest::RecvUntil(Fd, "GO\r\n");
    krtest::SendAll(Fd, Batch + "251 la");
    krtest::RecvUntil(Fd, "MORE\r\n");
    krtest::SendAll(Fd, "st\r\n554-mixed\r\n250 codes\r\n");
    krtest::RecvAll(Fd, 1000);
  });
  auto C = MakeClient(Server.Port());
  C->Open();
  C->SendCommand("GO");
  for (int I = 0; I < kReplies; ++I) {
    if (I % 3 == 2) {
      krtest::ExpectRaise<EkrTcpClientError>(
          [&] { C->WaitResponse({250}); },
          {.Code = 550, .Text = "550-no " + std::to_string(I) + "\r\n550 no"});
      continue;
    }
    C->WaitResponse({250});
    ASSERT_EQ(C->Response().ToVector(), std::vector<std::string>{"250 ok " + std::to_string(I)});
  }
  C->SendCommandSync("MORE", {251});
  EXPECT_EQ(C->Response().ToVector(), std::vector<std::string>{"251 last"});
  krtest::ExpectRaise<EkrTcpClientError>([&] { C->WaitResponse({250}); }, {.Code = KR_TCP_MIXED_REPLY_CODES});
  EXPECT_TRUE(C->SessionLost());
}

TEST(CommandClient, ADrippingReplyEndsAtTheReplyLimitAndTheSessionEndsWithoutGoodbye) {
  std::string AfterTimeOut = "unset";
  TTestServer Server([&](int Fd) {
    krtest::SendAll(Fd, "220 hi\r\n");
    krtest::RecvUntil(Fd, "CMD\r\n");
    // One byte every 50 ms: each well inside the inactivity limit, the reply never complete.
    for (int I = 0; I < 60; ++I) {
      krtest::SendAll(Fd, "2");
      krtest::SleepMs(50);
    }
    AfterTimeOut = krtest::RecvAll(Fd, 500);
  });
  auto C = MakeClient(Server.Port(), 400);
  C->GreetOnOpen = true;
  // With no reply limit set, the time-out of 400 gives 800; an explicit value replaces it.
  EXPECT_EQ(C->EffectiveReplyTimeOut(), 800);
  C->SetReplyTimeOut(600);
  EXPECT_EQ(C->EffectiveReplyTimeOut(), 600);
  C->Open();
  const auto Start = std::chrono::steady_clock::now();
  krtest::ExpectRaise<EkrSocketError>([&] { C->SendCommandSync("CMD", {250}); },
                                      {.Code = -1, .Text = "Timeout error occured"});
  // Bounded by the reply limit, not by the 3 s the server keeps dripping (generous for slow machines).
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::milliseconds(2500));
  // The rest of the reply could still arrive and be taken for the answer to a later command, so
  // the session counts as lost and Close sends no QUIT.
  EXPECT_TRUE(C->SessionLost());
  // The connection's own time-out is the configured one again after the limited wait.
  EXPECT_EQ(C->Connection().TimeOut(), 400);
  C->Close();
  Server.Join();
  EXPECT_EQ(AfterTimeOut, "");
}

TEST(CommandClient, NulInACommandIsRefusedBeforeAnythingIsSent) {
  TTestServer Server([](int Fd) { krtest::RecvAll(Fd, 1000); });
  auto C = MakeClient(Server.Port());
  C->Open();
  krtest::ExpectRaise<EkrTcpClientError>(
      [&] { C->SendCommand(std::string("EHLO host\0MAIL FROM:<x>", 24)); },
      {.Code = KR_TCP_NUL_IN_COMMAND, .Text = "NUL character in a command line"});
  EXPECT_TRUE(C->Sends.empty());
  // The command is refused before it is sent, so client and server are still in step and the
  // session stays usable.
  EXPECT_FALSE(C->SessionLost());
}

// Every line of a reply carries the same code. One whose lines disagree is neither the refusal nor the
// success its lines say, whatever the step accepts: it raises, even when it came in pieces or ahead
// of its command, and the session ends without a goodbye.
TEST(CommandClient, AReplyWhoseLinesCarryDifferentCodesIsMalformed) {
  struct {
    const char* What;
    std::vector<std::string> Pieces;
    TkrOkCodes Ok;
  } Cases[] = {
      {"refusal then success", {"554-rejected\r\n250 ok\r\n"}, {250}},
      {"success then refusal", {"250-fine\r\n554 rejected\r\n"}, {554}},
      {"in pieces", {"250-a\r\n55", "4-b\r\n250 ", "ok\r\n"}, {250}},
      {"any code accepted", {"421-closing\r\n220 ready\r\n"}, {0}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.What);
    std::string AfterReply = "unset";
    TTestServer Server([&](int Fd) {
      krtest::RecvUntil(Fd, "CMD\r\n");
      for (const auto& P : Case.Pieces) {
        krtest::SendAll(Fd, P);
        krtest::SleepMs(20);
      }
      AfterReply = krtest::RecvAll(Fd, 1000);
    });
    auto C = MakeClient(Server.Port());
    C->Open();
    krtest::ExpectRaise<EkrTcpClientError>(
        [&] { C->SendCommandSync("CMD", Case.Ok); },
        {.Code = KR_TCP_MIXED_REPLY_CODES, .Text = "The lines of a reply carry different codes"});
    EXPECT_TRUE(C->SessionLost());
    C->Close();
    Server.Join();
    EXPECT_EQ(AfterReply, "");
  }
}
