#pragma once

#include <map>
#include <memory>

#include "executor/action_executor.h"
#include "model/enums.h"
#include "model/request.h"
#include "script/command_retriever.h"
#include "util/error.h"

namespace halvern::executor {

// The entry into request execution: builds the command line with the builder of the request's
// category (resolving and downloading the script), then runs it with the executor of its action
// type.
class RequestExecutor {
 public:
  using CommandRetrieverMap =
      std::map<model::ActionCategory, std::shared_ptr<const script::CommandRetriever>>;
  using ActionExecutorMap = std::map<model::ActionType, std::shared_ptr<const ActionExecutor>>;

  RequestExecutor(CommandRetrieverMap retrievers, ActionExecutorMap executors)
      : commandRetrievers(std::move(retrievers)), actionExecutors(std::move(executors)) {}

  // Throws model::BrokerError from the builders, resolvers and executors; a category, action type
  // or script source that has no entry is an error value.
  util::Result<model::ExecutionResult> ExecuteRequest(const model::Request& request) const;

  const CommandRetrieverMap commandRetrievers;
  const ActionExecutorMap actionExecutors;
};

// The dispatch tables of the broker: "permission" to the permission builder; "scan", "rotate" and
// "verification" to the single-action builder; "upload" to the upload builder.
RequestExecutor::CommandRetrieverMap DefaultCommandRetrievers(
    std::shared_ptr<const script::CommandRetriever> permission,
    std::shared_ptr<const script::CommandRetriever> singleAction,
    std::shared_ptr<const script::CommandRetriever> upload);
// CHECKOUT, CHECKIN, ROTATE and VERIFICATION to the default executor; SCAN and UPLOAD to theirs.
RequestExecutor::ActionExecutorMap DefaultActionExecutors(std::shared_ptr<const ActionExecutor> defaultExec,
                                                          std::shared_ptr<const ActionExecutor> scanExec,
                                                          std::shared_ptr<const ActionExecutor> uploadExec);

}  // namespace halvern::executor
