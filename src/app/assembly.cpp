#include "app/assembly.h"

#include "app/service_host.h"
#include "app/wire.h"
#include "logging/logger.h"
#include "platform/service_control.h"

namespace halvern::app {

int assembleAndRun(const config::Config& config) {
  auto broker = wire(config);
  if (!broker) {
    logging::Error("Failed to initialize broker", {{"error", broker.error()}});
    return 1;
  }
  const Runner& runner = (*broker)->runner();

  auto isService = platform::NewServiceControl()->IsWindowsService();
  if (!isService) {
    logging::Warn("Could not detect Windows service context; assuming foreground",
                  {{"error", isService.error()}});
  } else if (*isService) {
    auto served = RunService([&runner](const util::Context& ctx) { return runner.runWithContext(ctx); });
    if (!served) {
      logging::Error("Windows service exited with error", {{"error", served.error()}});
      return 1;
    }
    return 0;
  }

  if (auto ran = runner.Run(); !ran) {
    logging::Error("Broker exited with error", {{"error", ran.error()}});
    return 1;
  }
  return 0;
}

}  // namespace halvern::app
