#pragma once

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "httpclient/proxy_url.h"
#include "httpclient/tls_config.h"
#include "mqtt5/transport.h"
#include "util/context.h"
#include "util/error.h"

namespace halvern::mqtt {

// Names one bootstrapped client: the client_id of the connection information that created it.
using ClientID = std::string;

// A custom connection to the MQTT server at address (host:port), used as it is returned.
using Dialer = std::function<util::Result<std::unique_ptr<mqtt5::TlsStream>>(
    const asio::any_io_executor& executor, const util::Context& ctx, const std::string& address)>;

// What creating an MQTT client reads of the bootstrapper: trust, how to reach the server, and the
// lifecycle callbacks, which run on the MQTT client's own threads and must return quickly.
struct BootstrapperSettings {
  std::optional<httpclient::TLSConfig> tlsConfig;  // none: the system's roots
  mqtt::Dialer dialer;                             // none: TLS to the server, maybe through a proxy
  std::optional<httpclient::ProxyURL> proxyURL;    // the configured proxy
  bool proxyFromEnvironment = false;
  bool skipCustomAuth = false;  // no custom-authorizer user name and no ALPN

  std::function<void(const ClientID&, std::uint8_t reasonCode, const std::string& reasonString)>
      onServerDisconnect;
  std::function<void(const ClientID&, const util::Error&)> onClientError;
  std::function<void(const ClientID&)> onConnectionSuccess;
  std::function<void(const ClientID&, const util::Error&)> onConnectionFailure;

  // Asked before each incoming message is handed on; holds its acknowledgement back while the
  // request queue is full (see mqtt5::ClientOptions::wait_for_room). None: no waiting.
  std::function<bool(const util::Context& stop)> waitForRoom;

  // Lifetime of every MQTT connection; none: the creating call's context.
  std::optional<util::Context> lifecycleCtx;
};

}  // namespace halvern::mqtt
