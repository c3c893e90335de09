/*
 * Turns a request into a command line for both kinds of catalogue key. GetCommand holds the shared
 * sequence of lookup, resolver choice, script retrieval and composition, and KeyTraits supplies
 * the parts that depend on the key. The resolver may download, so it runs only after the entry and
 * the resolver are known to exist.
 */
#include "script/script_command_retriever.h"

#include "model/broker_error.h"
#include "script/command_template.h"

namespace halvern::script {
namespace {

// What sets the two keys apart: how an entry's source reads as a key, how an error names it, and
// whether the configuration version 1 layout of permissions applies.
template <typename Key>
struct KeyTraits;

// Permission entries: the source text is read as a version type, which error messages show by its
// number.
template <>
struct KeyTraits<model::VersionType> {
  static model::VersionType Of(const model::ResourceAction& action) {
    return model::VersionTypeFromSource(action.source);
  }
  static std::string Name(model::VersionType key) {
    return "version type " + std::to_string(static_cast<int>(key));
  }
  // Version 1 knows no default execution environment for permissions, and its own placeholder.
  static bool FirstLayout(const config::Config& config) { return config.version < 2; }
};

template <>
struct KeyTraits<model::ActionSource> {
  static model::ActionSource Of(const model::ResourceAction& action) {
    return model::ParseActionSource(action.source);
  }
  static std::string Name(const model::ActionSource& key) { return "action source \"" + key + "\""; }
  // Action sources use the current layout under every configuration version, so the default
  // environment applies to them even under version 1.
  static bool FirstLayout(const config::Config&) { return false; }
};

}  // namespace

void ThrowNotSupported(const model::Request& request) {
  throw model::BrokerError(
      "Broker does not support the resource permission action specified in broker request message: " +
          request.messageID,
      model::Status::Fail, model::ErrorReason::ResourceNotSupported);
}

template <typename Key>
util::Result<std::string> ScriptCommandRetriever<Key>::GetCommand(const model::Request& request) const {
  auto action = actionRetriever->GetResourceAction(request);
  if (!action) ThrowNotSupported(request);

  const Key key = KeyTraits<Key>::Of(*action);
  auto resolver = scriptResolvers.find(key);
  // A null resolver stored under a key is treated like a missing key.
  if (resolver == scriptResolvers.end() || !resolver->second) {
    return util::Fail("no script resolver registered for " + KeyTraits<Key>::Name(key));
  }
  std::string scriptPath = resolver->second->GetScript(*action, request);

  // The first layout passes the entry's environment on even when it is empty, without falling back
  // to the configuration.
  if (KeyTraits<Key>::FirstLayout(config)) {
    return ComposeCommand(action->execEnv, kPermissionScriptPlaceholderV1, scriptPath);
  }
  const std::string& executionEnvironment =
      action->execEnv.empty() ? config.executionEnvironment : action->execEnv;
  return ComposeCommand(executionEnvironment, kScriptPlaceholder, scriptPath);
}

// The member bodies are visible only here, so a further key type needs both a KeyTraits
// specialization and an instantiation in this place.
template class ScriptCommandRetriever<model::VersionType>;
template class ScriptCommandRetriever<model::ActionSource>;

}  // namespace halvern::script
