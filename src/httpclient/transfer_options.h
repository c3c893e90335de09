#pragma once

// The transport's settings on a transfer handle for one hop: trust, proxy and limits.

#include <curl/curl.h>

#include <chrono>
#include <string>

#include "httpclient/transport.h"
#include "httpclient/url.h"

namespace halvern::httpclient {

// Sets the options of one hop to url on a reset handle, the proxy chosen anew for the hop's
// address. Returns the proxy in use for the hop, redacted, or empty when the hop goes direct.
std::string ConfigureTransfer(CURL* handle, const Transport& transport, const std::string& url,
                              const ParsedURL& target, std::chrono::milliseconds timeLimit);

// A proxy address as it may appear in errors and logs: without its password.
std::string ProxyForLog(const std::string& proxy);

// A failed exchange through a proxy names the proxy, so that its refusal or its 401/407 does not
// read like the service's own answer.
std::string ThroughProxy(CURL* handle, const std::string& proxy, std::string cause);

}  // namespace halvern::httpclient
