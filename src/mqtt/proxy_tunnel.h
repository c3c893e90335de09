#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "mqtt/proxy_url.h"
#include "mqtt5/transport.h"
#include "util/context.h"
#include "util/error.h"

namespace halvern::mqtt {

// Sent as the User-Agent of the CONNECT request.
inline constexpr std::string_view kProxyUserAgent = "libcurl-agent/1.0";
// The response head is read through a buffer of this size; bytes read past the head are refused.
inline constexpr std::size_t kProxyReadBufferSize = 4096;
// A response head longer than this is refused rather than buffered without end.
inline constexpr std::size_t kMaxProxyResponseHead = std::size_t{64} * 1024;
// Used when the proxy address names no port.
inline constexpr std::uint16_t kDefaultHttpProxyPort = 80;

// The CONNECT request for target (host:port), with Basic proxy credentials when the proxy address
// carries user information.
std::string buildConnectRequest(const ProxyURL& proxy, const std::string& target);

// Opens a TCP connection to the proxy, asks it for a tunnel to target (host:port) with CONNECT and
// runs the TLS handshake through the tunnel. The exchange and the handshake end by the earlier of
// now + limit (when positive) and ctx's deadline. The stream is bound to executor, which must be
// run by another thread: this call blocks.
util::Result<std::unique_ptr<mqtt5::TlsStream>> dialMQTTViaProxy(
    const asio::any_io_executor& executor, const util::Context& ctx, const ProxyURL& proxy,
    const std::string& target, const mqtt5::TlsSettings& tls, std::chrono::milliseconds limit);

}  // namespace halvern::mqtt
