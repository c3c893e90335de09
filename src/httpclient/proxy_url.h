#pragma once

#include <optional>
#include <string>

#include "config/config.h"

namespace halvern::httpclient {

// The address of an HTTP proxy. HTTPS traffic is tunnelled through it with CONNECT; the user
// information, when present, goes out as Basic proxy authorisation.
struct ProxyURL {
  std::string Scheme = "http";
  // host or host:port, as configured (an IPv6 literal keeps its brackets).
  std::string Host;
  std::optional<std::string> Username;  // present: credentials are sent
  std::string Password;                 // attached even when empty

  // "http://user:pass@host:port" with the user information percent-encoded.
  std::string String() const;
  // As String(), with the password replaced by "xxxxx": the form for logs and errors.
  std::string Redacted() const;
};

// The fixed proxy of the http_proxy section: host, or host:port when the port is not 0; user
// information when the user name is not empty.
ProxyURL BuildProxyURL(const config::HTTPProxy& proxy);

}  // namespace halvern::httpclient
