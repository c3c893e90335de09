#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "util/error.h"

namespace halvern::app {

// A random version 4 UUID in canonical lowercase form, from the system's secure random source.
util::Result<std::string> GenerateUUID();

// The canonical text of 16 random bytes with the version 4 and RFC 4122 variant bits set.
std::string FormatUUIDv4(std::array<std::uint8_t, 16> bytes);

}  // namespace halvern::app
