/*
 * Supplies the fixed actions that catalogues return when they have no resource types: source "any"
 * for permissions and "remote" for single actions.
 */
#include "model/catalogue_defaults.h"

namespace halvern::model {
namespace {

#ifdef _WIN32
// The two commands differ only in the placeholder between the quotes, so each default must use the
// command of its own version.
constexpr const char* kDefaultExecEnvV1 = "powershell.exe -File \"<HALVERN_PERMISSION_SCRIPT>\"";
constexpr const char* kDefaultExecEnvV2 = "powershell.exe -File \"<HALVERN_SCRIPT_PLACEHOLDER>\"";
constexpr const char* kDefaultExtension = "ps1";
#else
constexpr const char* kDefaultExecEnvV1 = "";
constexpr const char* kDefaultExecEnvV2 = "";
constexpr const char* kDefaultExtension = "";
#endif

}  // namespace

ResourceAction DefaultPermissionActionV1() {
  return ResourceAction{.source = "any", .execEnv = kDefaultExecEnvV1, .extension = kDefaultExtension};
}

ResourceAction DefaultPermissionActionV2() {
  return ResourceAction{.source = "any", .execEnv = kDefaultExecEnvV2, .extension = kDefaultExtension};
}

ResourceAction DefaultSingleActionV2() {
  return ResourceAction{.source = "remote", .execEnv = kDefaultExecEnvV2, .extension = kDefaultExtension};
}

}  // namespace halvern::model
