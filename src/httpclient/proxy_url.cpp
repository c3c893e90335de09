#include "httpclient/proxy_url.h"

#include <cctype>

namespace halvern::httpclient {
namespace {

// Percent-encodes everything but the unreserved characters and the sub-delimiters that may stand
// in user information.
std::string escapeUserInfo(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) ||
        std::string_view("-._~!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

std::string ProxyURL::String() const {
  std::string out = Scheme + "://";
  if (Username) out += escapeUserInfo(*Username) + ":" + escapeUserInfo(Password) + "@";
  return out + Host;
}

std::string ProxyURL::Redacted() const {
  std::string out = Scheme + "://";
  if (Username) out += escapeUserInfo(*Username) + ":xxxxx@";
  return out + Host;
}

ProxyURL BuildProxyURL(const config::HTTPProxy& proxy) {
  ProxyURL url;
  url.Host = proxy.Port != 0 ? proxy.Host + ":" + std::to_string(proxy.Port) : proxy.Host;
  if (!proxy.Username.empty()) {
    url.Username = proxy.Username;
    url.Password = proxy.Password;
  }
  return url;
}

}  // namespace halvern::httpclient
