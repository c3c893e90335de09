#pragma once

#include <string>

namespace halvern::devcloud {

// One line on standard output with the local time in front, whole even when threads interleave.
void Say(const std::string& line);

}  // namespace halvern::devcloud
