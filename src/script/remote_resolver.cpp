/*
 * Resolves a request to a script in the local cache, downloading it on a miss. The request's
 * category selects a mapper that extracts the matching sub-request, which supplies the file name
 * and URL. The name is checked before it becomes part of a path, and a cached file is returned
 * without contacting the storage.
 */
#include "script/remote_resolver.h"

#include <fmt/format.h>

#include "model/broker_error.h"
#include "script/cache_file.h"

namespace halvern::script {
namespace {

[[noreturn]] void fail(const std::string& message) {
  throw model::BrokerError(message, model::Status::Fail, model::ErrorReason::ActionScriptRetrieval);
}

// Reduces the differing sub-request types to one CommonRequest, so GetScript needs no code per
// category. An absent sub-request stays absent.
template <typename Sub>
std::optional<model::CommonRequest> common(const std::optional<Sub>& sub) {
  if (!sub) return std::nullopt;
  return model::CommonRequest(*sub);
}

}  // namespace

RequestMapper DefaultRemoteRequestMapper() {
  return {
      {std::string(model::kCategoryScan), [](const model::Request& r) { return common(r.scan); }},
      {std::string(model::kCategoryRotate), [](const model::Request& r) { return common(r.rotate); }},
      {std::string(model::kCategoryVerification),
       [](const model::Request& r) { return common(r.verification); }},
  };
}

std::string RemoteResolver::GetScript(model::ResourceAction action, const model::Request& request) const {
  model::ActionCategory category = request.EffectiveCategory();
  auto mapper = requestMapper.find(category);
  if (mapper == requestMapper.end()) fail(fmt::format("No request mapper for category {}", category));
  std::optional<model::CommonRequest> sub = mapper->second(request);
  // The category can have a mapper while the request lacks the matching part.
  if (!sub) {
    fail(fmt::format("Expected {} request for remote script resolution, request: {}", category,
                     request.messageID));
  }

  std::string name = CacheFileName(sub->GetFilename(), action);
  CheckCacheFileName(name, request);
  std::string path = CachePath(cacheDir, name);
  if (!IsCached(path)) retriever->Download(path, sub->GetScriptURL());
  return path;
}

}  // namespace halvern::script
