// SPDX-License-Identifier: MIT
// SMTP replies from a scripted peer, through the command client and the whole session: whatever the
// server says, a send is reported done only when every step's reply was one it accepts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "smtp/krSmtp.h"

using namespace krinet;

namespace {

// A listening socket on loopback, made once.
int ListenSocket(int& APort) {
  static int Port = 0;
  static const int Fd = [] {
    const int S = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(S, reinterpret_cast<sockaddr*>(&A), sizeof A);
    ::listen(S, 16);
    socklen_t L = sizeof A;
    ::getsockname(S, reinterpret_cast<sockaddr*>(&A), &L);
    Port = ntohs(A.sin_port);
    return S;
  }();
  APort = Port;
  return Fd;
}

// The reply lines as the client sees them: split at CR LF, CR or LF.
std::vector<std::string> SplitLines(const std::string& AText) {
  std::vector<std::string> Lines;
  std::string Line;
  bool Open = false;
  for (std::size_t I = 0; I < AText.size(); ++I) {
    const char C = AText[I];
    if (C == '\r' || C == '\n') {
      Lines.push_back(Line);
      Line.clear();
      Open = false;
      if (C == '\r' && I + 1 < AText.size() && AText[I + 1] == '\n') ++I;
      continue;
    }
    Line += C;
    Open = true;
  }
  if (Open) Lines.push_back(Line);  // cut off by the close: ends nothing
  return Lines;
}

// An independent reading of the reply rules: a reply ends at the first line of three digits
// followed by a space or nothing; its code must be one the step accepts, and every "ddd-" line
// before it must carry the same code.
bool EveryStepAccepted(const std::vector<std::string>& ALines, bool ALastOpen) {
  const std::vector<std::vector<int>> Steps = {{220}, {250, 530}, {250}, {250}, {354}, {250, 354}};
  std::size_t At = 0;
  for (const auto& Accepted : Steps) {
    int Code = 0;
    std::vector<int> Continued;
    while (At < ALines.size() && Code == 0) {
      const std::string& L = ALines[At];
      const bool Complete = !(ALastOpen && At + 1 == ALines.size());
      ++At;
      if (!Complete || L.size() < 3) continue;
      bool Digits = true;
      for (int I = 0; I < 3; ++I) Digits = Digits && L[I] >= '0' && L[I] <= '9';
      if (!Digits) continue;
      if (L.size() == 3 || L[3] == ' ')
        Code = std::stoi(L.substr(0, 3));
      else if (L[3] == '-')
        Continued.push_back(std::stoi(L.substr(0, 3)));
    }
    bool Ok = false;
    for (int A : Accepted) Ok = Ok || A == Code;
    for (int C : Continued) Ok = Ok && C == Code;
    if (!Ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  if (ASize > 16384) return 0;
  std::string Script(reinterpret_cast<const char*>(AData), ASize);
  // The client turns NUL into a space when it reads.
  for (char& C : Script)
    if (C == '\0') C = ' ';
  int Port = 0;
  const int Listen = ListenSocket(Port);
  // The peer says everything at once and then closes its side; what the client sends is drained.
  std::thread Peer([&] {
    const int Fd = ::accept4(Listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (Fd < 0) return;
    std::size_t Done = 0;
    while (Done < ASize) {
      const ssize_t N = ::send(Fd, AData + Done, ASize - Done, MSG_NOSIGNAL);
      if (N <= 0) break;
      Done += static_cast<std::size_t>(N);
    }
    ::shutdown(Fd, SHUT_WR);
    char Buf[4096];
    while (::recv(Fd, Buf, sizeof Buf, 0) > 0) {
    }
    ::close(Fd);
  });
  bool Sent = false;
  {
    TkrSmtp Smtp;
    Smtp.SetServer("127.0.0.1");
    Smtp.SetPort(Port);
    Smtp.SetTimeOut(2000);
    Smtp.SetHostName("client.example");
    Smtp.SetDisableGuiProcessing(true);
    Smtp.SetMailFrom("a@example.com");
    Smtp.MailToList().Add("b@example.com");
    Smtp.MailData().Add("Subject: x");
    Smtp.MailData().Add("");
    Smtp.MailData().Add("body");
    try {
      Smtp.Open();
      Smtp.Send();
      Sent = true;
    } catch (const EkrException&) {
    }
    try {
      Smtp.Close();
    } catch (const EkrException&) {
    }
  }
  Peer.join();
  const bool LastOpen = !Script.empty() && Script.back() != '\r' && Script.back() != '\n';
  if (Sent && !EveryStepAccepted(SplitLines(Script), LastOpen)) __builtin_trap();
  return 0;
}
