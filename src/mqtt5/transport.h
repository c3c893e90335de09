#pragma once

// Connections to an MQTT server: TCP plus TLS dialled by the client itself, or a connection made
// by the caller (a proxy tunnel) through a ConnectFunc.

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mqtt5/tls_stream.h"
#include "util/context.h"
#include "util/error.h"

namespace halvern::mqtt5 {

// How a TLS connection to the server is made. TLS 1.2 is the minimum on every connection, and the
// server's certificate chain and host name are always verified.
struct TlsSettings {
  // Trusted roots (and anything else context-wide, such as a client certificate), built by the
  // caller. Shared between connections and never changed by the transport. Null: a context
  // trusting the system's default roots.
  std::shared_ptr<asio::ssl::context> context;
  // Sent as SNI and checked against the certificate. Empty: the host of the server address.
  std::string serverName;
  // Protocols offered through ALPN, in order of preference, e.g. {"mqtt"}. Empty: no ALPN.
  std::vector<std::string> alpn;
};

// A caller-supplied connection function: returns a connected stream whose TLS handshake is done,
// bound to the given executor (the client's I/O thread runs it). The client calls it on its own
// connector thread, never on the I/O thread, so it may block; it must return by the context's
// deadline, or soon after the context is cancelled. The helpers below do exactly that.
using ConnectFunc = std::function<util::Result<std::unique_ptr<TlsStream>>(const asio::any_io_executor&,
                                                                           const util::Context&)>;

// Helpers for connection functions. Each runs asynchronous I/O on the executor and blocks the
// calling thread until it finishes or ctx ends (an error of kind DeadlineExceeded or Cancelled).
// Never call them on a thread that runs the executor: they would wait for themselves.

// Resolves host and connects to the first address that answers.
util::Result<asio::ip::tcp::socket> DialTcp(const asio::any_io_executor& executor, const std::string& host,
                                            std::uint16_t port, const util::Context& ctx);

// Runs the TLS client handshake over a connected socket (for instance a proxy tunnel), offering
// the settings' ALPN list and server name; host is the server name when the settings name none.
util::Result<std::unique_ptr<TlsStream>> HandshakeTls(asio::ip::tcp::socket socket, const TlsSettings& tls,
                                                      const std::string& host, const util::Context& ctx);

// DialTcp, then HandshakeTls.
util::Result<std::unique_ptr<TlsStream>> DialTls(const asio::any_io_executor& executor,
                                                 const std::string& host, std::uint16_t port,
                                                 const TlsSettings& tls, const util::Context& ctx);

// TCP keep-alive on every connection: a link that dies silently is noticed by the kernel within
// about kTcpKeepAliveIdle + kTcpKeepAliveProbes * kTcpKeepAliveInterval of idleness, even with the
// MQTT keep-alive off. Best effort: a platform without one of the settings keeps its default.
inline constexpr std::chrono::seconds kTcpKeepAliveIdle{60};
inline constexpr std::chrono::seconds kTcpKeepAliveInterval{15};
inline constexpr int kTcpKeepAliveProbes = 4;
void EnableTcpKeepAlive(asio::ip::tcp::socket& socket);

// A client TLS context trusting the system's default roots, with TLS 1.2 as the minimum.
std::shared_ptr<asio::ssl::context> DefaultTlsContext();

}  // namespace halvern::mqtt5
