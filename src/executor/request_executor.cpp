/*
 * Dispatches a request through two independent tables: its category picks who builds the command
 * line, its action type picks who runs it. The functions at the end fill those tables.
 */
#include "executor/request_executor.h"

#include "logging/quote.h"

namespace halvern::executor {

util::Result<model::ExecutionResult> RequestExecutor::ExecuteRequest(const model::Request& request) const {
  model::ActionCategory category = request.EffectiveCategory();
  auto retriever = commandRetrievers.find(category);
  // An unknown category stops here, before any script is resolved.
  if (retriever == commandRetrievers.end()) {
    return util::Fail("no command retriever for action category " + logging::Quoted(category));
  }
  // The script is resolved, and downloaded, before the action type is looked at.
  auto command = retriever->second->GetCommand(request);
  // A failed retrieval returns its error, and no executor is looked up or run.
  if (!command) return util::Fail(command.error());

  model::ActionType actionType = request.GetActionType();
  auto executor = actionExecutors.find(actionType);
  if (executor == actionExecutors.end()) {
    return util::Fail("no action executor for action type " + logging::Quoted(actionType));
  }
  // A BrokerError thrown by the executor is not caught here, so callers must handle both it and
  // the error value.
  return executor->second->ExecuteResourceAction(request, *command);
}

RequestExecutor::CommandRetrieverMap DefaultCommandRetrievers(
    std::shared_ptr<const script::CommandRetriever> permission,
    std::shared_ptr<const script::CommandRetriever> singleAction,
    std::shared_ptr<const script::CommandRetriever> upload) {
  // singleAction is copied because three entries share it; moving it into the first would leave
  // null pointers in the others. The other two appear once and can be moved.
  return {
      {std::string(model::kCategoryPermission), std::move(permission)},
      {std::string(model::kCategoryScan), singleAction},
      {std::string(model::kCategoryRotate), singleAction},
      {std::string(model::kCategoryVerification), singleAction},
      {std::string(model::kCategoryUpload), std::move(upload)},
  };
}

// The keys here are action types, not categories. With the default tables, a request of category
// "scan" and type SCAN has its command built by the single-action retriever and run by scanExec.
RequestExecutor::ActionExecutorMap DefaultActionExecutors(std::shared_ptr<const ActionExecutor> defaultExec,
                                                          std::shared_ptr<const ActionExecutor> scanExec,
                                                          std::shared_ptr<const ActionExecutor> uploadExec) {
  return {
      {std::string(model::kActionCheckout), defaultExec},
      {std::string(model::kActionCheckin), defaultExec},
      {std::string(model::kActionRotate), defaultExec},
      {std::string(model::kActionVerification), defaultExec},
      {std::string(model::kActionScan), std::move(scanExec)},
      {std::string(model::kActionUpload), std::move(uploadExec)},
  };
}

}  // namespace halvern::executor
