#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace halvern::util {

// A TCP destination: a DNS name or an IP address (an IPv6 address without brackets) and a port.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;

  // "host:port", with brackets around an IPv6 host.
  std::string String() const;
  bool operator==(const HostPort&) const = default;
};

// Splits "host:port" or "[host]:port" and judges neither part. Fails on a missing port, a stray
// colon or a bracket out of place ("missing port in address", "too many colons in address", ...).
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// The host without brackets and the port (empty when none is given) of "host", "host:port",
// "[host]" or "[host]:port". Text that does not split, such as a bare IPv6 address, is all host.
std::pair<std::string, std::string> SplitHostOptionalPort(std::string_view address);

// "host:port", or "[host]:port" when the host holds a colon (an IPv6 address).
std::string JoinHostPort(std::string_view host, std::string_view port);

// A decimal port from 0 to 65535: digits only.
Result<std::uint16_t> ParsePort(std::string_view text);

// "host:port" or "[IPv6]:port": a host of URL host characters and a port from 1 to 65535.
Result<HostPort> ParseHostPort(std::string_view address);

}  // namespace halvern::util
