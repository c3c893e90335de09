#pragma once

#include <map>
#include <memory>

#include "config/config.h"
#include "model/enums.h"
#include "model/resource_action.h"
#include "script/command_retriever.h"
#include "script/resolver.h"

namespace halvern::script {

// Command builder for permission checkout and checkin. The entry's max_supported_version picks
// the resolver (local, any version, or up to a maximum version).
class PermissionCommandRetriever : public CommandRetriever {
 public:
  using ResolverMap = std::map<model::VersionType, std::shared_ptr<const Resolver>>;

  PermissionCommandRetriever(const config::Config& config,
                             std::shared_ptr<const model::ResourceActionRetriever> actionRetriever,
                             ResolverMap scriptResolvers)
      : Config(config),
        ActionRetriever(std::move(actionRetriever)),
        ScriptResolvers(std::move(scriptResolvers)) {}

  util::Result<std::string> GetCommand(const model::Request& request) const override;

  const config::Config& Config;
  const std::shared_ptr<const model::ResourceActionRetriever> ActionRetriever;
  const ResolverMap ScriptResolvers;
};

// The refusal of a request that the catalogue does not support (for every category).
[[noreturn]] void throwNotSupported(const model::Request& request);

}  // namespace halvern::script
