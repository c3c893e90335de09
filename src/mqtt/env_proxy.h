#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mqtt/proxy_url.h"
#include "util/error.h"

namespace halvern::mqtt {

// Reads one environment variable; the empty text when unset.
using EnvGetter = std::function<std::string(const std::string& name)>;
EnvGetter processEnvironment();

// The proxy for an MQTT connection to target (host:port) from HTTPS_PROXY and NO_PROXY (either
// case, upper case first); none when unset or bypassed. Only plain http proxies are accepted; a
// proxy without a port gets port 80.
util::Result<std::optional<ProxyURL>> environmentProxyURL(std::string_view target,
                                                          const EnvGetter& getenv = processEnvironment());

}  // namespace halvern::mqtt
