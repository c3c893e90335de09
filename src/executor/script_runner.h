#pragma once

#include <string>

#include "model/execution_result.h"

namespace halvern::executor {

// How the providers run their generator scripts: ProviderScriptRunner in the broker, a stand-in
// where a test needs a failure the real scripts cannot give.
class ScriptRunner {
 public:
  virtual ~ScriptRunner() = default;
  // Runs a configured bootstrap generator script. Throws model::BrokerError when the script
  // cannot be started or exceeds its time limit.
  virtual model::ExecutionResult ExecuteScript(const std::string& script) const = 0;
};

}  // namespace halvern::executor
