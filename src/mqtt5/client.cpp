#include "mqtt5/client.h"

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "logging/logger.h"
#include "mqtt5/engine.h"
#include "util/thread_name.h"

namespace halvern::mqtt5 {
namespace {

// Handlers for incoming messages, shared with the removers handed out.
struct HandlerRegistry {
  std::mutex mu;
  std::map<std::uint64_t, std::shared_ptr<PublishHandler>> handlers;
  std::uint64_t next = 1;
  std::atomic<std::size_t> count{0};  // handlers.size(), readable without mu
};

std::string rejectionText(const ConnectRejected& r) {
  std::string text = "server refused the connection: " + std::string(ReasonCodeName(r.reason)) +
                     " (reason code " + std::to_string(static_cast<int>(r.reason)) + ")";
  if (!r.reasonString.empty()) text += ": " + r.reasonString;
  return text;
}

std::string disconnectText(const ServerDisconnected& d) {
  std::string text = "server sent DISCONNECT: " + std::string(ReasonCodeName(d.reason)) + " (reason code " +
                     std::to_string(static_cast<int>(d.reason)) + ")";
  if (!d.reasonString.empty()) text += ": " + d.reasonString;
  return text;
}

}  // namespace

class Client::Impl {
 public:
  Impl(ClientOptions options, ServerAddress address, ClientCallbacks callbacks)
      : options_(std::move(options)),
        address_(std::move(address)),
        callbacks_(std::move(callbacks)),
        clock_(options_.clock ? options_.clock : &util::SystemClock()),
        stop_(util::Context::Background().WithCancel()),
        done_(util::Context::Background().WithCancel()),
        work_(asio::make_work_guard(io_)),
        engine_(io_, makeSessionConfig(options_),
                EngineCallbacks{
                    [this](std::uint64_t c, const Connack& a, std::uint16_t k) { onConnected(c, a, k); },
                    [this](std::uint64_t c, ConnectionEnd e) { onEnded(c, std::move(e)); },
                    [this](mqtt5::Publish p, DeliveryId d) { onMessage(std::move(p), d); },
                }) {}

  util::Status Open() { return engine_.Open(); }

  void Run(Client& owner, const util::Context& lifetime) {
    owner_ = &owner;
    ioThread_ = std::thread([this] {
      util::NameThisThread("mqtt-io");
      io_.run();
    });
    deliveryThread_ = std::thread([this] {
      util::NameThisThread("mqtt-deliver");
      deliveryLoop();
    });
    connectionThread_ = std::jthread([this] {
      util::NameThisThread("mqtt-connect");
      connectionLoop();
    });
    // Dropping the registration waits for a call under way, so the call may use this.
    lifetimeRegistration_ = lifetime.OnDone([this] { Stop(); });
  }

  ~Impl() {
    lifetimeRegistration_.reset();
    Stop();
    if (connectionThread_.joinable()) connectionThread_.join();
  }

  void Stop() {
    stop_.Cancel();
    asio::post(io_, [this] { engine_.Shutdown(); });
    noticesCv_.notify_all();
  }

  util::Context Done() const { return done_; }
  bool IsConnected() const { return connected_.load(); }

  // Runs one blocking operation on the calling thread (see Engine).
  util::Result<Event> Call(const util::Context& ctx, const std::shared_ptr<OperationCall>& call) {
    if (auto err = ctx.Err()) return util::Fail(*err);
    {
      std::lock_guard lock(gateMu_);
      if (!accepting_)
        return util::Fail(std::string(kConnectionDownMessage), util::ErrorKind::ConnectionLost);
    }
    return engine_.Run(ctx, call);
  }

  std::function<void()> AddHandler(PublishHandler handler) {
    std::uint64_t id = 0;
    {
      std::lock_guard lock(handlers_->mu);
      id = handlers_->next++;
      handlers_->handlers[id] = std::make_shared<PublishHandler>(std::move(handler));
      handlers_->count = handlers_->handlers.size();
    }
    {
      // Messages held for want of a handler may go now.
      std::lock_guard lock(deliveryMu_);
    }
    deliveryCv_.notify_all();
    return [weak = std::weak_ptr<HandlerRegistry>(handlers_), id] {
      if (auto registry = weak.lock()) {
        std::lock_guard lock(registry->mu);
        registry->handlers.erase(id);
        registry->count = registry->handlers.size();
      }
    };
  }

