#pragma once

#include "config/config.h"

namespace halvern::app {

// Builds every component from the configuration and runs the broker until it stops, in the
// foreground or under the service manager. Returns the exit status.
int assembleAndRun(const config::Config& config);

}  // namespace halvern::app
