#include "script/command_template.h"

namespace halvern::script {
namespace {

// What ends a token of the command-line tokenizer outside quotes: its white space and both quotes.
constexpr std::string_view kTokenBreaks = " \t\n\f\r\"'";

// The path as one token: a path under "C:\Program Files" or "/srv/dir with blank" would
// otherwise be split at its blank. A path holding both kinds of quote cannot be quoted for the
// tokenizer and stays as it is.
std::string asOneToken(std::string_view path) {
  if (path.find_first_of(kTokenBreaks) == std::string_view::npos) return std::string(path);
  if (path.find('"') == std::string_view::npos) return "\"" + std::string(path) + "\"";
  if (path.find('\'') == std::string_view::npos) return "'" + std::string(path) + "'";
  return std::string(path);
}

}  // namespace

std::string ComposeCommand(std::string_view executionEnvironment, std::string_view placeholder,
                           std::string_view scriptPath) {
  if (executionEnvironment.empty()) return asOneToken(scriptPath);
  std::string command(executionEnvironment);
  if (auto at = command.find(placeholder); at != std::string::npos) {
    command.replace(at, placeholder.size(), scriptPath);
  }
  return command;
}

}  // namespace halvern::script
