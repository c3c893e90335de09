/*
 * Hands the command to the shared CommandExecutor with a background context, so the request's own
 * time limit governs the run, not a caller's cancellation.
 */
#include "executor/default_action_executor.h"

namespace halvern::executor {

model::ExecutionResult DefaultActionExecutor::ExecuteResourceAction(const model::Request& request,
                                                                    const std::string& command) const {
  return cmdExec.Execute(util::Context::Background(), command, DecodeEnvironment(request),
                         request.GetExpectedScriptTimeoutSeconds());
}

}  // namespace halvern::executor
