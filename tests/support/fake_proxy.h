#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace halvern::testing {

// A scripted stand-in for an HTTP proxy on 127.0.0.1: it takes one connection, reads the request
// head, answers with a fixed text (or never, when none is given) and records the request and
// whether the client closed the connection.
class FakeProxy {
 public:
  explicit FakeProxy(std::optional<std::string> answer);
  ~FakeProxy();

  int Port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request head as received; waits for it.
  std::string Request();
  // True once the client has closed its end; waits up to five seconds.
  bool WaitForClientClose();

 private:
  void serve();

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  int port_;
  std::optional<std::string> answer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string request_;
  bool gotRequest_ = false;
  bool clientClosed_ = false;
  std::thread thread_;
};

}  // namespace halvern::testing
