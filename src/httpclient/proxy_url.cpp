#include "httpclient/proxy_url.h"

#include <fmt/format.h>

#include <algorithm>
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

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

util::Result<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
      return util::Fail("invalid URL escape in user information");
    }
    out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

bool validScheme(std::string_view s) {
  return !s.empty() && std::isalpha(static_cast<unsigned char>(s.front())) &&
         std::all_of(s.begin(), s.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
         });
}

}  // namespace

std::string ProxyURL::Hostname() const { return util::SplitHostOptionalPort(host).first; }

std::string ProxyURL::Port() const { return util::SplitHostOptionalPort(host).second; }

util::Result<util::HostPort> ProxyURL::Address() const {
  auto [hostName, portText] = util::SplitHostOptionalPort(host);
  if (portText.empty()) return util::HostPort{std::move(hostName), kDefaultProxyPort};
  auto port = util::ParsePort(portText);
  if (!port) return util::Fail(port.error());
  return util::HostPort{std::move(hostName), *port};
}

std::string ProxyURL::String() const {
  std::string out = scheme + "://";
  if (username) out += escapeUserInfo(*username) + ":" + escapeUserInfo(password) + "@";
  return out + host;
}

std::string ProxyURL::Redacted() const {
  std::string out = scheme + "://";
  if (username) out += escapeUserInfo(*username) + ":xxxxx@";
  return out + host;
}

ProxyURL BuildProxyURL(const config::HTTPProxy& proxy) {
  ProxyURL url;
  // An IPv6 address goes in brackets, so that its colons are not read as the port's.
  std::string host = proxy.host;
  if (std::ranges::count(host, ':') > 1 && !host.starts_with('[')) host = "[" + host + "]";
  url.host = proxy.port != 0 ? host + ":" + std::to_string(proxy.port) : host;
  if (!proxy.username.empty()) {
    url.username = proxy.username;
    url.password = proxy.password;
  }
  return url;
}

util::Result<ProxyURL> ParseProxyURL(std::string_view text) {
  std::string value(text);
  if (value.find("://") == std::string::npos) value = "http://" + value;
  // The text may hold a password, so errors name only the part at fault.
  auto fail = [](const std::string& why) { return util::Fail(why); };
  if (std::any_of(value.begin(), value.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return fail("invalid control character in URL");
  }

  ProxyURL url;
  const auto sep = value.find("://");
  url.scheme = value.substr(0, sep);
  if (!validScheme(url.scheme)) return fail("invalid scheme");
  std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

  std::string_view authority(value);
  authority.remove_prefix(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    const auto colon = userinfo.find(':');
    auto user = percentDecode(userinfo.substr(0, colon));
    if (!user) return fail(user.error().Text());
    url.username = *user;
    if (colon != std::string_view::npos) {
      auto password = percentDecode(userinfo.substr(colon + 1));
      if (!password) return fail(password.error().Text());
      url.password = *password;
    }
  }
  url.host = std::string(authority);
  if (url.Hostname().empty()) return fail("missing host");
  if (url.host.front() == '[' && url.host.find(']') == std::string::npos) return fail("missing ']' in host");
  const bool split = util::SplitHostPort(url.host).has_value();
  const std::string port = url.Port();
  if (split && !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fail(fmt::format("invalid port {:?} after host", ":" + port));
  }
  if (!split && url.host.front() != '[' && url.host.find(':') != std::string::npos) {
    return fail(fmt::format("invalid host {:?}", url.host));
  }
  return url;
}

}  // namespace halvern::httpclient
