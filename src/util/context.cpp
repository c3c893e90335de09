#include "util/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "util/thread_name.h"

namespace halvern::util {

struct Context::State {
  ~State();

  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  bool cancellable = true;
  std::vector<std::weak_ptr<State>> children;
  std::size_t childrenPurgeAt = 16;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextCallbackID = 1;
  // The deadline watcher's entry for this context, taken out when the context goes first.
  std::optional<std::pair<Clock::time_point, std::uint64_t>> watched;
};

namespace {

// Ends s (and its children) with err; the first end wins.
void finish(const std::shared_ptr<Context::State>& s, const Error& err) {
  std::vector<std::weak_ptr<Context::State>> children;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(s->mu);
    if (s->err) return;
    s->err = err;
    children.swap(s->children);
    callbacks.swap(s->callbacks);
  }
  s->cv.notify_all();
  for (auto& [id, fn] : callbacks) fn();
  for (auto& weak : children) {
    if (auto child = weak.lock()) finish(child, err);
  }
}

// One thread ends every context whose deadline has passed. It sleeps until the earliest
// deadline and is woken only when a sooner one arrives, so that contexts made at a high rate
// (one per publish) cost no wake-up each; a context that goes before its deadline takes its
// entry out, so that its deadline costs none either.
class DeadlineWatcher {
 public:
  static DeadlineWatcher& Instance() {
    static DeadlineWatcher watcher;
    return watcher;
  }
  // False once the watcher has been destroyed at exit, for contexts that outlive it.
  static std::atomic<bool>& Alive() {
    static std::atomic<bool> alive{true};
    return alive;
  }

  // Runs at exit. The stop is a flag under mu_, not a stop token: ending a stop-token wait may
  // have the watcher thread create the runtime's shared wait table, whose destructor it then
  // registers for exit, and the MinGW runtime holds its exit lock while it runs this destructor.
  ~DeadlineWatcher() {
    Alive() = false;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  std::uint64_t Watch(Context::Clock::time_point when, std::weak_ptr<Context::State> s) {
    bool sooner = false;
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mu_);
      id = nextID_++;
      // The watcher wakes at sleepingUntil_ anyway and looks again then.
      sooner = when < sleepingUntil_;
      pending_.emplace(when, Entry{std::move(s), id});
      if (!thread_.joinable()) {
        thread_ = std::thread([this] {
          NameThisThread("deadlines");
          Loop();
        });
      }
    }
    if (sooner) cv_.notify_all();
    return id;
  }

  void Unwatch(Context::Clock::time_point when, std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto [first, last] = pending_.equal_range(when);
    for (auto it = first; it != last; ++it) {
      if (it->second.id == id) {
        pending_.erase(it);
        return;
      }
    }
  }

 private:
  struct Entry {
    std::weak_ptr<Context::State> state;
    std::uint64_t id;
  };

  void Loop() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (pending_.empty()) {
        sleepingUntil_ = Context::Clock::time_point::max();
        cv_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
        continue;
      }
      const auto when = pending_.begin()->first;
      if (Context::Clock::now() < when) {
        sleepingUntil_ = when;
        cv_.wait_until(lock, when,
                       [&] { return stopping_ || (!pending_.empty() && pending_.begin()->first < when); });
        continue;
      }
      auto weak = std::move(pending_.begin()->second.state);
      pending_.erase(pending_.begin());
      lock.unlock();
      if (auto s = weak.lock()) finish(s, Error::DeadlineExceeded());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::multimap<Context::Clock::time_point, Entry> pending_;
  std::uint64_t nextID_ = 1;
  // When the watcher wakes next by itself: a deadline later than this needs no wake-up.
  Context::Clock::time_point sleepingUntil_ = Context::Clock::time_point::max();
  std::thread thread_;
};

bool deadlinePassed(const Context::State& s) { return s.deadline && Context::Clock::now() >= *s.deadline; }

}  // namespace

Context Context::Background() {
  static const auto background = [] {
    auto s = std::make_shared<State>();
    s->cancellable = false;
    return s;
  }();
  return Context(background);
}

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  std::optional<Error> parentErr;
  {
    std::lock_guard lock(state_->mu);
    child->deadline = state_->deadline;
    if (state_->err) {
      parentErr = state_->err;
    } else if (state_->cancellable || state_->deadline) {
      if (state_->children.size() >= state_->childrenPurgeAt) {
        std::erase_if(state_->children, [](const auto& w) { return w.expired(); });
        state_->childrenPurgeAt = std::max<std::size_t>(16, state_->children.size() * 2);
      }
      state_->children.push_back(child);
    }
  }
  if (parentErr) finish(child, *parentErr);
  return Context(child);
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context child = WithCancel();
  bool sooner;
  {
    std::lock_guard lock(child.state_->mu);
    auto& current = child.state_->deadline;
    sooner = !current || deadline < *current;
    if (sooner) current = deadline;
  }
  if (sooner) {
    const std::uint64_t id = DeadlineWatcher::Instance().Watch(deadline, child.state_);
    std::lock_guard lock(child.state_->mu);
    child.state_->watched = std::pair{deadline, id};
  }
  return child;
}

Context Context::WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }

void Context::Cancel() const {
  if (state_->cancellable) finish(state_, Error::Cancelled());
}

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  {
    std::lock_guard lock(state_->mu);
    if (state_->err || !deadlinePassed(*state_)) return state_->err;
  }
  // The watcher may not have run yet; the deadline is authoritative.
  finish(state_, Error::DeadlineExceeded());
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

std::optional<Context::Clock::duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  return left > Clock::duration::zero() ? left : Clock::duration::zero();
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->err.has_value(); });
}

bool Context::WaitFor(Clock::duration d) const {
  {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_for(lock, d, [&] { return state_->err.has_value() || deadlinePassed(*state_); });
  }
  return Done();
}

bool Context::SleepFor(Clock::duration d) const { return !WaitFor(d); }

std::unique_ptr<Context::Registration> Context::OnDone(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      const std::uint64_t id = state_->nextCallbackID++;
      state_->callbacks.emplace(id, std::move(fn));
      return std::make_unique<Registration>(state_, id);
    }
  }
  fn();
  return std::make_unique<Registration>(state_, 0);
}

Context::State::~State() {
  if (watched && DeadlineWatcher::Alive())
    DeadlineWatcher::Instance().Unwatch(watched->first, watched->second);
}

Context::Registration::~Registration() {
  if (auto s = state_.lock()) {
    std::lock_guard lock(s->mu);
    s->callbacks.erase(id_);
  }
}

}  // namespace halvern::util
