#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "util/error.h"

namespace halvern::util {

// Cancellation plus an optional deadline, shared by a tree of contexts: cancelling a parent
// cancels its children, and a child never outlives its parent's deadline. Copies share state.
// Deadlines run on the steady clock; the timer thread ends a context when its deadline passes, so
// OnDone callbacks fire for deadlines as well as for Cancel.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Context Background();

  Context WithCancel() const;
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const;

  // Ends this context and all of its children with the Cancelled error. Idempotent.
  void Cancel() const;

  bool Done() const;
  // Cancelled or deadline exceeded once Done(); std::nullopt before.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (zero once passed), or nullopt without deadline.
  std::optional<Clock::duration> Remaining() const;

  // Blocks until Done().
  void Wait() const;
  // Blocks until Done() or the time has passed; returns Done().
  bool WaitFor(Clock::duration d) const;
  // Cancellable sleep: true when the whole duration passed, false when the context ended first.
  bool SleepFor(Clock::duration d) const;

  // Runs fn once when the context ends (at once if it already has). The returned handle
  // unregisters fn when reset or destroyed; if fn is running on another thread then, the
  // destruction waits for it to return (as std::stop_callback does), so fn may use what outlives
  // its handle. fn must not wait for a thread that destroys its handle.
  class Registration;
  [[nodiscard]] std::unique_ptr<Registration> OnDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

class Context::Registration {
 public:
  Registration(std::weak_ptr<State> s, std::uint64_t id) : state_(std::move(s)), id_(id) {}
  ~Registration();
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  std::weak_ptr<State> state_;
  std::uint64_t id_;
};

}  // namespace halvern::util
