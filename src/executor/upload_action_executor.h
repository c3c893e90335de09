#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "executor/action_executor.h"
#include "httpclient/uploader.h"

namespace halvern::executor {

// What the upload action needs of the sender of scan output form posts.
using Uploader = httpclient::Uploader;

// A scan output that was never uploaded is kept this long for another upload request, then
// removed at the next start or the next daily sweep.
inline constexpr std::chrono::hours kScanOutputKeep{24};

// Uploads a scan output file to the request's pre-signed target and deletes it once uploaded; a
// file whose upload failed stays for another upload request. Runs no command. Only scan output
// files lying directly in the cache directory are uploaded and deleted: the request names the
// file, so any other path is refused and left alone.
class UploadActionExecutor : public ActionExecutor {
 public:
  UploadActionExecutor(std::shared_ptr<const Uploader> uploader, std::string cache)
      : fileUploader(std::move(uploader)), cachePath(std::move(cache)) {}

  // Exit code 0 once uploaded. Throws model::BrokerError (FAIL, COMMAND_EXECUTION) otherwise.
  model::ExecutionResult ExecuteResourceAction(const model::Request& request,
                                               const std::string& command) const override;

  const std::shared_ptr<const Uploader> fileUploader;
  const std::string cachePath;
};

// Whether path names a scan output file ("...-YYYYMMDDTHHMMSSZ-out.json") whose resolved location
// lies directly in the cache directory.
bool IsScanOutputInCache(const std::string& path, const std::string& cachePath);

// Removes the scan output files of the cache directory last written more than maxAge ago; logs
// what it removed.
void RemoveStaleScanOutputs(const std::string& cachePath,
                            std::chrono::system_clock::duration maxAge = kScanOutputKeep);

}  // namespace halvern::executor
