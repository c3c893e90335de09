#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/service_notifier.h"
#include "util/clock.h"

namespace halvern::platform {

// Notifies systemd on the datagram socket at socketPath (a path, or an abstract name written
// with a leading "@"). With a watchdog interval above zero it pings at half of it.
std::unique_ptr<ServiceNotifier> NewSystemdNotifier(const std::string& socketPath,
                                                    std::chrono::microseconds watchdogInterval,
                                                    util::Clock& clock);

}  // namespace halvern::platform
