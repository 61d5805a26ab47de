// SPDX-License-Identifier: MIT
// Helpers shared by the transport's sources; not part of the library's interface.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/krMessages.h"

namespace krinet {

namespace krnet {

// Errors that mean the link is gone.
inline bool IsConnectionLost(int AError) {
  return AError == ENETDOWN || AError == ENETUNREACH || AError == ENETRESET || AError == ECONNABORTED ||
         AError == ECONNRESET || AError == EPIPE;
}

inline bool IsWouldBlock(int AError) {
  return AError == EAGAIN || AError == EWOULDBLOCK || AError == EINPROGRESS;
}

// The pending error of a socket (SO_ERROR).
inline int SocketError(int AHandle) {
  int Error = 0;
  socklen_t Len = sizeof Error;
  if (::getsockopt(AHandle, SOL_SOCKET, SO_ERROR, &Error, &Len) != 0) return errno;
  return Error;
}

// The port of an IPv4 or IPv6 socket address.
inline int SockAddrPort(const sockaddr_storage& AAddress) {
  return AAddress.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&AAddress)->sin6_port)
                                        : ntohs(reinterpret_cast<const sockaddr_in*>(&AAddress)->sin_port);
}

// Command protocols write a short line and wait for the reply: without this each such write sits out
// the peer's delayed acknowledgement. Datagram sockets refuse the option, which is harmless.
inline void DisableSendDelay(int AHandle) {
  int NoDelay = 1;
  ::setsockopt(AHandle, IPPROTO_TCP, TCP_NODELAY, &NoDelay, sizeof NoDelay);
}

// While corked the kernel sends only full segments; uncorking sends what it holds at once.
inline void SetSendCork(int AHandle, bool ACorked) {
  int Value = ACorked ? 1 : 0;
  if (AHandle >= 0) ::setsockopt(AHandle, IPPROTO_TCP, TCP_CORK, &Value, sizeof Value);
}

// Runs ProcessMessages, restoring errno around it (handlers make system calls of their own).
inline void PumpMessages() {
  const int Saved = errno;
  ProcessMessages();
  errno = Saved;
}

}  // namespace krnet

}  // namespace krinet