 private:
  struct Up {
    Connack connack;
    std::uint16_t keepAlive = 0;
  };
  using Notice = std::variant<Up, ConnectionEnd>;

  static SessionConfig makeSessionConfig(const ClientOptions& o) {
    SessionConfig c;
    c.clientId = o.clientId;
    c.username = o.username;
    c.password = o.password;
    c.keepAlive = o.keepAlive;
    c.cleanStart = o.cleanStart;
    c.sessionExpiryInterval = o.sessionExpiryInterval;
    c.packetTimeout = o.packetTimeout;
    c.maximumPacketSize = o.maximumPacketSize;
    c.receiveMaximum = o.receiveMaximum;
    return c;
  }

  // --- engine callbacks: under the engine's lock, on the I/O thread or a caller's ---------------

  void onConnected(std::uint64_t connection, const Connack& connack, std::uint16_t keepAlive) {
    connected_ = true;
    notify(connection, Up{connack, keepAlive});
  }

  void onEnded(std::uint64_t connection, ConnectionEnd end) {
    connected_ = false;
    notify(connection, std::move(end));
  }

  void onMessage(mqtt5::Publish publish, DeliveryId delivery) {
    {
      std::lock_guard lock(deliveryMu_);
      deliveries_.emplace_back(std::move(publish), delivery);
    }
    deliveryCv_.notify_one();
  }

  void notify(std::uint64_t connection, Notice notice) {
    {
      std::lock_guard lock(noticesMu_);
      if (connection != connection_) return;
      notices_.push_back(std::move(notice));
    }
    noticesCv_.notify_all();
  }

  // --- connection thread ------------------------------------------------------------------------

  void connectionLoop() {
    int round = 0;
    while (!stop_.Done()) {
      const auto wait = options_.backoff(round);
      ++round;
      if (wait.count() > 0 && !clock_->SleepFor(stop_, wait)) break;
      if (stop_.Done()) break;

      auto attempt = stop_.WithTimeout(options_.connectTimeout);
      auto stream = connect(attempt);
      if (!stream) {
        if (stop_.Done()) break;
        reportConnectError(
            ConnectError{util::Error::Wrap("connect to " + address_.URL(), stream.error()), {}});
        continue;
      }
      const std::uint64_t connection = beginConnection();
      // One time limit covers the whole attempt: dial, TLS, CONNECT and CONNACK.
      const auto deadline =
          attempt.Deadline().value_or(std::chrono::steady_clock::now() + options_.connectTimeout);
      asio::post(io_,
                 [this, connection, deadline, s = std::make_shared<Stream>(std::move(*stream))]() mutable {
                   engine_.Attach(connection, std::move(*s), deadline);
                 });

      Notice first = waitNotice();
      if (auto* end = std::get_if<ConnectionEnd>(&first)) {
        if (end->byClient || stop_.Done()) break;
        reportConnectError(toConnectError(*end));
        continue;
      }
      const Up up = std::get<Up>(first);
      // Measured with a timer, not by comparing readings of the clock: a wall-clock step must not
      // make a short connection look long.
      auto lived = std::make_shared<std::atomic<bool>>(false);
      const auto stable = up.keepAlive > 0 ? std::min<std::chrono::seconds>(
                                                 kStableConnection, std::chrono::seconds(up.keepAlive))
                                           : kStableConnection;
      auto stableTimer = clock_->AfterFunc(stable, [lived] { *lived = true; });
      logging::Debug("Connected to MQTT server",
                     {{"server", address_.URL()}, {"sessionPresent", up.connack.sessionPresent}});
      if (callbacks_.onConnectionUp) callbacks_.onConnectionUp(*owner_, up.connack);

      ConnectionEnd end = std::get<ConnectionEnd>(waitNotice());
      stableTimer.reset();
      if (*lived) round = 0;
      if (end.byClient || stop_.Done()) break;
      const util::Error error = reportLoss(end);
      const bool reconnect = callbacks_.onConnectionDown ? callbacks_.onConnectionDown(error) : true;
      if (!reconnect) break;
    }
    finish();
  }

