#include "config/config.h"

namespace halvern::config {

std::string Config::GetBootstrapPort() const {
  if (Bootstrap.Port == 0 || Bootstrap.Port == 443) return {};
  return ":" + std::to_string(Bootstrap.Port);
}

std::string Config::GetCachePath() const { return CachePath.empty() ? "cache" : CachePath; }

std::string Config::GetScriptsPath() const {
  return Bootstrap.ScriptsPath.empty() ? "bootstrap" : Bootstrap.ScriptsPath;
}

}  // namespace halvern::config
