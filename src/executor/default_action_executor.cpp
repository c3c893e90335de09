#include "executor/default_action_executor.h"

namespace halvern::executor {

model::ExecutionResult DefaultActionExecutor::ExecuteResourceAction(const model::Request& request,
                                                                    const std::string& command) const {
  return CmdExec.ExecuteCtx(util::Context::Background(), command, decodeEnvironment(request),
                            request.GetExpectedScriptTimeoutSeconds());
}

}  // namespace halvern::executor
