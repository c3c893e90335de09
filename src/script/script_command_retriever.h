#pragma once

#include <map>
#include <memory>
#include <string>

#include "config/config.h"
#include "model/enums.h"
#include "model/resource_action.h"
#include "script/command_retriever.h"
#include "script/resolver.h"

namespace halvern::script {

// Command builder for the catalogue's script entries: the entry's source, read as a Key, picks
// the resolver, and the entry's execution environment (else the top-level one) runs the script.
// Two keys are instantiated: model::VersionType for permission checkout and checkin (the entry's
// max_supported_version: local, any version, or up to a maximum version; under configuration
// version 1 without a default environment and with the version 1 placeholder), and
// model::ActionSource for scans, rotations and verifications ("local" or "remote", any case and
// blanks).
template <typename Key>
class ScriptCommandRetriever : public CommandRetriever {
 public:
  using ResolverMap = std::map<Key, std::shared_ptr<const Resolver>>;

  ScriptCommandRetriever(const config::Config& cfg,
                         std::shared_ptr<const model::ResourceActionRetriever> actions, ResolverMap resolvers)
      : config(cfg), actionRetriever(std::move(actions)), scriptResolvers(std::move(resolvers)) {}

  util::Result<std::string> GetCommand(const model::Request& request) const override;

  const config::Config& config;
  const std::shared_ptr<const model::ResourceActionRetriever> actionRetriever;
  const ResolverMap scriptResolvers;
};

using PermissionCommandRetriever = ScriptCommandRetriever<model::VersionType>;
using SingleActionCommandRetriever = ScriptCommandRetriever<model::ActionSource>;

extern template class ScriptCommandRetriever<model::VersionType>;
extern template class ScriptCommandRetriever<model::ActionSource>;

// The refusal of a request that the catalogue does not support (for every category).
[[noreturn]] void ThrowNotSupported(const model::Request& request);

}  // namespace halvern::script
