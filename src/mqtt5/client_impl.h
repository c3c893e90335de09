#pragma once

// The client's threads and state, shared by its parts: the public calls (client.cpp), the threads'
// start and end and the engine's callbacks (client_impl.cpp), and the connection rounds with the
// backoff (client_reconnect.cpp). The delivery thread is its own part (client_delivery.h).

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include "mqtt5/client.h"
#include "mqtt5/client_delivery.h"
#include "mqtt5/engine.h"
#include "util/clock.h"
#include "util/context.h"

namespace halvern::mqtt5 {

class Client::Impl {
 public:
  Impl(ClientOptions options, ServerAddress address, ClientCallbacks callbacks);
  // Stops the client and waits for its threads.
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  util::Status Open();
  // Starts the threads, and links the client to its lifetime context: its end stops the client.
  void Run(Client& owner, const util::Context& lifetime);
  void Stop();

  util::Context Done() const { return done_; }
  bool IsConnected() const { return connected_.load(); }

  // Runs one blocking operation on the calling thread (see Engine).
  util::Result<Event> Call(const util::Context& ctx, const std::shared_ptr<OperationCall>& call);
  std::function<void()> AddHandler(PublishHandler handler, PublishOffer offer) {
    return delivery_.AddHandler(std::move(handler), std::move(offer));
  }

 private:
  struct Up {
    Connack connack;
    std::uint16_t keepAlive = 0;
  };
  using Notice = std::variant<Up, ConnectionEnd>;
  // How a connection round ended for the loop.
  enum class RoundEnd {
    Stop,        // the client stops: no more rounds
    Retry,       // the next round after the backoff
    RetryAfresh  // the connection lasted: the backoff starts over
  };

  static SessionConfig makeSessionConfig(const ClientOptions& o);

  // Engine callbacks: under the engine's lock, on the I/O thread or a caller's.
  void onConnected(std::uint64_t connection, const Connack& connack, std::uint16_t keepAlive);
  void onEnded(std::uint64_t connection, ConnectionEnd&& end);
  void notify(std::uint64_t connection, Notice notice);
  std::uint64_t beginConnection();
  Notice waitNotice();

  // The connection thread and its notices (client_reconnect.cpp).
  void connectionLoop();
  RoundEnd connectionRound();
  RoundEnd keepConnection(const Up& up);
  util::Result<Stream> connect(const util::Context& ctx);
  ConnectError toConnectError(const ConnectionEnd& end) const;
  void reportConnectError(const ConnectError& error) const;
  // Tells the server-disconnect or client-error callback; returns the cause of the loss.
  util::Error reportLoss(const ConnectionEnd& end) const;

  // Ends everything the client owns, then fires Done().
  void finish();

  ClientOptions options_;
  ServerAddress address_;
  ClientCallbacks callbacks_;
  util::Clock* clock_;
  Client* owner_ = nullptr;
  util::Context stop_;
  util::Context done_;
  std::atomic<bool> connected_{false};

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  Engine engine_;

  std::mutex gateMu_;
  bool accepting_ = true;  // false once the client is finishing

  std::mutex noticesMu_;
  std::condition_variable noticesCv_;
  std::deque<Notice> notices_;
  std::uint64_t connection_ = 0;

  Delivery delivery_;

  std::thread ioThread_;
  std::jthread connectionThread_;
  std::unique_ptr<util::Context::Registration> lifetimeRegistration_;
};

}  // namespace halvern::mqtt5
