#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "util/context.h"

namespace halvern::util {

// A time source and timer factory. Components that wait or schedule take one of these, so tests
// drive them with FakeClock in virtual time instead of sleeping.
class Clock {
 public:
  // Calendar time: dated names, the times the operator reads, and the credential deadlines that
  // the service gives as times of day.
  using WallTime = std::chrono::system_clock::time_point;
  // Elapsed time: lifetimes, budgets, waits and timers, which a change of the system time must not
  // move.
  using SteadyTime = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  // A scheduled call; destroying or stopping it before it fires cancels it.
  class Timer {
   public:
    virtual ~Timer() = default;
    // True when the call was cancelled before it started.
    virtual bool Stop() = 0;
  };

  virtual ~Clock() = default;
  virtual WallTime WallNow() const = 0;
  virtual SteadyTime SteadyNow() const = 0;
  // Sleeps for d on this clock; false when ctx ended first.
  virtual bool SleepFor(const Context& ctx, Duration d) = 0;
  // Runs fn on a thread of the clock's own once d has passed on this clock.
  virtual std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;
};

// The system's clocks.
Clock& SystemClock();

}  // namespace halvern::util
