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
using clientID = std::string;

// A custom connection to the MQTT server at address (host:port), used as it is returned.
using Dialer = std::function<util::Result<std::unique_ptr<mqtt5::TlsStream>>(
    const asio::any_io_executor& executor, const util::Context& ctx, const std::string& address)>;

// What creating an MQTT client reads of the bootstrapper: trust, how to reach the server, and the
// lifecycle callbacks, which run on the MQTT client's own threads and must return quickly.
struct BootstrapperSettings {
  std::optional<httpclient::TLSConfig> TLSConfig;  // none: the system's roots
  mqtt::Dialer Dialer;                             // none: TLS to the server, maybe through a proxy
  std::optional<httpclient::ProxyURL> ProxyURL;    // the configured proxy
  bool ProxyFromEnvironment = false;
  bool SkipCustomAuth = false;  // no custom-authorizer user name and no ALPN

  std::function<void(const clientID&, std::uint8_t reasonCode, const std::string& reasonString)>
      OnServerDisconnect;
  std::function<void(const clientID&, const util::Error&)> OnClientError;
  std::function<void(const clientID&)> OnConnectionSuccess;
  std::function<void(const clientID&, const util::Error&)> OnConnectionFailure;

  // Asked before each incoming message is handed on; holds its acknowledgement back while the
  // request queue is full (see mqtt5::ClientOptions::wait_for_room). None: no waiting.
  std::function<bool(const util::Context& stop)> WaitForRoom;

  // Lifetime of every MQTT connection; none: the creating call's context.
  std::optional<util::Context> LifecycleCtx;
};

}  // namespace halvern::mqtt
