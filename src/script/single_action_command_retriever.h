#pragma once

#include <map>
#include <memory>

#include "config/config.h"
#include "model/enums.h"
#include "model/resource_action.h"
#include "script/command_retriever.h"
#include "script/resolver.h"

namespace halvern::script {

// Command builder for scans, rotations and verifications. The entry's source ("local" or
// "remote", any case and blanks) picks the resolver.
class SingleActionCommandRetriever : public CommandRetriever {
 public:
  using ResolverMap = std::map<model::ActionSource, std::shared_ptr<const Resolver>>;

  SingleActionCommandRetriever(const config::Config& config,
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

}  // namespace halvern::script
