#include "mqtt/server_url.h"

#include <fmt/format.h>

#include <algorithm>

#include "mqtt/host_port.h"

namespace halvern::mqtt {
namespace {

bool isHostChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

}  // namespace

std::string ServerURL::HostPort() const { return JoinHostPort(Hostname, Port); }

std::string ServerURL::String() const { return fmt::format("{}://{}", Scheme, HostPort()); }

util::Result<ServerURL> ParseServerURL(std::string_view text) {
  auto fail = [&](const std::string& why) { return util::Fail(fmt::format("parse {:?}: {}", text, why)); };
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return fail("invalid control character in URL");
  }
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail("missing scheme");
  ServerURL url;
  url.Scheme = std::string(text.substr(0, sep));
  for (char& c : url.Scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!std::isalpha(static_cast<unsigned char>(url.Scheme.front())) ||
      !std::all_of(url.Scheme.begin(), url.Scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      })) {
    return fail("first path segment in URL cannot contain colon");
  }
  const std::string_view authority = text.substr(sep + 3);
  auto split = SplitHostPort(authority);
  if (!split) return fail(split.error().Text());
  auto& [host, port] = *split;
  const bool bracketed = !authority.empty() && authority.front() == '[';
  for (char c : host) {
    if (!isHostChar(c) && !(bracketed && c == ':'))
      return fail(fmt::format("invalid character {:?} in host name", std::string(1, c)));
  }
  if (host.empty()) return fail("missing host");
  if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fail(fmt::format("invalid port {:?} after host", ":" + port));
  }
  url.Hostname = host;
  url.Port = port;
  return url;
}

util::Result<ServerURL> serverURL(std::string_view endpoint, bool customDialer) {
  std::string hostPort(endpoint);
  if (!SplitHostPort(endpoint)) {
    hostPort = endpoint.find(':') != std::string_view::npos
                   ? fmt::format("[{}]:{}", endpoint, kDefaultMqttPort)
                   : fmt::format("{}:{}", endpoint, kDefaultMqttPort);
  }
  return ParseServerURL(fmt::format("{}://{}", customDialer ? "mqtt" : "tls", hostPort));
}

}  // namespace halvern::mqtt
