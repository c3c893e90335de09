/*
 * Serves the Clock interface from the system: time reads go straight to std::chrono, sleeps to the
 * caller's Context, and timed calls to the process-wide TimerService. A timer keeps only the
 * handle of its scheduled entry and cancels through it.
 */
#include "util/clock.h"

#include "util/timer_service.h"

namespace halvern::util {
namespace {

class SystemTimer : public Clock::Timer {
 public:
  SystemTimer(Clock::Duration d, std::function<void()> fn)
      : entry_(TimerService::Instance().Schedule(
            TimerService::Steady::now() + std::chrono::duration_cast<TimerService::Steady::duration>(d),
            std::move(fn))) {}

  // Waits for a call already running, unless the call itself destroys its timer.
  ~SystemTimer() override {
    // Alive() is asked first because a timer may outlive the service at exit, when Instance()
    // would return a destroyed object.
    if (TimerService::Alive()) TimerService::Instance().Cancel(entry_, true);
  }

  // Passing false means it does not wait for a running call; the destructor still does.
  bool Stop() override { return TimerService::Alive() && TimerService::Instance().Cancel(entry_, false); }

 private:
  TimerService::Handle entry_;
};

class RealClock : public Clock {
 public:
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
  bool SleepFor(const Context& ctx, Duration d) override {
    return ctx.SleepFor(std::chrono::duration_cast<Context::Clock::duration>(d));
  }
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    return std::make_unique<SystemTimer>(d, std::move(fn));
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

}  // namespace halvern::util
