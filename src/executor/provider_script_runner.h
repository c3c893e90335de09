#pragma once

#include "executor/bootstrap_executor.h"
#include "executor/command_executor.h"
#include "executor/script_runner.h"

namespace halvern::executor {

// Runs the providers' generator scripts through the BootstrapExecutor and their plain commands
// through the CommandExecutor, with a context that is never cancelled.
class ProviderScriptRunner : public ScriptRunner {
 public:
  ProviderScriptRunner(const BootstrapExecutor& bootstrapExec, const CommandExecutor& cmdExec)
      : bootstrapExec_(bootstrapExec), cmdExec_(cmdExec) {}

  model::ExecutionResult ExecuteScript(const std::string& script) const override {
    return bootstrapExec_.ExecuteScript(script);
  }
  model::ExecutionResult ExecuteCommand(const std::string& commandLine,
                                        std::int64_t timeoutSeconds) const override {
    return cmdExec_.Execute(util::Context::Background(), commandLine, {}, timeoutSeconds);
  }

 private:
  const BootstrapExecutor& bootstrapExec_;
  const CommandExecutor& cmdExec_;
};

}  // namespace halvern::executor
