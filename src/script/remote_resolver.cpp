#include "script/remote_resolver.h"

#include <fmt/format.h>

#include "model/broker_error.h"
#include "script/cache_file.h"

namespace halvern::script {
namespace {

[[noreturn]] void fail(const std::string& message) {
  throw model::BrokerError(message, model::Status::Fail, model::ErrorReason::ActionScriptRetrieval);
}

template <typename Sub>
std::optional<model::CommonRequest> common(const std::optional<Sub>& sub) {
  if (!sub) return std::nullopt;
  return model::CommonRequest(*sub);
}

}  // namespace

RequestMapper DefaultRemoteRequestMapper() {
  return {
      {std::string(model::kCategoryScan), [](const model::Request& r) { return common(r.Scan); }},
      {std::string(model::kCategoryRotate), [](const model::Request& r) { return common(r.Rotate); }},
      {std::string(model::kCategoryVerification),
       [](const model::Request& r) { return common(r.Verification); }},
  };
}

std::string RemoteResolver::GetScript(model::ResourceAction action, const model::Request& request) const {
  model::ActionCategory category = request.EffectiveCategory();
  auto mapper = RequestMapper.find(category);
  if (mapper == RequestMapper.end()) fail(fmt::format("No request mapper for category {}", category));
  std::optional<model::CommonRequest> sub = mapper->second(request);
  if (!sub) {
    fail(fmt::format("Expected {} request for remote script resolution, request: {}", category,
                     request.MessageID));
  }

  std::string name = cacheFileName(sub->GetFilename(), action);
  checkCacheFileName(name, request);
  std::string path = cachePath(CacheDir, name);
  if (!isCached(path)) Retriever->Download(path, sub->GetScriptURL());
  return path;
}

}  // namespace halvern::script
