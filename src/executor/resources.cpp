/*
 * Runs the configured generator script and decodes its trimmed standard output. A broker error, a
 * non-zero exit code and undecodable output share one warning text and differ only in the logged
 * field.
 */
#include "executor/resources.h"

#include "logging/logger.h"
#include "model/broker_error.h"

namespace halvern::executor {

std::vector<model::Resource> ResourcesProvider::GetResources() const {
  const std::string& generator = config_.bootstrap.resourcesGenerator;
  if (generator.empty()) return {};
  logging::Debug("resources command", {{"script", generator}});
  model::ExecutionResult result;
  try {
    result = bootstrapExec_.ExecuteScript(generator);
  } catch (const model::BrokerError& e) {
    logging::Warn("Execute command failed", {{"script", generator}, {"error", e.Text()}});
    return {};
  }
  if (result.exitCode != 0) {
    logging::Warn("Execute command failed", {{"script", generator}, {"stderr", result.stdErr}});
    return {};
  }
  auto resources = model::DecodeResources(config::TrimSpace(result.stdOut));
  if (!resources) {
    logging::Warn("Execute command failed", {{"script", generator}, {"error", resources.error()}});
    return {};
  }
  // Dereferencing gives an lvalue, so without the explicit move the whole list would be copied.
  return std::move(*resources);
}

}  // namespace halvern::executor
