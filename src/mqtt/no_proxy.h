#pragma once

#include <string_view>

namespace halvern::mqtt {

// True when the target host:port is listed in a NO_PROXY value: a comma- or space-separated list
// of "*" (every host), host names (matching the name and its subdomains, with or without a leading
// dot, "*." counting as "."), IP addresses, CIDR blocks, each optionally with ":port"; IPv6
// entries with a port go in brackets. Names compare without regard to case.
bool bypassesProxy(std::string_view noProxy, std::string_view targetHostPort);

}  // namespace halvern::mqtt
