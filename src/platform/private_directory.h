#pragma once

#include <filesystem>

#include "util/error.h"

namespace halvern::platform {

// Creates a directory that only administrators can open (Windows: Administrators and SYSTEM, not
// inherited from the parent; elsewhere: the owner alone), for files that can hold secrets such as
// the configuration with its token. True when it was created; false when it existed already, in
// which case it is left as it is.
util::Result<bool> CreatePrivateDirectory(const std::filesystem::path& dir);

}  // namespace halvern::platform
