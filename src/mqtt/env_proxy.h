#pragma once

#include <optional>

#include "config/env.h"
#include "httpclient/proxy_url.h"
#include "util/error.h"
#include "util/host_port.h"

namespace halvern::mqtt {

using httpclient::ProxyURL;

// The proxy for an MQTT connection to target from HTTPS_PROXY and NO_PROXY (either case), chosen
// as the HTTP client chooses its own; none when unset, bypassed, or the target is a loopback
// address. Only plain http proxies are accepted; a proxy without a port gets port 80.
util::Result<std::optional<ProxyURL>> EnvironmentProxyURL(
    const util::HostPort& target, const config::EnvLookup& env = config::ProcessEnv());

}  // namespace halvern::mqtt
