#pragma once

// A scripted MQTT server for what a real broker cannot be made to do: a TLS listener on
// 127.0.0.1 in the test process; each accepted connection runs the script on its own thread,
// which reads and writes whole packets through the codec.

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mqtt5/codec.h"
#include "mqtt5/packets.h"
#include "support/test_ca.h"

namespace halvern::mqtt5::testing {

class FakeConnection {
 public:
  FakeConnection(int fd, SSL* ssl, const std::atomic<bool>& stopping)
      : fd_(fd), ssl_(ssl), stopping_(stopping) {}
  ~FakeConnection();

  // The next whole packet, or nullopt when the connection ends, the time passes or the packet is
  // malformed.
  std::optional<Packet> Read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads (and drops) until the client closes the connection; false when it stays open.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads CONNECT, answers with the CONNACK; false when no CONNECT came.
  bool Accept(Connack connack = {});
  void Send(const Packet& packet);
  void SendBytes(const Bytes& bytes);
  // Closes the TCP connection without DISCONNECT.
  void Close();
  // The client closed the connection (or Close was called).
  bool Closed() const { return closed_; }
  // The server is being destroyed: a script should end.
  bool Stopping() const { return stopping_; }

  // The CONNECT the client sent (after Accept).
  Connect connect;

 private:
  bool fill(std::chrono::steady_clock::time_point until);

  int fd_;
  SSL* ssl_;
  const std::atomic<bool>& stopping_;
  Bytes input_;
  bool closed_ = false;
};

class FakeServer {
 public:
  // script runs once per accepted connection with its number, counted from 0.
  using Script = std::function<void(FakeConnection&, int index)>;

  FakeServer(const halvern::testing::TestCA& ca, Script script);
  ~FakeServer();

  int Port() const { return port_; }
  std::string Url() const { return "tls://127.0.0.1:" + std::to_string(port_); }
  int Connections() const { return accepted_.load(); }

 private:
  void acceptLoop();

  Script script_;
  SSL_CTX* ctx_ = nullptr;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace halvern::mqtt5::testing
