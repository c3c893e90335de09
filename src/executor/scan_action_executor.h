#pragma once

#include <string>
#include <string_view>

#include "executor/action_executor.h"
#include "executor/command_executor.h"
#include "util/clock.h"

namespace halvern::executor {

// The variable that tells a scan script where to write its output file.
inline constexpr std::string_view kScanOutputVariable = "BROKER_INJECTED_SCAN_OUTPUT_PATH";

// Runs a scan script, telling it where to write its output in the cache directory, and reports
// that file's absolute path once the script succeeded and the file exists.
class ScanActionExecutor : public ActionExecutor {
 public:
  ScanActionExecutor(std::string cache, const CommandExecutor& exec,
                     const util::Clock& clock = util::SystemClock())
      : cachePath(std::move(cache)), cmdExec(exec), clock_(clock) {}

  // Throws model::BrokerError (FAIL, COMMAND_EXECUTION) for a request without scan output name
  // and for a successful scan that wrote no file.
  model::ExecutionResult ExecuteResourceAction(const model::Request& request,
                                               const std::string& command) const override;

  const std::string cachePath;
  const CommandExecutor& cmdExec;

 private:
  const util::Clock& clock_;
};

}  // namespace halvern::executor
