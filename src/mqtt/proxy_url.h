#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace halvern::mqtt {

// The address of an HTTP proxy: scheme, optional user information and host[:port].
struct ProxyURL {
  std::string Scheme;                   // lower case: "http", "https", "socks5", ...
  std::optional<std::string> Username;  // set when the address carries user information
  std::optional<std::string> Password;  // set when the user information holds a ':'
  std::string Host;                     // host or host:port; an IPv6 host in brackets

  std::string Hostname() const;  // without brackets and port
  std::string Port() const;      // empty when none is given
  // scheme://host[:port], without the user information, so it is safe to log.
  std::string Redacted() const;
};

// Parses "scheme://[user[:password]@]host[:port][/...]"; user and password are percent-decoded.
// A value without "://" is taken as an http address.
util::Result<ProxyURL> ParseProxyURL(std::string_view text);

}  // namespace halvern::mqtt
