#include "platform/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <memory>
#include <mutex>

namespace halvern::platform {
namespace {

// The self-pipe that the signal handler writes the signal's number into: the only thing a handler
// may safely do. Written by any thread the signal lands on; read by the waiter.
int signalPipe[2] = {-1, -1};

void onSignal(int signal) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signal);
  // Non-blocking: a pipe full of unread signals drops the new one, as the first one counts.
  [[maybe_unused]] auto written = ::write(signalPipe[1], &byte, 1);
  errno = saved;
}

bool makePipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0; }

// A pipe that one wait owns together with the context callback that wakes it.
struct WakePipe {
  int fds[2] = {-1, -1};
  WakePipe() { makePipe(fds); }
  ~WakePipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;
};

}  // namespace

void SubscribeStopSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!makePipe(signalPipe)) return;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
  });
}

std::optional<int> WaitStopSignal(const util::Context& ctx) {
  auto wake = std::make_shared<WakePipe>();
  auto registration = ctx.OnDone([wake] {
    const unsigned char byte = 0;
    [[maybe_unused]] auto written = ::write(wake->fds[1], &byte, 1);
  });
  std::array<pollfd, 2> fds{pollfd{signalPipe[0], POLLIN, 0}, pollfd{wake->fds[0], POLLIN, 0}};
  while (!ctx.Done()) {
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return std::nullopt;
    if ((fds[0].revents & POLLIN) != 0) {
      unsigned char byte = 0;
      if (::read(signalPipe[0], &byte, 1) == 1) return static_cast<int>(byte);
    }
  }
  return std::nullopt;
}

}  // namespace halvern::platform
