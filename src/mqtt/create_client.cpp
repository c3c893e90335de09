#include "mqtt/create_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "crypto/signer.h"
#include "logging/logger.h"
#include "logging/status_board.h"
#include "mqtt/custom_auth.h"
#include "mqtt/env_proxy.h"
#include "mqtt/failure_streak.h"
#include "mqtt/proxy_tunnel.h"
#include "mqtt/reconnect_backoff.h"
#include "mqtt/server_url.h"
#include "mqtt/subscribe.h"
#include "mqtt/tls_settings.h"

namespace halvern::mqtt {
namespace {

// Hands the first outcome of the connection callbacks to the waiting creator: the once-guard, the
// connection-up signal and the one-slot first-error queue in one place. Later outcomes are
// dropped, so a callback never blocks here.
class FirstOutcome {
 public:
  void Up() {
    std::lock_guard lock(mu_);
    if (passed_) return;
    passed_ = up_ = true;
    cv_.notify_all();
  }
  void Failed(util::Error error) {
    std::lock_guard lock(mu_);
    if (passed_) return;
    passed_ = true;
    error_ = std::move(error);
    cv_.notify_all();
  }
  void Wake() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  bool Passed() {
    std::lock_guard lock(mu_);
    return passed_;
  }

  // Waits for the first outcome or for ctx to end: nullopt when up, else the error.
  std::optional<util::Error> Wait(const util::Context& ctx) {
    auto registration = ctx.OnDone([this] { Wake(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return passed_ || ctx.Done(); });
    if (up_) return std::nullopt;
    if (error_) return error_;
    return ctx.Err().value_or(util::Error::Cancelled());
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool passed_ = false;
  bool up_ = false;
  std::optional<util::Error> error_;
};

// A subscription refused on a reconnection is tried again after 1, 2, 4 ... s, at most this long
// apart, while the connection lasts.
constexpr std::chrono::seconds kMaxResubscribeBackoff{30};

std::chrono::seconds resubscribeBackoff(int attempt) {
  const int doublings = std::min(attempt - 1, 5);
  return std::min(std::chrono::seconds(1) * (1 << doublings), kMaxResubscribeBackoff);
}

// What the connection callbacks need; shared with them for the client's life.
struct CallbackContext {
  BootstrapperSettings settings;
  model::ConnectionInfo info;
  std::shared_ptr<ConnectionState> state;
  std::shared_ptr<FirstOutcome> outcome;
  std::string server;  // as it may be logged
  std::string proxy;   // redacted; empty when the connection goes direct
  FailureStreak streak;

  CallbackContext() = default;
  CallbackContext(const CallbackContext&) = delete;
  CallbackContext& operator=(const CallbackContext&) = delete;
  // The MQTT client, which holds this, is gone: so is the client from the status board.
  ~CallbackContext() { logging::status::ClientGone(info.clientID); }

  void ConnectionUp(mqtt5::Client& client) {
    auto subscribed = SubscribeRequestTopic(client, info);
    // Once the client is made, a refused subscription is tried again while the connection lasts:
    // it would otherwise stay connected but deaf until its rotation. It counts as not live
    // meanwhile, and each refusal feeds the stale-credential watch.
    for (int attempt = 1; !subscribed && outcome->Passed(); ++attempt) {
      state->connected = false;
      Failed(subscribed.error());  // the streak's warning tells the operator
      const std::chrono::seconds wait = resubscribeBackoff(attempt);
      const logging::Level level = attempt == 1 ? logging::Level::Info : logging::Level::Debug;
      logging::Log(level, "Subscription to the request topic failed; retrying",
                   {{"clientID", info.clientID},
                    {"topic", info.requestTopic},
                    {"attempt", attempt},
                    {"retryInSeconds", static_cast<std::int64_t>(wait.count())},
                    {"error", subscribed.error()}});
      if (!WaitConnected(client, wait)) return;  // the next connection subscribes anew
      subscribed = SubscribeRequestTopic(client, info);
    }
    if (!subscribed) {
      state->connected = false;
      Failed(subscribed.error());
      outcome->Failed(subscribed.error());
      return;
    }
    state->connected = true;
    logging::Info("Subscribed to topic", {{"topic", info.requestTopic}});
    logging::status::ClientUp(info.clientID, info.mqttEndpoint);
    if (const int failures = streak.Succeeded(); failures > 0) {
      logging::Info("MQTT connection restored", {{"clientID", info.clientID}, {"failedAttempts", failures}});
    }
    if (settings.onConnectionSuccess) settings.onConnectionSuccess(info.clientID);
    outcome->Up();
  }

  // Waits while the connection stays up; false once it is gone (lost, or the client stopped). Looks
  // every second, so that a lost connection is reconnected without waiting out the whole pause.
  static bool WaitConnected(mqtt5::Client& client, std::chrono::seconds wait) {
    for (auto left = wait; left.count() > 0; left -= std::chrono::seconds(1)) {
      if (!client.IsConnected()) return false;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return client.IsConnected();
  }

  void ConnectError(const mqtt5::ConnectError& error) {
    Failed(error.error);
    // Network and TLS failures are retried; only the server's refusal ends the creator's wait.
    if (!error.rejection) return;
    // Once the client is made, a refusal that sends the broker to another server is heard as the
    // same DISCONNECT would be: asking this server again would only be refused again.
    const auto reason = error.rejection->reason;
    if (outcome->Passed() && settings.onServerDisconnect &&
        (reason == mqtt5::ReasonCode::UseAnotherServer || reason == mqtt5::ReasonCode::ServerMoved)) {
      settings.onServerDisconnect(info.clientID, static_cast<std::uint8_t>(reason),
                                  error.rejection->reasonString);
    }
    outcome->Failed(error.error);
  }

  void Failed(const util::Error& error) {
    logging::status::ClientDown(info.clientID);
    if (auto report = streak.Failed(std::chrono::steady_clock::now())) {
      std::vector<logging::Attr> attrs{{"clientID", info.clientID}, {"server", server}};
      if (!proxy.empty()) attrs.emplace_back("proxy", proxy);
      if (report->first) {
        attrs.emplace_back("error", error);
        logging::Warn("MQTT connection failed; retrying", std::move(attrs));
      } else {
        attrs.emplace_back("failedAttempts", report->failures);
        attrs.emplace_back("failingForSeconds", report->lasted.count());
        attrs.emplace_back("error", error);
        logging::Warn("MQTT connection still failing", std::move(attrs));
      }
    }
    if (settings.onConnectionFailure) settings.onConnectionFailure(info.clientID, error);
  }
};

util::Result<std::string> customAuthUsername(const model::ConnectionInfo& info) {
  auto token = RandomBase64(kAuthTokenBytes);
  if (!token) return util::Wrap("generate auth token", token.error());
  auto signature = crypto::SignToken(*token, info.authTokenSigningKey);
  if (!signature) return util::Wrap("sign auth token", signature.error());
  return BuildAWSIoTCustomAuthUsername(info.mqttCredentials.username, "", info.authTokenKeyName, *token,
                                       *signature);
}

// The connection function: the custom dialer, else the proxy tunnel, else none (the client
// dials TLS itself). The client writes under its own lock, so no further serialisation is
// needed.
mqtt5::ConnectFunc connectFunction(const BootstrapperSettings& settings, const std::optional<ProxyURL>& proxy,
                                   const mqtt5::ServerAddress& server, const mqtt5::TlsSettings& tls,
                                   std::chrono::milliseconds connectLimit) {
  if (settings.dialer) {
    return [dialer = settings.dialer, address = server.String()](const asio::any_io_executor& executor,
                                                                 const util::Context& ctx) {
      return dialer(executor, ctx, address);
    };
  }
  if (proxy) {
    return [proxy = *proxy, target = util::HostPort(server), tls, connectLimit](
               const asio::any_io_executor& executor, const util::Context& ctx) {
      return DialMQTTViaProxy(executor, ctx, proxy, target, tls, connectLimit);
    };
  }
  return nullptr;
}

}  // namespace

ConnectionLimits ConnectionLimitsFor(const model::ConnectionInfo& info) {
  ConnectionLimits limits{};
  limits.packet = info.mqttPingTimeoutMillis > 0
                      ? std::chrono::milliseconds(info.mqttPingTimeoutMillis)
                      : std::chrono::duration_cast<std::chrono::milliseconds>(mqtt5::kDefaultPacketTimeout);
  limits.connect = std::max(kMinConnectTimeout, limits.packet);
  limits.backoffCapSeconds = info.mqttDisconnectSeconds - info.clientRotateOverlapSeconds;
  return limits;
}

util::Result<std::shared_ptr<ManagedClient>> CreateMQTTClient(const BootstrapperSettings& settings,
                                                              const util::Context& ctx,
                                                              const model::ConnectionInfo& info) {
  auto url = ServerURL(info.mqttEndpoint, settings.dialer != nullptr);
  if (!url) return util::Wrap("build MQTT server URL", url.error());

  std::optional<ProxyURL> proxy = settings.proxyURL;
  if (!proxy && settings.proxyFromEnvironment && !settings.dialer) {
    auto fromEnv = EnvironmentProxyURL(*url);
    if (!fromEnv) return util::Fail(fromEnv.error());
    proxy = *fromEnv;
  }

  auto managed = std::make_shared<ManagedClient>();
  auto outcome = std::make_shared<FirstOutcome>();
  const mqtt5::TlsSettings tls = MqttTLSConfig(settings);
  const ConnectionLimits limits = ConnectionLimitsFor(info);

  std::string username = info.mqttCredentials.username;
  if (!settings.skipCustomAuth) {
    auto custom = customAuthUsername(info);
    if (!custom) return util::Fail(custom.error());
    username = *custom;
  }

  mqtt5::ClientOptions options;
  options.server = *url;
  options.clientId = info.clientID;
  options.keepAlive = static_cast<std::uint16_t>(info.mqttKeepAliveSeconds);
  options.cleanStart = false;
  options.sessionExpiryInterval = static_cast<std::uint32_t>(info.mqttDisconnectSeconds);
  options.username = username;
  options.password = info.mqttCredentials.password;
  options.packetTimeout = limits.packet;
  options.connectTimeout = limits.connect;
  options.backoff = MqttReconnectBackoff(limits.backoffCapSeconds);
  options.connect = connectFunction(settings, proxy, *url, tls, limits.connect);
  options.tls = tls;
  options.receiveMaximum = kReceiveMaximum;
  options.waitForRoom = settings.waitForRoom;

  auto shared = std::make_shared<CallbackContext>();
  shared->settings = settings;
  shared->info = info;
  shared->state = managed->State();
  shared->outcome = outcome;
  shared->server = url->URL();
  if (proxy && !settings.dialer) shared->proxy = proxy->Redacted();
  mqtt5::ClientCallbacks callbacks;
  callbacks.onConnectionUp = [shared](mqtt5::Client& client, const mqtt5::Connack&) {
    shared->ConnectionUp(client);
  };
  callbacks.onConnectionDown = [shared](const util::Error&) {
    shared->state->connected = false;
    logging::status::ClientDown(shared->info.clientID);
    return true;
  };
  callbacks.onConnectError = [shared](const mqtt5::ConnectError& error) { shared->ConnectError(error); };
  if (settings.onServerDisconnect) {
    callbacks.onServerDisconnect = [shared](mqtt5::ReasonCode reason, const std::string& reasonString) {
      shared->settings.onServerDisconnect(shared->info.clientID, static_cast<std::uint8_t>(reason),
                                          reasonString);
    };
  }
  if (settings.onClientError) {
    callbacks.onClientError = [shared](const util::Error& error) {
      shared->settings.onClientError(shared->info.clientID, error);
    };
  }

  auto client =
      mqtt5::Client::Start(std::move(options), std::move(callbacks), settings.lifecycleCtx.value_or(ctx));
  if (!client) return util::Fail(client.error());
  managed->SetMqttClient(std::move(*client));

  if (auto failure = outcome->Wait(ctx)) {
    (void)managed->Disconnect(util::Context::Background());
    return util::Fail(std::move(*failure));
  }
  return managed;
}

}  // namespace halvern::mqtt
