#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace halvern::mqtt {

// Splits "host:port", "[v6]:port" into host and port. Fails on a missing port, a stray colon or a
// bracket out of place, as address parsing does elsewhere ("missing port in address", ...).
util::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// "host:port", or "[host]:port" when the host holds a colon (an IPv6 address).
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace halvern::mqtt
