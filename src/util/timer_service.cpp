#include "util/timer_service.h"

#include "util/thread_name.h"

namespace halvern::util {
namespace {

std::atomic<bool>& aliveFlag() {
  static std::atomic<bool> alive{true};
  return alive;
}

}  // namespace

struct TimerService::Entry {
  std::function<void()> fn;
  enum class Stage { Waiting, Running, Over } stage = Stage::Waiting;
  Steady::time_point due;
};

TimerService& TimerService::Instance() {
  static TimerService service;
  return service;
}

bool TimerService::Alive() { return aliveFlag(); }

// Runs at exit. The stop is a flag under mu_, not a stop token: ending a stop-token wait may have
// the thread create the runtime's shared wait table, whose destructor it then registers for exit,
// and the MinGW runtime holds its exit lock while it runs this destructor.
TimerService::~TimerService() {
  aliveFlag() = false;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

TimerService::Handle TimerService::Schedule(Steady::time_point due, std::function<void()> fn) {
  auto entry = std::make_shared<Entry>();
  entry->fn = std::move(fn);
  entry->due = due;
  bool sooner = false;
  {
    std::lock_guard lock(mu_);
    // Against what the thread sleeps until, not the queue's head: after a cancelled head the
    // head is later than that, and every deadline per publish would wake the thread.
    sooner = due < sleepingUntil_;
    // Once woken the thread looks at the whole queue: later calls need not wake it again.
    if (sooner) sleepingUntil_ = Steady::time_point::min();
    queue_.emplace(due, entry);
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
  }
  if (sooner) cv_.notify_all();
  return entry;
}

bool TimerService::Cancel(const Handle& entry, bool wait) {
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

void TimerService::loop() {
  NameThisThread("timers");
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // Every wake-up, spurious or not, looks at the queue afresh.
    if (queue_.empty()) {
      sleepingUntil_ = Steady::time_point::max();
      cv_.wait(lock);
      sleepingUntil_ = Steady::time_point::min();
      continue;
    }
    const auto due = queue_.begin()->first;
    if (Steady::now() < due) {
      sleepingUntil_ = due;
      cv_.wait_until(lock, due);
      sleepingUntil_ = Steady::time_point::min();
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

}  // namespace halvern::util
