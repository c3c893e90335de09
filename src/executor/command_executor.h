#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "model/execution_result.h"
#include "model/request.h"
#include "util/context.h"

namespace halvern::executor {

// The most of a script's standard output that is kept: more than any credential can be (an MQTT
// message of the service carries at most 128 KB), and more than any generator script prints. The
// rest is read and discarded; ExecutionResult::StdOutBytes tells the whole length.
inline constexpr std::size_t kMaxStdOutBytes = std::size_t{1} << 20;
// The most of a script's standard error that is kept for the error log; a longer text ends with
// a note of its whole length.
inline constexpr std::size_t kMaxStdErrBytes = std::size_t{1} << 20;

// Runs one command line as a child process. One instance is shared by every caller.
class CommandExecutor {
 public:
  CommandExecutor() = default;
  // Every run also ends (its child killed) once stop ends: for the scripts that outlive the
  // drain at shutdown, whatever context their caller gave.
  explicit CommandExecutor(util::Context stop) : stop_(std::move(stop)) {}
  virtual ~CommandExecutor() = default;

  // Splits the command line, runs the program with the broker's environment (less its secret
  // settings, config::IsSecretVariable) plus env (a request variable replaces an inherited one),
  // and captures its exit code and both streams up to kMaxStdOutBytes and kMaxStdErrBytes.
  // A non-zero exit code is an ordinary result. Throws model::BrokerError (FAIL,
  // COMMAND_EXECUTION) when the run does not finish within timeoutSeconds or cannot be started.
  virtual model::ExecutionResult Execute(const util::Context& ctx, const std::string& command,
                                         const model::StringMap& env, std::int64_t timeoutSeconds) const;

 private:
  std::optional<util::Context> stop_;
};

// The child's environment for a request: its decoded variables, then its encrypted ones (already
// decrypted by the pipeline) replacing those of the same name. A new map; the request keeps its own.
model::StringMap DecodeEnvironment(const model::Request& request);

}  // namespace halvern::executor
