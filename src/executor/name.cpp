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
      if (result.exitCode == 0) return config::TrimSpace(result.stdOut);
      logging::Warn("Executing name script failed", {{"script", generator}, {"stderr", result.stdErr}});
    } catch (const model::BrokerError& e) {
      logging::Warn("Executing name script failed", {{"script", generator}, {"error", e.Text()}});
    }
  }

  logging::Debug("Broker name command: hostname");
  try {
    model::ExecutionResult result = runner_.ExecuteCommand("hostname", kHostnameTimeoutSeconds);
    if (result.exitCode == 0) return config::TrimSpace(result.stdOut);
  } catch (const model::BrokerError& e) {
    logging::Debug("Broker name command: hostname failed", {{"error", e.Text()}});
  }

  logging::Debug("Broker name command: asking the operating system for the host name");
  return OSHostname().value_or("unknown");
}

}  // namespace halvern::executor
