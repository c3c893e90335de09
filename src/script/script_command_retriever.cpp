#include "script/script_command_retriever.h"

#include "model/broker_error.h"
#include "script/command_template.h"

namespace halvern::script {
namespace {

// What sets the two keys apart: how an entry's source reads as a key, how an error names it, and
// whether the configuration version 1 layout of permissions applies.
template <typename Key>
struct KeyTraits;

template <>
struct KeyTraits<model::VersionType> {
  static model::VersionType Of(const model::ResourceAction& action) {
    return model::VersionTypeFromSource(action.Source);
  }
  static std::string Name(model::VersionType key) {
    return "version type " + std::to_string(static_cast<int>(key));
  }
  // Version 1 knows no default execution environment for permissions, and its own placeholder.
  static bool FirstLayout(const config::Config& config) { return config.Version < 2; }
};

template <>
struct KeyTraits<model::ActionSource> {
  static model::ActionSource Of(const model::ResourceAction& action) {
    return model::ParseActionSource(action.Source);
  }
  static std::string Name(const model::ActionSource& key) { return "action source \"" + key + "\""; }
  static bool FirstLayout(const config::Config&) { return false; }
};

}  // namespace

void throwNotSupported(const model::Request& request) {
  throw model::BrokerError(
      "Broker does not support the resource permission action specified in broker request message: " +
          request.MessageID,
      model::Status::Fail, model::ErrorReason::ResourceNotSupported);
}

template <typename Key>
util::Result<std::string> ScriptCommandRetriever<Key>::GetCommand(const model::Request& request) const {
  auto action = ActionRetriever->GetResourceAction(request);
  if (!action) throwNotSupported(request);

  const Key key = KeyTraits<Key>::Of(*action);
  auto resolver = ScriptResolvers.find(key);
  if (resolver == ScriptResolvers.end() || !resolver->second) {
    return util::Fail("no script resolver registered for " + KeyTraits<Key>::Name(key));
  }
  std::string scriptPath = resolver->second->GetScript(*action, request);

  if (KeyTraits<Key>::FirstLayout(Config)) {
    return ComposeCommand(action->ExecEnv, kPermissionScriptPlaceholderV1, scriptPath);
  }
  const std::string& executionEnvironment =
      action->ExecEnv.empty() ? Config.ExecutionEnvironment : action->ExecEnv;
  return ComposeCommand(executionEnvironment, kScriptPlaceholder, scriptPath);
}

template class ScriptCommandRetriever<model::VersionType>;
template class ScriptCommandRetriever<model::ActionSource>;

}  // namespace halvern::script
