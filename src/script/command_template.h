#pragma once

#include <string>
#include <string_view>

namespace halvern::script {

// The texts that stand for the script path in an execution environment.
inline constexpr std::string_view kScriptPlaceholder = "<HALVERN_SCRIPT_PLACEHOLDER>";
// Permission scripts under configuration version 1.
inline constexpr std::string_view kPermissionScriptPlaceholderV1 = "<HALVERN_PERMISSION_SCRIPT>";
// Bootstrap generator scripts under configuration version 1.
inline constexpr std::string_view kBootstrapScriptPlaceholderV1 = "<HALVERN_BOOTSTRAP_SCRIPT>";

// The command line that runs scriptPath: the execution environment with the first occurrence of
// the placeholder replaced by the path, inserted as it is (later occurrences stay as written, and
// an environment without the placeholder is used unchanged; quoting the placeholder is the
// environment's business). When the execution environment is empty, the path alone, between
// double quotes (single quotes if it holds a double quote) when it holds white space or a quote,
// so that the command runs the whole path.
std::string ComposeCommand(std::string_view executionEnvironment, std::string_view placeholder,
                           std::string_view scriptPath);

}  // namespace halvern::script
