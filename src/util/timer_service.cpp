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
    sooner = queue_.empty() || due < queue_.begin()->first;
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

}  // namespace halvern::util
