#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace halvern::util {

// Standard alphabet with padding.
std::string Base64Encode(std::string_view data);

// Strict: standard alphabet only, length a multiple of four, padding only at the end and no white
// space. The error names the offset of the first bad character.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace halvern::util
