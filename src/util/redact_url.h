#pragma once

#include <string>
#include <string_view>

namespace halvern::util {

// The address as it may be logged: a pre-signed address carries its signature in the query, which
// is a bearer credential, so a non-empty query (and any fragment) becomes "?REDACTED".
std::string RedactURL(std::string_view url);

}  // namespace halvern::util
