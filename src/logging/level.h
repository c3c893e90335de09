#pragma once

#include <string>
#include <string_view>

#include "logging/logger.h"
#include "util/error.h"

namespace halvern::logging {

// Parses a level name (DEBUG, INFO, WARN, ERROR in any case) with an optional signed offset
// ("WARN+2", "info-4"). The empty text is INFO. On error the level is INFO.
struct ParsedLevel {
  Level level = Level::Info;
  util::Status status;
};
ParsedLevel ParseLevel(std::string_view text);

// "INFO", "WARN", ... or the nearest lower name with a signed offset ("INFO+2", "DEBUG-2").
std::string LevelName(Level level);

}  // namespace halvern::logging
