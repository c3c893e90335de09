/*
 * Holds the service's side of the MQTT conversation with the local cloud. Open returns only once
 * the connection is up and the subscription granted, so Publish and WaitFor can be used straight
 * away. The client's callbacks store incoming messages, the connection state and the last connect
 * error under one mutex and signal new messages and the connection through one condition variable.
 * Open and WaitFor sleep on that variable.
 */
#include "service_connection.h"

#include <asio/ssl/context.hpp>

#include "kit/local_cloud.h"

namespace halvern::devcloud {
namespace {

constexpr std::size_t kClientIDBytes = 6;
constexpr std::uint16_t kKeepAliveSeconds = 30;
constexpr auto kReconnectWait = std::chrono::milliseconds(500);
constexpr auto kNoSubscriberRetry = std::chrono::milliseconds(100);

}  // namespace

util::Result<std::unique_ptr<ServiceConnection>> ServiceConnection::Open(int port, const std::string& caFile,
                                                                         const std::string& topicFilter,
                                                                         std::chrono::milliseconds timeout) {
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  asio::error_code ec;
  tls->load_verify_file(caFile, ec);
  if (ec) return util::Fail("load the local cloud's CA " + caFile + ": " + ec.message());

  mqtt5::ClientOptions options;
  options.server.host = "127.0.0.1";
  options.server.port = static_cast<std::uint16_t>(port);
  // A random part in the id keeps sends that run at the same time apart; an MQTT server
  // disconnects the older of two clients with the same id.
  options.clientId = "devcloud-service-" + devkit::RandomHex(kClientIDBytes);
  options.keepAlive = kKeepAliveSeconds;
  options.cleanStart = true;
  options.backoff = [](int) { return kReconnectWait; };
  options.tls.context = tls;

  std::unique_ptr<ServiceConnection> connection(new ServiceConnection());
  // The callbacks keep this raw pointer, so the object must outlive the client's activity; the
  // destructor sees to that.
  auto* self = connection.get();
  mqtt5::ClientCallbacks callbacks;
  callbacks.onConnectionUp = [self](mqtt5::Client&, const mqtt5::Connack&) {
    std::lock_guard lock(self->mu_);
    self->connected_ = true;
    self->cv_.notify_all();
  };
  // A failed attempt does not end the wait in Open, because the client tries again every 500 ms.
  // Only the latest error is kept, for the message if time runs out.
  callbacks.onConnectError = [self](const mqtt5::ConnectError& error) {
    std::lock_guard lock(self->mu_);
    self->connectError_ = error.error.Text();
  };
  auto client = mqtt5::Client::Start(std::move(options), std::move(callbacks), util::Context::Background());
  if (!client) return util::Wrap("start the MQTT client", client.error());
  connection->client_ = std::move(*client);
  // Added before the subscription is made, so that no message can arrive without a handler to
  // store it.
  connection->client_->AddPublishHandler([self](const mqtt5::Publish& publish) -> util::Result<bool> {
    std::lock_guard lock(self->mu_);
    self->received_.push_back(publish);
    self->cv_.notify_all();
    return true;
  });

  {
    // The lock lives in its own block because the callbacks need the mutex too. It is released
    // before Subscribe, and also before a failed Open destroys the connection.
    std::unique_lock lock(connection->mu_);
    if (!connection->cv_.wait_for(lock, timeout, [&] { return connection->connected_; })) {
      const auto& connectError = connection->connectError_;
      return util::Fail("no connection to the local cloud's MQTT broker at 127.0.0.1:" +
                        std::to_string(port) + (connectError ? ": " + *connectError : std::string()));
    }
  }
  const auto ctx = util::Context::Background().WithTimeout(timeout);
  auto suback = connection->client_->Subscribe(
      ctx, {mqtt5::Subscription{.topicFilter = topicFilter, .maxQos = mqtt5::QoS::AtLeastOnce}});
  if (!suback) return util::Wrap("subscribe to " + topicFilter, suback.error());
  // In MQTT 5, reason codes from 0x80 up are failures. An acknowledgement without any code counts
  // as refused too.
  if (suback->reasonCodes.empty() || static_cast<int>(suback->reasonCodes[0]) >= 0x80)
    return util::Fail("subscription to " + topicFilter + " refused");
  return connection;
}

// Waits until the client has finished, since its callbacks use the mutex and the message list,
// which go away with this object. After a failed start there is no client to stop.
ServiceConnection::~ServiceConnection() {
  if (!client_) return;
  client_->Stop();
  client_->Done().Wait();
}

util::Status ServiceConnection::Publish(const std::string& topic, const std::string& payload,
                                        std::optional<std::uint32_t> expirySeconds,
                                        std::chrono::milliseconds timeout) {
  mqtt5::Publish publish;
  // At this level the server acknowledges each publish with a reason code, which the loop below
  // depends on; at most once delivery has no acknowledgement.
  publish.qos = mqtt5::QoS::AtLeastOnce;
  publish.topic = topic;
  publish.payload = payload;
  publish.properties.messageExpiryInterval = expirySeconds;
  // A broker that has just registered may not have subscribed yet: the server then drops the
  // request ("no matching subscribers"), so it goes again until someone takes it.
  const auto ctx = util::Context::Background().WithTimeout(timeout);
  // One context covers all attempts and the pauses between them, so the timeout bounds the whole
  // call. An error or a refusal ends it at once; only a missing subscriber is tried again, every
  // 100 ms.
  for (;;) {
    auto result = client_->Publish(ctx, publish);
    if (!result) return util::Wrap("publish to " + topic, result.error());
    if (static_cast<int>(result->reason) >= 0x80) return util::Fail("publish to " + topic + " refused");
    if (result->reason != mqtt5::ReasonCode::NoMatchingSubscribers) return {};
    if (!ctx.SleepFor(kNoSubscriberRetry))
      return util::Fail("publish to " + topic + ": no subscriber took it within the time limit");
  }
}

std::optional<mqtt5::Publish> ServiceConnection::WaitFor(
    const std::function<bool(const mqtt5::Publish&)>& match, std::chrono::milliseconds timeout) {
  std::optional<mqtt5::Publish> found;
  std::unique_lock lock(mu_);
  // Messages stored before the call are examined first, so a response that arrived right after the
  // publish is found without waiting. Each wake-up goes through the whole list again, and nothing
  // is removed from it. The match function runs with the mutex held, so it must not call back into
  // this object.
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& p : received_) {
      if (match(p)) {
        found = p;
        return true;
      }
    }
    return false;
  });
  return found;
}

}  // namespace halvern::devcloud
