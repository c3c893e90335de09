/*
 * Runs a command line as a child process and sorts the outcome into a result or an exception.
 * Execute splits the line, derives a context that ends on the caller's cancellation, the time
 * limit or the shutdown signal, and hands it to RunProcess. DecodeEnvironment prepares the
 * variables that a request's run receives.
 */
#include "executor/command_executor.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "config/env.h"
#include "executor/command_parser.h"
#include "logging/logger.h"
#include "model/broker_error.h"
#include "platform/process.h"

namespace halvern::executor {
namespace {

// The longest time limit taken literally; a larger one (the service may send any integer) would
// overflow the clock and end the run at once.
constexpr std::int64_t kMaxTimeLimitSeconds = std::int64_t{100} * 365 * 24 * 3600;

// The token list as one text: "[program arg1 arg2]".
std::string listText(const std::vector<std::string>& tokens) {
  return "[" + fmt::format("{}", fmt::join(tokens, " ")) + "]";
}

model::BrokerError executionError(std::string message, util::Error cause) {
  return model::BrokerError(std::move(message), model::Status::Fail, model::ErrorReason::CommandExecution,
                            std::move(cause));
}

}  // namespace

model::ExecutionResult CommandExecutor::Execute(const util::Context& ctx, const std::string& command,
                                                const model::StringMap& env,
                                                std::int64_t timeoutSeconds) const {
  auto tokens = ParseCommand(command);
  // A blank line yields no tokens, and tokens.front() below needs at least one. This case is a
  // result with exit code -1, not an exception.
  if (tokens.empty()) return model::ExecutionResult{.exitCode = -1, .stdErr = "empty command"};

  logging::Debug("executing command", {{"command", command}, {"args", listText(tokens)}});

  auto runCtx = ctx.WithTimeout(std::chrono::seconds(std::min(timeoutSeconds, kMaxTimeLimitSeconds)));
  std::unique_ptr<util::Context::Registration> stopLink;
  // The callback holds its own copy of runCtx, and stopLink keeps the registration for the length
  // of the run.
  if (stop_) stopLink = stop_->OnDone([runCtx] { runCtx.Cancel(); });
  // Releases the deadline on every way out, the thrown ones included.
  struct Release {
    const util::Context& ctx;
    ~Release() { ctx.Cancel(); }
  } release{runCtx};

  platform::ProcessSpec spec{.program = tokens.front(),
                             .args = std::vector<std::string>(tokens.begin() + 1, tokens.end()),
                             .extraEnv = env,
                             .withholdEnv = &config::IsSecretVariable,
                             .maxStdOut = kMaxStdOutBytes,
                             .maxStdErr = kMaxStdErrBytes};
  auto run = platform::RunProcess(runCtx, spec);

  // More bytes read than kept means the text was cut, so it is replaced by an excerpt that notes
  // the full length. Cut standard output gets no note; stdOutBytes carries its length.
  if (run.stdErrBytes > run.stdErr.size())
    run.stdErr = logging::Excerpt(run.stdErr, kMaxStdErrBytes, run.stdErrBytes);
  model::ExecutionResult result{
      .stdOut = std::move(run.stdOut), .stdErr = std::move(run.stdErr), .stdOutBytes = run.stdOutBytes};
  if (!run.error) {
    result.exitCode = 0;
    return result;
  }
  // The deadline is tested before the exit code, so a failed run whose time ran out is reported as
  // a timeout even if an exit code was recorded. The message shows the limit as requested, not as
  // capped.
  if (auto err = runCtx.Err(); err && err->Is(util::ErrorKind::DeadlineExceeded)) {
    throw executionError(
        fmt::format("Process executing command did not complete within {} seconds.", timeoutSeconds),
        *run.error);
  }
  // An error without an exit code, as when the program could not be started.
  if (!run.exitCode) {
    throw executionError(
        fmt::format("Executing command: {} failed with exception: {}", command, run.error->Text()),
        *run.error);
  }
  result.exitCode = *run.exitCode;
  return result;
}

model::StringMap DecodeEnvironment(const model::Request& request) {
  model::StringMap env = request.DecodedEnvironment();
  // Assignment overwrites a decoded variable of the same name; insert would keep the old value.
  for (const auto& [name, value] : request.encryptedEnvironment) env[name] = value;
  return env;
}

}  // namespace halvern::executor
