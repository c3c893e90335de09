/*
 * Parks a thread until another wakes it or a deadline passes. One build polls an eventfd, and a
 * socket if given; the other uses a condition variable and ignores the socket. In both, a wake is
 * remembered until a Wait consumes it, so a Wake that comes first is not lost, and several before
 * one Wait count as one.
 */
#include "mqtt5/waiter.h"

#ifdef HALVERN_MQTT5_CALLER_IO
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#endif

namespace halvern::mqtt5 {

namespace {

// The thread's own reference goes when it exits; a waker still holding a copy keeps the waiter
// usable.
thread_local std::shared_ptr<Waiter> thisThreadsWaiter;

}  // namespace

util::Result<std::shared_ptr<Waiter>> Waiter::ForThisThread() {
  if (!thisThreadsWaiter) {
    auto made = Make();
    if (!made) return made;
    thisThreadsWaiter = std::move(*made);
  }
  return thisThreadsWaiter;
}

const Waiter* Waiter::OfThisThread() { return thisThreadsWaiter.get(); }

#ifdef HALVERN_MQTT5_CALLER_IO

util::Result<std::shared_ptr<Waiter>> Waiter::Make() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return util::Fail("create wake-up eventfd: " + std::system_category().message(errno));
  std::shared_ptr<Waiter> waiter(new Waiter());
  waiter->eventFd_ = fd;
  return waiter;
}

Waiter::~Waiter() { ::close(eventFd_); }

void Waiter::Wake() {
  const std::uint64_t one = 1;
  // Fails only when the counter is saturated, which is woken all the same.
  [[maybe_unused]] const auto n = ::write(eventFd_, &one, sizeof one);
}

Waiter::Ready Waiter::Wait(int socket, bool wantWrite,
                           std::optional<std::chrono::steady_clock::time_point> deadline) {
  pollfd fds[2] = {{eventFd_, POLLIN, 0},
                   {socket, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0}};
  int timeout = -1;
  if (deadline) {
    // With 1.2 ms left the timeout becomes 2; with the deadline past it is 0 and poll only looks.
    const auto left = *deadline - std::chrono::steady_clock::now();
    // Rounded up: waking before the deadline would only wait again.
    timeout = left <= std::chrono::steady_clock::duration::zero()
                  ? 0
                  : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  }
  const int n = ::poll(fds, socket >= 0 ? 2 : 1, timeout);
  Ready ready;
  // Timeout or a failed poll, such as one interrupted by a signal: nothing is ready, and the
  // caller must check its own condition again.
  if (n <= 0) return ready;
  if (fds[0].revents & POLLIN) {
    // The read resets the counter; otherwise every later poll would return at once.
    std::uint64_t count = 0;
    [[maybe_unused]] const auto r = ::read(eventFd_, &count, sizeof count);
  }
  if (socket >= 0) {
    // Errors and hang-ups count as readable so that the caller's next read meets them.
    ready.readable = (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    ready.writable = (fds[1].revents & POLLOUT) != 0;
  }
  return ready;
}

#else

util::Result<std::shared_ptr<Waiter>> Waiter::Make() { return std::shared_ptr<Waiter>(new Waiter()); }
Waiter::~Waiter() = default;

void Waiter::Wake() {
  {
    // Set under the lock, so a wake cannot slip between the waiting thread's check of woken_ and
    // its sleep.
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_one();
}

Waiter::Ready Waiter::Wait(int, bool, std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  if (deadline) {
    cv_.wait_until(lock, *deadline, [&] { return woken_; });
  } else {
    cv_.wait(lock, [&] { return woken_; });
  }
  woken_ = false;
  return {};
}

#endif

}  // namespace halvern::mqtt5
