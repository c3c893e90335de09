/*
 * Runs a TLS server on the loopback address that speaks MQTT as a test's script tells it to. One
 * thread accepts connections and gives each its own thread, which completes the handshake and then
 * calls the script with a FakeConnection and the connection's index. Received bytes collect in
 * input_ until Decode finds a whole packet there. Sockets are non-blocking and waits go through
 * waitFd, which watches stopping_, so the destructor can end waiting threads and join them.
 */
#include "fake_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace halvern::mqtt5::testing {
namespace {

constexpr auto kPollSlice = std::chrono::milliseconds(20);

// Waits for the socket to become readable or writable, in short slices so that a stopping server
// is noticed; false when the time passed or the server stops.
bool waitFd(int fd, short events, std::chrono::steady_clock::time_point until,
            const std::atomic<bool>& stopping) {
  while (!stopping && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, events, 0};
    // A hang-up or socket error also counts as ready; the SSL call that follows then reports it.
    if (poll(&p, 1, static_cast<int>(kPollSlice.count())) > 0) return true;
  }
  return false;
}

}  // namespace

// Close comes first and does nothing if the script has already closed; the SSL object is owned
// here and does not close the descriptor itself.
FakeConnection::~FakeConnection() {
  Close();
  SSL_free(ssl_);
}

// True means new bytes were added to input_. On false, closed_ tells a finished connection from a
// timeout or a stopping server, after which reading may be tried again. SSL_read runs before any
// wait because OpenSSL may hold decrypted bytes that poll cannot see.
bool FakeConnection::fill(std::chrono::steady_clock::time_point until) {
  if (closed_) return false;
  std::uint8_t buffer[4096];
  for (;;) {
    const int n = SSL_read(ssl_, buffer, sizeof buffer);
    if (n > 0) {
      input_.insert(input_.end(), buffer, buffer + n);
      return true;
    }
    const int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_WANT_READ && waitFd(fd_, POLLIN, until, stopping_)) continue;
    if (err == SSL_ERROR_WANT_WRITE && waitFd(fd_, POLLOUT, until, stopping_)) continue;
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) closed_ = true;
    return false;
  }
}

std::optional<Packet> FakeConnection::Read(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto result = Decode(input_);
    if (auto* decoded = std::get_if<Decoded>(&result)) {
      // Removes just this packet; bytes of a following one stay for the next Read.
      input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(decoded->size));
      return std::move(decoded->packet);
    }
    if (std::holds_alternative<DecodeError>(result)) return std::nullopt;
    if (!fill(until)) return std::nullopt;
  }
}

// Discards whatever still arrives, with one deadline for the whole wait rather than one per read.
bool FakeConnection::WaitClosed(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (fill(until)) input_.clear();
  return closed_;
}

bool FakeConnection::Accept(Connack connack) {
  auto packet = Read();
  if (!packet || !std::holds_alternative<Connect>(*packet)) return false;
  // Kept so that the script can inspect what the client sent.
  connect = std::get<Connect>(*packet);
  Send(connack);
  return true;
}

void FakeConnection::Send(const Packet& packet) {
  auto bytes = Encode(packet);
  if (!bytes) throw std::runtime_error("fake server cannot encode: " + bytes.error().Text());
  SendBytes(*bytes);
}

// Gives up silently after 5 seconds, on an error or when the server stops. After a wait, SSL_write
// is repeated with the same pointer and length, as OpenSSL requires, because done has not moved.
void FakeConnection::SendBytes(const Bytes& bytes) {
  std::size_t done = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (done < bytes.size() && !closed_) {
    const int n = SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done));
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    const int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_WANT_WRITE && waitFd(fd_, POLLOUT, until, stopping_)) continue;
    if (err == SSL_ERROR_WANT_READ && waitFd(fd_, POLLIN, until, stopping_)) continue;
    return;
  }
}

void FakeConnection::Close() {
  if (fd_ < 0) return;
  closed_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  // Marks the descriptor as gone: its number may be reused, and a second close could hit another
  // socket.
  fd_ = -1;
}

FakeServer::FakeServer(const halvern::testing::TestCA& ca, Script script) : script_(std::move(script)) {
  // Writing to a connection the client has closed must fail, not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  auto issued = ca.Issue("fake-mqtt");
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_chain_file(ctx_, issued.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, issued.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("fake server: cannot load its certificate");
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname reads back below.
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0) {
    throw std::runtime_error("fake server: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, since the loop uses the context and the listening socket.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The order matters: once the acceptor is joined no thread can be added to threads_, and the
// context is freed after the last connection thread that uses it has ended.
FakeServer::~FakeServer() {
  stopping_ = true;
  acceptor_.join();
  ::close(listenFd_);
  std::lock_guard lock(mu_);
  for (auto& t : threads_) t.join();
  SSL_CTX_free(ctx_);
}

void FakeServer::acceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(kPollSlice.count())) <= 0) continue;
    const int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    const int index = accepted_++;
    std::lock_guard lock(mu_);
    threads_.emplace_back([this, fd, index] {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      // Created before the handshake so that the early return below also releases the socket and
      // the SSL object.
      FakeConnection connection(fd, ssl, stopping_);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      for (;;) {
        const int r = SSL_accept(ssl);
        if (r == 1) break;
        const int err = SSL_get_error(ssl, r);
        if (err == SSL_ERROR_WANT_READ && waitFd(fd, POLLIN, until, stopping_)) continue;
        if (err == SSL_ERROR_WANT_WRITE && waitFd(fd, POLLOUT, until, stopping_)) continue;
        return;
      }
      script_(connection, index);
    });
  }
}

}  // namespace halvern::mqtt5::testing
