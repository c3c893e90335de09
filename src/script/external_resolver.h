#pragma once

#include <functional>
#include <memory>
#include <string>

#include "model/request.h"
#include "model/resource_action.h"
#include "script/resolver.h"
#include "script/retriever.h"

namespace halvern::script {

// Resolver of versioned permission scripts: downloaded once per final version and cached; drafts
// are downloaded afresh for every request and replaced by their final version.
class ExternalResolver : public Resolver {
 public:
  // Throws model::BrokerError when the request must not be served.
  using VersionCheck = std::function<void(const model::ResourceAction&, const model::PermissionRequest&)>;

  ExternalResolver(std::string cache, std::shared_ptr<const script::Retriever> downloader,
                   VersionCheck versionCheck = {})
      : cacheDir(std::move(cache)), retriever(std::move(downloader)), checkVersion(std::move(versionCheck)) {}

  // The absolute path of the cached script. Throws model::BrokerError (FAIL, ACTION_SCRIPT_RETRIEVAL).
  std::string GetScript(model::ResourceAction action, const model::Request& request) const override;

  const std::string cacheDir;
  const std::shared_ptr<const script::Retriever> retriever;
  const VersionCheck checkVersion;  // empty: no check
};

// The maximum-version check: the action's Source holds the highest version the broker may run.
void CheckMaxVersion(const model::ResourceAction& action, const model::PermissionRequest& permission);

// The external resolver with the maximum-version check.
std::shared_ptr<ExternalResolver> NewNumberResolver(std::string cacheDir,
                                                    std::shared_ptr<const script::Retriever> retriever);

}  // namespace halvern::script