  util::Result<Stream> connect(const util::Context& ctx) {
    if (options_.connect) {
      auto tls = options_.connect(io_.get_executor(), ctx);
      if (!tls) return util::Fail(tls.error());
      if (!*tls) return util::Fail("the connection function returned no connection");
      return Stream(std::move(*tls));
    }
    if (address_.tls) {
      auto tls = DialTls(io_.get_executor(), address_.host, address_.port, options_.tls, ctx);
      if (!tls) return util::Fail(tls.error());
      return Stream(std::move(*tls));
    }
    auto tcp = DialTcp(io_.get_executor(), address_.host, address_.port, ctx);
    if (!tcp) return util::Fail(tcp.error());
    return Stream(std::make_unique<asio::ip::tcp::socket>(std::move(*tcp)));
  }

  std::uint64_t beginConnection() {
    std::lock_guard lock(noticesMu_);
    notices_.clear();
    return ++connection_;
  }

  Notice waitNotice() {
    std::unique_lock lock(noticesMu_);
    noticesCv_.wait(lock, [&] { return !notices_.empty(); });
    Notice notice = std::move(notices_.front());
    notices_.pop_front();
    return notice;
  }

  ConnectError toConnectError(const ConnectionEnd& end) {
    if (const auto* r = std::get_if<ConnectRejected>(&end.reason)) {
      return ConnectError{util::Error(rejectionText(*r)),
                          ConnectError::Rejection{r->reason, r->reasonString}};
    }
    if (const auto* d = std::get_if<ServerDisconnected>(&end.reason)) {
      return ConnectError{util::Error(disconnectText(*d)), {}};
    }
    return ConnectError{util::Error::Wrap("connect to " + address_.URL(), std::get<util::Error>(end.reason)),
                        {}};
  }

  void reportConnectError(const ConnectError& error) {
    logging::Debug("MQTT connection attempt failed", {{"server", address_.URL()}, {"error", error.error}});
    if (callbacks_.onConnectError) callbacks_.onConnectError(error);
  }

  // Tells the server-disconnect or client-error callback; returns the cause of the loss.
  util::Error reportLoss(const ConnectionEnd& end) {
    if (const auto* d = std::get_if<ServerDisconnected>(&end.reason)) {
      if (callbacks_.onServerDisconnect) callbacks_.onServerDisconnect(d->reason, d->reasonString);
      return util::Error(disconnectText(*d));
    }
    util::Error error = std::get<util::Error>(end.reason);
    if (callbacks_.onClientError) callbacks_.onClientError(error);
    return error;
  }

  // Ends everything the client owns, then fires Done().
  void finish() {
    {
      std::lock_guard lock(gateMu_);
      accepting_ = false;
    }
    asio::post(io_, [this] { engine_.Shutdown(); });
    work_.reset();
    ioThread_.join();
    {
      std::lock_guard lock(deliveryMu_);
      deliveryStop_ = true;
    }
    deliveryCv_.notify_all();
    deliveryThread_.join();
    connected_ = false;
    done_.Cancel();
  }

  // --- delivery thread --------------------------------------------------------------------------

  void deliveryLoop() {
    for (;;) {
      std::pair<mqtt5::Publish, DeliveryId> item;
      {
        std::unique_lock lock(deliveryMu_);
        // A message that arrives before any handler is attached (a persistent session delivers
        // right after the CONNACK) waits for one instead of being acknowledged unhandled.
        deliveryCv_.wait(lock,
                         [&] { return deliveryStop_ || (!deliveries_.empty() && handlers_->count > 0); });
        // Undelivered messages stay unacknowledged: the server sends them again.
        if (deliveryStop_) return;
      }
      // Unacknowledged while it waits: the server sends no more than the receive maximum.
      if (options_.waitForRoom && !options_.waitForRoom(stop_)) return;
      {
        std::lock_guard lock(deliveryMu_);
        if (deliveryStop_) return;
        item = std::move(deliveries_.front());
        deliveries_.pop_front();
      }
      std::vector<std::shared_ptr<PublishHandler>> handlers;
      {
        std::lock_guard lock(handlers_->mu);
        for (auto& [id, h] : handlers_->handlers) handlers.push_back(h);
      }
      for (auto& handler : handlers) {
        if (auto handled = (*handler)(item.first); !handled) {
          logging::Warn("MQTT message handler failed",
                        {{"topic", item.first.topic}, {"error", handled.error()}});
        }
      }
      if (item.second != 0) engine_.Acknowledge(item.second);
    }
  }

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

