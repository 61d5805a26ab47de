// SPDX-License-Identifier: MIT
// The command channel against a real SMTP server that nobody here wrote: Python's smtpd.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/krTcpCommandClient.h"

using namespace krinet;

namespace {

// Runs the client against an SMTP server in a child process, joined to the test by two channels:
// the SMTP session on the loopback and the pipe from the script's standard output. The script
// prints its port first, flushed so that the test can connect, and prints the envelope and text
// after the session. It waits up to 10 s for a message, then serves 0.5 s more so that the last
// reply and QUIT still get through.
const char* const kServerScript = R"PY(
import asyncore, smtpd, sys, time, warnings
warnings.simplefilter("ignore")
got = []
class Server(smtpd.SMTPServer):
    def process_message(self, peer, mailfrom, rcpttos, data, **kw):
        got.append((mailfrom, rcpttos, data))
s = Server(("127.0.0.1", 0), None, decode_data=True)
print(s.socket.getsockname()[1], flush=True)
end = time.time() + 10
while time.time() < end and not got:
    asyncore.loop(timeout=0.05, count=1)
end = time.time() + 0.5
while time.time() < end:
    asyncore.loop(timeout=0.05, count=1)
if got:
    mailfrom, rcpttos, data = got[0]
    sys.stdout.write("FROM " + mailfrom + "\n" + "TO " + ",".join(rcpttos) + "\n" + data)
)PY";

class TSmtpLikeClient : public TkrTcpCommandClient {
 public:
  using TkrTcpCommandClient::TkrTcpCommandClient;
  int ParseResponseCode(const std::string& ALine) override {
    // "250 OK" gives 250, while "250-SIZE" gives 0, which marks a line that does not end the
    // reply. The cast matters because isdigit is undefined for negative char values.
    if (ALine.size() >= 3 && std::isdigit(static_cast<unsigned char>(ALine[0])) &&
        std::isdigit(static_cast<unsigned char>(ALine[1])) &&
        std::isdigit(static_cast<unsigned char>(ALine[2])) && (ALine.size() == 3 || ALine[3] == ' '))
      return std::stoi(ALine.substr(0, 3));
    return 0;
  }
};

}  // namespace

TEST(RealPeer, SmtpdReceivesTheTextExactlyAfterUnstuffing) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  char Path[] = "/tmp/kr_net_smtpd_XXXXXX.py";
  const int Fd = ::mkstemps(Path, 3);
  ASSERT_GE(Fd, 0);
  ASSERT_EQ(::write(Fd, kServerScript, std::char_traits<char>::length(kServerScript)),
            static_cast<ssize_t>(std::char_traits<char>::length(kServerScript)));
  ::close(Fd);
  FILE* Server = ::popen((std::string("/usr/bin/python3 ") + Path).c_str(), "r");
  ASSERT_NE(Server, nullptr);
  char PortLine[32] = {};
  // Blocks until the script has bound its socket, so the client cannot connect too early.
  ASSERT_NE(std::fgets(PortLine, sizeof PortLine, Server), nullptr);
  const int Port = std::atoi(PortLine);
  ASSERT_GT(Port, 0);

  TkrStringList Lines;
  for (const char* L :
       {"Subject: dots", "", ".", ".leading dot", "..two dots", "a . in the middle", "", "end"})
    Lines.Add(L);
  {
    TSmtpLikeClient C;
    C.SetServer("127.0.0.1");
    C.SetPort(Port);
    C.SetTimeOut(5000);
    C.SetBatchSize(16);  // many small batches, and lines longer than a batch
    C.Open();
    C.WaitResponse({220});
    C.SendCommandSync("EHLO client.test", {250});
    EXPECT_GE(C.Response().Count(), 2);  // a multi-line reply
    C.SendCommandSync("MAIL FROM:<%s>", {"a@example.test"}, {250});
    C.SendCommandSync("RCPT TO:<b@example.test>", {250});
    C.SendCommandSync("DATA", {354});
    // Lines such as "." must travel with an extra dot, or the server would end the message there.
    C.SendMultipleLines(Lines, ".");
    C.WaitResponse({250});
    C.SendCommandSync("QUIT", {221});
    C.Close();
  }
  // Read through the same FILE as the port line, since stdio may already have buffered more; the
  // end comes when the script exits.
  std::string Output;
  char Buf[4096];
  std::size_t N;
  while ((N = std::fread(Buf, 1, sizeof Buf, Server)) > 0) Output.append(Buf, N);
  ::pclose(Server);
  ::unlink(Path);
  // smtpd joins the lines with "\n" and puts none after the last, just as Join does.
  EXPECT_EQ(Output, "FROM a@example.test\nTO b@example.test\n" + Lines.Join("\n"));
}
