/*
 * Plays an HTTP proxy for one connection, on an io_context run by its own thread. The handlers
 * follow one another: accept, read the request head, write the fixed answer if there is one, then
 * drain until the client closes. Results pass to the test thread through fields guarded by mu_,
 * and cv_ wakes whoever waits for them.
 */
#include "support/fake_proxy.h"

#include <array>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace halvern::testing {

// Port 0 lets the system choose a free port. The thread is the last member, so everything serve()
// uses is built before it starts.
FakeProxy::FakeProxy(std::optional<std::string> answer)
    : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      port_(acceptor_.local_endpoint().port()),
      answer_(std::move(answer)),
      thread_([this] { serve(); }) {}

FakeProxy::~FakeProxy() {
  io_.stop();
  thread_.join();
}

namespace {

// Reads until the client closes its end, then calls closed.
struct Drain : std::enable_shared_from_this<Drain> {
  Drain(std::shared_ptr<asio::ip::tcp::socket> s, std::function<void()> c)
      : socket(std::move(s)), closed(std::move(c)) {}
  void Next() {
    socket->async_read_some(asio::buffer(sink),
                            [self = shared_from_this()](asio::error_code ec, std::size_t) {
                              if (ec) return self->closed();
                              self->Next();
                            });
  }
  std::shared_ptr<asio::ip::tcp::socket> socket;
  std::function<void()> closed;
  std::array<char, 1024> sink{};
};

}  // namespace

void FakeProxy::serve() {
  auto socket = std::make_shared<asio::ip::tcp::socket>(io_);
  auto buffer = std::make_shared<std::string>();
  acceptor_.async_accept(*socket, [this, socket, buffer](asio::error_code ec) {
    if (ec) return;
    asio::async_read_until(*socket, asio::dynamic_buffer(*buffer), "\r\n\r\n",
                           [this, socket, buffer](asio::error_code readError, std::size_t) {
                             {
                               std::lock_guard lock(mu_);
                               // Holds everything read so far, which can include bytes after the
                               // blank line if they came along with the head.
                               request_ = *buffer;
                               gotRequest_ = !readError;
                             }
                             cv_.notify_all();
                             // This overload reports a failed write through the error code; the
                             // throwing one would end the process, since nothing on this thread
                             // catches it.
                             if (answer_) asio::write(*socket, asio::buffer(*answer_), readError);
                             std::make_shared<Drain>(socket, [this] {
                               {
                                 std::lock_guard lock(mu_);
                                 clientClosed_ = true;
                               }
                               cv_.notify_all();
                             })->Next();
                           });
  });
  io_.run();
}

// If no complete head arrives within five seconds, this returns what has been recorded, which may
// be empty.
std::string FakeProxy::Request() {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, std::chrono::seconds(5), [this] { return gotRequest_; });
  return request_;
}

bool FakeProxy::WaitForClientClose() {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(5), [this] { return clientClosed_; });
}

}  // namespace halvern::testing
