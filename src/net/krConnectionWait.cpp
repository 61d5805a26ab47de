// SPDX-License-Identifier: MIT
#include "net/krSocket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "net/krSocketInternal.h"
#include "platform/krSysUtils.h"

namespace krinet {

using namespace krnet;

TkrSyncConnection::TkrSyncConnection() {
  FAbortFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (FAbortFd < 0) RaiseSocketError(errno);
}

TkrSyncConnection::~TkrSyncConnection() {
  try {
    Close(false);
    CloseSocket();
  } catch (...) {
  }
  TkrSyncConnection::FreeResources();
}

void TkrSyncConnection::FreeResources() {
  if (FAbortFd >= 0) ::close(FAbortFd);
  FAbortFd = -1;
  TkrConnection::FreeResources();
}

void TkrSyncConnection::Abort() {
  TkrConnection::Abort();
  if (FAbortFd >= 0) {
    // Stays readable until the next socket is created, so every later wait ends at once too.
    const std::uint64_t One = 1;
    [[maybe_unused]] const ssize_t N = ::write(FAbortFd, &One, sizeof One);
  }
}

void TkrSyncConnection::StartTimeOut() {
  FStartTick = GetTickCount();
}

void TkrSyncConnection::SetDeadline(int AMilliseconds) {
  FHasDeadline = AMilliseconds >= 0;
  FDeadlineTick = FHasDeadline ? GetTickCount() + static_cast<std::uint32_t>(AMilliseconds) : 0;
}

void TkrSyncConnection::SelectSocketEvents(int AEvents) {
  FSelectedEvents = AEvents;
}

bool TkrSyncConnection::WaitForEvent(short APollEvents, int ATimeOut) {
  const bool Gui = !FDisableGuiProcessing;
  // The socket is looked at once even when the time is already up (a time-out of 0 polls).
  bool Polled = false;
  for (;;) {
    int Wait = -1;
    if (ATimeOut >= 0) {
      const std::uint32_t Elapsed = GetTickCount() - FStartTick;
      if (Elapsed >= static_cast<std::uint32_t>(ATimeOut)) {
        if (Polled) RaiseSocketError(KR_SOCKET_TIMEOUT);
        Wait = 0;
      } else {
        Wait = static_cast<int>(static_cast<std::uint32_t>(ATimeOut) - Elapsed);
      }
    }
    if (FHasDeadline) {
      const std::int32_t Left = static_cast<std::int32_t>(FDeadlineTick - GetTickCount());
      if (Left <= 0) {
        if (Polled) RaiseSocketError(KR_SOCKET_TIMEOUT);
        Wait = 0;
      } else if (Wait < 0 || Left < Wait) {
        Wait = Left;
      }
    }
    // The host's own event loop has no descriptor of ours: give it a turn at least every 20 ms.
    if (Gui && HasHostHook() && (Wait < 0 || Wait > 20)) Wait = 20;

    const int Handle = FSocket ? FSocket->Handle() : KR_INVALID_SOCKET;
    pollfd Fds[3];
    nfds_t N = 0;
    Fds[N++] = {Handle, APollEvents, 0};
    const nfds_t AbortIndex = N;
    if (FAbortFd >= 0) Fds[N++] = {FAbortFd, POLLIN, 0};
    const nfds_t DispatchIndex = N;
    if (Gui) Fds[N++] = {DispatchFd(), POLLIN, 0};

    const int Rc = ::poll(Fds, N, Wait);
    if (Rc < 0) {
      if (errno == EINTR) continue;
      RaiseSocketError(errno);
    }
    Polled = true;
    if (Rc == 0) {
      if (!(Gui && HasHostHook())) continue;  // the time-out check at the top raises
      PumpMessages();
      if (FIsAborted || !FSocket || FSocket->Handle() != Handle) return false;
      continue;
    }
    if (Handle != KR_INVALID_SOCKET && Fds[0].revents != 0) {
      FLastRevents = Fds[0].revents;
      return true;
    }
    if (FAbortFd >= 0 && Fds[AbortIndex].revents != 0) return false;
    if (Gui && Fds[DispatchIndex].revents != 0) {
      PumpMessages();
      if (ATimeOut >= 0 && GetTickCount() - FStartTick > static_cast<std::uint32_t>(ATimeOut))
        RaiseSocketError(KR_SOCKET_TIMEOUT);
      if (FHasDeadline && static_cast<std::int32_t>(FDeadlineTick - GetTickCount()) < 0)
        RaiseSocketError(KR_SOCKET_TIMEOUT);
      return false;
    }
    if (Handle == KR_INVALID_SOCKET) return false;
  }
}

TkrNetworkEvents TkrSyncConnection::EnumNetworkEvents() {
  TkrNetworkEvents E;
  const short R = FLastRevents;
  FLastRevents = 0;
  const int Handle = FSocket ? FSocket->Handle() : KR_INVALID_SOCKET;
  if (R & POLLNVAL) RaiseSocketError(ENOTSOCK);
  if (FSelectedEvents & FD_CONNECT) {
    if (R & (POLLOUT | POLLERR | POLLHUP)) {
      E.Events |= FD_CONNECT;
      E.ConnectError = SocketError(Handle);
      if (E.ConnectError == 0 && (R & (POLLERR | POLLHUP)) && !(R & POLLOUT)) E.ConnectError = ECONNREFUSED;
    }
    return E;
  }
  // A peer's FIN reads as readable: the stream drains the data and meets the end itself, so data
  // sent just before a close is never lost.
  if ((FSelectedEvents & FD_READ) && (R & (POLLIN | POLLRDHUP))) E.Events |= FD_READ;
  if ((FSelectedEvents & FD_WRITE) && (R & POLLOUT)) E.Events |= FD_WRITE;
  if (R & POLLERR) {
    E.Events |= FD_CLOSE;
    E.CloseError = SocketError(Handle);
    if (E.CloseError == 0) E.CloseError = ECONNRESET;
  } else if ((R & POLLHUP) && !(R & POLLIN)) {
    E.Events |= FD_CLOSE;
  }
  return E;
}

}  // namespace krinet
