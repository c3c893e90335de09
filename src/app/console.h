#pragma once

#include <string_view>

namespace halvern::app {

// Write text to standard output or standard error and flush it. A write that fails (a full
// disk, a stream closed by the caller) is dropped: printing never throws or ends the program,
// so every command keeps its exit status.
void PrintOut(std::string_view text);
void PrintErr(std::string_view text);

}  // namespace halvern::app
