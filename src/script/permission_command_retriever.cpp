/*
 * Builds the command line of a permission request. The catalogue entry picks a resolver by version
 * type, the resolver yields a script path, and the path is combined with an execution environment.
 * An unsupported request is thrown as a BrokerError, while a missing resolver comes back as a
 * failed Result, so callers must handle both.
 */
#include "script/permission_command_retriever.h"

#include "model/broker_error.h"
#include "script/command_template.h"

namespace halvern::script {

void throwNotSupported(const model::Request& request) {
  throw model::BrokerError(
      "Broker does not support the resource permission action specified in broker request message: " +
          request.MessageID,
      model::Status::Fail, model::ErrorReason::ResourceNotSupported);
}

util::Result<std::string> PermissionCommandRetriever::GetCommand(const model::Request& request) const {
  auto action = ActionRetriever->GetResourceAction(request);
  if (!action) throwNotSupported(request);

  auto versionType = model::VersionTypeFromSource(action->Source);
  auto resolver = ScriptResolvers.find(versionType);
  // A key registered with a null resolver counts as not registered.
  if (resolver == ScriptResolvers.end() || !resolver->second) {
    return util::Fail("no script resolver registered for version type " +
                      std::to_string(static_cast<int>(versionType)));
  }
  std::string scriptPath = resolver->second->GetScript(*action, request);

  // Version 1 knows no default execution environment for permissions.
  std::string executionEnvironment = action->ExecEnv;
  if (Config.Version >= 2 && executionEnvironment.empty()) executionEnvironment = Config.ExecutionEnvironment;
  // The placeholder must match the configuration's version, since versions below 2 use their own.
  auto placeholder = Config.Version < 2 ? kPermissionScriptPlaceholderV1 : kScriptPlaceholder;
  return ComposeCommand(executionEnvironment, placeholder, scriptPath);
}

}  // namespace halvern::script
