// Peers for TLS tests on the loopback interface: an `openssl s_server` child process, a raw TCP
// server thread, and a server-side TLS session driven by hand over a plain socket (so that the
// bytes of each flight and their timing can be chosen).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "security/TlsPair.h"

namespace testpki {

// A peer program that listens on 127.0.0.1 and a free port and prints "<AReady><port>" once it
// does; stopped when the object goes.
class TPeerProcess {
 public:
  TPeerProcess(std::vector<std::string> AArgv, const std::string& AReady) {
    int Pipe[2];
    if (pipe(Pipe) != 0) throw std::runtime_error("pipe");
    FPid = fork();
    if (FPid == 0) {
      dup2(Pipe[1], 1);
      dup2(Pipe[1], 2);
      close(Pipe[0]);
      close(Pipe[1]);
      std::vector<char*> Argv;
      for (auto& A : AArgv) Argv.push_back(A.data());
      Argv.push_back(nullptr);
      execvp(Argv[0], Argv.data());
      _exit(127);
    }
    close(Pipe[1]);
    FOut = Pipe[0];
    auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Port == 0 && std::chrono::steady_clock::now() < Deadline) {
      pollfd P{FOut, POLLIN, 0};
      if (poll(&P, 1, 100) <= 0) continue;
      char Buf[256];
      ssize_t N = read(FOut, Buf, sizeof(Buf));
      if (N <= 0) break;
      FOutput.append(Buf, static_cast<std::size_t>(N));
      auto At = FOutput.find(AReady);
      auto End = At == std::string::npos ? std::string::npos : FOutput.find('\n', At);
      if (End != std::string::npos)
        Port = std::stoi(FOutput.substr(At + AReady.size(), End - At - AReady.size()));
    }
    if (Port == 0) {
      Stop();
      throw std::runtime_error(AArgv[0] + " did not start: " + FOutput);
    }
    fcntl(FOut, F_SETFL, O_NONBLOCK);
  }
  ~TPeerProcess() { Stop(); }
  TPeerProcess(const TPeerProcess&) = delete;
  TPeerProcess& operator=(const TPeerProcess&) = delete;

  // What the peer printed so far.
  std::string Output() {
    char Buf[4096];
    ssize_t N;
    while (FOut >= 0 && (N = read(FOut, Buf, sizeof(Buf))) > 0)
      FOutput.append(Buf, static_cast<std::size_t>(N));
    return FOutput;
  }

  int Port = 0;

 private:
  void Stop() {
    if (FPid > 0) {
      kill(FPid, SIGTERM);
      waitpid(FPid, nullptr, 0);
      FPid = -1;
    }
    if (FOut >= 0) close(FOut);
    FOut = -1;
  }
  pid_t FPid = -1;
  int FOut = -1;
  std::string FOutput;
};

// `openssl s_server` with AArgs.
class TSServer : public TPeerProcess {
 public:
  explicit TSServer(const std::vector<std::string>& AArgs) : TPeerProcess(Argv(AArgs), "ACCEPT 127.0.0.1:") {}

 private:
  static std::vector<std::string> Argv(const std::vector<std::string>& AArgs) {
    std::vector<std::string> A = {"openssl", "s_server", "-accept", "127.0.0.1:0"};
    A.insert(A.end(), AArgs.begin(), AArgs.end());
    return A;
  }
};

// A TCP server thread on 127.0.0.1 that hands its first accepted socket (blocking) to AHandler.
class TRawServer {
 public:
  explicit TRawServer(std::function<void(int)> AHandler) {
    FListen = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(FListen, reinterpret_cast<sockaddr*>(&A), sizeof(A)) != 0 || listen(FListen, 1) != 0)
      throw std::runtime_error("listen");
    socklen_t L = sizeof(A);
    getsockname(FListen, reinterpret_cast<sockaddr*>(&A), &L);
    Port = ntohs(A.sin_port);
    FThread = std::thread([this, AHandler] {
      pollfd P{FListen, POLLIN, 0};
      if (poll(&P, 1, 10000) <= 0) return;
      int Fd = accept(FListen, nullptr, nullptr);
      if (Fd < 0) return;
      int One = 1;
      setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof(One));
      try {
        AHandler(Fd);
      } catch (const std::exception& E) {
        Error = E.what();
      }
      close(Fd);
    });
  }
  ~TRawServer() {
    if (FThread.joinable()) FThread.join();
    close(FListen);
  }
  void Join() {
    if (FThread.joinable()) FThread.join();
  }

  int Port = 0;
  std::string Error;

 private:
  int FListen = -1;
  std::thread FThread;
};

