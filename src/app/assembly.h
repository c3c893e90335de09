#pragma once

#include "config/config.h"
#include "util/context.h"
#include "util/error.h"

namespace halvern::app {

// Builds every component from the configuration and runs the broker in the foreground until a
// signal stops it. Returns the exit status.
int AssembleAndRun(const config::Config& config);

// The same under the service manager, until ctx ends: the error of a broker that could not be
// built or ended by itself.
util::Status AssembleAndRunWithContext(const config::Config& config, const util::Context& ctx);

}  // namespace halvern::app
