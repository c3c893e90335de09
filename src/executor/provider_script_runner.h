/*
 * An adapter that lets code knowing only the ScriptRunner interface, such as the name and token
 * providers, run scripts through BootstrapExecutor.
 */
#pragma once

#include "executor/bootstrap_executor.h"
#include "executor/script_runner.h"

namespace halvern::executor {

// Runs the providers' generator scripts through the BootstrapExecutor.
class ProviderScriptRunner : public ScriptRunner {
 public:
  explicit ProviderScriptRunner(const BootstrapExecutor& bootstrapExec) : bootstrapExec_(bootstrapExec) {}

  model::ExecutionResult ExecuteScript(const std::string& script) const override {
    return bootstrapExec_.ExecuteScript(script);
  }

 private:
  // Not owned: the executor must outlive this object.
  const BootstrapExecutor& bootstrapExec_;
};

}  // namespace halvern::executor
