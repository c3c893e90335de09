#pragma once

#include <string>
#include <string_view>

namespace halvern::util {

// The address as it may be logged or put into an error text: a pre-signed address carries its
// signature in the query, which is a bearer credential, so a non-empty query (and any fragment)
// becomes "?REDACTED"; user information ("user:password@") becomes "REDACTED@". Every address
// that reaches a record or an error text goes through here.
std::string RedactURL(std::string_view url);

}  // namespace halvern::util
