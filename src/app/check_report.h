#pragma once

#include <optional>
#include <string>
#include <vector>

#include "httpclient/proxy_url.h"
#include "httpclient/tls_config.h"
#include "util/host_port.h"

namespace halvern::app {

// One line of "halvern-broker check": what was tried, how it went, and what to try when it failed.
struct CheckStep {
  enum class Outcome { OK, Fail, Skip };
  Outcome outcome = Outcome::OK;
  std::string name;
  std::string detail;
  std::string fix;  // for a failure
};

// The road to one TLS server, step by step: the name in DNS (the proxy's name when a proxy is
// used), TCP to the first hop, the proxy's CONNECT, and the TLS handshake with the broker's trust
// (system roots plus the CA file), its name check and, through the certificate dates, the clock.
// alpn: offer "mqtt" as the broker's MQTT connections do. Stops at the first failure; the steps
// after it are skipped.
struct RoadCheck {
  std::string label;  // "bootstrap" or "MQTT"
  util::HostPort target;
  std::optional<httpclient::ProxyURL> proxy;
  std::optional<httpclient::TLSConfig> trust;
  bool alpn = false;
};
std::vector<CheckStep> CheckRoad(const RoadCheck& road);

}  // namespace halvern::app
