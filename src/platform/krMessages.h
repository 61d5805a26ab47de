// SPDX-License-Identifier: MIT
// Message dispatch for one thread: hidden message targets ("windows"), their timers, posted messages,
// and the hook through which a host application's own event loop takes part in library waits.
//
// Each thread has its own queue. A window belongs to the thread that created it; its timers fire and its
// posted messages are delivered only when that thread calls ProcessMessages (directly, or from a library
// wait). PostMessage may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>

namespace krinet {

using TkrWindowHandle = std::uintptr_t;  // 0 is no window

struct TkrMessage {
  std::uint32_t Msg = 0;
  std::uintptr_t WParam = 0;
  std::intptr_t LParam = 0;
  std::intptr_t Result = 0;
};

using TkrWindowMethod = std::function<void(TkrMessage& AMessage)>;

constexpr std::uint32_t WM_TIMER = 0x0113;  // 275; WParam is the timer id
constexpr std::uint32_t WM_USER = 0x0400;

// Creates a message target on the calling thread; DestroyMessageWindow drops its timers and queued
// messages. Both are safe to call from a message handler.
TkrWindowHandle CreateMessageWindow(TkrWindowMethod AMethod);
void DestroyMessageWindow(TkrWindowHandle AHandle);

// A periodic timer: WM_TIMER with WParam = AId is delivered once each time AElapse milliseconds have
// passed (never queued twice). Setting an existing id restarts it. False for an unknown window.
bool SetTimer(TkrWindowHandle AHandle, std::uintptr_t AId, std::uint32_t AElapse);
bool KillTimer(TkrWindowHandle AHandle, std::uintptr_t AId);

// Queues a message for the window's thread; false for an unknown window.
bool PostMessage(TkrWindowHandle AHandle, std::uint32_t AMsg, std::uintptr_t AWParam, std::intptr_t ALParam);
// Removes the window's queued messages (not its timers); returns how many were removed.
int RemovePostedMessages(TkrWindowHandle AHandle);

// Delivers the calling thread's due timer messages and posted messages, then runs the host hook
// (when one is registered on this thread). Returns true when at least one message was delivered.
bool ProcessMessages();

// True when the calling thread has a message or a timer due right now.
bool MessagesPending();

// A descriptor that polls readable while a message or timer of the calling thread is due. It stays
// readable until ProcessMessages has delivered what was due.
int DispatchFd();

// Milliseconds until the calling thread's next timer is due; -1 when it has no timer.
int NextTimerDue();

// The host application's own event processing (a GUI toolkit's "process pending events"), run by
// ProcessMessages on the thread that registered it. An empty function removes it.
void SetHostHook(std::function<void()> AHook);
bool HasHostHook();

}  // namespace krinet
