#include "executor/auth_token.h"

#include <fmt/format.h>

#include "model/broker_error.h"

namespace halvern::executor {

std::string AuthTokenProvider::GetAuthToken() const {
  const config::Bootstrap& bootstrap = config_.Bootstrap;
  if (!bootstrap.AuthenticationTokenGenerator.empty()) {
    model::ExecutionResult result = bootstrapExec_.ExecuteScript(bootstrap.AuthenticationTokenGenerator);
    if (result.ExitCode == 0) return config::TrimSpace(result.StdOut);
    throw model::BrokerError(
        fmt::format("Authentication token script {} failed with exit value {}. Standard error "
                    "output: \n{}",
                    bootstrap.AuthenticationTokenGenerator, result.ExitCode, result.StdErr),
        model::Status::Fail, model::ErrorReason::BrokerConfig);
  }
  if (!bootstrap.AuthenticationToken.empty()) {
    return config::TrimSpace("TOKEN " + bootstrap.AuthenticationToken);
  }
  throw model::BrokerError("No authentication token specified", model::Status::Fail,
                           model::ErrorReason::BrokerConfig);
}

}  // namespace halvern::executor
