#include "mqtt/env_proxy.h"

#include <fmt/format.h>

#include <charconv>

#include "httpclient/proxy_env.h"
#include "logging/logger.h"
#include "mqtt/host_port.h"

namespace halvern::mqtt {
namespace {

inline constexpr std::string_view kDefaultProxyPort = "80";

}  // namespace

util::Result<std::optional<ProxyURL>> environmentProxyURL(std::string_view target,
                                                          const config::EnvLookup& env) {
  const auto fail = [&](util::Error cause) {
    return util::Wrap(fmt::format("resolve proxy from environment for {}", target), std::move(cause));
  };
  std::string host(target);
  int port = 0;
  if (auto split = SplitHostPort(target)) {
    host = split->first;
    const auto& digits = split->second;
    if (std::from_chars(digits.data(), digits.data() + digits.size(), port).ec != std::errc()) {
      return fail(util::Error(fmt::format("invalid port {:?}", digits)));
    }
  }
  const auto value = httpclient::ProxyFromEnvironment("https", host, port, env);
  if (!value) return std::nullopt;

  auto proxy = ParseProxyURL(*value);
  if (!proxy) return fail(util::Error::Wrap("invalid proxy address", proxy.error()));
  if (proxy->Scheme != "http") {
    return util::Fail(
        fmt::format("proxy {} from environment uses scheme {:?}: the MQTT connection supports only plain "
                    "http:// CONNECT proxies",
                    proxy->Host, proxy->Scheme));
  }
  if (proxyPort(*proxy).empty()) proxy->Host = JoinHostPort(proxyHostname(*proxy), kDefaultProxyPort);
  logging::Info("Using proxy from environment for MQTT connection", {{"proxy", proxy->Host}});
  return proxy;
}

}  // namespace halvern::mqtt
