/*
 * Sends service state to systemd as datagrams, or does nothing when no notification socket is
 * named in the environment. The constructor prepares the socket and address, and state changes and
 * watchdog pings alike then leave through one send routine. Socket and address are written before
 * the watchdog thread starts and stay fixed until it has been joined, so both threads read them
 * without a lock. Failures never reach the caller: they end in a log warning.
 */
#include "platform/posix/systemd_notifier.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

#include "logging/logger.h"
#include "util/context.h"
#include "util/error.h"
#include "util/thread_name.h"

namespace halvern::platform {
namespace {

constexpr char kSocketVariable[] = "NOTIFY_SOCKET";
constexpr char kWatchdogVariable[] = "WATCHDOG_USEC";
constexpr char kWatchdogPidVariable[] = "WATCHDOG_PID";

class NoNotifier final : public ServiceNotifier {
 public:
  void Ready() override {}
  void Stopping() override {}
};

class SystemdNotifier final : public ServiceNotifier {
 public:
  SystemdNotifier(const std::string& socketPath, std::chrono::microseconds watchdog, util::Clock& clock)
      : stop_(util::Context::Background().WithCancel()) {
    if (auto s = open(socketPath); !s) report(s.error());
    if (fd_ >= 0 && watchdog.count() > 0) {
      // The loop sleeps before it sends, so with a 60 s watchdog the first ping leaves after 30 s.
      // The clock is held by reference and must outlive the notifier.
      watchdog_ = std::thread([this, interval = watchdog / 2, &clock] {
        util::NameThisThread("watchdog");
        while (clock.SleepFor(stop_, interval)) send("WATCHDOG=1");
      });
    }
  }

  ~SystemdNotifier() override {
    // The order matters: cancelling ends the sleep, joining waits for a ping in progress, and only
    // then may the descriptor close. Closed earlier, its number could be reused while the thread
    // still sends on it.
    stop_.Cancel();
    if (watchdog_.joinable()) watchdog_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  SystemdNotifier(const SystemdNotifier&) = delete;
  SystemdNotifier& operator=(const SystemdNotifier&) = delete;

  void Ready() override {
    // The flag is set before the send, so a failed send is not tried again by a later call.
    if (!ready_.exchange(true)) send("READY=1");
  }
  void Stopping() override {
    if (!stopping_.exchange(true)) send("STOPPING=1");
  }
  // One line: a line feed would start another assignment.
  void Status(const std::string& text) override {
    std::string line = text;
    for (char& c : line) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    send("STATUS=" + line);
  }

 private:
  util::Status open(const std::string& path) {
    if (path.empty() || (path[0] != '/' && path[0] != '@')) {
      return util::Fail("unsupported notification socket \"" + path + "\"");
    }
    // An exact fit is refused too, which leaves room for the terminating zero of a file path.
    if (path.size() >= sizeof(addr_.sun_path)) return util::Fail("notification socket path too long");
    addr_.sun_family = AF_UNIX;
    std::memcpy(addr_.sun_path, path.data(), path.size());
    // An abstract name has no terminating zero and counts exactly its own length.
    if (path[0] == '@') addr_.sun_path[0] = '\0';
    // "/run/n" counts 6 bytes plus its zero, "@abc" just 4 with the leading zero byte included.
    addrLen_ =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path[0] == '/' ? 1 : 0));
    // The socket is not connected, so a missing listener shows up at the first send, not here.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return util::Fail("notification socket: " + std::generic_category().message(errno));
    return {};
  }

  void send(std::string_view message) {
    if (fd_ < 0) return;
    ssize_t n = -1;
    do {
      n = ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&addr_), addrLen_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      report(util::Error::Wrap("notify " + std::string(message),
                               util::Error(std::generic_category().message(errno))));
    }
  }

  // Once: a watchdog that cannot reach systemd would repeat it every few seconds.
  void report(const util::Error& error) {
    // Failures of open and of send share this flag, and the atomic exchange lets just one of two
    // threads log.
    if (!warned_.exchange(true)) logging::Warn("Could not notify the service manager", {{"error", error}});
  }

  int fd_ = -1;
  sockaddr_un addr_{};
  socklen_t addrLen_ = 0;
  std::atomic<bool> ready_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> warned_{false};
  util::Context stop_;
  std::thread watchdog_;
};

// WATCHDOG_USEC applies to this process only when WATCHDOG_PID is unset or names it.
std::chrono::microseconds watchdogInterval() {
  if (const char* pid = std::getenv(kWatchdogPidVariable); pid != nullptr && *pid != '\0') {
    if (std::string_view(pid) != std::to_string(::getpid())) return {};
  }
  const char* usec = std::getenv(kWatchdogVariable);
  if (usec == nullptr) return {};
  std::uint64_t value = 0;
  const std::string_view text(usec);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number: "30s" stops at the "s" and yields zero, which means no
  // watchdog thread.
  if (ec != std::errc() || end != text.data() + text.size()) return {};
  return std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(value));
}

}  // namespace

std::unique_ptr<ServiceNotifier> NewSystemdNotifier(const std::string& socketPath,
                                                    std::chrono::microseconds watchdogInterval,
                                                    util::Clock& clock) {
  return std::make_unique<SystemdNotifier>(socketPath, watchdogInterval, clock);
}

std::unique_ptr<ServiceNotifier> NewServiceNotifier(util::Clock& clock) {
  const char* socket = std::getenv(kSocketVariable);
  if (socket == nullptr || *socket == '\0') return std::make_unique<NoNotifier>();
  return NewSystemdNotifier(socket, watchdogInterval(), clock);
}

}  // namespace halvern::platform
