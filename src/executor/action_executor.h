#pragma once

#include <string>

#include "model/execution_result.h"
#include "model/request.h"

namespace halvern::executor {

// Runs the action of a request once its command line is known. Shared by request tasks.
class ActionExecutor {
 public:
  virtual ~ActionExecutor() = default;
  // Returns the result (never absent); throws model::BrokerError.
  virtual model::ExecutionResult ExecuteResourceAction(const model::Request& request,
                                                       const std::string& command) const = 0;
};

}  // namespace halvern::executor
