#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace halvern::platform {

// Appends extra to a "NAME=value" environment list; where a name occurs twice the later entry
// wins and keeps the place of the first. Names compare without regard to (ASCII) case when
// ignoreCase is set, as on Windows. A leading '=' belongs to the name (Windows keeps per-drive
// directories as "=C:=C:\x"). An entry of base whose name withhold accepts is left out.
using EnvFilter = std::function<bool(std::string_view name)>;
std::vector<std::string> MergeEnvironment(const std::vector<std::string>& base,
                                          const std::map<std::string, std::string>& extra, bool ignoreCase,
                                          const EnvFilter& withhold = {});

}  // namespace halvern::platform
