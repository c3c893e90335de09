#pragma once

#include <memory>
#include <string>

#include "executor/action_executor.h"
#include "httpclient/uploader.h"

namespace halvern::executor {

// What the upload action needs of the sender of scan output form posts.
using Uploader = httpclient::Uploader;

// Uploads a scan output file to the request's pre-signed target and deletes it, whatever the
// outcome. Runs no command. Only scan output files lying directly in the cache directory are
// uploaded and deleted: the request names the file, so any other path is refused and left alone.
class UploadActionExecutor : public ActionExecutor {
 public:
  UploadActionExecutor(std::shared_ptr<const Uploader> fileUploader, std::string cachePath)
      : FileUploader(std::move(fileUploader)), CachePath(std::move(cachePath)) {}

  // Exit code 0 once uploaded. Throws model::BrokerError (FAIL, COMMAND_EXECUTION) otherwise.
  model::ExecutionResult ExecuteResourceAction(const model::Request& request,
                                               const std::string& command) const override;

  const std::shared_ptr<const Uploader> FileUploader;
  const std::string CachePath;
};

// Whether path names a scan output file ("...-YYYYMMDDTHHMMSSZ-out.json") whose resolved location
// lies directly in the cache directory.
bool isScanOutputInCache(const std::string& path, const std::string& cachePath);

}  // namespace halvern::executor
