#pragma once

#include <string>
#include <vector>

#include "mqtt/bootstrapper_settings.h"
#include "mqtt5/transport.h"

namespace halvern::mqtt {

inline constexpr std::string_view kMqttALPN = "mqtt";

// protocols with "mqtt" in front unless it is listed already.
std::vector<std::string> WithMqttALPN(std::vector<std::string> protocols);

// Fresh TLS settings for one MQTT client: the configured trust (the system's roots plus the CA
// file) or the system's roots alone, TLS 1.2 at least, and ALPN "mqtt" unless SkipCustomAuth.
mqtt5::TlsSettings MqttTLSConfig(const BootstrapperSettings& settings);

}  // namespace halvern::mqtt
