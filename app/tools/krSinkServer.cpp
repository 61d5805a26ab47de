// SPDX-License-Identifier: MIT
#include "krSinkServer.h"

#include <poll.h>

#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/krCommon.h"
#include "platform/krMessages.h"
#include "platform/krSysUtils.h"
#include "security/krCertificate.h"
#include "security/krSspiTls.h"
#include "security/krTlsStream.h"

using namespace krinet;

namespace {

constexpr std::uintptr_t KSessionTimer = 1;

std::string LimitText(int AMs) {
  return AMs % 1000 == 0 ? IntToStr(AMs / 1000) + " s" : IntToStr(AMs) + " ms";
}

constexpr std::uintptr_t KHandshakeTimer = 2;

// A deadline on the calling thread: once AMs have passed it aborts AConnection, whose waits run the
// thread's timers. Nothing when AMs is 0.
class TDeadline {
 public:
  TDeadline(TkrConnection& AConnection, std::uintptr_t AId, int AMs) : FConnection(AConnection) {
    if (AMs <= 0) return;
    FWindow = CreateMessageWindow([this](TkrMessage& AMessage) {
      if (AMessage.Msg != WM_TIMER || FExpired) return;
      FExpired = true;
      KillTimer(FWindow, AMessage.WParam);
      FConnection.Abort();
    });
    SetTimer(FWindow, AId, static_cast<std::uint32_t>(AMs));
  }
  ~TDeadline() {
    if (FWindow) DestroyMessageWindow(FWindow);
  }
  TDeadline(const TDeadline&) = delete;
  TDeadline& operator=(const TDeadline&) = delete;
  bool Expired() const { return FExpired; }

 private:
  TkrConnection& FConnection;
  TkrWindowHandle FWindow = 0;
  bool FExpired = false;
};

// What the connection reads goes straight to the end of a string, without a copy in between.
class TAppendStream : public TkrStream {
 public:
  explicit TAppendStream(std::string& ATarget) : FTarget(ATarget), FStart(ATarget.size()) {}
  std::int64_t Read(void*, std::int64_t) override { return 0; }
  std::int64_t Write(const void* ABuffer, std::int64_t ACount) override {
    FTarget.append(static_cast<const char*>(ABuffer), static_cast<std::size_t>(ACount));
    return ACount;
  }
  // Only appending is asked of it, so it is always at its end.
  std::int64_t Seek(std::int64_t, TkrSeekOrigin) override {
    return static_cast<std::int64_t>(FTarget.size() - FStart);
  }

