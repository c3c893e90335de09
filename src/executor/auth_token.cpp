/*
 * Picks the authentication header value from the bootstrap settings, running the generator script
 * if there is one.
 */
#include "executor/auth_token.h"

#include <fmt/format.h>

#include "model/broker_error.h"

namespace halvern::executor {

std::string AuthTokenProvider::GetAuthToken() const {
  const config::Bootstrap& bootstrap = config_.bootstrap;
  // A configured generator is final: if it fails, the literal token is not tried.
  if (!bootstrap.authenticationTokenGenerator.empty()) {
    model::ExecutionResult result = bootstrapExec_.ExecuteScript(bootstrap.authenticationTokenGenerator);
    // The output is used as it stands, without the "TOKEN " prefix added below, so the script must
    // print the whole header value.
    if (result.exitCode == 0) return config::TrimSpace(result.stdOut);
    throw model::BrokerError(
        fmt::format("Authentication token script {} failed with exit value {}. Standard error "
                    "output: \n{}",
                    bootstrap.authenticationTokenGenerator, result.exitCode, result.stdErr),
        model::Status::Fail, model::ErrorReason::BrokerConfig);
  }
  if (!bootstrap.authenticationToken.empty()) {
    return config::TrimSpace("TOKEN " + bootstrap.authenticationToken);
  }
  throw model::BrokerError("No authentication token specified", model::Status::Fail,
                           model::ErrorReason::BrokerConfig);
}

}  // namespace halvern::executor
