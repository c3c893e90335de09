#pragma once

#include <string>

#include "config/config.h"
#include "executor/command_executor.h"
#include "model/execution_result.h"

namespace halvern::executor {

// Time limit of a bootstrap generator script (token, broker name, resource list).
inline constexpr std::int64_t kBootstrapScriptTimeoutSeconds = 60;

// Runs the bootstrap generator scripts named in the configuration.
class BootstrapExecutor {
 public:
  BootstrapExecutor(const config::Config& cfg, const CommandExecutor& exec) : config(cfg), cmdExec(exec) {}

  // Runs the script (a name in the bootstrap scripts directory, or an absolute path) in the
  // bootstrap execution environment, without extra variables. Throws what Execute throws; the
  // caller decides what a non-zero exit code means.
  model::ExecutionResult ExecuteScript(const std::string& script) const;

  // The command line ExecuteScript runs for the script.
  std::string CommandFor(const std::string& script) const;

  const config::Config& config;
  const CommandExecutor& cmdExec;
};

// The absolute path of script: unchanged when already absolute, otherwise joined to scriptsDir,
// cleaned, and made absolute against the working directory (empty when that fails).
std::string ResolveScriptPath(const std::string& scriptsDir, const std::string& script);

}  // namespace halvern::executor
