#include "mqtt5/options.h"

#include <algorithm>
#include <charconv>

namespace halvern::mqtt5 {

Backoff ExponentialBackoff(std::chrono::milliseconds cap) {
  return [cap](int round) -> std::chrono::milliseconds {
    if (round < 1) return std::chrono::milliseconds(0);
    const int exponent = std::min(round, 12) - 1;
    return std::min<std::chrono::milliseconds>(std::chrono::seconds(1LL << exponent), cap);
  };
}

util::Result<ServerAddress> ParseServerUrl(const std::string& url) {
  const auto invalid = [&](const std::string& why) {
    return util::Fail("invalid server URL \"" + url + "\": " + why);
  };
  const auto sep = url.find("://");
  if (sep == std::string::npos) return invalid("no scheme");
  const std::string scheme = url.substr(0, sep);
  ServerAddress address;
  if (scheme == "tls" || scheme == "mqtts" || scheme == "ssl") {
    address.tls = true;
    address.port = 8883;
  } else if (scheme == "mqtt" || scheme == "tcp") {
    address.tls = false;
    address.port = 1883;
  } else {
    return invalid("unsupported scheme \"" + scheme + "\"");
  }

  std::string rest = url.substr(sep + 3);
  if (const auto slash = rest.find('/'); slash != std::string::npos) {
    if (rest.substr(slash) != "/") return invalid("a path is not allowed");
    rest.resize(slash);
  }
  std::string port;
  if (rest.starts_with("[")) {
    const auto close = rest.find(']');
    if (close == std::string::npos) return invalid("unclosed \"[\"");
    address.host = rest.substr(1, close - 1);
    const std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return invalid("unexpected text after \"]\"");
      port = after.substr(1);
      if (port.empty()) return invalid("empty port");
    }
  } else {
    const auto colon = rest.rfind(':');
    if (colon != std::string::npos) {
      if (rest.find(':') != colon) return invalid("IPv6 addresses need brackets");
      port = rest.substr(colon + 1);
      if (port.empty()) return invalid("empty port");
      rest.resize(colon);
    }
    address.host = rest;
  }
  if (address.host.empty()) return invalid("no host");
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return invalid("bad port \"" + port + "\"");
    }
    address.port = static_cast<std::uint16_t>(value);
  }
  return address;
}

}  // namespace halvern::mqtt5
