#pragma once

// One connection's byte stream, TLS or plain TCP, behind one interface. Used only on the
// client's I/O thread.

#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <memory>
#include <utility>
#include <variant>

#include "mqtt5/transport.h"

namespace halvern::mqtt5 {

class Stream {
 public:
  explicit Stream(std::unique_ptr<TlsStream> tls) : stream_(std::move(tls)) {}
  explicit Stream(std::unique_ptr<asio::ip::tcp::socket> tcp) : stream_(std::move(tcp)) {}

  template <typename Buffer, typename Handler>
  void AsyncReadSome(const Buffer& buffer, Handler&& handler) {
    std::visit([&](auto& s) { s->async_read_some(buffer, std::forward<Handler>(handler)); }, stream_);
  }

  template <typename Buffer, typename Handler>
  void AsyncWrite(const Buffer& buffer, Handler&& handler) {
    std::visit([&](auto& s) { asio::async_write(*s, buffer, std::forward<Handler>(handler)); }, stream_);
  }

  void EnableTcpKeepAlive() { mqtt5::EnableTcpKeepAlive(Socket()); }

  // Closes the socket at once (no TLS close_notify: MQTT ends with DISCONNECT, not with TLS).
  // Pending operations finish with operation_aborted.
  void Close() {
    asio::error_code ignored;
    Socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    Socket().close(ignored);
  }

 private:
  asio::ip::tcp::socket& Socket() {
    if (auto* tls = std::get_if<std::unique_ptr<TlsStream>>(&stream_)) return (*tls)->next_layer();
    return *std::get<std::unique_ptr<asio::ip::tcp::socket>>(stream_);
  }

  std::variant<std::unique_ptr<TlsStream>, std::unique_ptr<asio::ip::tcp::socket>> stream_;
};

}  // namespace halvern::mqtt5
