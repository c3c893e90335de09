/*
 * Builds the command of a request whose catalogue entry names an action source. The parsed source
 * selects the resolver, whose script path is placed into the execution environment. Unsupported
 * requests throw, whereas an unregistered source returns a failed Result.
 */
#include "script/single_action_command_retriever.h"

#include "script/command_template.h"
#include "script/permission_command_retriever.h"

namespace halvern::script {

util::Result<std::string> SingleActionCommandRetriever::GetCommand(const model::Request& request) const {
  auto action = ActionRetriever->GetResourceAction(request);
  if (!action) throwNotSupported(request);

  auto source = model::ParseActionSource(action->Source);
  auto resolver = ScriptResolvers.find(source);
  if (resolver == ScriptResolvers.end() || !resolver->second) {
    return util::Fail("no script resolver registered for action source \"" + source + "\"");
  }
  std::string scriptPath = resolver->second->GetScript(*action, request);

  // The entry's own environment wins; the configured one serves only when that is empty.
  const std::string& executionEnvironment =
      action->ExecEnv.empty() ? Config.ExecutionEnvironment : action->ExecEnv;
  return ComposeCommand(executionEnvironment, kScriptPlaceholder, scriptPath);
}

}  // namespace halvern::script
