/*
 * Converts between a server URL and a ServerAddress: the scheme, in any letter case, decides
 * between TLS and plain TCP, and that choice supplies the port when the URL has none.
 */
#include "mqtt5/options.h"

#include <cctype>

namespace halvern::mqtt5 {
namespace {

inline constexpr std::uint16_t kDefaultTlsPort = 8883;
inline constexpr std::uint16_t kDefaultTcpPort = 1883;

}  // namespace

std::string ServerAddress::URL() const { return (tls ? "tls://" : "mqtt://") + String(); }

util::Result<ServerAddress> ParseServerUrl(std::string_view url) {
  const auto invalid = [&](const util::Error& why) {
    return util::Wrap("invalid server URL \"" + std::string(url) + "\"", why);
  };
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return invalid(util::Error("no scheme"));
  std::string scheme(url.substr(0, sep));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ServerAddress address;
  if (scheme == "tls" || scheme == "mqtts" || scheme == "ssl") {
    address.tls = true;
  } else if (scheme == "mqtt" || scheme == "tcp") {
    address.tls = false;
  } else {
    return invalid(util::Error("unsupported scheme \"" + scheme + "\""));
  }

  std::string hostPort(url.substr(sep + 3));
  if (hostPort.ends_with('/')) hostPort.pop_back();
  if (!util::SplitHostPort(hostPort)) {
    hostPort += ":" + std::to_string(address.tls ? kDefaultTlsPort : kDefaultTcpPort);
  }
  auto parsed = util::ParseHostPort(hostPort);
  if (!parsed) return invalid(parsed.error());
  // Assigns only the HostPort base, so the tls flag set from the scheme survives.
  static_cast<util::HostPort&>(address) = std::move(*parsed);
  return address;
}

}  // namespace halvern::mqtt5
