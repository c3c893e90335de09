#pragma once

#include <cstdio>
#include <string>

#include "util/error.h"

namespace halvern::platform {

// Opens a file read-only and close-on-exec (not inheritable on Windows); nullptr with errno set
// on failure.
std::FILE* OpenForReading(const std::string& path);

// The text of an operating-system error number.
util::Error OSError(int err);

// The whole content of a file. Failing to open gives "open file %s: <cause>", failing to read
// gives "copy file data: <cause>", so callers can tell the two apart.
util::Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace halvern::platform
