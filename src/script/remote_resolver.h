#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "model/enums.h"
#include "model/request.h"
#include "script/resolver.h"
#include "script/retriever.h"

namespace halvern::script {

// Gives the sub-request of a category; nothing when the request lacks it.
using RequestMapperFunc = std::function<std::optional<model::CommonRequest>(const model::Request&)>;
using RequestMapper = std::map<model::ActionCategory, RequestMapperFunc>;

// "scan", "rotate" and "verification" to the request's Scan, Rotate and Verification.
RequestMapper DefaultRemoteRequestMapper();

// Resolver of scan, rotate and verification scripts, cached by content hash and downloaded when
// missing.
class RemoteResolver : public Resolver {
 public:
  RemoteResolver(std::string cache, std::shared_ptr<const script::Retriever> downloader,
                 script::RequestMapper mapper = DefaultRemoteRequestMapper())
      : cacheDir(std::move(cache)), retriever(std::move(downloader)), requestMapper(std::move(mapper)) {}

  // The absolute path of the cached script. Throws model::BrokerError (FAIL, ACTION_SCRIPT_RETRIEVAL).
  std::string GetScript(model::ResourceAction action, const model::Request& request) const override;

  const std::string cacheDir;
  const std::shared_ptr<const script::Retriever> retriever;
  const script::RequestMapper requestMapper;
};

}  // namespace halvern::script
