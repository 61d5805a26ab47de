// SPDX-License-Identifier: MIT
// Peers for TLS tests on the loopback interface: an `openssl s_server` child process, and the
// library's server-side TLS session played in-process over a loopback pair (so that the bytes of
// each flight, and when they go, can be chosen).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/KrExec.h"
#include "net/LoopbackPeer.h"
#include "security/TlsPair.h"

using namespace krinet;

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
      krtest::ExecOrExit(AArgv, true);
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

// The server side of a TLS session over a krtest::TLoopbackPeer, played on the test's thread. Each
// step does only what needs no waiting, so it can run from the client's waits (krtest::TDuringWaits)
// or between the client's calls.
class TTlsServerPeer {
 public:
  TTlsServerPeer(krtest::TLoopbackPeer& APeer, TkrCertificate& ACert) : FPeer(APeer), FCerts(false) {
    FCerts.Add(&ACert);
  }

  // One step of the handshake: answers what has arrived. True once the server's part is done and sent.
  bool HandshakeStep() {
    if (!FShaken) {
      const std::string In = FPeer.Available();
      if (!In.empty()) {
        FIn.Seek(0, soEnd);
        FIn.WriteBuffer(In.data(), static_cast<std::int64_t>(In.size()));
        FIn.SetPosition(0);
        const TkrTlsState S = Session.Handshake(FIn, FCerts, false);
        if (S != tlsIncompleteToken) {
          Queue(Rest(FIn));
          FIn.Clear();
          if (S == tlsOk) {
            FShaken = true;
            if (LastFlight) Queue(LastFlight());
          }
        }
      }
    }
    return SendStep() && FShaken;
  }
  // Runs the handshake to the server's end, waiting for the client between steps: for a client
  // that is done before the server (TLS 1.3), once its Open has returned.
  bool FinishHandshake() {
    while (!HandshakeStep())
      if (!krtest::WaitReadable(FPeer.Fd())) return false;
    return true;
  }
  // Queues bytes to send after what is queued already.
  void Queue(const TkrByteArray& ABytes) { FOut.insert(FOut.end(), ABytes.begin(), ABytes.end()); }
  // Sends what is queued, or with Piece > 0 the next Piece bytes of it. True when nothing is left.
  bool SendStep() {
    const std::size_t N = Piece > 0 ? std::min(Piece, FOut.size()) : FOut.size();
    if (N > 0) {
      FPeer.Send(std::string(FOut.begin(), FOut.begin() + static_cast<long>(N)));
      FOut.erase(FOut.begin(), FOut.begin() + static_cast<long>(N));
    }
    return FOut.empty();
  }

  TkrTlsServerSspi Session;
  // Bytes sent together with the server's last handshake token (e.g. a first record).
  std::function<TkrByteArray()> LastFlight;
  std::size_t Piece = 0;

 private:
  krtest::TLoopbackPeer& FPeer;
  TkrCertificateList FCerts;
  TkrMemoryStream FIn;
  TkrByteArray FOut;
  bool FShaken = false;
};

inline TkrByteArray Seal(TkrTlsSspi& AContext, const std::string& AText) {
  TkrMemoryStream In, Out;
  Put(In, TkrByteArray(AText.begin(), AText.end()));
  AContext.Encrypt(In, Out, static_cast<int>(AText.size()));
  return Out.Bytes();
}

}  // namespace testpki
