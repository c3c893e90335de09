#include "executor/upload_action_executor.h"

#include <filesystem>
#include <regex>
#include <system_error>

#include "logging/logger.h"
#include "model/broker_error.h"
#include "util/redact_url.h"
#include "util/utf8_path.h"

namespace halvern::executor {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& message, std::optional<util::Error> cause = std::nullopt) {
  throw model::BrokerError(message, model::Status::Fail, model::ErrorReason::CommandExecution,
                           std::move(cause));
}

// Removes the output file on every way out of the upload.
class DeleteOnExit {
 public:
  explicit DeleteOnExit(std::string path) : path_(std::move(path)) {}
  ~DeleteOnExit() {
    std::error_code ec;
    if (!fs::remove(util::FromUtf8(path_), ec) && ec && ec != std::errc::no_such_file_or_directory) {
      logging::Warn("unable to delete output file", {{"file", path_}});
    }
  }
  DeleteOnExit(const DeleteOnExit&) = delete;
  DeleteOnExit& operator=(const DeleteOnExit&) = delete;

 private:
  std::string path_;
};

}  // namespace

bool isScanOutputInCache(const std::string& path, const std::string& cachePath) {
  static const std::regex kScanOutputName(R"(.+-\d{8}T\d{6}Z-out\.json)");
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(util::FromUtf8(path), ec);
  if (ec) return false;
  fs::path cache = fs::weakly_canonical(util::FromUtf8(cachePath), ec);
  if (ec) return false;
  return resolved.parent_path() == cache &&
         std::regex_match(util::ToUtf8(resolved.filename()), kScanOutputName);
}

model::ExecutionResult UploadActionExecutor::ExecuteResourceAction(const model::Request& request,
                                                                   const std::string&) const {
  std::optional<model::PreSignedOutputData> target = request.GetPreSignedOutputData();
  if (!target) fail("No pre-signed URL specified to upload scan results for request: " + request.MessageID);
  std::string path = request.GetOutputFilename();
  if (path.empty()) fail("No output filename specified to upload in request: " + request.MessageID);
  if (!isScanOutputInCache(path, CachePath)) {
    fail("Refusing to upload file: " + path + " for request: " + request.MessageID +
         ": only scan output files in the cache directory may be uploaded.");
  }

  DeleteOnExit cleanup(path);
  httpclient::UploadResult sent = FileUploader->Send(*target, path);
  if (sent.uploaded && !sent.error) return model::ExecutionResult{.ExitCode = 0};
  // The message is logged with the response: the signed query, a bearer credential, stays out.
  fail("Failed to upload file: " + path + " to pre-signed URL: " + util::RedactURL(target->URL), sent.error);
}

}  // namespace halvern::executor
