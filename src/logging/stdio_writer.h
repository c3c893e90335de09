#pragma once

#include <cstdio>
#include <memory>

#include "logging/writer.h"

namespace halvern::logging {

// Writes to a C stream (stdout, stderr) and flushes after every write, so records appear at once
// and stay in order with anything else the program prints there.
std::shared_ptr<Writer> NewStdioWriter(std::FILE* stream);

}  // namespace halvern::logging
