#include "httpclient/proxy_env.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "util/host_port.h"

namespace halvern::httpclient {
namespace {

std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string firstSet(const config::EnvLookup& env, const std::string& upper) {
  std::string value = env(upper);
  if (value.empty()) value = env(lower(upper));
  return value;
}

// An IPv4 or IPv6 address as 16 bytes (IPv4 mapped), or nothing.
std::optional<std::array<unsigned char, 16>> parseIP(const std::string& text) {
  std::array<unsigned char, 16> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xFF;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

bool inCIDR(const std::string& cidr, const std::array<unsigned char, 16>& ip) {
  auto slash = cidr.find('/');
  auto net = parseIP(cidr.substr(0, slash));
  if (!net) return false;
  int bits = 0;
  try {
    bits = std::stoi(cidr.substr(slash + 1));
  } catch (...) {
    return false;
  }
  if (cidr.substr(0, slash).find(':') == std::string::npos) bits += 96;  // IPv4 prefix inside the mapped form
  if (bits < 0 || bits > 128) return false;
  for (int i = 0; i < bits; ++i) {
    unsigned char mask = static_cast<unsigned char>(0x80 >> (i % 8));
    if ((net->at(i / 8) & mask) != (ip[i / 8] & mask)) return false;
  }
  return true;
}

std::string withoutBrackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

// localhost, a name under .localhost, 127.0.0.0/8 (also IPv4-mapped) or ::1.
bool isLoopback(const std::string& rawHost) {
  std::string host = withoutBrackets(lower(rawHost));
  if (host.ends_with('.')) host.pop_back();
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  const auto ip = parseIP(host);
  if (!ip) return false;
  static constexpr std::array<unsigned char, 16> kIPv6Loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                               0, 0, 0, 0, 0, 0, 0, 1};
  const bool mapped = std::all_of(ip->begin(), ip->begin() + 10, [](unsigned char b) { return b == 0; }) &&
                      (*ip)[10] == 0xFF && (*ip)[11] == 0xFF;
  return *ip == kIPv6Loopback || (mapped && (*ip)[12] == 127);
}

}  // namespace

bool BypassesProxy(const std::string& noProxy, const std::string& rawHost, int port) {
  const std::string host = withoutBrackets(lower(rawHost));
  auto hostIP = parseIP(host);
  std::size_t start = 0;
  while (start <= noProxy.size()) {
    std::size_t comma = noProxy.find(',', start);
    if (comma == std::string::npos) comma = noProxy.size();
    std::string entry = lower(config::TrimSpace(std::string_view(noProxy).substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (hostIP && inCIDR(entry, *hostIP)) return true;
      continue;
    }
    if (auto ip = parseIP(entry)) {
      if (hostIP && *ip == *hostIP) return true;
      continue;
    }
    auto [entryHost, entryPort] = util::SplitHostOptionalPort(entry);
    if (!entryPort.empty()) {
      auto parsed = util::ParsePort(entryPort);
      if (!parsed || *parsed != port) continue;
    }
    if (auto ip = parseIP(entryHost)) {
      if (hostIP && *ip == *hostIP) return true;
      continue;
    }
    if (entryHost.starts_with("*.")) entryHost.erase(0, 1);
    bool subdomainsOnly = entryHost.starts_with(".");
    std::string suffix = subdomainsOnly ? entryHost : "." + entryHost;
    if (host.ends_with(suffix)) return true;
    if (!subdomainsOnly && host == entryHost) return true;
  }
  return false;
}

std::optional<std::string> ProxyFromEnvironment(const std::string& scheme, const std::string& host, int port,
                                                const config::EnvLookup& env) {
  std::string proxy;
  if (scheme == "https") {
    proxy = firstSet(env, "HTTPS_PROXY");
  } else if (scheme == "http" && env("REQUEST_METHOD").empty()) {
    proxy = firstSet(env, "HTTP_PROXY");
  }
  if (proxy.empty() || isLoopback(host)) return std::nullopt;
  if (BypassesProxy(firstSet(env, "NO_PROXY"), host, port)) return std::nullopt;
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace halvern::httpclient
