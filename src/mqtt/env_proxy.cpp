/*
 * Picks the proxy for an MQTT connection from the environment, passing the target off as an https
 * one, and rejects what the CONNECT dialer cannot use.
 */
#include "mqtt/env_proxy.h"

#include <fmt/format.h>

#include "httpclient/proxy_env.h"
#include "logging/logger.h"

namespace halvern::mqtt {

util::Result<std::optional<ProxyURL>> EnvironmentProxyURL(const util::HostPort& target,
                                                          const config::EnvLookup& env) {
  const auto value = httpclient::ProxyFromEnvironment("https", target.host, target.port, env);
  // No proxy is a success with an empty optional, so callers must tell it apart from an error.
  if (!value) return std::nullopt;

  auto proxy = httpclient::ParseProxyURL(*value);
  if (!proxy) {
    return util::Wrap(fmt::format("resolve proxy from environment for {}", target.String()),
                      util::Error::Wrap("invalid proxy address", proxy.error()));
  }
  if (proxy->scheme != "http") {
    return util::Fail(
        fmt::format("proxy {} from environment uses scheme {:?}: the MQTT connection supports only plain "
                    "http:// CONNECT proxies",
                    proxy->host, proxy->scheme));
  }
  if (proxy->Port().empty()) {
    proxy->host = util::JoinHostPort(proxy->Hostname(), std::to_string(httpclient::kDefaultProxyPort));
  }
  // Only the host is logged, since the proxy address may also carry a user name and password.
  logging::Info("Using proxy from environment for MQTT connection", {{"proxy", proxy->host}});
  return proxy;
}

}  // namespace halvern::mqtt
