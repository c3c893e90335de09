#include "app/assembly.h"

#include "logging/logger.h"

namespace halvern::app {

// The components the broker is made of do not exist in this build yet, so a start ends here
// with the same record and status as a failed assembly.
int assembleAndRun(const config::Config& /*config*/) {
  logging::Error("Failed to initialize broker",
                 {{"error", "the broker cannot run yet: component assembly is not part of this build"}});
  return 1;
}

}  // namespace halvern::app
