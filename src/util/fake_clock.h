#pragma once

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "util/clock.h"

namespace halvern::util {

// A clock for tests: time moves only through Advance/Set, on the wall and the steady clock alike
// (Set never moves it back). Timers due by then run on the thread that advances, in order of their
// due time; sleepers wake.
class FakeClock : public Clock {
 public:
  explicit FakeClock(WallTime start = std::chrono::system_clock::from_time_t(1700000000))
      : start_(start), now_(start) {}

  WallTime WallNow() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  SteadyTime SteadyNow() const override {
    std::lock_guard lock(mu_);
    return kSteadyStart + (now_ - start_);
  }

  void Advance(Duration d) { Set(WallNow() + d); }

  void Set(WallTime t) {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu_);
        auto first = timers_.begin();
        if (first == timers_.end() || first->first.first > t) {
          now_ = std::max(now_, t);
          break;
        }
        now_ = std::max(now_, first->first.first);
        fn = std::move(first->second);
        timers_.erase(first);
      }
      cv_.notify_all();
      fn();
    }
    cv_.notify_all();
  }

  bool SleepFor(const Context& ctx, Duration d) override {
    // Registered before the lock is taken: on a context that has already ended, the call runs at
    // once, on this thread.
    auto reg = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    const WallTime until = now_ + d;
    ++sleepers_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return now_ >= until || ctx.Done(); });
    --sleepers_;
    return now_ >= until;
  }

  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    auto key = std::make_pair(now_ + d, nextID_++);
    timers_.emplace(key, std::move(fn));
    cv_.notify_all();
    return std::make_unique<FakeTimer>(this, key);
  }

  // Blocks until at least n callers sleep or n timers are pending: lets a test advance time only
  // once the code under test waits.
  void WaitForWaiters(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sleepers_ + static_cast<int>(timers_.size()) >= n; });
  }

  // Blocks until at least n callers sleep (timers aside).
  void WaitForSleepers(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sleepers_ >= n; });
  }

  int PendingTimers() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(timers_.size());
  }

 private:
  using Key = std::pair<WallTime, std::uint64_t>;

  class FakeTimer : public Timer {
   public:
    FakeTimer(FakeClock* c, Key k) : clock_(c), key_(k) {}
    ~FakeTimer() override { Stop(); }
    bool Stop() override {
      std::lock_guard lock(clock_->mu_);
      return clock_->timers_.erase(key_) > 0;
    }

   private:
    FakeClock* clock_;
    Key key_;
  };

  mutable std::mutex mu_;
  std::condition_variable cv_;
  // An arbitrary steady time at the start, to show that steady times are not wall times.
  static constexpr SteadyTime kSteadyStart{std::chrono::hours(1000)};
  const WallTime start_;
  WallTime now_;
  std::map<Key, std::function<void()>> timers_;
  std::uint64_t nextID_ = 0;
  int sleepers_ = 0;
};

}  // namespace halvern::util
