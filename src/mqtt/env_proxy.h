#pragma once

#include <optional>
#include <string_view>

#include "config/env.h"
#include "mqtt/proxy_url.h"
#include "util/error.h"

namespace halvern::mqtt {

// The proxy for an MQTT connection to target (host:port) from HTTPS_PROXY and NO_PROXY (either
// case); none when unset or bypassed. Only plain http proxies are accepted; a proxy without a
// port gets port 80.
util::Result<std::optional<ProxyURL>> environmentProxyURL(
    std::string_view target, const config::EnvLookup& env = config::ProcessEnv());

}  // namespace halvern::mqtt
