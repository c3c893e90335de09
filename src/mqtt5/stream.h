#pragma once

// One connection's byte stream, TLS or plain TCP, behind one interface, moved without blocking:
// writes go out as far as the socket takes them and the rest waits in memory; reads take what
// has arrived. Not thread-safe: one thread at a time drives it (the client's lock decides which).

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "mqtt5/tls_stream.h"
#include "util/error.h"

namespace halvern::mqtt5 {

class Stream {
 public:
  explicit Stream(std::unique_ptr<TlsStream> tls);
  explicit Stream(std::unique_ptr<asio::ip::tcp::socket> tcp);

  asio::ip::tcp::socket& Socket();

  // Non-blocking socket, TCP keep-alive, and no Nagle delay: every write is a whole packet that
  // should leave at once.
  void Prepare();
  // Rebinds the socket to another I/O context (its descriptor stays open and connected).
  util::Status MoveTo(asio::io_context& io);

  // Queues bytes for the server (encrypted first over TLS) and sends what the socket takes now.
  util::Status Write(std::span<const std::uint8_t> bytes);
  // Sends queued bytes as far as the socket takes them.
  util::Status Flush();
  bool HasOutput() const { return sent_ < out_.size(); }

  // Reads into buffer what has arrived: the bytes read, 0 when nothing more is there now. With
  // from_socket false, only what is already in memory (TLS records read with earlier bytes).
  util::Result<std::size_t> Read(std::span<std::uint8_t> buffer, bool fromSocket = true);

  // Closes the socket at once (no TLS close_notify: MQTT ends with DISCONNECT, not with TLS).
  void Close();

 private:
  std::variant<std::unique_ptr<TlsStream>, std::unique_ptr<asio::ip::tcp::socket>> stream_;
  std::vector<std::uint8_t> out_;  // for the socket, sent up to sent_
  std::size_t sent_ = 0;
  std::vector<std::uint8_t> ciphertext_;  // TLS only: bytes read from the socket
};

}  // namespace halvern::mqtt5
