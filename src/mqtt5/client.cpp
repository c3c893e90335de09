#include "mqtt5/client.h"

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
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

std::string RejectionText(const ConnectRejected& r) {
  std::string text = "server refused the connection: " + std::string(ReasonCodeName(r.reason)) +
                     " (reason code " + std::to_string(static_cast<int>(r.reason)) + ")";
  if (!r.reason_string.empty()) text += ": " + r.reason_string;
  return text;
}

std::string DisconnectText(const ServerDisconnected& d) {
  std::string text = "server sent DISCONNECT: " + std::string(ReasonCodeName(d.reason)) + " (reason code " +
                     std::to_string(static_cast<int>(d.reason)) + ")";
  if (!d.reason_string.empty()) text += ": " + d.reason_string;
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
        engine_(io_, MakeSessionConfig(options_),
                EngineCallbacks{
                    [this](std::uint64_t c, const Connack& a, std::uint16_t k) { OnConnected(c, a, k); },
                    [this](std::uint64_t c, ConnectionEnd e) { OnEnded(c, std::move(e)); },
                    [this](mqtt5::Publish p, DeliveryId d) { OnMessage(std::move(p), d); },
                }) {}

  void Run(Client& owner, const util::Context& lifetime) {
    owner_ = &owner;
    io_thread_ = std::thread([this] {
      util::NameThisThread("mqtt-io");
      io_.run();
    });
    delivery_thread_ = std::thread([this] {
      util::NameThisThread("mqtt-deliver");
      DeliveryLoop();
    });
    connection_thread_ = std::jthread([this] {
      util::NameThisThread("mqtt-connect");
      ConnectionLoop();
    });
    // Dropping the registration waits for a call under way, so the call may use this.
    lifetime_registration_ = lifetime.OnDone([this] { Stop(); });
  }

  ~Impl() {
    lifetime_registration_.reset();
    Stop();
    if (connection_thread_.joinable()) connection_thread_.join();
  }

  void Stop() {
    stop_.Cancel();
    asio::post(io_, [this] { engine_.Shutdown(); });
    notices_cv_.notify_all();
  }

  util::Context Done() const { return done_; }
  bool IsConnected() const { return connected_.load(); }

  // Runs one blocking operation on the calling thread (see Engine).
  util::Result<Event> Call(const util::Context& ctx, const std::shared_ptr<OperationCall>& call) {
    if (auto err = ctx.Err()) return util::Fail(*err);
    {
      std::lock_guard lock(gate_mu_);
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
      std::lock_guard lock(delivery_mu_);
    }
    delivery_cv_.notify_all();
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
    std::uint16_t keep_alive = 0;
  };
  using Notice = std::variant<Up, ConnectionEnd>;

  static SessionConfig MakeSessionConfig(const ClientOptions& o) {
    SessionConfig c;
    c.client_id = o.client_id;
    c.username = o.username;
    c.password = o.password;
    c.keep_alive = o.keep_alive;
    c.clean_start = o.clean_start;
    c.session_expiry_interval = o.session_expiry_interval;
    c.packet_timeout = o.packet_timeout;
    c.maximum_packet_size = o.maximum_packet_size;
    c.receive_maximum = o.receive_maximum;
    return c;
  }

  // --- engine callbacks: under the engine's lock, on the I/O thread or a caller's ---------------

  void OnConnected(std::uint64_t connection, const Connack& connack, std::uint16_t keep_alive) {
    connected_ = true;
    Notify(connection, Up{connack, keep_alive});
  }

  void OnEnded(std::uint64_t connection, ConnectionEnd end) {
    connected_ = false;
    Notify(connection, std::move(end));
  }

  void OnMessage(mqtt5::Publish publish, DeliveryId delivery) {
    {
      std::lock_guard lock(delivery_mu_);
      deliveries_.emplace_back(std::move(publish), delivery);
    }
    delivery_cv_.notify_one();
  }

  void Notify(std::uint64_t connection, Notice notice) {
    {
      std::lock_guard lock(notices_mu_);
      if (connection != connection_) return;
      notices_.push_back(std::move(notice));
    }
    notices_cv_.notify_all();
  }

  // --- connection thread ------------------------------------------------------------------------

  void ConnectionLoop() {
    int round = 0;
    while (!stop_.Done()) {
      const auto wait = options_.backoff(round);
      ++round;
      if (wait.count() > 0 && !clock_->SleepFor(stop_, wait)) break;
      if (stop_.Done()) break;

      auto attempt = stop_.WithTimeout(options_.connect_timeout);
      auto stream = Connect(attempt);
      if (!stream) {
        if (stop_.Done()) break;
        ReportConnectError(
            ConnectError{util::Error::Wrap("connect to " + address_.URL(), stream.error()), {}});
        continue;
      }
      const std::uint64_t connection = BeginConnection();
      // One time limit covers the whole attempt: dial, TLS, CONNECT and CONNACK.
      const auto deadline =
          attempt.Deadline().value_or(std::chrono::steady_clock::now() + options_.connect_timeout);
      asio::post(io_,
                 [this, connection, deadline, s = std::make_shared<Stream>(std::move(*stream))]() mutable {
                   engine_.Attach(connection, std::move(*s), deadline);
                 });

      Notice first = WaitNotice();
      if (auto* end = std::get_if<ConnectionEnd>(&first)) {
        if (end->by_client || stop_.Done()) break;
        ReportConnectError(ToConnectError(*end));
        continue;
      }
      const Up up = std::get<Up>(first);
      // Measured with a timer, not by comparing readings of the clock: a wall-clock step must not
      // make a short connection look long.
      auto lived = std::make_shared<std::atomic<bool>>(false);
      const auto stable = up.keep_alive > 0 ? std::min<std::chrono::seconds>(
                                                  kStableConnection, std::chrono::seconds(up.keep_alive))
                                            : kStableConnection;
      auto stable_timer = clock_->AfterFunc(stable, [lived] { *lived = true; });
      logging::Debug("Connected to MQTT server",
                     {{"server", address_.URL()}, {"sessionPresent", up.connack.session_present}});
      if (callbacks_.on_connection_up) callbacks_.on_connection_up(*owner_, up.connack);

      ConnectionEnd end = std::get<ConnectionEnd>(WaitNotice());
      stable_timer.reset();
      if (*lived) round = 0;
      if (end.by_client || stop_.Done()) break;
      const util::Error error = ReportLoss(end);
      const bool reconnect = callbacks_.on_connection_down ? callbacks_.on_connection_down(error) : true;
      if (!reconnect) break;
    }
    Finish();
  }

  util::Result<Stream> Connect(const util::Context& ctx) {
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

  std::uint64_t BeginConnection() {
    std::lock_guard lock(notices_mu_);
    notices_.clear();
    return ++connection_;
  }

  Notice WaitNotice() {
    std::unique_lock lock(notices_mu_);
    notices_cv_.wait(lock, [&] { return !notices_.empty(); });
    Notice notice = std::move(notices_.front());
    notices_.pop_front();
    return notice;
  }

  ConnectError ToConnectError(const ConnectionEnd& end) {
    if (const auto* r = std::get_if<ConnectRejected>(&end.reason)) {
      return ConnectError{util::Error(RejectionText(*r)),
                          ConnectError::Rejection{r->reason, r->reason_string}};
    }
    if (const auto* d = std::get_if<ServerDisconnected>(&end.reason)) {
      return ConnectError{util::Error(DisconnectText(*d)), {}};
    }
    return ConnectError{util::Error::Wrap("connect to " + address_.URL(), std::get<util::Error>(end.reason)),
                        {}};
  }

  void ReportConnectError(const ConnectError& error) {
    logging::Debug("MQTT connection attempt failed", {{"server", address_.URL()}, {"error", error.error}});
    if (callbacks_.on_connect_error) callbacks_.on_connect_error(error);
  }

  // Tells the server-disconnect or client-error callback; returns the cause of the loss.
  util::Error ReportLoss(const ConnectionEnd& end) {
    if (const auto* d = std::get_if<ServerDisconnected>(&end.reason)) {
      if (callbacks_.on_server_disconnect) callbacks_.on_server_disconnect(d->reason, d->reason_string);
      return util::Error(DisconnectText(*d));
    }
    util::Error error = std::get<util::Error>(end.reason);
    if (callbacks_.on_client_error) callbacks_.on_client_error(error);
    return error;
  }

  // Ends everything the client owns, then fires Done().
  void Finish() {
    {
      std::lock_guard lock(gate_mu_);
      accepting_ = false;
    }
    asio::post(io_, [this] { engine_.Shutdown(); });
    work_.reset();
    io_thread_.join();
    {
      std::lock_guard lock(delivery_mu_);
      delivery_stop_ = true;
    }
    delivery_cv_.notify_all();
    delivery_thread_.join();
    connected_ = false;
    done_.Cancel();
  }

  // --- delivery thread --------------------------------------------------------------------------

  void DeliveryLoop() {
    for (;;) {
      std::pair<mqtt5::Publish, DeliveryId> item;
      {
        std::unique_lock lock(delivery_mu_);
        // A message that arrives before any handler is attached (a persistent session delivers
        // right after the CONNACK) waits for one instead of being acknowledged unhandled.
        delivery_cv_.wait(lock,
                          [&] { return delivery_stop_ || (!deliveries_.empty() && handlers_->count > 0); });
        // Undelivered messages stay unacknowledged: the server sends them again.
        if (delivery_stop_) return;
      }
      // Unacknowledged while it waits: the server sends no more than the receive maximum.
      if (options_.wait_for_room && !options_.wait_for_room(stop_)) return;
      {
        std::lock_guard lock(delivery_mu_);
        if (delivery_stop_) return;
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

  std::mutex gate_mu_;
  bool accepting_ = true;  // false once the client is finishing

  std::mutex notices_mu_;
  std::condition_variable notices_cv_;
  std::deque<Notice> notices_;
  std::uint64_t connection_ = 0;

  std::mutex delivery_mu_;
  std::condition_variable delivery_cv_;
  std::deque<std::pair<mqtt5::Publish, DeliveryId>> deliveries_;
  bool delivery_stop_ = false;
  std::shared_ptr<HandlerRegistry> handlers_ = std::make_shared<HandlerRegistry>();

  std::thread io_thread_;
  std::thread delivery_thread_;
  std::jthread connection_thread_;
  std::unique_ptr<util::Context::Registration> lifetime_registration_;
};

util::Result<std::unique_ptr<Client>> Client::Start(ClientOptions options, ClientCallbacks callbacks,
                                                    const util::Context& lifetime) {
  if (options.server.host.empty() || options.server.port == 0) {
    return util::Fail("MQTT server address needs a host and a port");
  }
  if (options.client_id.empty()) return util::Fail("MQTT client identifier is empty");
  if (!options.backoff) return util::Fail("MQTT client backoff is not set");
  const ServerAddress address = options.server;
  auto impl = std::make_shared<Impl>(std::move(options), address, std::move(callbacks));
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

util::Result<Unsuback> Client::Unsubscribe(const util::Context& ctx, std::vector<std::string> topic_filters,
                                           Properties properties) {
  auto call = std::make_shared<OperationCall>();
  call->kind = OperationCall::Kind::Unsubscribe;
  call->topic_filters = std::move(topic_filters);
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
