#include "executor/scan_action_executor.h"

#include <filesystem>
#include <system_error>

#include "model/broker_error.h"
#include "script/cache_file.h"
#include "util/utf8_path.h"

namespace halvern::executor {
namespace {

[[noreturn]] void fail(const std::string& message) {
  throw model::BrokerError(message, model::Status::Fail, model::ErrorReason::CommandExecution);
}

}  // namespace

model::ExecutionResult ScanActionExecutor::ExecuteResourceAction(const model::Request& request,
                                                                 const std::string& command) const {
  std::string name = request.GetOutputFilename(clock_);
  if (name.empty()) {
    fail("Invalid broker scan request received. Unable to get output filename for request: " +
         request.MessageID);
  }
  // The name is made of request fields; one that could point outside the cache is refused.
  if (!script::isSafeFileName(name)) {
    fail("Invalid broker scan request received. Unsafe output filename " + name +
         " for request: " + request.MessageID);
  }
  std::string outputPath = script::cachePath(CachePath, name);

  model::StringMap env = decodeEnvironment(request);
  env[std::string(kScanOutputVariable)] = outputPath;
  model::ExecutionResult result = CmdExec.ExecuteCtx(util::Context::Background(), command, env,
                                                     request.GetExpectedScriptTimeoutSeconds());
  if (result.ExitCode != 0) return result;

  std::error_code ec;
  if (std::filesystem::status(util::FromUtf8(outputPath), ec).type() ==
      std::filesystem::file_type::not_found) {
    fail("Scan script completed successfully but expected output file does not exist: " + outputPath);
  }
  result.OutputFilename = outputPath;
  return result;
}

}  // namespace halvern::executor
