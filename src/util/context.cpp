/*
 * Holds the state that copies of a Context share and ends it at most once: by Cancel, by the
 * parent's end or by its deadline. Each way leads to finish(), which records the error, wakes the
 * waiters, runs the callbacks and then descends into the children. A parent refers to its children
 * weakly, so it does not keep them alive. A TimerService entry enforces a deadline, and Err()
 * checks the time as well.
 */
#include "util/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "util/timer_service.h"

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
  // Starts at 1 because 0 means "none", both in runningCallback and as the id of a Registration.
  std::uint64_t nextCallbackID = 1;
  // The callback that finish() runs now, and its thread: a registration destroyed meanwhile on
  // another thread waits for it (callbackDone).
  std::uint64_t runningCallback = 0;
  std::thread::id callbackThread;
  std::condition_variable callbackDone;
  // The timer that ends this context at its deadline, taken out when the context goes first.
  TimerService::Handle deadlineTimer;
};

namespace {

// Ends s (and its children) with err; the first end wins.
void finish(const std::shared_ptr<Context::State>& s, const Error& err) {
  std::vector<std::weak_ptr<Context::State>> children;
  std::unique_lock lock(s->mu);
  // A later caller returns here at once, even while the first is still running callbacks.
  if (s->err) return;
  s->err = err;
  children.swap(s->children);
  s->cv.notify_all();
  // One at a time, each taken out under the lock, so that a registration destroyed before its
  // turn removes it and one destroyed during its call can wait for it.
  s->callbackThread = std::this_thread::get_id();
  while (!s->callbacks.empty()) {
    auto first = s->callbacks.begin();
    s->runningCallback = first->first;
    auto fn = std::move(first->second);
    s->callbacks.erase(first);
    lock.unlock();
    fn();
    // Destroys what the callback captured outside the lock and before runningCallback is cleared,
    // so a waiting ~Registration resumes only once the captures are gone too.
    fn = nullptr;
    lock.lock();
    s->runningCallback = 0;
    s->callbackDone.notify_all();
  }
  // Children are ended after the unlock, so this never holds the mutexes of parent and child
  // together.
  lock.unlock();
  for (auto& weak : children) {
    if (auto child = weak.lock()) finish(child, err);
  }
}

bool deadlinePassed(const Context::State& s) { return s.deadline && Context::Clock::now() >= *s.deadline; }

}  // namespace

Context Context::Background() {
  static const auto kBackground = [] {
    auto s = std::make_shared<State>();
    // Makes Cancel() do nothing on this state, which every Background() caller shares.
    s->cancellable = false;
    return s;
  }();
  return Context(kBackground);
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
      // Drops expired children now and then instead of at each call: if 12 of 16 survive, the next
      // purge comes at 24 entries; if 3 survive, at 16 again.
      if (state_->children.size() >= state_->childrenPurgeAt) {
        std::erase_if(state_->children, [](const auto& w) { return w.expired(); });
        state_->childrenPurgeAt = std::max<std::size_t>(16, state_->children.size() * 2);
      }
      state_->children.push_back(child);
    }
  }
  // finish() has already taken the parent's list of children and would not reach this one, so it
  // gets the error here.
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
  // A later deadline than the inherited one changes nothing and needs no timer: with 10 s left on
  // the parent, a request for 30 s keeps the 10 s.
  if (sooner) {
    // The weak pointer lets the state die before its deadline; a strong one would keep it alive in
    // the queue, and ~State could not cancel the entry.
    auto timer = TimerService::Instance().Schedule(deadline, [weak = std::weak_ptr(child.state_)] {
      if (auto s = weak.lock()) finish(s, Error::DeadlineExceeded());
    });
    std::lock_guard lock(child.state_->mu);
    child.state_->deadlineTimer = std::move(timer);
  }
  return child;
}

Context Context::WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }

void Context::Cancel() const {
  if (state_->cancellable) finish(state_, Error::Cancelled());
}

bool Context::Done() const { return Err().has_value(); }

// May end the context itself when the deadline has passed, and then the OnDone callbacks run on
// the calling thread. Done() and WaitFor() come through here too.
std::optional<Error> Context::Err() const {
  {
    std::lock_guard lock(state_->mu);
    if (state_->err || !deadlinePassed(*state_)) return state_->err;
  }
  // The timer may not have run yet; the deadline is authoritative.
  finish(state_, Error::DeadlineExceeded());
  // Reads the error back because a concurrent Cancel() may have ended the context first.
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
  // Asked after the lock is released, since Err() takes the same mutex.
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
  // Called without the lock, so fn may use this context.
  fn();
  return std::make_unique<Registration>(state_, 0);
}

Context::State::~State() {
  if (deadlineTimer && TimerService::Alive()) TimerService::Instance().Cancel(deadlineTimer, false);
}

Context::Registration::~Registration() {
  if (id_ == 0) return;  // its call ran in OnDone
  if (auto s = state_.lock()) {
    std::unique_lock lock(s->mu);
    // If the erase succeeds, the call had not started and never will. On the callback's own
    // thread, waiting could mean a callback waiting for itself.
    if (s->callbacks.erase(id_) > 0 || s->callbackThread == std::this_thread::get_id()) return;
    s->callbackDone.wait(lock, [&] { return s->runningCallback != id_; });
  }
}

}  // namespace halvern::util
