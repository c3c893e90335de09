#pragma once

#include <cstdint>
#include <string>

#include "model/execution_result.h"

namespace halvern::httpclient {

// How the providers run their generator scripts and the "hostname" command. Command execution
// lives in the executor folder, which builds on this one, so it implements this interface
// (executor::ProviderScriptRunner) instead of the providers reaching for it.
class ScriptRunner {
 public:
  virtual ~ScriptRunner() = default;
  // Runs a configured bootstrap generator script. Throws model::BrokerError when the script
  // cannot be started or exceeds its time limit.
  virtual model::ExecutionResult ExecuteScript(const std::string& script) const = 0;
  // Runs a command line without extra environment under a time limit. Throws as above.
  virtual model::ExecutionResult ExecuteCommand(const std::string& commandLine,
                                                std::int64_t timeoutSeconds) const = 0;
};

}  // namespace halvern::httpclient
