#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "util/error.h"
#include "util/host_port.h"

namespace halvern::httpclient {

// The port of a proxy whose address names none.
inline constexpr std::uint16_t kDefaultProxyPort = 80;

// The address of an HTTP proxy, for the HTTP client and the MQTT tunnel alike. HTTPS traffic is
// tunnelled through it with CONNECT; the user information, when present, goes out as Basic proxy
// authorisation.
struct ProxyURL {
  std::string scheme = "http";
  // host or host:port, as configured (an IPv6 address in brackets).
  std::string host;
  std::optional<std::string> username;  // present: credentials are sent
  std::string password;                 // attached even when empty

  // The host without brackets and port, and the port (empty when none is given).
  std::string Hostname() const;
  std::string Port() const;
  // Where to connect: the host, and the port or kDefaultProxyPort.
  util::Result<util::HostPort> Address() const;

  // "http://user:pass@host:port" with the user information percent-encoded.
  std::string String() const;
  // As String(), with the password replaced by "xxxxx": the form for logs and errors.
  std::string Redacted() const;
};

// The fixed proxy of the http_proxy section: host, or host:port when the port is not 0; user
// information when the user name is not empty.
ProxyURL BuildProxyURL(const config::HTTPProxy& proxy);

// Parses "scheme://[user[:password]@]host[:port][/...]" with user and password percent-decoded. A
// value without "://" is an http address. Errors never quote the text: it may hold a password.
util::Result<ProxyURL> ParseProxyURL(std::string_view text);

}  // namespace halvern::httpclient
