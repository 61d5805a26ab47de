// SPDX-License-Identifier: MIT
#include "net/krSocket.h"

#include <sys/socket.h>
#include <unistd.h>

namespace krinet {

void StartupWinSock() {}
void CleanupWinSock() {}

TkrSocket::~TkrSocket() {
  Close();
}

void TkrSocket::Close() {
  if (FHandle != KR_INVALID_SOCKET) {
    ::shutdown(FHandle, SHUT_RDWR);
    ::close(FHandle);
    FHandle = KR_INVALID_SOCKET;
  }
  FAddressFamily = 0;
}

void TkrSocket::SetHandle(int AHandle, int AAddressFamily) {
  FHandle = AHandle;
  FAddressFamily = AAddressFamily;
}

}  // namespace krinet
