#include "mqtt/server_url.h"

#include <fmt/format.h>

#include "util/host_port.h"

namespace halvern::mqtt {

util::Result<mqtt5::ServerAddress> ServerURL(std::string_view endpoint, bool customDialer) {
  const std::string hostPort =
      util::SplitHostPort(endpoint) ? std::string(endpoint) : util::JoinHostPort(endpoint, kDefaultMqttPort);
  return mqtt5::ParseServerUrl(fmt::format("{}://{}", customDialer ? "mqtt" : "tls", hostPort));
}

}  // namespace halvern::mqtt
