#pragma once

#include <string>
#include <vector>

namespace halvern::devcloud {

// halvern-devcloud send DIR KIND [options]: one request to the broker of the local cloud in DIR,
// and its response, opened and printed. Exit status 0 for SUCCESS, 1 otherwise, 2 for misuse.
int Send(const std::vector<std::string>& args);

}  // namespace halvern::devcloud
