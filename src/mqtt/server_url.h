#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace halvern::mqtt {

inline constexpr std::string_view kDefaultMqttPort = "443";

// The one MQTT server a client connects to: "tls://host:port", or "mqtt://host:port" when a custom
// dialer supplies the connection.
struct ServerURL {
  std::string Scheme;
  std::string Hostname;  // without brackets
  std::string Port;

  std::string HostPort() const;  // brackets around an IPv6 host
  std::string String() const;
};

// Parses "scheme://host:port" strictly: a scheme, a host of URL host characters (or a bracketed
// IPv6 address), an all-digit port and nothing after it.
util::Result<ServerURL> ParseServerURL(std::string_view text);

// The server URL of an endpoint "host" or "host:port"; port 443 when none is given.
util::Result<ServerURL> serverURL(std::string_view endpoint, bool customDialer);

}  // namespace halvern::mqtt