inline void SendAll(int AFd, const TkrByteArray& ABytes) {
  std::size_t Done = 0;
  while (Done < ABytes.size()) {
    ssize_t N = send(AFd, ABytes.data() + Done, ABytes.size() - Done, MSG_NOSIGNAL);
    if (N <= 0) throw std::runtime_error("send failed");
    Done += static_cast<std::size_t>(N);
  }
}

// Bytes available within ATimeoutMs (empty at the end of the stream or on time-out).
inline TkrByteArray RecvSome(int AFd, int ATimeoutMs = 5000) {
  pollfd P{AFd, POLLIN, 0};
  if (poll(&P, 1, ATimeoutMs) <= 0) return {};
  std::uint8_t Buf[65536];
  ssize_t N = recv(AFd, Buf, sizeof(Buf), 0);
  return N > 0 ? TkrByteArray(Buf, Buf + N) : TkrByteArray();
}

// Runs the server side of a handshake over AFd with the library's server context. ALastFlight is
// appended to the server's last handshake token and sent with it in one piece.
inline void SendInPieces(int AFd, const TkrByteArray& ABytes, std::size_t APiece) {
  for (std::size_t I = 0; I < ABytes.size(); I += APiece) {
    SendAll(AFd, TkrByteArray(ABytes.begin() + static_cast<long>(I),
                              ABytes.begin() + static_cast<long>(std::min(ABytes.size(), I + APiece))));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// APiece > 0 sends every server flight in pieces of that many bytes.
inline void ServerHandshake(int AFd, TkrTlsServerSspi& AServer, TkrCertificate& ACert,
                            const std::function<TkrByteArray()>& ALastFlight = nullptr,
                            std::size_t APiece = 0) {
  TkrCertificateList List(false);
  List.Add(&ACert);
  TkrMemoryStream Data;
  for (int Round = 0; Round < 20; ++Round) {
    TkrByteArray In = RecvSome(AFd);
    if (In.empty()) throw std::runtime_error("client went away during the handshake");
    Data.Seek(0, soEnd);
    Data.WriteBuffer(In.data(), static_cast<std::int64_t>(In.size()));
    Data.SetPosition(0);
    TkrTlsState S = AServer.Handshake(Data, List, false);
    if (S == tlsIncompleteToken) continue;
    TkrByteArray Token = Rest(Data);
    Data.Clear();
    if (S == tlsOk) {
      if (ALastFlight) {
        TkrByteArray More = ALastFlight();
        Token.insert(Token.end(), More.begin(), More.end());
      }
      if (!Token.empty()) APiece ? SendInPieces(AFd, Token, APiece) : SendAll(AFd, Token);
      return;
    }
    APiece ? SendInPieces(AFd, Token, APiece) : SendAll(AFd, Token);
  }
  throw std::runtime_error("handshake did not finish");
}

inline TkrByteArray Seal(TkrTlsSspi& AContext, const std::string& AText) {
  TkrMemoryStream In, Out;
  Put(In, TkrByteArray(AText.begin(), AText.end()));
  AContext.Encrypt(In, Out, static_cast<int>(AText.size()));
  return Out.Bytes();
}

// Reads records from AFd until APredicate holds for the plain text received (or time runs out).
inline std::string OpenUntil(int AFd, TkrTlsSspi& AContext,
                             const std::function<bool(const std::string&)>& APredicate) {
  std::string Plain;
  TkrMemoryStream Raw;
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!APredicate(Plain) && std::chrono::steady_clock::now() < Deadline) {
    TkrByteArray In = RecvSome(AFd, 200);
    if (In.empty()) continue;
    TkrByteArray All = Rest(Raw);
    All.insert(All.end(), In.begin(), In.end());
    Put(Raw, All);
    TkrMemoryStream Out;
    if (AContext.Decrypt(Raw, Out, Raw) == tlsOk) Raw.Clear();
    Plain.append(Out.Memory(), Out.Memory() + Out.Size());
  }
  return Plain;
}

}  // namespace testpki
