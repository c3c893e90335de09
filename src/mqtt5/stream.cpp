/*
 * Carries a connection's bytes between memory and a non-blocking socket, passing them through the
 * TLS engine when there is one. Outgoing bytes collect in out_, and Flush sends them from sent_
 * onwards, so a caller must flush again while HasOutput is true. Over TLS a Read can add to out_
 * as well, so that check matters after reads too. Prepare has to run before the first transfer,
 * because the would-block handling relies on the socket's mode.
 */
#include "mqtt5/stream.h"

#include <asio/error.hpp>

#include "mqtt5/transport.h"

namespace halvern::mqtt5 {
namespace {

// A whole TLS record and its header.
constexpr std::size_t kCiphertextBuffer = std::size_t{17} * 1024;

// POSIX allows these two codes to differ, so both are tested.
bool wouldBlock(const asio::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

util::Error readError(const asio::error_code& ec) {
  if (ec == asio::error::eof) return util::Error("connection closed by the server");
  return util::Error("read: " + ec.message());
}

}  // namespace

Stream::Stream(std::unique_ptr<TlsStream> tls) : stream_(std::move(tls)), ciphertext_(kCiphertextBuffer) {}

Stream::Stream(std::unique_ptr<asio::ip::tcp::socket> tcp) : stream_(std::move(tcp)) {}

asio::ip::tcp::socket& Stream::Socket() {
  if (auto* tls = std::get_if<std::unique_ptr<TlsStream>>(&stream_)) return (*tls)->NextLayer();
  return *std::get<std::unique_ptr<asio::ip::tcp::socket>>(stream_);
}

void Stream::Prepare() {
  asio::error_code ignored;
  Socket().non_blocking(true, ignored);
  Socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  // The kernel's probes are the only dead-link detection while the keep-alive is off.
  EnableTcpKeepAlive(Socket());
}

util::Status Stream::MoveTo(asio::io_context& io) {
  asio::ip::tcp::socket& socket = Socket();
  asio::error_code ec;
  // Read before release, since the socket object has no endpoint to ask once it has given up its
  // descriptor.
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return util::Fail("socket: " + ec.message());
  const auto fd = socket.release(ec);
  if (ec) return util::Fail("release socket: " + ec.message());
  asio::ip::tcp::socket moved(io);
  moved.assign(protocol, fd, ec);
  if (ec) return util::Fail("assign socket: " + ec.message());
  // Assigning into the existing object keeps references to the socket valid.
  socket = std::move(moved);
  // A newly assigned socket forgets the mode; the descriptor keeps it.
  socket.non_blocking(true, ec);
  return {};
}

util::Status Stream::Write(std::span<const std::uint8_t> bytes) {
  if (auto* tls = std::get_if<std::unique_ptr<TlsStream>>(&stream_)) {
    if (auto st = (*tls)->Encrypt(bytes); !st) return st;
    (*tls)->TakeOutput(out_);
  } else {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  }
  return Flush();
}

// Running out of socket space is a success with output left over. If 1000 bytes are queued and the
// socket takes 600, sent_ stays at 600 and the next call continues there; once all 1000 are gone,
// both members are reset.
util::Status Stream::Flush() {
  while (sent_ < out_.size()) {
    asio::error_code ec;
    const std::size_t n = Socket().write_some(asio::buffer(out_.data() + sent_, out_.size() - sent_), ec);
    if (wouldBlock(ec)) return {};
    if (ec) return util::Fail("write: " + ec.message());
    sent_ += n;
  }
  out_.clear();
  sent_ = 0;
  return {};
}

util::Result<std::size_t> Stream::Read(std::span<std::uint8_t> buffer, bool fromSocket) {
  asio::error_code ec;
  auto* tls = std::get_if<std::unique_ptr<TlsStream>>(&stream_);
  if (!tls) {
    if (!fromSocket) return std::size_t{0};
    const std::size_t n = Socket().read_some(asio::buffer(buffer.data(), buffer.size()), ec);
    if (wouldBlock(ec)) return std::size_t{0};
    if (ec) return util::Fail(readError(ec));
    return n;
  }
  // Decrypting comes first because plaintext may already be in memory, where the socket would not
  // signal it. A record can arrive in pieces, so the loop feeds ciphertext until some plaintext
  // comes out or the socket has no more.
  for (;;) {
    auto n = (*tls)->Decrypt(buffer);
    // Reading may make the session answer (a key update): that goes out with the next flush.
    (*tls)->TakeOutput(out_);
    // Checked after the output is collected, so an alert raised by a failed Decrypt still reaches
    // out_.
    if (!n) return util::Fail(n.error());
    if (*n > 0 || !fromSocket) return *n;
    const std::size_t got = Socket().read_some(asio::buffer(ciphertext_), ec);
    if (wouldBlock(ec)) return std::size_t{0};
    if (ec) return util::Fail(readError(ec));
    (*tls)->Received({ciphertext_.data(), got});
  }
}

void Stream::Close() {
  asio::error_code ignored;
  Socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  Socket().close(ignored);
}

}  // namespace halvern::mqtt5
