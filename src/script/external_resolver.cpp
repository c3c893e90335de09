/*
 * Turns a permission request into the path of a cached script, downloading the script when needed.
 * The version check and both name checks come before the cache lookup and the download, so a
 * refused version or name fetches nothing. A final script already in the cache is served from
 * there, while a draft is downloaded on each request until its final version is cached. Refusals
 * leave as broker errors.
 */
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
  if (!request.permission) {
    fail(fmt::format("Expected permission request for external script resolution, request: {}",
                     request.messageID));
  }
  const model::PermissionRequest& permission = *request.permission;
  if (checkVersion) checkVersion(action, permission);

  std::string finalName = CacheFileName(permission.GetFilename(), action);
  std::string draftName = CacheFileName(permission.GetDraftFilename(), action);
  // Both names are checked whichever one is wanted, because a request for the final version also
  // deletes the draft's path.
  CheckCacheFileName(finalName, request);
  CheckCacheFileName(draftName, request);
  std::string finalPath = CachePath(cacheDir, finalName);
  std::string draftPath = CachePath(cacheDir, draftName);

  bool finalCached = IsCached(finalPath);
  if (permission.draft && finalCached) {
    fail(fmt::format(
        "Requested draft version: {} of script: {}, but non-draft final version already exists on the "
        "broker.",
        permission.version, util::RedactURL(permission.scriptURL)));
  }
  const std::string& target = permission.draft ? draftPath : finalPath;
  // A draft always gets here with no final version cached, so it is downloaded even when an
  // earlier draft file exists.
  if (!finalCached) {
    retriever->Download(target, permission.scriptURL);
    if (!permission.draft) {
      std::error_code ignored;
      // Comes after the download, so the draft stays if Download throws; a failed removal does not
      // fail the request.
      std::filesystem::remove(util::FromUtf8(draftPath), ignored);
    }
  }
  return target;
}

void CheckMaxVersion(const model::ResourceAction& action, const model::PermissionRequest& permission) {
  std::optional<std::int64_t> maximum = config::ParseDecimalInt(action.source);
  if (!maximum)
    fail(fmt::format("Invalid max supported version {} for action source", logging::Quoted(action.source)));
  // The maximum itself is allowed: with a source of "5", version 5 passes and version 6 is
  // refused.
  if (permission.version > *maximum) {
    fail(fmt::format(
        "Version: {} of script: {} requested is greater than the maximum version: {} supported by the "
        "broker.",
        permission.version, util::RedactURL(permission.scriptURL), *maximum));
  }
}

std::shared_ptr<ExternalResolver> NewNumberResolver(std::string cacheDir,
                                                    std::shared_ptr<const Retriever> retriever) {
  return std::make_shared<ExternalResolver>(std::move(cacheDir), std::move(retriever), &CheckMaxVersion);
}

}  // namespace halvern::script
