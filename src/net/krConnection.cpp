// SPDX-License-Identifier: MIT
#include "net/krSocket.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "net/krSocketInternal.h"
#include "platform/krCommon.h"
#include "text/krTranslator.h"

namespace krinet {

using namespace krnet;

TkrConnection::TkrConnection() : FSocket(std::make_unique<TkrSocket>()) {}

// Exceptions are swallowed because one leaving a destructor would end the program. FreeResources
// is named with its class, as virtual calls no longer reach a derived class here.
TkrConnection::~TkrConnection() {
  try {
    Close(false);
    CloseSocket();
  } catch (...) {
  }
  TkrConnection::FreeResources();
}

bool TkrConnection::NeedClose() {
  return FNetworkStream && FNetworkStream->NeedClose();
}

void TkrConnection::FreeResources() {
  FSocket.reset();
  FNetworkStream.reset();
}

void TkrConnection::DoProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes) {
  if (OnProgress) OnProgress(this, ABytesProceed, ATotalBytes);
}

void TkrConnection::DoReady() {
  if (OnReady) OnReady(this);
}

void TkrConnection::SetActive(bool AValue) {
  FActive = AValue;
}

void TkrConnection::Close(bool ANotifyPeer) {
  // The socket is closed even when the stream still has an exchange pending or its closing message
  // failed: Close always ends closed, and the stream's error is the one reported.
  TkrScopeGuard CloseOnError([this] {
    try {
      CloseSocket();
    } catch (...) {
    }
  });
  CloseSession(ANotifyPeer);
  // Dismissed before the final call, so CloseSocket is not run again by the guard and its own
  // error reaches the caller.
  CloseOnError.Dismiss();
  CloseSocket();
}

void TkrConnection::CloseQuietly() noexcept {
  try {
    Close(false);
  } catch (...) {
  }
}

void TkrConnection::CloseSession(bool ANotifyPeer) {
  // An inactive connection has no session to end, which lets Close be repeated.
  if (!FActive || !FNetworkStream) return;
  FNetworkStream->Close(ANotifyPeer);
  if (ANotifyPeer) DispatchNextAction();
}

void TkrConnection::DispatchNextAction() {}

void TkrConnection::Abort() {
  FIsAborted = true;
}

void TkrConnection::Cancel() {
  Abort();
  const int Handle = FSocket ? FSocket->Handle() : KR_INVALID_SOCKET;
  if (Handle == KR_INVALID_SOCKET) return;
  // A graceful close would let the system deliver whatever is still queued (the end of a message
  // included) after the user gave up. Without lingering the close resets; disconnecting resets now
  // and drops the queue, while the descriptor stays valid for the waits further down the stack.
  linger NoLinger{1, 0};
  ::setsockopt(Handle, SOL_SOCKET, SO_LINGER, &NoLinger, sizeof NoLinger);
  sockaddr Unspecified{};
  Unspecified.sa_family = AF_UNSPEC;
  [[maybe_unused]] const int Rc = ::connect(Handle, &Unspecified, sizeof Unspecified);
}

int TkrConnection::SendQueueBytes() const {
  const int Handle = FSocket ? FSocket->Handle() : KR_INVALID_SOCKET;
  if (Handle == KR_INVALID_SOCKET) return 0;
  int Queued = 0;
  if (::ioctl(Handle, SIOCOUTQ, &Queued) != 0) return 0;
  return std::max(Queued, 0);
}

TkrNetworkStream& TkrConnection::NetworkStream() const {
  if (!FNetworkStream) RaiseSocketError(KR_SOCKET_STREAM_REQUIRED);
  return *FNetworkStream;
}

void TkrConnection::SetNetworkStream(std::unique_ptr<TkrNetworkStream> AStream) {
  // The caller passed the stream already held. Ownership is given up on the parameter, otherwise
  // two owners would delete the same object.
  if (AStream && AStream.get() == FNetworkStream.get()) {
    (void)AStream.release();
    return;
  }
  // The old stream must still exist here, since Assign reads from it; the next line destroys it.
  if (AStream && FNetworkStream) AStream->Assign(FNetworkStream.get());
  FNetworkStream = std::move(AStream);
  if (FNetworkStream) FNetworkStream->SetConnection(this);
}

std::unique_ptr<TkrNetworkStream> TkrConnection::ReleaseNetworkStream() {
  // Ownership moves to the caller, and NetworkStream() raises until another stream is set.
  return std::move(FNetworkStream);
}

void TkrConnection::ResetAbort() {
  FIsAborted = false;
  if (AbortFd() >= 0) {
    std::uint64_t Value;
    // Drains the abort descriptor, so a previous Abort does not end the waits of the new socket.
    // The descriptor is non-blocking, so the loop stops once it is empty.
    while (::read(AbortFd(), &Value, sizeof Value) > 0) {
    }
  }
}

void TkrConnection::AdoptHandle(int AHandle, int AFamily) {
  ResetAbort();
  // A handle left over from a failed open is closed rather than leaked.
  if (!FActive && FSocket->Handle() != KR_INVALID_SOCKET) FSocket->Close();
  FSocket->SetHandle(AHandle, AFamily);
}

void TkrConnection::CreateSocket(int AFamily, int AType, int AProtocol) {
  ResetAbort();
  if (!FActive && FSocket->Handle() != KR_INVALID_SOCKET) FSocket->Close();
  // Non-blocking, so waiting is left to poll; close-on-exec keeps the handle out of programs
  // started later.
  const int H = ::socket(AFamily, AType | SOCK_NONBLOCK | SOCK_CLOEXEC, AProtocol);
  if (H < 0) RaiseSocketError(errno);
  FSocket->SetHandle(H, AFamily);
}

void TkrConnection::CloseSocket() {
  // The stream is told while the handle is still open, and only once, because FActive is cleared
  // next.
  if (FActive && FNetworkStream) FNetworkStream->Disconnecting();
  SetActive(false);
  if (FSocket) FSocket->Close();
}

void TkrConnection::InitProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes) {
  FBytesProceed = ABytesProceed;
  if (FNetworkStream) FNetworkStream->InitProgress();
  FTotalBytes = ATotalBytes;
}

void TkrConnection::UpdateProgress(std::int64_t ABytes) {
  FBytesProceed += ABytes;
  // A transfer with a total reports what the peer has taken, not what the system has queued: a
  // slow server would otherwise be shown 100 % long before it has the data.
  std::int64_t Done = FBytesProceed;
  if (FTotalBytes > 0) Done = std::max<std::int64_t>(0, Done - SendQueueBytes());
  DoProgress(Done, FTotalBytes);
}

void TkrConnection::WriteString(const std::string& AText, const std::string& ACharSet) {
  if (AText.empty()) return;
  TkrMemoryStream Data;
  if (ACharSet.empty())
    Data.WriteString(AText);
  else
    Data.WriteBytes(TkrTranslator::GetBytes(AText, ACharSet));
  // Writing left the position at the end, so it is rewound before the data is sent.
  Data.SetPosition(0);
  WriteData(&Data);
}

}  // namespace krinet
