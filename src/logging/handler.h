#pragma once

#include <memory>

#include "logging/logger.h"
#include "logging/writer.h"

namespace halvern::logging {

enum class Format { Text, JSON };

// A handler that formats each record at or above minLevel and hands the finished line to out in
// one Write, under its own lock: records never interleave and reach out in the order written.
// Write errors are ignored; logging never fails its caller.
std::shared_ptr<Handler> NewHandler(std::shared_ptr<Writer> out, Format format, Level minLevel);

// The sink before Setup: INFO and above, text format, to standard error.
std::shared_ptr<Handler> NewStderrHandler();

}  // namespace halvern::logging
