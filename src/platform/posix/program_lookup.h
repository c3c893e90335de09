#pragma once

#include <string>

#include "util/error.h"

namespace halvern::platform {

// Finds the file that runs for a program token. A token with a slash is a path and is used as
// written. A bare name is searched in the absolute directories of pathVar; empty and relative
// entries (".", "bin") are skipped, so a program is never taken from the working directory.
// The file must be a regular file with execute permission.
util::Result<std::string> LookupProgram(const std::string& token, const std::string& pathVar);

}  // namespace halvern::platform
