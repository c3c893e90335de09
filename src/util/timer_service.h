#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace halvern::util {

// One thread runs every timed call of the process in the order they fall due: the real clock's
// timers and the contexts' deadlines. It sleeps until the earliest call and is woken only when a
// sooner one arrives, so that calls scheduled at a high rate (a deadline per publish) cost no
// wake-up each, and a call cancelled before it is due costs none either. Calls are short (they
// post work, set a flag or end a context), so one never holds up the next for long.
class TimerService {
 public:
  using Steady = std::chrono::steady_clock;
  struct Entry;
  using Handle = std::shared_ptr<Entry>;

  static TimerService& Instance();
  // False once the service has been destroyed at exit, for timers that outlive it.
  static bool Alive();

  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // Runs fn on the service's thread once due has passed. The thread starts with the first call.
  Handle Schedule(Steady::time_point due, std::function<void()> fn);
  // True when the call was cancelled before it started. With wait, a call already running on
  // another thread has returned when this does; a call that cancels its own entry cannot wait for
  // itself.
  bool Cancel(const Handle& entry, bool wait);

 private:
  TimerService() = default;
  ~TimerService();
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;        // wakes the loop: a sooner call, or the end
  std::condition_variable finished_;  // wakes a Cancel waiting for a running call
  bool stopping_ = false;
  // What the thread sleeps until: max while it waits for a first call, min while it is awake or
  // already woken (it looks at the queue before it sleeps again, so no call needs to wake it).
  Steady::time_point sleepingUntil_ = Steady::time_point::min();
  std::multimap<Steady::time_point, Handle> queue_;
  std::thread thread_;
};

}  // namespace halvern::util
