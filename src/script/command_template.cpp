#include "script/command_template.h"

namespace halvern::script {

std::string ComposeCommand(std::string_view executionEnvironment, std::string_view placeholder,
                           std::string_view scriptPath) {
  if (executionEnvironment.empty()) return std::string(scriptPath);
  std::string command(executionEnvironment);
  if (auto at = command.find(placeholder); at != std::string::npos) {
    command.replace(at, placeholder.size(), scriptPath);
  }
  return command;
}

}  // namespace halvern::script
