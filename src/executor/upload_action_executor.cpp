/*
 * Sends finished scan outputs from the cache and clears away old ones. An upload passes three
 * checks (target, filename, location) before Send is called, and the file is deleted only after a
 * clean success. The upload check and the stale sweep share one name pattern, so both act on the
 * same kind of file.
 */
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

// Never returns, which is what lets callers use a checked optional right after the call.
[[noreturn]] void fail(const std::string& message, std::optional<util::Error> cause = std::nullopt) {
  throw model::BrokerError(message, model::Status::Fail, model::ErrorReason::CommandExecution,
                           std::move(cause));
}

// The whole name must match: "a-20240102T030405Z-out.json" does, the same name with ".bak" added
// does not. Digits are counted but not checked as a date.
const std::regex& scanOutputName() {
  static const std::regex kName(R"(.+-\d{8}T\d{6}Z-out\.json)");
  return kName;
}

void removeOutput(const std::string& path) {
  std::error_code ec;
  // A file that is already gone gives no warning, and a failed removal does not turn a finished
  // upload into an error.
  if (!fs::remove(util::FromUtf8(path), ec) && ec && ec != std::errc::no_such_file_or_directory) {
    logging::Warn("unable to delete output file", {{"file", path}});
  }
}

}  // namespace

bool IsScanOutputInCache(const std::string& path, const std::string& cachePath) {
  std::error_code ec;
  // Links and ".." are resolved before comparing: with cache /c, the path /c/../d/x has parent /d
  // and is refused. The file need not exist to pass.
  fs::path resolved = fs::weakly_canonical(util::FromUtf8(path), ec);
  if (ec) return false;
  // The cache path is resolved the same way, or a cache directory reached through a link would
  // never match.
  fs::path cache = fs::weakly_canonical(util::FromUtf8(cachePath), ec);
  if (ec) return false;
  return resolved.parent_path() == cache &&
         std::regex_match(util::ToUtf8(resolved.filename()), scanOutputName());
}

void RemoveStaleScanOutputs(const std::string& cachePath, std::chrono::system_clock::duration maxAge) {
  std::error_code ec;
  fs::directory_iterator it(util::FromUtf8(cachePath), ec);
  if (ec) return;
  // Taken from the file clock because last_write_time uses it, so the two can be subtracted.
  const auto now = fs::file_time_type::clock::now();
  for (const auto& entry : it) {
    if (!entry.is_regular_file(ec) ||
        !std::regex_match(util::ToUtf8(entry.path().filename()), scanOutputName()))
      continue;
    const auto written = entry.last_write_time(ec);
    // An age of exactly maxAge is kept, as is a file whose time cannot be read or lies in the
    // future.
    if (ec || now - written <= maxAge) continue;
    if (fs::remove(entry.path(), ec)) {
      logging::Info("Removed a scan output that was never uploaded", {{"file", util::ToUtf8(entry.path())}});
    }
  }
}

model::ExecutionResult UploadActionExecutor::ExecuteResourceAction(const model::Request& request,
                                                                   const std::string&) const {
  std::optional<model::PreSignedOutputData> target = request.GetPreSignedOutputData();
  if (!target) fail("No pre-signed URL specified to upload scan results for request: " + request.messageID);
  std::string path = request.GetOutputFilename();
  if (path.empty()) fail("No output filename specified to upload in request: " + request.messageID);
  if (!IsScanOutputInCache(path, cachePath)) {
    fail("Refusing to upload file: " + path + " for request: " + request.messageID +
         ": only scan output files in the cache directory may be uploaded.");
  }

  httpclient::UploadResult sent = fileUploader->Send(*target, path);
  // Both conditions are needed: an upload reported together with an error still keeps the file.
  if (sent.uploaded && !sent.error) {
    removeOutput(path);
    return model::ExecutionResult{.exitCode = 0};
  }
  // A scan can take long to make again: the service may ask for another upload of the same file.
  logging::Info("Scan output kept for another upload", {{"file", path}});
  // The message is logged with the response: the signed query, a bearer credential, stays out.
  fail("Failed to upload file: " + path + " to pre-signed URL: " + util::RedactURL(target->url), sent.error);
}

}  // namespace halvern::executor
