/*
 * Decides whether a target is exempt from the proxy. bypassesProxy lowers both inputs, splits the
 * target into host and port, parses the host as an IP address once and tries the list entries in
 * turn until one matches. matchesEntry then compares by CIDR block, by address or by name.
 */
#include "mqtt/no_proxy.h"

#include <algorithm>
#include <array>
#include <asio/ip/address.hpp>
#include <cctype>
#include <optional>
#include <string>

#include "mqtt/host_port.h"

namespace halvern::mqtt {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// An IP address as 16 bytes (IPv4 mapped into IPv6) plus its family's bit count.
struct IP {
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;
};

std::optional<IP> parseIP(const std::string& s) {
  asio::error_code ec;
  const auto address = asio::ip::make_address(s, ec);
  if (ec) return std::nullopt;
  IP ip;
  if (address.is_v4()) {
    ip.v4 = true;
    ip.bytes = asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes();
  } else {
    ip.bytes = address.to_v6().to_bytes();
  }
  return ip;
}

bool inCIDR(const IP& ip, const std::string& cidr) {
  const auto slash = cidr.find('/');
  auto net = parseIP(cidr.substr(0, slash));
  if (!net) return false;
  const std::string bitsText = cidr.substr(slash + 1);
  // At most three digits are let through, so std::stoi can neither throw nor overflow. A malformed
  // block matches nothing.
  if (bitsText.empty() || bitsText.size() > 3 ||
      !std::all_of(bitsText.begin(), bitsText.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  int bits = std::stoi(bitsText);
  if (bits > (net->v4 ? 32 : 128)) return false;
  if (net->v4 != ip.v4) return false;
  if (net->v4) bits += 96;
  for (int i = 0; i < bits; ++i) {
    const int mask = 0x80 >> (i % 8);
    if ((ip.bytes[i / 8] & mask) != (net->bytes[i / 8] & mask)) return false;
  }
  return true;
}

bool matchesEntry(std::string entry, const std::string& host, const std::optional<IP>& hostIP,
                  const std::string& port) {
  if (entry == "*") return true;
  // Blocks are handled before the port split, because the colons of "fd00::/8" would confuse it.
  if (entry.find('/') != std::string::npos) return hostIP && inCIDR(*hostIP, entry);

  std::string entryHost = entry;
  std::string entryPort;
  // The split fails for "example.com" and "::1", which then stay whole, and for "[::1]", which
  // only loses its brackets below.
  if (auto split = SplitHostPort(entry)) {
    entryHost = split->first;
    entryPort = split->second;
  } else if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') {
    entryHost = entry.substr(1, entry.size() - 2);
  }
  if (!entryPort.empty() && entryPort != port) return false;

  // An address entry is compared by bytes and never falls through to the name rules.
  if (auto entryIP = parseIP(entryHost)) return hostIP && hostIP->bytes == entryIP->bytes;
  if (entryHost.starts_with("*.")) entryHost.erase(0, 1);
  if (entryHost.starts_with(".")) entryHost.erase(0, 1);
  // "." and "*." are empty by now and would otherwise match a host that ends in a dot.
  if (entryHost.empty()) return false;
  // The added dot lets "example.com" match "api.example.com" but not "badexample.com".
  return host == entryHost || (host.size() > entryHost.size() && host.ends_with("." + entryHost));
}

}  // namespace

bool bypassesProxy(std::string_view noProxy, std::string_view targetHostPort) {
  std::string host = lower(targetHostPort);
  std::string port;
  if (auto split = SplitHostPort(host)) {
    host = split->first;
    port = split->second;
  }
  const auto hostIP = parseIP(host);

  const std::string list = lower(noProxy);
  std::size_t start = 0;
  // The end is clamped to the list's size, so the last entry sets start past it and ends the loop.
  // In "a, b" the empty piece between comma and space is skipped.
  while (start <= list.size()) {
    const auto end = std::min(list.find_first_of(", \t", start), list.size());
    const std::string entry = list.substr(start, end - start);
    if (!entry.empty() && matchesEntry(entry, host, hostIP, port)) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace halvern::mqtt
