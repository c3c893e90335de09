#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "httpclient/proxy_url.h"
#include "mqtt5/transport.h"
#include "util/context.h"
#include "util/error.h"
#include "util/host_port.h"

namespace halvern::mqtt {

// The response head is read through a buffer of this size; bytes read past the head are refused.
inline constexpr std::size_t kProxyReadBufferSize = 4096;
// A response head longer than this is refused rather than buffered without end.
inline constexpr std::size_t kMaxProxyResponseHead = std::size_t{64} * 1024;

using httpclient::ProxyURL;

// The CONNECT request for target, with the HTTP client's User-Agent and Basic proxy credentials
// when the proxy address carries user information.
std::string BuildConnectRequest(const ProxyURL& proxy, const util::HostPort& target);

// Opens a TCP connection to the proxy and asks it for a tunnel to target with CONNECT; returns the
// socket, ready for the TLS handshake through it. The limits are those of dialMQTTViaProxy.
util::Result<asio::ip::tcp::socket> OpenProxyTunnel(const asio::any_io_executor& executor,
                                                    const util::Context& ctx, const ProxyURL& proxy,
                                                    const util::HostPort& target,
                                                    std::chrono::milliseconds limit);

// Opens a TCP connection to the proxy, asks it for a tunnel to target with CONNECT and runs the
// TLS handshake through the tunnel. The proxy's answer is read as HTTP/1.1 recipients do: its
// lines may end in a bare LF. The exchange and the handshake end by the earlier of now + limit
// (when positive) and ctx's deadline. The stream is bound to executor, which must be run by
// another thread: this call blocks.
util::Result<std::unique_ptr<mqtt5::TlsStream>> DialMQTTViaProxy(
    const asio::any_io_executor& executor, const util::Context& ctx, const ProxyURL& proxy,
    const util::HostPort& target, const mqtt5::TlsSettings& tls, std::chrono::milliseconds limit);

}  // namespace halvern::mqtt
