#include "model/catalogue_defaults.h"

namespace halvern::model {
namespace {

#ifdef _WIN32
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
  return ResourceAction{.Source = "any", .ExecEnv = kDefaultExecEnvV1, .Extension = kDefaultExtension};
}

ResourceAction DefaultPermissionActionV2() {
  return ResourceAction{.Source = "any", .ExecEnv = kDefaultExecEnvV2, .Extension = kDefaultExtension};
}

ResourceAction DefaultSingleActionV2() {
  return ResourceAction{.Source = "remote", .ExecEnv = kDefaultExecEnvV2, .Extension = kDefaultExtension};
}

}  // namespace halvern::model
