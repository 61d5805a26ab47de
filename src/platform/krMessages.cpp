// SPDX-License-Identifier: MIT
#include "platform/krMessages.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/krSysUtils.h"

namespace krinet {

namespace {

// Both values are milliseconds; Due is a point on the GetTickCount64 clock.
struct TTimer {
  std::uint32_t Period = 0;
  std::uint64_t Due = 0;
};

struct TPosted {
  TkrWindowHandle Handle;
  TkrMessage Message;
};

// The queue of one thread. Shared with the windows it owns so that other threads can post to it.
struct TThreadQueue {
  std::mutex Lock;
  std::deque<TPosted> Posted;
  // Keyed by window and timer id, so two windows can use the same id independently.
  std::map<std::pair<TkrWindowHandle, std::uintptr_t>, TTimer> Timers;
  int TimerFd = -1;
  // Not guarded by Lock, because it is set and read only through the calling thread's own queue.
  std::function<void()> HostHook;
  bool InHostHook = false;

  // Non-blocking mode is what ends the loop in Drain. If creation fails, TimerFd stays -1 and
  // ArmLocked does nothing.
  TThreadQueue() { TimerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC); }
  ~TThreadQueue() {
    if (TimerFd >= 0) ::close(TimerFd);
  }

  // Arms the descriptor for the earliest due work; the caller holds Lock.
  void ArmLocked() {
    if (TimerFd < 0) return;
    itimerspec Spec{};
    std::uint64_t Next = 0;
    bool Any = false;
    if (!Posted.empty()) {
      Any = true;
      Next = 0;
    } else {
      for (const auto& [Key, T] : Timers) {
        if (!Any || T.Due < Next) Next = T.Due;
        Any = true;
      }
    }
    // With no work, Spec stays zero, which disarms the descriptor. A wait of 1500 ms becomes 1 s
    // and 500000000 ns.
    if (Any) {
      const std::uint64_t Now = GetTickCount64();
      const std::uint64_t Wait = Next > Now ? Next - Now : 0;
      Spec.it_value.tv_sec = static_cast<time_t>(Wait / 1000);
      Spec.it_value.tv_nsec = static_cast<long>((Wait % 1000) * 1000000);
      // Work already due must not produce the disarming zero, so it waits one nanosecond.
      if (Spec.it_value.tv_sec == 0 && Spec.it_value.tv_nsec == 0) Spec.it_value.tv_nsec = 1;
    }
    ::timerfd_settime(TimerFd, 0, &Spec, nullptr);
  }

  // Reading clears the expiration count, which would otherwise keep the descriptor readable.
  void Drain() {
    std::uint64_t Expirations = 0;
    while (::read(TimerFd, &Expirations, sizeof Expirations) > 0) {
    }
  }
};

// FindWindow hands out copies, whose shared pointers keep queue and method usable after the window
// is destroyed.
struct TWindow {
  std::shared_ptr<TThreadQueue> Queue;
  std::shared_ptr<TkrWindowMethod> Method;
};

std::mutex GWindowsLock;
std::map<TkrWindowHandle, TWindow> GWindows;
std::atomic<TkrWindowHandle> GNextHandle{1};

std::shared_ptr<TThreadQueue>& CurrentQueue() {
  thread_local std::shared_ptr<TThreadQueue> Queue = std::make_shared<TThreadQueue>();
  return Queue;
}

bool FindWindow(TkrWindowHandle AHandle, TWindow& AWindow) {
  std::lock_guard<std::mutex> G(GWindowsLock);
  auto It = GWindows.find(AHandle);
  if (It == GWindows.end()) return false;
  AWindow = It->second;
  return true;
}

void Deliver(TkrWindowHandle AHandle, TkrMessage& AMessage) {
  TWindow W;
  // The message is dropped silently when the window is gone, belongs to another thread or has no
  // method.
  if (!FindWindow(AHandle, W) || W.Queue != CurrentQueue() || !W.Method || !*W.Method) return;
  // Hold the method alive even if the handler destroys its own window.
  std::shared_ptr<TkrWindowMethod> Method = W.Method;
  (*Method)(AMessage);
}

}  // namespace

