/*
 * Splits and joins host and port text; brackets are removed on splitting and added back on
 * joining.
 */
#include "mqtt/host_port.h"

#include <fmt/format.h>

namespace halvern::mqtt {

util::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) { return util::Fail(fmt::format("address {}: {}", address, why)); };
  const auto lastColon = address.rfind(':');
  if (lastColon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  // A colon was found, so the address is not empty and front() is valid.
  if (address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    // This must precede the next check, which reads the character after the bracket. "[::1]" stops
    // here, as its last colon lies inside the brackets.
    if (close + 1 == address.size()) return fail("missing port in address");
    if (close + 1 != lastColon) {
      return fail(address[close + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = address.substr(1, close - 1);
    if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected '[' in address");
  } else {
    host = address.substr(0, lastColon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected '[' in address");
  }
  // The port is not checked: "host:" succeeds with an empty one.
  return std::pair{std::string(host), std::string(address.substr(lastColon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // Expects a host without brackets, since "[::1]" also holds a colon and would be bracketed
  // twice.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace halvern::mqtt
