/*
 * Picks an output path in the cache, passes it to the scan command through the environment, and
 * checks the file's existence after a successful run. Problems with the request or the missing
 * file are thrown, while a failing command comes back as an ordinary result.
 */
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
         request.messageID);
  }
  // The name is made of request fields; one that could point outside the cache is refused.
  if (!script::IsSafeFileName(name)) {
    fail("Invalid broker scan request received. Unsafe output filename " + name +
         " for request: " + request.messageID);
  }
  std::string outputPath = script::CachePath(cachePath, name);

  model::StringMap env = DecodeEnvironment(request);
  // Set after decoding, so a request variable of the same name cannot override the path checked
  // below.
  env[std::string(kScanOutputVariable)] = outputPath;
  model::ExecutionResult result =
      cmdExec.Execute(util::Context::Background(), command, env, request.GetExpectedScriptTimeoutSeconds());
  // A failed command keeps its own exit code and output, and no output filename is set.
  if (result.exitCode != 0) return result;

  std::error_code ec;
  // Only a definite not_found counts as missing; a status error such as denied access does not
  // fail the scan.
  if (std::filesystem::status(util::FromUtf8(outputPath), ec).type() ==
      std::filesystem::file_type::not_found) {
    fail("Scan script completed successfully but expected output file does not exist: " + outputPath);
  }
  result.outputFilename = outputPath;
  return result;
}

}  // namespace halvern::executor