 private:
  std::string& FTarget;
  std::size_t FStart;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

TkrSinkConnectionChannel::TkrSinkConnectionChannel(TkrTcpConnection& AConnection,
                                                   TkrCertificate* ACertificate, int AHandshakeLimitMs)
    : FConnection(AConnection), FCertificate(ACertificate), FHandshakeLimitMs(AHandshakeLimitMs) {}

bool TkrSinkConnectionChannel::ReadLine(std::string& ALine, std::size_t AMaxLength, bool& ATooLong) {
  ATooLong = false;
  bool Dropping = false;
  for (;;) {
    const char* Base = FBuffer.data();
    const void* Eol =
        FScan < FBuffer.size() ? std::memchr(Base + FScan, '\n', FBuffer.size() - FScan) : nullptr;
    if (Eol) {
      const std::size_t End = static_cast<std::size_t>(static_cast<const char*>(Eol) - Base);
      std::size_t Length = End - FPos;
      if (Length > 0 && Base[End - 1] == '\r') --Length;
      if (Dropping || Length > AMaxLength) {
        ATooLong = true;
        ALine.clear();
      } else {
        ALine.assign(Base + FPos, Length);
      }
      FPos = FScan = End + 1;
      return true;
    }
    FScan = FBuffer.size();
    // Longer than the limit (with room for its CR): nothing more of this line is kept.
    if (FScan - FPos > AMaxLength + 1) {
      Dropping = true;
      FPos = FScan;
    }
    if (!Fill()) return false;
  }
}

bool TkrSinkConnectionChannel::Fill() {
  // Only an unfinished line (at most the line limit) moves to the front, once per read.
  if (FPos > 0) {
    FBuffer.erase(0, FPos);
    FScan -= FPos;
    FPos = 0;
  }
  for (;;) {
    if (!FConnection.Active() || FConnection.IsAborted()) return false;
    const std::size_t Before = FBuffer.size();
    {
      // The read limit keeps a fast sender from filling memory with one read.
      FConnection.SetBytesToProceed(static_cast<std::int64_t>(KReadChunk));
      FConnection.NetworkStream().InitProgress();
      TkrScopeGuard NoLimit([this] { FConnection.SetBytesToProceed(-1); });
      TAppendStream Input(FBuffer);
      FConnection.ReadData(&Input);
    }
    if (FBuffer.size() > Before) return true;
    if (!FConnection.Active() || FConnection.PeerClosed() || FConnection.IsAborted()) return false;
  }
}

void TkrSinkConnectionChannel::Write(const std::string& AText) {
  TkrStringStream Data(AText);
  FConnection.WriteData(&Data);
}

void TkrSinkConnectionChannel::StartTls() {
  // Bytes the client sent after STARTTLS but before the handshake were not protected: drop them.
  FBuffer.clear();
  FPos = FScan = 0;
  auto Tls = std::make_unique<TkrTlsNetworkStream>();
  Tls->SetServerCertificate(FCertificate);
  FConnection.SetNetworkStream(std::move(Tls));
  TkrNetworkStream& Stream = FConnection.NetworkStream();
  TDeadline Deadline(FConnection, KHandshakeTimer, FHandshakeLimitMs);
  Stream.OpenServerSession();
  FConnection.DispatchNextAction();
  if (Deadline.Expired()) {
    throw EkrException("the TLS handshake did not finish within " + LimitText(FHandshakeLimitMs));
  }
  if (FConnection.IsAborted()) throw EkrException("the session was stopped during the TLS handshake");
  if (!FConnection.Active()) RaiseSocketError(KR_SOCKET_NOT_ACTIVE);
  Stream.StreamReady();
  FTls = true;
  if (TkrTlsSspi* Context = static_cast<TkrTlsNetworkStream&>(Stream).Context()) {
    const TkrSecPkgContext_ConnectionInfo Info = Context->ConnectionInfo();
    const std::uint32_t P = Info.dwProtocol;
    FTlsVersion = P & (SP_PROT_TLS1_3_SERVER | SP_PROT_TLS1_3_CLIENT)   ? "TLSv1.3"
                  : P & (SP_PROT_TLS1_2_SERVER | SP_PROT_TLS1_2_CLIENT) ? "TLSv1.2"
                  : P & (SP_PROT_TLS1_1_SERVER | SP_PROT_TLS1_1_CLIENT) ? "TLSv1.1"
                  : P & (SP_PROT_TLS1_SERVER | SP_PROT_TLS1_CLIENT)     ? "TLSv1.0"
                                                                        : "TLS";
    if (!Info.CipherName.empty()) FTlsVersion += " " + Info.CipherName;
  }
}

std::string TkrSinkConnectionChannel::PeerAddress() const {
  return FConnection.PeerIP() + ":" + IntToStr(FConnection.PeerPort());
}

// ---------------------------------------------------------------------------------------------

TkrSinkServer::TkrSinkServer(const TkrSinkSettings& ASettings, const TkrSinkServerSettings& AServerSettings,
                             TkrCertificate* ACertificate, TkrSinkSession::TWriterFactory AWriters,
                             TLogEvent ALog)
    : FSettings(ASettings),
      FServerSettings(AServerSettings),
      FCertificate(ACertificate),
      FWriters(std::move(AWriters)),
      FLog(std::move(ALog)) {}

TkrSinkServer::~TkrSinkServer() {
  WaitForSessions();
}

int TkrSinkServer::AddListener(const std::string& AAddress, int APort, bool AImplicitTls) {
  auto L = std::make_unique<TkrTcpServerConnection>();
  L->SetNetworkStream(std::make_unique<TkrNetworkStream>());
  // Accept runs only once the socket polled readable; the limit guards against a peer gone meanwhile.
  L->SetTimeOut(1000);
  L->SetDisableGuiProcessing(true);
  L->Listen(AAddress, APort);
  const int Port = L->Port();
  FListeners.push_back({std::move(L), AImplicitTls});
  return Port;
}

void TkrSinkServer::Run(const std::function<bool()>& AStop) {
  while (!AStop()) {
    std::vector<pollfd> Fds;
    for (const TListener& L : FListeners) Fds.push_back({L.Connection->Socket().Handle(), POLLIN, 0});
    if (::poll(Fds.data(), Fds.size(), 200) <= 0) continue;
    for (std::size_t I = 0; I < Fds.size(); ++I) {
      if (Fds[I].revents & POLLIN) AcceptOne(FListeners[I]);
    }
  }
}

void TkrSinkServer::WaitForSessions() {
  std::unique_lock<std::mutex> L(FLock);
  FSessionEnded.wait(L, [this] { return FActive == 0; });
}

void TkrSinkServer::AcceptOne(TListener& AListener) {
  auto Client = std::make_unique<TkrTcpConnection>();
  Client->SetNetworkStream(std::make_unique<TkrNetworkStream>());
  Client->SetTimeOut(FServerSettings.IdleTimeOutMs);
  try {
    if (!AListener.Connection->Accept(*Client)) return;
  } catch (const std::exception& E) {
    // A client that gave up before it was accepted, or no descriptor left: the others go on. The
    // pause keeps a listener that stays readable (no descriptors) from spinning.
    FLog(std::string("accepting a connection failed: ") + E.what());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return;
  }
  const std::string Address = Client->PeerIP();
  std::string Refusal;
  {
    std::lock_guard<std::mutex> L(FLock);
    int& Mine = FPerClient[Address];
    if (FActive >= FServerSettings.MaxSessions) {
      Refusal = IntToStr(FServerSettings.MaxSessions) + " sessions are running";
    } else if (Mine >= FServerSettings.MaxSessionsPerClient) {
      Refusal = IntToStr(Mine) + " sessions of this address are running";
    } else if (FServerSettings.Budget &&
               !FServerSettings.Budget->TryTake(TkrSinkConnectionChannel::KSessionMemory)) {
      Refusal = "the memory for buffers (" +
                IntToStr(static_cast<std::int64_t>(FServerSettings.Budget->Limit() >> 20)) +
                " MiB) is in use";
    } else {
      ++Mine;
      ++FActive;
    }
    if (Mine == 0) FPerClient.erase(Address);
  }
  if (!Refusal.empty()) {
    FLog("session from " + Address + ":" + IntToStr(Client->PeerPort()) + " refused: " + Refusal);
    try {
      // A client on the implicit TLS port would read the reply as a broken record: it is only closed.
      Client->SetTimeOut(1000);
      if (!AListener.ImplicitTls) Client->WriteString("421 4.3.2 Too many sessions, try again later\r\n", "");
      Client->Close(false);
    } catch (const std::exception&) {
    }
    return;
  }
  const bool ImplicitTls = AListener.ImplicitTls;
  const std::string Peer = Client->PeerIP() + ":" + IntToStr(Client->PeerPort());
  try {
    std::thread([this, ImplicitTls, Address, Owned = std::move(Client)]() mutable {
      Serve(*Owned, ImplicitTls);
      Owned.reset();
      SessionEnded(Address);
    }).detach();
  } catch (const std::system_error& E) {
    // No thread to be had: this client is dropped (its connection went with the thread's function).
    FLog("session from " + Peer + " refused: " + E.what());
    SessionEnded(Address);
  }
}

void TkrSinkServer::SessionEnded(const std::string& AAddress) {
  // The last touch of the server by a session thread: once FActive is 0 under the lock the server
  // may be destroyed.
  std::lock_guard<std::mutex> L(FLock);
  if (auto It = FPerClient.find(AAddress); It != FPerClient.end() && --It->second <= 0) FPerClient.erase(It);
  if (FServerSettings.Budget) FServerSettings.Budget->Give(TkrSinkConnectionChannel::KSessionMemory);
  --FActive;
  FSessionEnded.notify_all();
}

void TkrSinkServer::Serve(TkrTcpConnection& AClient, bool AImplicitTls) {
  const std::string Peer = AClient.PeerIP() + ":" + IntToStr(AClient.PeerPort());
  // The deadlines are timers of this thread, run by the connection's waits.
  AClient.SetDisableGuiProcessing(false);
  AClient.SetBatchSize(64 * 1024);
  TDeadline Deadline(AClient, KSessionTimer, FServerSettings.SessionLimitMs);
  // Whatever a session was doing when its time ran out (a handshake too), the time limit is its end.
  try {
    TkrSinkConnectionChannel Channel(AClient, FCertificate, FServerSettings.HandshakeLimitMs);
    if (AImplicitTls) Channel.StartTls();
    TkrSinkSession Session(Channel, FSettings, FWriters);
    Session.Run();
    if (!Deadline.Expired()) {
      if (AClient.Active()) AClient.Close(true);
      return;
    }
    // Best effort: the connection is aborted, so this goes out only if the socket takes it at once.
    try {
      Channel.Write("421 4.4.2 Session time limit reached, closing the connection\r\n");
    } catch (const std::exception&) {
    }
  } catch (const EkrSocketError& E) {
    if (!Deadline.Expired()) {
      // The library speaks as a client; here the peer that went away is the client.
      FLog("session from " + Peer + " ended: " +
           (E.ErrorCode() == KR_SOCKET_PEER_CLOSED ? std::string("the client closed the connection")
                                                   : E.Message()));
      return;
    }
  } catch (const std::exception& E) {
    if (!Deadline.Expired()) {
      FLog("session from " + Peer + " ended: " + E.what());
      return;
    }
  }
  FLog("session from " + Peer + " ended: it took longer than " + LimitText(FServerSettings.SessionLimitMs));
}
