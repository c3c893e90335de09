#pragma once

#include <functional>

#include "platform/service_host.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"

namespace halvern::app {

// Runs the broker until the context is cancelled; its error or success.
using RunWithContext = std::function<util::Status(const util::Context&)>;

// What becomes of a broker that has not stopped three minutes after the service was told to stop.
enum class StuckRunner {
  EndProcess,  // the process ends once the service has reported stopped
  Join,        // the service's handler waits for it when destroyed (tests)
};

// Runs the broker as the Windows service "Halvern Broker" until the service manager stops it.
// Returns the dispatcher's error, or success.
util::Status RunService(RunWithContext runWithContext);
// The same on a given platform and clock.
util::Status RunService(RunWithContext runWithContext, platform::ServiceHost& host, util::Clock& clock,
                        StuckRunner whenStuck = StuckRunner::EndProcess);

}  // namespace halvern::app
