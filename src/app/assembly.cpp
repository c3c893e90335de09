/*
 * Wires a broker from the configuration and runs its runner. One entry point reports failures
 * itself and returns an exit code; the other runs under a caller's context and returns the error.
 */
#include "app/assembly.h"

#include "app/run_broker.h"
#include "app/wire.h"
#include "logging/logger.h"

namespace halvern::app {

int AssembleAndRun(const config::Config& config) {
  auto broker = Wire(config);
  // Must precede the general branch, which would log a fatal error and return 1.
  if (!broker && broker.error().Is(util::ErrorKind::Fatal)) return ReportFatalStartupError(broker.error());
  if (!broker) {
    logging::Error("Failed to initialize broker", {{"error", broker.error()}});
    return 1;
  }
  if (auto ran = (*broker)->Runner().Run(); !ran) {
    logging::Error("Broker exited with error", {{"error", ran.error()}});
    return 1;
  }
  return 0;
}

util::Status AssembleAndRunWithContext(const config::Config& config, const util::Context& ctx) {
  auto broker = Wire(config);
  // Fatal errors go back without the added prefix.
  if (!broker && broker.error().Is(util::ErrorKind::Fatal)) return util::Fail(broker.error());
  if (!broker) return util::Wrap("initialize broker", broker.error());
  return (*broker)->Runner().RunWithContext(ctx);
}

}  // namespace halvern::app
