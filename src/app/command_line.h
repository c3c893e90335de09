#pragma once

#include <string_view>

namespace halvern::app {

// The text that "help" prints and that follows an unknown command.
extern const std::string_view kUsage;

// The program: looks at the first argument only, runs the broker or a service command, and
// returns the exit status (0 success, 1 failure, 2 unknown command or fatal start-up error).
int Main(int argc, char** argv);

}  // namespace halvern::app
