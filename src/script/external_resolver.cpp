#include "script/external_resolver.h"

#include <fmt/format.h>

#include <filesystem>

#include "config/env.h"
#include "logging/quote.h"
#include "model/broker_error.h"
#include "script/cache_file.h"
#include "util/redact_url.h"
#include "util/utf8_path.h"

namespace halvern::script {
namespace {

[[noreturn]] void fail(const std::string& message) {
  throw model::BrokerError(message, model::Status::Fail, model::ErrorReason::ActionScriptRetrieval);
}

}  // namespace

std::string ExternalResolver::GetScript(model::ResourceAction action, const model::Request& request) const {
  if (!request.Permission) {
    fail(fmt::format("Expected permission request for external script resolution, request: {}",
                     request.MessageID));
  }
  const model::PermissionRequest& permission = *request.Permission;
  if (CheckVersion) CheckVersion(action, permission);

  std::string finalName = cacheFileName(permission.GetFilename(), action);
  std::string draftName = cacheFileName(permission.GetDraftFilename(), action);
  checkCacheFileName(finalName, request);
  checkCacheFileName(draftName, request);
  std::string finalPath = cachePath(CacheDir, finalName);
  std::string draftPath = cachePath(CacheDir, draftName);

  bool finalCached = isCached(finalPath);
  if (permission.Draft && finalCached) {
    fail(fmt::format(
        "Requested draft version: {} of script: {}, but non-draft final version already exists on the "
        "broker.",
        permission.Version, util::RedactURL(permission.ScriptURL)));
  }
  const std::string& target = permission.Draft ? draftPath : finalPath;
  if (!finalCached) {
    Retriever->Download(target, permission.ScriptURL);
    if (!permission.Draft) {
      std::error_code ignored;
      std::filesystem::remove(util::FromUtf8(draftPath), ignored);
    }
  }
  return target;
}

void checkMaxVersion(const model::ResourceAction& action, const model::PermissionRequest& permission) {
  std::optional<std::int64_t> maximum = config::ParseDecimalInt(action.Source);
  if (!maximum)
    fail(fmt::format("Invalid max supported version {} for action source", logging::Quoted(action.Source)));
  if (permission.Version > *maximum) {
    fail(fmt::format(
        "Version: {} of script: {} requested is greater than the maximum version: {} supported by the "
        "broker.",
        permission.Version, util::RedactURL(permission.ScriptURL), *maximum));
  }
}

std::shared_ptr<ExternalResolver> NewNumberResolver(std::string cacheDir,
                                                    std::shared_ptr<const Retriever> retriever) {
  return std::make_shared<ExternalResolver>(std::move(cacheDir), std::move(retriever), &checkMaxVersion);
}

}  // namespace halvern::script
