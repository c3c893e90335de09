#include "util/clock.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "util/thread_name.h"

namespace halvern::util {
namespace {

// One thread runs every timer of the real clock, in the order they fall due. Timer functions are
// short (they post work, set a flag or cancel a context), so one never holds up the next for long.
class TimerService {
 public:
  using Steady = std::chrono::steady_clock;

  struct Entry {
    std::function<void()> fn;
    enum class Stage { Waiting, Running, Over } stage = Stage::Waiting;
    Steady::time_point due;
  };

  static TimerService& Instance() {
    static TimerService service;
    return service;
  }
  // False once the service has been destroyed at exit, for timers that outlive it.
  static std::atomic<bool>& Alive() {
    static std::atomic<bool> alive{true};
    return alive;
  }

  // At exit. A flag under mu_, not a stop token, for the same reason as the deadline watcher's:
  // the MinGW runtime holds its exit lock while this runs.
  ~TimerService() {
    Alive() = false;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  std::shared_ptr<Entry> Schedule(Steady::duration d, std::function<void()> fn) {
    auto entry = std::make_shared<Entry>();
    entry->fn = std::move(fn);
    entry->due = Steady::now() + d;
    bool sooner = false;
    {
      std::lock_guard lock(mu_);
      sooner = queue_.empty() || entry->due < queue_.begin()->first;
      queue_.emplace(entry->due, entry);
      if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    }
    if (sooner) cv_.notify_all();
    return entry;
  }

  // True when the call was cancelled before it started. With wait, a call already running on
  // another thread has returned when this does; its own timer's destruction from within the call
  // cannot wait for itself.
  bool Cancel(const std::shared_ptr<Entry>& entry, bool wait) {
    std::unique_lock lock(mu_);
    if (entry->stage == Entry::Stage::Waiting) {
      entry->stage = Entry::Stage::Over;
      auto [first, last] = queue_.equal_range(entry->due);
      for (auto it = first; it != last; ++it) {
        if (it->second == entry) {
          queue_.erase(it);
          break;
        }
      }
      lock.unlock();
      entry->fn = nullptr;  // outside the lock: what the function owns may take locks as it goes
      return true;
    }
    if (wait && std::this_thread::get_id() != thread_.get_id()) {
      finished_.wait(lock, [&] { return entry->stage == Entry::Stage::Over; });
    }
    return false;
  }

 private:
  TimerService() = default;

  void loop() {
    NameThisThread("timers");
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (queue_.empty()) {
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        continue;
      }
      const auto due = queue_.begin()->first;
      if (Steady::now() < due) {
        cv_.wait_until(lock, due, [&] { return stopping_ || queue_.empty() || queue_.begin()->first < due; });
        continue;
      }
      auto entry = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
      entry->stage = Entry::Stage::Running;
      auto fn = std::move(entry->fn);
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
      entry->stage = Entry::Stage::Over;
      finished_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;        // wakes the loop: a sooner timer, or the end
  std::condition_variable finished_;  // wakes a Cancel waiting for a running call
  bool stopping_ = false;
  std::multimap<Steady::time_point, std::shared_ptr<Entry>> queue_;
  std::thread thread_;
};

class SystemTimer : public Clock::Timer {
 public:
  SystemTimer(Clock::duration d, std::function<void()> fn)
      : entry_(TimerService::Instance().Schedule(
            std::chrono::duration_cast<TimerService::Steady::duration>(d), std::move(fn))) {}

  // Waits for a call already running, unless the call itself destroys its timer.
  ~SystemTimer() override {
    if (TimerService::Alive()) TimerService::Instance().Cancel(entry_, true);
  }

  bool Stop() override { return TimerService::Alive() && TimerService::Instance().Cancel(entry_, false); }

 private:
  std::shared_ptr<TimerService::Entry> entry_;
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
