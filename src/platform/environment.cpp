/*
 * Merges two sets of variables into one list, with a map from name to list index so that a
 * repeated name overwrites its slot. Base is added first, which is why extra wins.
 */
#include "platform/environment.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>

namespace halvern::platform {
namespace {

std::string nameOf(const std::string& entry, bool ignoreCase) {
  // Searching from the second character makes "=C:=C:\x" yield the name "=C:". An entry with no
  // '=' to find is all name.
  std::size_t eq = entry.find('=', entry.empty() ? 0 : 1);
  std::string name = entry.substr(0, eq);
  if (ignoreCase) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  }
  return name;
}

}  // namespace

std::vector<std::string> MergeEnvironment(const std::vector<std::string>& base,
                                          const std::map<std::string, std::string>& extra, bool ignoreCase,
                                          const EnvFilter& withhold) {
  std::vector<std::string> merged;
  merged.reserve(base.size() + extra.size());
  std::unordered_map<std::string, std::size_t> position;
  auto add = [&](std::string entry) {
    auto [it, inserted] = position.try_emplace(nameOf(entry, ignoreCase), merged.size());
    if (inserted) {
      merged.push_back(std::move(entry));
    } else {
      merged[it->second] = std::move(entry);
    }
  };
  for (const auto& entry : base) {
    // The filter sees the name in its original case even when ignoreCase is set; entries of extra
    // don't pass through it.
    if (!withhold || !withhold(nameOf(entry, false))) add(entry);
  }
  for (const auto& [name, value] : extra) add(name + "=" + value);
  return merged;
}

}  // namespace halvern::platform