  std::mutex deliveryMu_;
  std::condition_variable deliveryCv_;
  std::deque<std::pair<mqtt5::Publish, DeliveryId>> deliveries_;
  bool deliveryStop_ = false;
  std::shared_ptr<HandlerRegistry> handlers_ = std::make_shared<HandlerRegistry>();

  std::thread ioThread_;
  std::thread deliveryThread_;
  std::jthread connectionThread_;
  std::unique_ptr<util::Context::Registration> lifetimeRegistration_;
};

util::Result<std::unique_ptr<Client>> Client::Start(ClientOptions options, ClientCallbacks callbacks,
                                                    const util::Context& lifetime) {
  if (options.server.host.empty() || options.server.port == 0) {
    return util::Fail("MQTT server address needs a host and a port");
  }
  if (options.clientId.empty()) return util::Fail("MQTT client identifier is empty");
  if (!options.backoff) return util::Fail("MQTT client backoff is not set");
  const ServerAddress address = options.server;
  std::shared_ptr<Impl> impl;
  try {
    impl = std::make_shared<Impl>(std::move(options), address, std::move(callbacks));
  } catch (const std::system_error& e) {
    // Asio throws when it cannot make the descriptors of its own event loop.
    return util::Wrap("start MQTT client", util::Error(e.code().message()));
  }
  if (auto opened = impl->Open(); !opened) return util::Wrap("start MQTT client", opened.error());
  std::unique_ptr<Client> client(new Client(impl));
  impl->Run(*client, lifetime);
  return client;
}

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() { impl_.reset(); }

util::Result<Suback> Client::Subscribe(const util::Context& ctx, std::vector<Subscription> subscriptions,
                                       Properties properties) {
  auto call = std::make_shared<OperationCall>();
  call->kind = OperationCall::Kind::Subscribe;
  call->subscriptions = std::move(subscriptions);
  call->properties = std::move(properties);
  auto event = impl_->Call(ctx, call);
  if (!event) return util::Fail(event.error());
  return std::get<SubscribeCompleted>(*event).suback;
}

util::Result<Unsuback> Client::Unsubscribe(const util::Context& ctx, std::vector<std::string> topicFilters,
                                           Properties properties) {
  auto call = std::make_shared<OperationCall>();
  call->kind = OperationCall::Kind::Unsubscribe;
  call->topicFilters = std::move(topicFilters);
  call->properties = std::move(properties);
  auto event = impl_->Call(ctx, call);
  if (!event) return util::Fail(event.error());
  return std::get<UnsubscribeCompleted>(*event).unsuback;
}

util::Result<PublishResult> Client::Publish(const util::Context& ctx, mqtt5::Publish publish) {
  auto call = std::make_shared<OperationCall>();
  call->kind = OperationCall::Kind::Publish;
  call->publish = std::move(publish);
  auto event = impl_->Call(ctx, call);
  if (!event) return util::Fail(event.error());
  auto& completed = std::get<PublishCompleted>(*event);
  PublishResult result;
  if (completed.puback) result.reason = completed.puback->reason;
  result.puback = std::move(completed.puback);
  return result;
}

std::function<void()> Client::AddPublishHandler(PublishHandler handler) {
  return impl_->AddHandler(std::move(handler));
}

void Client::Stop() { impl_->Stop(); }
util::Context Client::Done() const { return impl_->Done(); }
bool Client::IsConnected() const { return impl_->IsConnected(); }

}  // namespace halvern::mqtt5
