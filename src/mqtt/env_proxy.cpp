#include "mqtt/env_proxy.h"

#include <fmt/format.h>

#include <cstdlib>
#include <initializer_list>

#include "logging/logger.h"
#include "mqtt/host_port.h"
#include "mqtt/no_proxy.h"

namespace halvern::mqtt {
namespace {

inline constexpr std::string_view kDefaultProxyPort = "80";

std::string firstSet(const EnvGetter& getenv, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (std::string value = getenv(name); !value.empty()) return value;
  }
  return "";
}

}  // namespace

EnvGetter processEnvironment() {
  return [](const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return std::string(value != nullptr ? value : "");
  };
}

util::Result<std::optional<ProxyURL>> environmentProxyURL(std::string_view target, const EnvGetter& getenv) {
  const std::string proxyValue = firstSet(getenv, {"HTTPS_PROXY", "https_proxy"});
  if (proxyValue.empty() || bypassesProxy(firstSet(getenv, {"NO_PROXY", "no_proxy"}), target)) {
    return std::nullopt;
  }
  auto proxy = ParseProxyURL(proxyValue);
  if (!proxy) {
    return util::Wrap(fmt::format("resolve proxy from environment for {}", target),
                      util::Error::Wrap("invalid proxy address", proxy.error()));
  }
  if (proxy->Scheme != "http") {
    return util::Fail(
        fmt::format("proxy {} from environment uses scheme {:?}: the MQTT connection supports only plain "
                    "http:// CONNECT proxies",
                    proxy->Host, proxy->Scheme));
  }
  if (proxy->Port().empty()) proxy->Host = JoinHostPort(proxy->Hostname(), kDefaultProxyPort);
  logging::Info("Using proxy from environment for MQTT connection", {{"proxy", proxy->Host}});
  return proxy;
}

}  // namespace halvern::mqtt
