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

/// A message target's handle; 0 is none.
using TkrWindowHandle = std::uintptr_t;  // 0 is no window

/// A message delivered to a message target.
struct TkrMessage {
  /// The message number (WM_TIMER, WM_USER + n, ...).
  std::uint32_t Msg = 0;
  /// The first parameter (the timer id for WM_TIMER).
  std::uintptr_t WParam = 0;
  /// The second parameter.
  std::intptr_t LParam = 0;
  /// What the handler answers (0 by default).
  std::intptr_t Result = 0;
};

/// The handler of a message target's messages.
using TkrWindowMethod = std::function<void(TkrMessage& AMessage)>;

/// The message of a timer; WParam is its id.
constexpr std::uint32_t WM_TIMER = 0x0113;  // 275; WParam is the timer id
/// The first message number free for a program's own messages.
constexpr std::uint32_t WM_USER = 0x0400;

/// Creates a message target on the calling thread; DestroyMessageWindow drops its timers and queued
/// messages. Both are safe to call from a message handler.
TkrWindowHandle CreateMessageWindow(TkrWindowMethod AMethod);
/// Destroys the message target AHandle with its timers and queued messages.
void DestroyMessageWindow(TkrWindowHandle AHandle);

/// A periodic timer: WM_TIMER with WParam = AId is delivered once each time AElapse milliseconds have
/// passed (never queued twice). Setting an existing id restarts it. False for an unknown window.
bool SetTimer(TkrWindowHandle AHandle, std::uintptr_t AId, std::uint32_t AElapse);
/// Stops the timer AId of AHandle; false when there is none.
bool KillTimer(TkrWindowHandle AHandle, std::uintptr_t AId);

/// Queues a message for the window's thread; false for an unknown window.
bool PostMessage(TkrWindowHandle AHandle, std::uint32_t AMsg, std::uintptr_t AWParam, std::intptr_t ALParam);
/// Removes the window's queued messages (not its timers); returns how many were removed.
int RemovePostedMessages(TkrWindowHandle AHandle);

/// Delivers the calling thread's due timer messages and posted messages, then runs the host hook
/// (when one is registered on this thread). Returns true when at least one message was delivered.
bool ProcessMessages();

/// True when the calling thread has a message or a timer due right now.
bool MessagesPending();

/// A descriptor that polls readable while a message or timer of the calling thread is due. It stays
/// readable until ProcessMessages has delivered what was due.
int DispatchFd();

/// Milliseconds until the calling thread's next timer is due; -1 when it has no timer.
int NextTimerDue();

/// The host application's own event processing (a GUI toolkit's "process pending events"), run by
/// ProcessMessages on the thread that registered it. An empty function removes it.
void SetHostHook(std::function<void()> AHook);
/// Whether the calling thread has a host hook.
bool HasHostHook();

}  // namespace krinet
