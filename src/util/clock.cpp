#include "util/clock.h"

#include <atomic>
#include <thread>

#include "util/thread_name.h"
namespace halvern::util {
namespace {

class SystemTimer : public Clock::Timer {
 public:
  SystemTimer(Clock::duration d, std::function<void()> fn)
      : ctx_(Context::Background().WithCancel()),
        thread_([ctx = ctx_, d, fn = std::move(fn), started = started_]() {
          NameThisThread("timer");
          if (!ctx.SleepFor(std::chrono::duration_cast<Context::Clock::duration>(d))) return;
          if (started->exchange(true)) return;
          fn();
        }) {}

  ~SystemTimer() override {
    Stop();
    // The call itself may destroy its timer; it cannot join its own thread.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else if (thread_.joinable()) {
      thread_.join();
    }
  }

  bool Stop() override {
    bool cancelled = !started_->exchange(true);
    ctx_.Cancel();
    return cancelled;
  }

 private:
  std::shared_ptr<std::atomic<bool>> started_ = std::make_shared<std::atomic<bool>>(false);
  Context ctx_;
  std::thread thread_;
};

class RealClock : public Clock {
 public:
  time_point Now() const override { return std::chrono::system_clock::now(); }
  bool SleepFor(const Context& ctx, duration d) override {
    return ctx.SleepFor(std::chrono::duration_cast<Context::Clock::duration>(d));
  }
  std::unique_ptr<Timer> AfterFunc(duration d, std::function<void()> fn) override {
    return std::make_unique<SystemTimer>(d, std::move(fn));
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

}  // namespace halvern::util
