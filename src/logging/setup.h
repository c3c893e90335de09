#pragma once

#include <string>

#include "logging/logger.h"

namespace halvern::logging {

// The log file used when none is configured, relative to the working directory (the executable's
// directory). On POSIX a backslash is an ordinary file-name character, so it uses a slash there.
#ifdef _WIN32
inline constexpr const char* kDefaultLogFile = "logs\\halvern-broker.log";
#else
inline constexpr const char* kDefaultLogFile = "logs/halvern-broker.log";
#endif
inline constexpr int kDefaultMaxSizeMB = 100;
inline constexpr int kDefaultMaxAgeDays = 7;
inline constexpr int kDefaultTotalSizeCapMB = 1024;

// Installs the process-wide logger: records at minLevel and above, in the JSON or text format,
// to standard output and to a rolling log file. Values below 1 (and an empty path) take the
// defaults above. Cannot fail: a file that cannot be opened is retried on the next record. The
// caller never waits for a sink: each has its own bounded queue and thread (QueuedWriter).
void Setup(Level minLevel, const std::string& file, bool json, int maxSizeMB, int maxAgeDays,
           int totalSizeCapMB);

}  // namespace halvern::logging
