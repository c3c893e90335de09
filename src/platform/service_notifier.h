#pragma once

#include <memory>
#include <string>

#include "util/clock.h"

namespace halvern::platform {

// Tells the service manager how the broker's start and stop go, where the manager listens.
class ServiceNotifier {
 public:
  virtual ~ServiceNotifier() = default;
  // The broker is up: its first client is subscribed. Only the first call counts.
  virtual void Ready() = 0;
  // The stop has begun. Only the first call counts.
  virtual void Stopping() = 0;
  // A one-line state for the manager's own view of the service (systemctl status); managers
  // without such a view ignore it.
  virtual void Status(const std::string& /*text*/) {}
};

// Under systemd (NOTIFY_SOCKET set): notifications on systemd's socket, and watchdog pings at half
// the interval in WATCHDOG_USEC while the notifier lives. Otherwise, and on Windows, where the
// service host reports instead, a notifier that does nothing.
std::unique_ptr<ServiceNotifier> NewServiceNotifier(util::Clock& clock = util::SystemClock());

}  // namespace halvern::platform
