#pragma once

#include "executor/action_executor.h"
#include "executor/command_executor.h"

namespace halvern::executor {

// Runs the command unchanged with the request's variables and time limit (checkout, checkin,
// rotate, verification). A non-zero exit code is a result, not an error.
class DefaultActionExecutor : public ActionExecutor {
 public:
  explicit DefaultActionExecutor(const CommandExecutor& exec) : cmdExec(exec) {}

  model::ExecutionResult ExecuteResourceAction(const model::Request& request,
                                               const std::string& command) const override;

  const CommandExecutor& cmdExec;
};

}  // namespace halvern::executor
