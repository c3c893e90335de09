#pragma once

namespace halvern::devcloud {

// halvern-devcloud COMMAND ...: runs one command of the table in command_line.cpp.
int Main(int argc, char** argv);

}  // namespace halvern::devcloud
