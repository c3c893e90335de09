#pragma once

#include <string>
#include <string_view>

namespace halvern::util {

// Names the calling thread after its job, so that `top -H`, a debugger and a crash dump tell the
// broker's threads apart. Linux keeps the first 15 bytes. Failures are ignored: a name is a help,
// never a reason to stop.
void NameThisThread(std::string_view name);

// The calling thread's name; empty when the platform cannot tell.
std::string ThisThreadName();

}  // namespace halvern::util
