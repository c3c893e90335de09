#include "executor/name.h"

#include "logging/logger.h"
#include "model/broker_error.h"

namespace halvern::executor {

std::string NameProvider::GetBrokerName() const {
  const std::string& generator = config_.Bootstrap.BrokerNameGenerator;
  if (!generator.empty()) {
    logging::Debug("Broker name command", {{"script", generator}});
    try {
      model::ExecutionResult result = runner_.ExecuteScript(generator);
      if (result.ExitCode == 0) return config::TrimSpace(result.StdOut);
      logging::Warn("Executing name script failed", {{"script", generator}, {"stderr", result.StdErr}});
    } catch (const model::BrokerError& e) {
      logging::Warn("Executing name script failed", {{"script", generator}, {"error", e.Text()}});
    }
  }

  logging::Debug("Broker name command: hostname");
  try {
    model::ExecutionResult result = runner_.ExecuteCommand("hostname", kHostnameTimeoutSeconds);
    if (result.ExitCode == 0) return config::TrimSpace(result.StdOut);
  } catch (const model::BrokerError& e) {
    logging::Debug("Broker name command: hostname failed", {{"error", e.Text()}});
  }

  logging::Debug("Broker name command: asking the operating system for the host name");
  return OSHostname().value_or("unknown");
}

}  // namespace halvern::executor
