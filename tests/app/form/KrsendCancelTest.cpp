// SPDX-License-Identifier: MIT
// krsend as a person runs it beside the form: Ctrl+C while a slow server reads the letter leaves that
// server without the message, and --tls auto finds STARTTLS on krmailsink's plain port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/common/KrProcess.h"
#include "platform/krCommon.h"

using namespace krinet;

using ::testing::HasSubstr;

namespace {

std::string KrsendPath() {
  return (std::filesystem::path(KR_MAILSINK_PATH).parent_path() / "krsend").string();
}

// An SMTP server with a small receive buffer that reads the data 2 KB at a time, 10 ms apart, and
// writes what it read to a file as it goes.
const char* const KSlowServer = R"PY(
import socket, sys, os, time
ready, log = sys.argv[1:3]
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.bind(('127.0.0.1', 0)); s.listen(4)
open(ready + '.part', 'w').write('%d 0\n' % s.getsockname()[1]); os.rename(ready + '.part', ready)
c, _ = s.accept()
out = open(log, 'ab', buffering=0)
def reply(text): c.sendall(text.encode() + b'\r\n')
reply('220 slow ESMTP')
buf, data = b'', False
while True:
    try: d = c.recv(2048 if data else 65536)
    except ConnectionResetError: break
    if not d: break
    out.write(d)
    if data:
        if b'\r\n.\r\n' in d: reply('250 queued')
        time.sleep(0.01); continue
    buf += d
    while b'\r\n' in buf and not data:
        line, buf = buf.split(b'\r\n', 1)
        verb = line[:4].upper()
        if verb == b'DATA': reply('354 go on'); data = True
        elif verb == b'QUIT': reply('221 bye')
        else: reply('250 ok')
time.sleep(0.5)
)PY";

TEST(Krsend, CtrlCInTheDataLeavesASlowServerWithoutTheMessage) {
  krtest::TTempDir Dir;
  krtest::TBackground Server({"/usr/bin/python3", "-c", KSlowServer, (Dir.Path() / "ready").string(),
                              (Dir.Path() / "received").string()},
                             Dir.Path() / "server.log");
  int Port = 0, Unused = 0;
  ASSERT_TRUE(krtest::ReadPorts(Dir.Path() / "ready", Port, Unused)) << Server.Log();
  // About 300 kB: seconds at the server's pace, most of it in krsend's send queue at first.
  {
    std::ofstream Letter(Dir.Path() / "letter.txt");
    for (int I = 0; I < 4000; ++I) Letter << std::string(70, 'x') << '\n';
  }
  const std::filesystem::path Err = Dir.Path() / "krsend.err";
  const pid_t Pid = ::fork();
  if (Pid == 0) {
    const int Fd = ::open(Err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(Fd, 2);
    const std::string Exe = KrsendPath(), P = std::to_string(Port),
                      Text = (Dir.Path() / "letter.txt").string();
    ::execl(Exe.c_str(), Exe.c_str(), "--server", "127.0.0.1", "--port", P.c_str(), "--tls", "none", "--from",
            "a@example.com", "--to", "b@example.com", "--subject", "slow", "--text", Text.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(Pid, 0);
  // Ctrl+C once the server has read about a third of the letter.
  const std::filesystem::path Received = Dir.Path() / "received";
  for (int I = 0; I < 1000; ++I) {
    const std::string R = krtest::ReadFile(Received);
    const std::size_t At = R.find("\r\nDATA\r\n");
    if (At != std::string::npos && R.size() - At > 100000) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(Pid, SIGINT);
  int Status = 0;
  ASSERT_EQ(::waitpid(Pid, &Status, 0), Pid);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 128 + SIGINT);
  EXPECT_THAT(krtest::ReadFile(Err), HasSubstr("krsend: interrupted: the message was not sent"));
  const std::string R = krtest::ReadFile(Received);
  EXPECT_THAT(R, HasSubstr("\r\nDATA\r\n"));
  EXPECT_THAT(R, ::testing::Not(HasSubstr("\r\n.\r\n"))) << "the server must never see the end of the data";
  EXPECT_LT(R.size(), 250000u) << "the server was not to have nearly all of the letter";
}

TEST(Krsend, TlsAutoUsesStartTlsOnTheSinksPlainPortAndTlsOnItsSilentOne) {
  krtest::TMailSink Sink;
  ASSERT_TRUE(Sink.Started()) << Sink.Log();
  for (int Port : {Sink.Port(), Sink.TlsPort()}) {
    SCOPED_TRACE(Port);
    const krtest::TProcessResult R =
        krtest::Run({KrsendPath(), "--server", "localhost", "--port", std::to_string(Port), "--tls", "auto",
                     "--unverified", "accept", "--user", "demo", "--from", "a@example.com", "--to",
                     "b@example.com", "--subject", "auto", "--text", "-"},
                    "Hello\n", {{"KRSEND_PASSWORD", "demo"}});
    EXPECT_EQ(R.ExitCode, 0) << R.Err;
    EXPECT_THAT(R.Out, HasSubstr("The message was sent successfully."));
  }
  EXPECT_EQ(Sink.Messages().size(), 2u) << Sink.Log();
  // Both logins went under TLS: the sink notes ", TLS" for each stored message.
  const std::string Log = Sink.Log();
  std::size_t Secured = 0;
  for (std::size_t At = Log.find(", TLS, user demo"); At != std::string::npos;
       At = Log.find(", TLS, user demo", At + 1))
    ++Secured;
  EXPECT_EQ(Secured, 2u) << Log;
}

}  // namespace
