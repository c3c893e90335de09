#include "httpclient/proxy_url.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "httpclient/url.h"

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

// Why libcurl refused a proxy address, naming the part at fault: never the user information.
std::string refusal(std::string_view url) {
  const auto sep = url.find("://");
  if (!validScheme(url.substr(0, sep))) return "invalid scheme";
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  const std::string hostPort(authority);
  const auto [hostName, port] = util::SplitHostOptionalPort(hostPort);
  if (hostName.empty()) return "missing host";
  if (hostPort.front() == '[' && hostPort.find(']') == std::string::npos) return "missing ']' in host";
  if (util::SplitHostPort(hostPort)) {
    if (!util::ParsePort(port)) return fmt::format("invalid port {:?} after host", ":" + port);
  } else if (hostPort.front() != '[' && hostPort.find(':') != std::string::npos) {
    return fmt::format("invalid host {:?}", hostPort);
  }
  if (at != std::string_view::npos) return "invalid user information";
  return fmt::format("invalid host {:?}", hostPort);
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
  if (std::any_of(value.begin(), value.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return util::Fail("invalid control character in URL");
  }
  auto parsed = CurlURL::Parse(value, CURLU_NON_SUPPORT_SCHEME);
  if (!parsed) return util::Fail(refusal(value));

  ProxyURL url;
  url.scheme = parsed->Get(CURLUPART_SCHEME);
  if (!validScheme(url.scheme)) return util::Fail("invalid scheme");
  if (parsed->Has(CURLUPART_USER)) {
    auto user = percentDecode(parsed->Get(CURLUPART_USER));
    if (!user) return util::Fail(user.error());
    url.username = *user;
    auto password = percentDecode(parsed->Get(CURLUPART_PASSWORD));
    if (!password) return util::Fail(password.error());
    url.password = *password;
  }
  url.host = parsed->Get(CURLUPART_HOST);
  if (std::string zone = parsed->Get(CURLUPART_ZONEID); !zone.empty()) {
    url.host.insert(url.host.size() - 1, "%25" + zone);
  }
  if (parsed->Has(CURLUPART_PORT)) url.host += ":" + parsed->Get(CURLUPART_PORT);
  return url;
}

}  // namespace halvern::httpclient
