#pragma once

#include <string_view>

#include "mqtt5/options.h"
#include "util/error.h"

namespace halvern::mqtt {

inline constexpr std::string_view kDefaultMqttPort = "443";

// The one MQTT server a client connects to, parsed once and handed to the MQTT client as it is:
// "tls://host:port", or "mqtt://host:port" when a custom dialer supplies the connection. The
// endpoint is "host" or "host:port"; port 443 when none is given.
util::Result<mqtt5::ServerAddress> ServerURL(std::string_view endpoint, bool customDialer);

}  // namespace halvern::mqtt