TkrWindowHandle CreateMessageWindow(TkrWindowMethod AMethod) {
  // Handles count up from 1 and are not recycled on destruction, so a stale handle does not reach
  // a newer window.
  const TkrWindowHandle H = GNextHandle.fetch_add(1);
  TWindow W{CurrentQueue(), std::make_shared<TkrWindowMethod>(std::move(AMethod))};
  std::lock_guard<std::mutex> G(GWindowsLock);
  GWindows.emplace(H, std::move(W));
  return H;
}

void DestroyMessageWindow(TkrWindowHandle AHandle) {
  TWindow W;
  {
    std::lock_guard<std::mutex> G(GWindowsLock);
    auto It = GWindows.find(AHandle);
    if (It == GWindows.end()) return;
    W = std::move(It->second);
    GWindows.erase(It);
  }
  std::lock_guard<std::mutex> G(W.Queue->Lock);
  for (auto It = W.Queue->Timers.begin(); It != W.Queue->Timers.end();) {
    if (It->first.first == AHandle)
      It = W.Queue->Timers.erase(It);
    else
      ++It;
  }
  for (auto It = W.Queue->Posted.begin(); It != W.Queue->Posted.end();) {
    if (It->Handle == AHandle)
      It = W.Queue->Posted.erase(It);
    else
      ++It;
  }
  W.Queue->ArmLocked();
}

bool SetTimer(TkrWindowHandle AHandle, std::uintptr_t AId, std::uint32_t AElapse) {
  TWindow W;
  if (!FindWindow(AHandle, W)) return false;
  // A zero period would leave the timer due again at once after each delivery.
  if (AElapse == 0) AElapse = 1;
  std::lock_guard<std::mutex> G(W.Queue->Lock);
  // Setting an existing id replaces its period and restarts the wait.
  W.Queue->Timers[{AHandle, AId}] = TTimer{AElapse, GetTickCount64() + AElapse};
  W.Queue->ArmLocked();
  return true;
}

bool KillTimer(TkrWindowHandle AHandle, std::uintptr_t AId) {
  TWindow W;
  if (!FindWindow(AHandle, W)) return false;
  std::lock_guard<std::mutex> G(W.Queue->Lock);
  const bool Found = W.Queue->Timers.erase({AHandle, AId}) > 0;
  W.Queue->ArmLocked();
  return Found;
}

bool PostMessage(TkrWindowHandle AHandle, std::uint32_t AMsg, std::uintptr_t AWParam, std::intptr_t ALParam) {
  TWindow W;
  if (!FindWindow(AHandle, W)) return false;
  std::lock_guard<std::mutex> G(W.Queue->Lock);
  TkrMessage M;
  M.Msg = AMsg;
  M.WParam = AWParam;
  M.LParam = ALParam;
  W.Queue->Posted.push_back({AHandle, M});
  // Arming for immediate expiry wakes the owning thread if it waits on the descriptor.
  W.Queue->ArmLocked();
  return true;
}

int RemovePostedMessages(TkrWindowHandle AHandle) {
  TWindow W;
  if (!FindWindow(AHandle, W)) return 0;
  std::lock_guard<std::mutex> G(W.Queue->Lock);
  int N = 0;
  for (auto It = W.Queue->Posted.begin(); It != W.Queue->Posted.end();) {
    if (It->Handle == AHandle) {
      It = W.Queue->Posted.erase(It);
      ++N;
    } else {
      ++It;
    }
  }
  W.Queue->ArmLocked();
  return N;
}

