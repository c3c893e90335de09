/*
 * Turns console events into a stop request that waiting threads can pick up. The console handler
 * records the signal and sets a shared event; a waiter sleeps on that event and on a second one
 * tied to its own context. SubscribeStopSignals has to run before WaitStopSignal, because it
 * creates the shared event.
 */
#include "platform/stop_signals.h"

#include <windows.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace halvern::platform {
namespace {

// Set by the console handler; the first request is kept, later ones change nothing.
HANDLE signalEvent = nullptr;
std::atomic<int> firstSignal{0};

void deliver(int signal) {
  int none = 0;
  // Stored before the event is set, so that a woken waiter finds a nonzero value.
  firstSignal.compare_exchange_strong(none, signal);
  SetEvent(signalEvent);
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      deliver(kSignalInterrupt);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      deliver(kSignalTerminate);
      // Returning would end the process at once; the system ends it after its own time limit.
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

struct EventHandle {
  HANDLE handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EventHandle() = default;
  ~EventHandle() {
    if (handle != nullptr) CloseHandle(handle);
  }
  EventHandle(const EventHandle&) = delete;
  EventHandle& operator=(const EventHandle&) = delete;
};

}  // namespace

void SubscribeStopSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Manual reset: the event stays set, so one stop request wakes later waiters too.
    signalEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  });
}

std::optional<int> WaitStopSignal(const util::Context& ctx) {
  // Shared with the callback, so the handle stays open for as long as the callback may use it.
  auto wake = std::make_shared<EventHandle>();
  auto registration = ctx.OnDone([wake] { SetEvent(wake->handle); });
  const HANDLE handles[2] = {signalEvent, wake->handle};
  while (!ctx.Done()) {
    const DWORD which = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (which == WAIT_OBJECT_0 && firstSignal.load() != 0) return firstSignal.load();
    if (which == WAIT_FAILED) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace halvern::platform
