#pragma once

#include <optional>
#include <string>

#include "config/env.h"

namespace halvern::httpclient {

// The proxy for a request to scheme://host:port taken from the standard variables, or nothing
// for a direct connection. HTTPS_PROXY names the proxy for https requests and HTTP_PROXY for
// http ones (upper case first, then lower case; HTTP_PROXY is ignored under CGI, where
// REQUEST_METHOD is set); NO_PROXY lists the hosts that bypass it. Loopback destinations
// (localhost, names under .localhost, 127.0.0.0/8, ::1) always bypass it, listed or not. A proxy
// value without a scheme gets "http://". The HTTP client and the MQTT connection both choose
// their environment proxy here.
std::optional<std::string> ProxyFromEnvironment(const std::string& scheme, const std::string& host, int port,
                                                const config::EnvLookup& env = config::ProcessEnv());

// Whether host:port is listed in a NO_PROXY value: "*" lists everything; an entry is an IP
// address, a CIDR range, or a domain that also covers its subdomains (a leading "." or "*."
// covers the subdomains only), optionally with ":port".
bool BypassesProxy(const std::string& noProxy, const std::string& host, int port);

}  // namespace halvern::httpclient