bool ProcessMessages() {
  std::shared_ptr<TThreadQueue> Q = CurrentQueue();
  bool Delivered = false;

  std::deque<TPosted> Posted;
  std::vector<std::pair<TkrWindowHandle, std::uintptr_t>> DueTimers;
  {
    std::lock_guard<std::mutex> G(Q->Lock);
    Q->Drain();
    // Taking the batch out under the lock lets handlers post and set timers freely. What they post
    // waits for a later call, so a handler that reposts to itself cannot keep this loop running.
    Posted.swap(Q->Posted);
    const std::uint64_t Now = GetTickCount64();
    for (auto& [Key, T] : Q->Timers) {
      // With Period 100 and Due 1000, a call at 1350 delivers once and moves Due to 1450.
      if (T.Due <= Now) {
        DueTimers.push_back(Key);
        // The next period starts now; a late timer is not delivered twice to catch up.
        T.Due = Now + T.Period;
      }
    }
    Q->ArmLocked();
  }

  while (!Posted.empty()) {
    TPosted P = std::move(Posted.front());
    Posted.pop_front();
    try {
      Deliver(P.Handle, P.Message);
    } catch (...) {
      // A raising handler must not cost the messages queued behind its own: they go back in front.
      std::lock_guard<std::mutex> G(Q->Lock);
      // If A of the batch A, B, C posts D and then raises, the queue becomes B, C, D. A was
      // already removed and is not repeated.
      Q->Posted.insert(Q->Posted.begin(), std::make_move_iterator(Posted.begin()),
                       std::make_move_iterator(Posted.end()));
      Q->ArmLocked();
      throw;
    }
    Delivered = true;
  }
  for (const auto& Key : DueTimers) {
    {
      // A handler run before this one may have killed the timer.
      std::lock_guard<std::mutex> G(Q->Lock);
      if (Q->Timers.find(Key) == Q->Timers.end()) continue;
    }
    TkrMessage M;
    M.Msg = WM_TIMER;
    M.WParam = Key.second;
    Deliver(Key.first, M);
    Delivered = true;
  }

  // The flag stops the hook from re-entering itself when it calls ProcessMessages, and it is reset
  // on both exits so that an exception does not disable the hook for good.
  if (Q->HostHook && !Q->InHostHook) {
    Q->InHostHook = true;
    try {
      // The copy stays alive if the hook replaces itself through SetHostHook while running.
      std::function<void()> Hook = Q->HostHook;
      Hook();
    } catch (...) {
      Q->InHostHook = false;
      throw;
    }
    Q->InHostHook = false;
  }
  return Delivered;
}

bool MessagesPending() {
  std::shared_ptr<TThreadQueue> Q = CurrentQueue();
  std::lock_guard<std::mutex> G(Q->Lock);
  if (!Q->Posted.empty()) return true;
  const std::uint64_t Now = GetTickCount64();
  for (const auto& [Key, T] : Q->Timers)
    if (T.Due <= Now) return true;
  return false;
}

int DispatchFd() {
  // The queue keeps ownership of the descriptor and closes it, so callers must not.
  return CurrentQueue()->TimerFd;
}

int NextTimerDue() {
  std::shared_ptr<TThreadQueue> Q = CurrentQueue();
  std::lock_guard<std::mutex> G(Q->Lock);
  // Returns -1 without timers, 0 when one is overdue, otherwise the milliseconds left. Posted
  // messages are not considered here.
  if (Q->Timers.empty()) return -1;
  const std::uint64_t Now = GetTickCount64();
  std::uint64_t Next = UINT64_MAX;
  for (const auto& [Key, T] : Q->Timers) Next = std::min(Next, T.Due);
  return Next <= Now ? 0 : static_cast<int>(std::min<std::uint64_t>(Next - Now, INT32_MAX));
}

void SetHostHook(std::function<void()> AHook) {
  CurrentQueue()->HostHook = std::move(AHook);
}

bool HasHostHook() {
  return static_cast<bool>(CurrentQueue()->HostHook);
}

}  // namespace krinet
