/*
 * Runs a mosquitto on loopback and plays both ends of the response path. A service client
 * subscribes to "resp/#" and its handler queues arriving messages in inbox_. connect builds broker
 * clients with their own keys and records them in clients_. Next takes the oldest message, finds
 * the client by its topic and opens the envelope, then the credential, with that client's
 * securers. mu_ guards inbox_ and clients_, because the handler fills the queue while a test waits
 * in Next.
 */
#include "pipeline_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "model/encrypted_payload.h"

namespace halvern::pipeline::testing {
namespace {

using namespace std::chrono_literals;

util::Result<std::unique_ptr<mqtt5::Client>> startClient(int port, const std::string& id,
                                                         mqtt5::ClientCallbacks callbacks) {
  mqtt5::ClientOptions options;
  options.server = *mqtt5::ParseServerUrl("mqtt://127.0.0.1:" + std::to_string(port));
  // The first round starts at once and later ones wait 100 ms, so a cut link comes back quickly
  // within a test's time limits.
  options.backoff = [](int round) { return std::chrono::milliseconds(round == 0 ? 0 : 100); };
  options.clientId = id;
  // A clean start discards the session held for this client ID, subscriptions included, so a
  // subscriber has to subscribe again on each connection.
  options.cleanStart = true;
  return mqtt5::Client::Start(std::move(options), std::move(callbacks), util::Context::Background());
}

}  // namespace

// clientID is left unset here; the publisher tests check that Publish fills it in on the caller's
// record.
model::Response SuccessResponse(const std::string& id, const std::string& credential) {
  model::Response r;
  r.messageID = id;
  r.action = "CHECKOUT";
  r.status = model::Status::Success;
  r.credential = credential;
  return r;
}

MqttPeer::MqttPeer(std::optional<std::string> acl) : ca_(dir_ / "ca") {
  halvern::testing::MosquittoOptions options;
  options.tls = false;
  options.acl = std::move(acl);
  broker_ = std::make_unique<halvern::testing::Mosquitto>(dir_ / "mosquitto", ca_, options);

  // Shared because the callback stays with the client and can run again after this constructor has
  // returned.
  auto subscribed = std::make_shared<std::promise<bool>>();
  // Only the first connection answers the promise; a reconnection must not set it again.
  auto answered = std::make_shared<std::atomic_flag>();
  mqtt5::ClientCallbacks callbacks;
  callbacks.onConnectionUp = [subscribed, answered](mqtt5::Client& client, const mqtt5::Connack&) {
    mqtt5::Subscription filter;
    filter.topicFilter = "resp/#";
    filter.maxQos = mqtt5::QoS::AtLeastOnce;
    auto ack = client.Subscribe(util::Context::Background().WithTimeout(10s), {filter});
    if (!answered->test_and_set()) subscribed->set_value(ack.has_value());
  };
  auto service = startClient(broker_->Port(), "service", std::move(callbacks));
  EXPECT_TRUE(service.has_value());
  service_ = std::move(*service);
  service_->AddPublishHandler([this](const mqtt5::Publish& p) -> util::Result<bool> {
    std::lock_guard lock(mu_);
    inbox_.emplace_back(p.topic, p.payload);
    cv_.notify_all();
    return true;
  });
  // mosquitto drops a message that has no subscriber, so the constructor waits until the
  // subscription is answered before a test can publish.
  auto ready = subscribed->get_future();
  EXPECT_EQ(ready.wait_for(20s), std::future_status::ready);
}

MqttPeer::~MqttPeer() = default;

mqtt::BrokerClientPtr MqttPeer::Connect(const std::string& id, std::int64_t maxCredentialSizeKB) {
  return connect(broker_->Port(), id, maxCredentialSizeKB, nullptr);
}

mqtt::BrokerClientPtr MqttPeer::ConnectVia(int port, const std::string& id, std::function<void()> onUp) {
  return connect(port, id, kCredentialSizeKB, std::move(onUp));
}

mqtt::BrokerClientPtr MqttPeer::connect(int port, const std::string& id, std::int64_t maxCredentialSizeKB,
                                        std::function<void()> onUp) {
  auto managed = std::make_shared<mqtt::ManagedClient>();
  mqtt5::ClientCallbacks callbacks;
  // Captures the state rather than managed: the wrapper will own the client holding these
  // callbacks, and a shared pointer back to it would form a cycle. The flag is set before onUp, so
  // a publish woken by it finds the state connected.
  callbacks.onConnectionUp = [state = managed->State(), onUp = std::move(onUp)](mqtt5::Client&,
                                                                                const mqtt5::Connack&) {
    state->connected = true;
    if (onUp) onUp();
  };
  callbacks.onConnectionDown = [state = managed->State()](const util::Error&) {
    state->connected = false;
    return true;
  };
  // A broker closes an existing connection when the same client ID connects again. The counter
  // keeps them apart: two calls with "c1" on a new peer give "c1-1" and "c1-2".
  auto client = startClient(port, id + "-" + std::to_string(++serial_), std::move(callbacks));
  EXPECT_TRUE(client.has_value());
  managed->SetMqttClient(std::move(*client));
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!managed->IsConnected() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(managed->IsConnected());

  auto b = std::make_shared<mqtt::BrokerClient>();
  b->client = std::move(managed);
  b->id = id;
  b->connectionInfo.clientID = id;
  b->connectionInfo.respondTopic = "resp/" + id;
  b->connectionInfo.maxCredentialSizeKB = maxCredentialSizeKB;
  b->messageSecurer = *crypto::NewSecurer();
  b->credentialSecurer = *crypto::NewSecurer();
  std::lock_guard lock(mu_);
  // A repeated id replaces the earlier client, and Next then opens messages on that topic with the
  // newer keys.
  clients_[id] = b;
  return b;
}

// A timeout returns nullopt without failing the test; an envelope or response that cannot be
// opened also records a failure.
std::optional<Received> MqttPeer::Next(std::chrono::seconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return !inbox_.empty(); })) return std::nullopt;
  auto [topic, payload] = std::move(inbox_.front());
  inbox_.erase(inbox_.begin());
  // "resp/c1" gives "c1". An id never connected here makes at() throw.
  const auto client = clients_.at(topic.substr(std::string("resp/").size()));
  lock.unlock();

  Received received;
  received.topic = topic;
  auto envelope = model::DecodeEncryptedPayload(payload);
  EXPECT_TRUE(envelope.has_value());
  if (!envelope) return std::nullopt;
  auto plaintext = client->messageSecurer->Decrypt(envelope->cipherText);
  EXPECT_TRUE(plaintext.has_value()) << "response not sealed with the client's message key";
  if (!plaintext) return std::nullopt;
  auto response = model::DecodeResponse(*plaintext);
  EXPECT_TRUE(response.has_value());
  if (!response) return std::nullopt;
  received.response = *response;
  if (!response->credential.empty()) {
    auto credential = client->credentialSecurer->Decrypt(response->credential);
    EXPECT_TRUE(credential.has_value()) << "credential not sealed with the client's credential key";
    // A credential that fails to open leaves the field empty, but the response is still returned.
    if (credential) received.credential = *credential;
  }
  return received;
}

std::string MqttPeer::Seal(const mqtt::BrokerClient& client, const std::string& requestJson) {
  return model::EncodeEncryptedPayload({.cipherText = *client.messageSecurer->Encrypt(requestJson)});
}

}  // namespace halvern::pipeline::testing
