#pragma once

// A TLS connection over a connected TCP socket, driven without blocking. The OpenSSL session
// reads and writes memory buffers; whoever drives the stream moves the bytes between them and the
// socket when the socket is ready. So any one thread at a time may drive it (the client's lock
// decides which), and a write to a closed connection never raises SIGPIPE.

#include <openssl/ssl.h>

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <span>
#include <vector>

#include "util/error.h"

namespace halvern::mqtt5 {

class TlsStream {
 public:
  // Takes ownership of ssl (set up for the client side, without BIOs).
  TlsStream(asio::ip::tcp::socket socket, SSL* ssl);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  SSL* NativeHandle() const { return ssl_; }
  asio::ip::tcp::socket& NextLayer() { return socket_; }
  asio::ip::tcp::socket& LowestLayer() { return socket_; }

  // One step of the client handshake: true once it is complete. Its messages wait in the output.
  util::Result<bool> Handshake();
  // Encrypts plaintext into the output.
  util::Status Encrypt(std::span<const std::uint8_t> plaintext);
  // Decrypts what has arrived into buffer: the bytes decrypted, 0 when no whole record is there.
  util::Result<std::size_t> Decrypt(std::span<std::uint8_t> buffer);
  // Hands bytes read from the socket to the session.
  void Received(std::span<const std::uint8_t> ciphertext);
  // Moves what the session has written for the socket to the end of out.
  void TakeOutput(std::vector<std::uint8_t>& out);

 private:
  asio::ip::tcp::socket socket_;
  SSL* ssl_;
  BIO* in_;   // bytes from the server; the session reads it
  BIO* out_;  // bytes for the server; the session writes it
};

}  // namespace halvern::mqtt5
