/*
 * Finds the broker's name by trying the generator script, then the host name, then a fixed word. A
 * generator failure is logged as a warning and the search goes on.
 */
#include "executor/name.h"

#include "logging/logger.h"
#include "model/broker_error.h"

namespace halvern::executor {

std::string NameProvider::GetBrokerName() const {
  const std::string& generator = config_.bootstrap.brokerNameGenerator;
  if (!generator.empty()) {
    logging::Debug("Broker name command", {{"script", generator}});
    try {
      model::ExecutionResult result = runner_.ExecuteScript(generator);
      // Exit code 0 settles the name, so an empty output does not lead on to the host name.
      if (result.exitCode == 0) return config::TrimSpace(result.stdOut);
      logging::Warn("Executing name script failed", {{"script", generator}, {"stderr", result.stdErr}});
    } catch (const model::BrokerError& e) {
      // A timeout or failed start arrives here as a BrokerError and is treated like a non-zero
      // exit code.
      logging::Warn("Executing name script failed", {{"script", generator}, {"error", e.Text()}});
    }
  }

  // What the "hostname" command prints, without starting one (some milliseconds at every bootstrap).
  logging::Debug("Broker name command: asking the operating system for the host name");
  const std::optional<std::string> name = OSHostname();
  if (!name) {
    logging::Debug("Broker name command: the operating system gave no host name; using \"unknown\"");
    return "unknown";
  }
  return config::TrimSpace(*name);
}

}  // namespace halvern::executor
