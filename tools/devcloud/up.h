#pragma once

#include <string>
#include <vector>

namespace halvern::devcloud {

// halvern-devcloud up DIR: runs the local cloud in the foreground until a stop signal.
int Up(const std::vector<std::string>& args);

}  // namespace halvern::devcloud
