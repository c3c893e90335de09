#pragma once

#include <string>
#include <string_view>

#include "httpclient/proxy_url.h"
#include "util/error.h"

namespace halvern::mqtt {

using httpclient::ProxyURL;

// Parses "scheme://[user[:password]@]host[:port][/...]" with user and password percent-decoded. A
// value without "://" is an http address. Errors never quote the text: it may hold a password.
util::Result<ProxyURL> ParseProxyURL(std::string_view text);

// The proxy's host without brackets and port, and its port (empty when none is given).
std::string proxyHostname(const ProxyURL& proxy);
std::string proxyPort(const ProxyURL& proxy);

}  // namespace halvern::mqtt
