/*
 * Runs the client side of a TLS session over two memory buffers, so the TLS calls themselves never
 * touch the network. Ciphertext from the server enters through Received and leaves Decrypt as
 * plaintext; Encrypt takes plaintext, and TakeOutput hands over the resulting ciphertext. The
 * caller moves the bytes: it repeats Handshake until that returns true, sending the output and
 * feeding in the replies between calls.
 */
#include "mqtt5/tls_stream.h"

#include <openssl/err.h>

#include <string>

namespace halvern::mqtt5 {
namespace {

// The reason of the last error on OpenSSL's queue ("certificate verify failed").
std::string sslErrorText(int ret, int code) {
  // Callers must have called SSL_get_error already, because it inspects the error queue that is
  // emptied here.
  const unsigned long e = ERR_peek_last_error();
  if (e != 0) {
    ERR_clear_error();
    if (const char* reason = ERR_reason_error_string(e)) return reason;
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
  }
  return "TLS error " + std::to_string(code) + " (return " + std::to_string(ret) + ")";
}

}  // namespace

TlsStream::TlsStream(asio::ip::tcp::socket socket, SSL* ssl)
    : socket_(std::move(socket)), ssl_(ssl), in_(BIO_new(BIO_s_mem())), out_(BIO_new(BIO_s_mem())) {
  // An empty input buffer means "more to come", not the end of the stream.
  BIO_set_mem_eof_return(in_, -1);
  // Ownership of both buffers passes to ssl_, so they must not be freed separately.
  SSL_set_bio(ssl_, in_, out_);
  SSL_set_connect_state(ssl_);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }  // frees both BIOs

util::Result<bool> TlsStream::Handshake() {
  // SSL_get_error also looks at this thread's error queue, so an old entry left there could turn a
  // plain "need more data" into a failure.
  ERR_clear_error();
  const int r = SSL_do_handshake(ssl_);
  if (r == 1) return true;
  const int code = SSL_get_error(ssl_, r);
  // More server bytes are needed. On the first call the ClientHello is now waiting in out_ and
  // must be sent before a reply can come.
  if (code == SSL_ERROR_WANT_READ) return false;
  return util::Fail(sslErrorText(r, code));
}

util::Status TlsStream::Encrypt(std::span<const std::uint8_t> plaintext) {
  if (plaintext.empty()) return {};
  ERR_clear_error();
  // A memory buffer takes everything: the whole span goes in one call.
  const int n = SSL_write(ssl_, plaintext.data(), static_cast<int>(plaintext.size()));
  if (n > 0) return {};
  return util::Fail("write: " + sslErrorText(n, SSL_get_error(ssl_, n)));
}

util::Result<std::size_t> TlsStream::Decrypt(std::span<std::uint8_t> buffer) {
  ERR_clear_error();
  const int n = SSL_read(ssl_, buffer.data(), static_cast<int>(buffer.size()));
  if (n > 0) return static_cast<std::size_t>(n);
  const int code = SSL_get_error(ssl_, n);
  // No complete record yet: 0 asks for more input, whereas the server's close_notify is reported
  // as an error below.
  if (code == SSL_ERROR_WANT_READ) return std::size_t{0};
  if (code == SSL_ERROR_ZERO_RETURN) return util::Fail("connection closed by the server");
  return util::Fail("read: " + sslErrorText(n, code));
}

void TlsStream::Received(std::span<const std::uint8_t> ciphertext) {
  if (!ciphertext.empty()) BIO_write(in_, ciphertext.data(), static_cast<int>(ciphertext.size()));
}

void TlsStream::TakeOutput(std::vector<std::uint8_t>& out) {
  const std::size_t pending = BIO_ctrl_pending(out_);
  if (pending == 0) return;
  // Appends behind bytes the caller has not sent yet: with 100 there and 50 pending, the new ones
  // land at offset 100 and the size becomes 150.
  const std::size_t at = out.size();
  out.resize(at + pending);
  const int n = BIO_read(out_, out.data() + at, static_cast<int>(pending));
  out.resize(at + static_cast<std::size_t>(n > 0 ? n : 0));
}

}  // namespace halvern::mqtt5
