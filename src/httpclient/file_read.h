#pragma once

#include <string>

#include "util/error.h"

namespace halvern::httpclient {

// The whole content of a file. Failing to open gives "open file %s: <cause>", failing to read
// gives "copy file data: <cause>", so callers can tell the two apart.
util::Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace halvern::httpclient
