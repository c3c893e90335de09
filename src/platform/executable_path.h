#pragma once

#include <filesystem>

#include "util/error.h"

namespace halvern::platform {

// The full path of the running executable, with symbolic links resolved.
util::Result<std::filesystem::path> ExecutablePath();

}  // namespace halvern::platform
