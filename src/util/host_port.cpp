/*
 * Splits, joins and checks "host:port" texts. SplitHostPort looks only at colons and brackets;
 * ParseHostPort builds on it and then checks the host's characters and the port through ParsePort.
 * Hosts are kept without brackets, and JoinHostPort puts them back around a host with a colon.
 * Failures quote the offending text with control characters escaped.
 */
#include "util/host_port.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace halvern::util {
namespace {

// Letters, digits and the characters a URL allows in a host name (sub-delimiters and escapes).
bool isHostChar(char c) {
  // The cast matters where char is signed: isalnum is undefined for negative values other than
  // EOF.
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// Writes control characters, quotes and backslashes as \x and two hex digits, so a newline becomes
// \x0a and cannot break the message's line. Bytes from 0x80 up pass unchanged.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[static_cast<unsigned char>(c) & 0xF];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string HostPort::String() const { return JoinHostPort(host, std::to_string(port)); }

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return Fail("address " + quoted(address) + ": " + std::string(why));
  };
  const auto lastColon = address.rfind(':');
  // Also turns away empty text, which front() below must not see.
  if (lastColon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == address.size()) return fail("missing port in address");
    // The last colon must follow the bracket directly. In "[::1]:80" the bracket is at 4 and the
    // colon at 5; "[::1]:80:90" has too many colons, and "[::1]x:80" counts as missing its port.
    if (close + 1 != lastColon) {
      return fail(address[close + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = address.substr(1, close - 1);
    if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected '[' in address");
  } else {
    host = address.substr(0, lastColon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected '[' in address");
  }
  return std::pair{std::string(host), std::string(address.substr(lastColon + 1))};
}

std::pair<std::string, std::string> SplitHostOptionalPort(std::string_view address) {
  if (auto split = SplitHostPort(address)) return std::move(*split);
  // "[::1]" arrives here because it has no port, and loses its brackets; the size test keeps
  // front() off empty text.
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  return {std::string(address), ""};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

Result<std::uint16_t> ParsePort(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The wider type lets 70000 reach the range check unwrapped; still larger numbers set ec, and
  // "80x" fails because end stops at the x.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front())) || ec != std::errc() ||
      end != text.data() + text.size() || value > 65535) {
    return Fail("invalid port " + quoted(text));
  }
  return static_cast<std::uint16_t>(value);
}

Result<HostPort> ParseHostPort(std::string_view address) {
  auto split = SplitHostPort(address);
  if (!split) return Fail(split.error());
  auto& [host, portText] = *split;
  auto fail = [&](const std::string& why) { return Fail("address " + quoted(address) + ": " + why); };
  if (host.empty()) return fail("missing host");
  // Taken from the address, since host has already lost its brackets.
  const bool bracketed = address.front() == '[';
  for (char c : host) {
    if (!isHostChar(c) && !(bracketed && c == ':')) {
      return fail("invalid character " + quoted(std::string_view(&c, 1)) + " in host name");
    }
  }
  auto port = ParsePort(portText);
  // ParsePort accepts 0, but a destination needs a real port.
  if (!port || *port == 0) return fail("invalid port " + quoted(portText));
  return HostPort{std::move(host), *port};
}

}  // namespace halvern::util
