/*
 * Runs CreateMQTTClient against real and scripted servers over TLS and checks what reaches the
 * server, which error comes back and which callbacks fire. The CreateClientTest fixture supplies
 * settings, connection information and a signing key, and Events turns callbacks into counts that
 * a test can read or wait for. Mosquitto stands for an ordinary broker, while FakeServer handlers
 * script single packets, often choosing their part by the index of the connection. Some tests end
 * with creation; others go on to break the connection and follow the reconnection and the new
 * subscription.
 */
#include "mqtt/create_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "httpclient/tls_config.h"
#include "mqtt/tls_settings.h"
#include "mqtt5/fake_server.h"
#include "support/eventually.h"
#include "support/fake_proxy.h"
#include "support/log_capture.h"
#include "support/peer_process.h"
#include "support/peers.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace halvern::mqtt {
namespace {

using halvern::testing::Eventually;
using halvern::testing::Mosquitto;
using halvern::testing::MosquittoOptions;
using halvern::testing::TempDir;
using halvern::testing::TestCA;
using halvern::testing::Tinyproxy;
using namespace std::chrono_literals;

// Counts the lifecycle callbacks and lets a test wait for them.
class Events {
 public:
  // Callbacks arrive on client threads while the test thread reads, so the count changes under the
  // mutex and every waiter is woken to check its own condition.
  void Record(const std::string& what) {
    std::lock_guard lock(mu_);
    ++counts_[what];
    cv_.notify_all();
  }
  // Counts are running totals, so an event that came before the call satisfies the wait too. To
  // wait for a second success, pass 2, not 1. Returns false on timeout.
  bool WaitFor(const std::string& what, int count, std::chrono::seconds timeout = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return counts_[what] >= count; });
  }
  int Count(const std::string& what) {
    std::lock_guard lock(mu_);
    return counts_[what];
  }
  // The callbacks hold a pointer to this object, so it must outlive any client made from the
  // settings. Keys join the kind and the client ID, as in "success:c1". A test that assigns one of
  // these callbacks itself replaces the counter for that kind.
  void Attach(BootstrapperSettings& settings) {
    settings.onConnectionSuccess = [this](const ClientID& id) { Record("success:" + id); };
    settings.onConnectionFailure = [this](const ClientID& id, const util::Error&) {
      Record("failure:" + id);
    };
    settings.onClientError = [this](const ClientID& id, const util::Error&) { Record("clientError:" + id); };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> counts_;
};

// Polls a condition that a client thread makes true; false when it stays false for ten seconds.
class CreateClientTest : public ::testing::Test {
 protected:
  // Runs once for the suite, so all tests share one generated RSA key. If openssl fails, the
  // assertion returns before signingKey is filled.
  static void SetUpTestSuite() {
    keyDir = new TempDir();
    const auto key = keyDir->Path() / "signing.pem";
    ASSERT_EQ(halvern::testing::RunProgram({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                                            "rsa_keygen_bits:2048", "-out", key.string()},
                                           keyDir->Path() / "genpkey.log"),
              0);
    signingKey = halvern::testing::ReadFile(key);
  }
  static void TearDownTestSuite() { delete keyDir; }

  // Trusts the test's own CA, which signs for the local servers, and attaches the counters before
  // any client exists. A test may still change settings_ until it calls CreateMQTTClient.
  CreateClientTest() : ca_(dir_.Path() / "ca") {
    settings_.tlsConfig = httpclient::CustomTLSConfig(ca_.CertPath().string());
    events_.Attach(settings_);
  }

  // Gives a complete set of connection values for a server on the loopback address; tests change
  // single fields of the copy they get. The loopback host matters where a proxy comes from the
  // environment, since such an endpoint is reached directly.
  model::ConnectionInfo info(int port) const {
    model::ConnectionInfo info;
    info.mqttEndpoint = "127.0.0.1:" + std::to_string(port);
    info.mqttCredentials = {.username = "agent", .password = "secret"};
    info.authTokenKeyName = "token";
    info.authTokenSigningKey = signingKey;
    info.requestTopic = "broker/requests/c1";
    info.respondTopic = "broker/responses/c1";
    info.clientID = "c1";
    info.mqttKeepAliveSeconds = 30;
    info.mqttDisconnectSeconds = 900;
    info.clientRotateOverlapSeconds = 300;
    info.mqttSubscribeTimeoutSeconds = 10;
    return info;
  }

  util::Context withTimeout(std::chrono::milliseconds d) {
    return util::Context::Background().WithTimeout(d);
  }

  // Must stay ahead of ca_: members are built in declaration order, and ca_ puts its files under
  // this directory. On destruction ca_ goes first.
  TempDir dir_;
  TestCA ca_;
  BootstrapperSettings settings_;
  Events events_;
  // A pointer, so that the directory is removed in TearDownTestSuite and not during static
  // destruction.
  static inline TempDir* keyDir = nullptr;
  static inline std::string signingKey;
};

TEST_F(CreateClientTest, ConnectsAndSubscribesWithTheCustomAuthorizerUserName) {
  Mosquitto broker(dir_ / "mosquitto", ca_);
  auto client = CreateMQTTClient(settings_, withTimeout(20s), info(broker.Port()));
  ASSERT_TRUE(client) << client.error().Text();
  EXPECT_TRUE((*client)->IsConnected());
  // Read without waiting: the success callback has to run before CreateMQTTClient returns.
  EXPECT_EQ(events_.Count("success:c1"), 1);
  EXPECT_TRUE(broker.WaitForLog("u'agent?token=")) << broker.Log();
  EXPECT_TRUE(broker.WaitForLog("&x-amz-customauthorizer-signature=")) << broker.Log();
  EXPECT_TRUE(broker.WaitForLog("c1 1 broker/requests/c1")) << broker.Log();  // SUBSCRIBE with QoS 1

  // A message on the request topic reaches the handlers until they are removed.
  std::promise<std::string> received;
  // The client publishes to the topic it is subscribed to, so the broker sends the message
  // straight back to it. The handler refers to the local promise, which can be set once, and is
  // therefore removed as soon as the message has been checked.
  auto remove = (*client)->AddOnPublishReceived([&](const mqtt5::Publish& p) -> util::Result<bool> {
    received.set_value(p.payload);
    return true;
  });
  mqtt5::Publish publish;
  publish.qos = mqtt5::QoS::AtLeastOnce;
  publish.topic = "broker/requests/c1";
  publish.payload = "hello";
  auto published = (*client)->Publish(withTimeout(10s), publish);
  ASSERT_TRUE(published) << published.error().Text();
  auto got = received.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(got.get(), "hello");
  remove();

  (*client)->Unsubscribe("broker/requests/c1", 10);
  EXPECT_TRUE(broker.WaitForLog("Received UNSUBSCRIBE from c1")) << broker.Log();

  EXPECT_TRUE((*client)->Disconnect(util::Context::Background()));
  // Checked without a wait, so Disconnect must return only once the client has finished.
  EXPECT_TRUE((*client)->Done().Done());
  // After Disconnect the client behaves like one without an instance: Publish fails with the same
  // "currently down" text, and does not wait for a connection.
  auto down = (*client)->Publish(withTimeout(1s), publish);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Text(), "connection with the MQTT server is currently down");
}

TEST_F(CreateClientTest, ConnectsThroughTheConfiguredProxy) {
  Mosquitto broker(dir_ / "mosquitto", ca_);
  // This proxy demands a user name and password, so the test also covers passing credentials from
  // ProxyURL to the CONNECT request.
  Tinyproxy proxy(dir_ / "tinyproxy", std::pair<std::string, std::string>{"proxyuser", "proxypass"});
  httpclient::ProxyURL proxyURL;
  proxyURL.host = "127.0.0.1:" + std::to_string(proxy.Port());
  proxyURL.username = "proxyuser";
  proxyURL.password = "proxypass";
  settings_.proxyURL = proxyURL;
  auto client = CreateMQTTClient(settings_, withTimeout(20s), info(broker.Port()));
  ASSERT_TRUE(client) << client.error().Text();
  EXPECT_TRUE((*client)->IsConnected());
  EXPECT_TRUE(broker.WaitForLog("u'agent?token=")) << broker.Log();
  // The broker's log shows that the connection arrived, and this one that it came through the
  // proxy and not directly.
  EXPECT_NE(proxy.Log().find("CONNECT 127.0.0.1:" + std::to_string(broker.Port())), std::string::npos)
      << proxy.Log();
}

TEST_F(CreateClientTest, TunnelsThroughTheEnvironmentProxy) {
  // The proxy refuses: what matters is that the attempt went to it.
  halvern::testing::FakeProxy proxy("HTTP/1.1 403 Forbidden\r\n\r\n");
  ::setenv("HTTPS_PROXY", ("127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);  // no scheme: http
  settings_.proxyFromEnvironment = true;
  // A refused tunnel counts as a failed attempt that would be retried until the 20 seconds are up.
  // Cancelling from the failure callback ends creation after the first one.
  auto ctx = withTimeout(20s).WithCancel();
  settings_.onConnectionFailure = [&](const ClientID&, const util::Error&) { ctx.Cancel(); };
  auto endpoint = info(8883);
  // A name that is not loopback, since a loopback endpoint would go around the environment proxy.
  // With no port given, the default 443 must appear in the CONNECT line below.
  endpoint.mqttEndpoint = "mqtt.example";
  auto client = CreateMQTTClient(settings_, ctx, endpoint);
  ::unsetenv("HTTPS_PROXY");
  ASSERT_FALSE(client);
  EXPECT_TRUE(proxy.Request().starts_with("CONNECT mqtt.example:443 HTTP/1.1\r\n")) << proxy.Request();
}

TEST_F(CreateClientTest, ReachesALoopbackServerDirectlyWhateverTheEnvironmentProxy) {
  Mosquitto broker(dir_ / "mosquitto", ca_);
  // A proxy the MQTT connection cannot use: consulting it would fail the creation.
  ::setenv("HTTPS_PROXY", "socks5://127.0.0.1:1080", 1);
  settings_.proxyFromEnvironment = true;
  auto client = CreateMQTTClient(settings_, withTimeout(20s), info(broker.Port()));
  ::unsetenv("HTTPS_PROXY");
  ASSERT_TRUE(client) << client.error().Text();
  EXPECT_TRUE((*client)->IsConnected());
}

TEST_F(CreateClientTest, EndsCreationWhenTheSubscriptionIsRefused) {
  // mosquitto's own acl_file never refuses a SUBSCRIBE; its dynamic-security plugin refuses every
  // subscription of an anonymous client when subscribing is denied by default.
  halvern::testing::WriteFile(
      dir_ / "dynsec.json", R"({"defaultACLAccess":{"publishClientSend":true,"publishClientReceive":true,)"
                            R"("subscribe":false,"unsubscribe":true},"clients":[],"groups":[],"roles":[]})");
  MosquittoOptions options;
  options.extraConfig =
      "plugin /usr/lib/x86_64-linux-gnu/mosquitto_dynamic_security.so\nplugin_opt_config_file " +
      (dir_ / "dynsec.json").string() + "\n";
  Mosquitto broker(dir_ / "mosquitto", ca_, options);
  // Both changes are needed for an anonymous client: no custom authorizer user name, and no
  // credentials from the connection information.
  settings_.skipCustomAuth = true;
  auto anonymous = info(broker.Port());
  anonymous.mqttCredentials = {};
  auto client = CreateMQTTClient(settings_, withTimeout(20s), anonymous);
  ASSERT_FALSE(client);
  // 135 is 0x87, Not authorized. A refusal while the client is being created ends the creation;
  // the same refusal after a reconnection is retried, as a later test shows.
  EXPECT_EQ(client.error().Text(), "subscribe to broker/requests/c1 failed: reason code 135");
  EXPECT_EQ(events_.Count("failure:c1"), 1);
  // The connection itself was accepted, but success is reported only after the subscription has
  // been granted too.
  EXPECT_EQ(events_.Count("success:c1"), 0);
}

TEST_F(CreateClientTest, EndsCreationWhenTheServerRefusesTheConnection) {
  halvern::testing::WriteFile(dir_ / "no-users", "");
  MosquittoOptions options;
  // With anonymous access off and an empty password file, no user name can be accepted, so the
  // refusal comes at CONNECT, before any subscription.
  options.extraConfig = "allow_anonymous false\npassword_file " + (dir_ / "no-users").string() + "\n";
  Mosquitto broker(dir_ / "mosquitto", ca_, options);
  auto client = CreateMQTTClient(settings_, withTimeout(20s), info(broker.Port()));
  ASSERT_FALSE(client);
  EXPECT_GE(events_.Count("failure:c1"), 1);
  // The CONNACK's refusal, not the end of the wait.
  EXPECT_NE(client.error().Text().find("reason code 135"), std::string::npos) << client.error().Text();
}

TEST_F(CreateClientTest, KeepsRetryingThroughAnOutageUntilTheContextEnds) {
  // Nothing listens on this port, so each attempt fails at the TCP connect, which counts as an
  // outage and not as a refusal by the server.
  const int closedPort = halvern::testing::FreeLoopbackPort();
  // The creator's context ends only after the second failed attempt: the first failure must not
  // end the wait.
  auto ctx = withTimeout(30s).WithCancel();
  std::atomic<int> failures{0};
  settings_.onConnectionFailure = [&](const ClientID&, const util::Error&) {
    // Testing for exactly 2 cancels once, even if another attempt fails before the cancellation is
    // noticed. That is also why the final check accepts more than two failures.
    if (++failures == 2) ctx.Cancel();
  };
  auto client = CreateMQTTClient(settings_, ctx, info(closedPort));
  ASSERT_FALSE(client);
  // The error kind tells the cancellation apart from the 30-second limit running out.
  EXPECT_TRUE(client.error().Is(util::ErrorKind::Cancelled)) << client.error().Text();
  EXPECT_GE(failures.load(), 2);
}

TEST_F(CreateClientTest, RefusesAnEnvironmentProxyThatIsNotHttpBeforeConnecting) {
  ::setenv("HTTPS_PROXY", "socks5://127.0.0.1:1080", 1);
  settings_.proxyFromEnvironment = true;
  auto remote = info(8883);
  // The endpoint must not be loopback here, or the environment proxy would be passed over and its
  // scheme would not matter.
  remote.mqttEndpoint = "iot.example.com";
  auto client = CreateMQTTClient(settings_, withTimeout(5s), remote);
  ::unsetenv("HTTPS_PROXY");
  ASSERT_FALSE(client);
  EXPECT_EQ(
      client.error().Text(),
      "proxy 127.0.0.1:1080 from environment uses scheme \"socks5\": the MQTT connection supports only plain "
      "http:// CONNECT proxies");
  // The proxy is rejected while the settings are being worked out, so no connection attempt was
  // made that could report a failure.
  EXPECT_EQ(events_.Count("failure:c1"), 0);
}

TEST_F(CreateClientTest, UsesTheCustomDialerInsteadOfAnyProxy) {
  Mosquitto broker(dir_ / "mosquitto", ca_);
  // Filled by the dialer and read by the test thread, hence the mutex. These locals are declared
  // before the client, so they outlive it and the dialer that refers to them.
  std::vector<std::string> addresses;
  std::mutex mu;
  const auto tls = MqttTLSConfig(settings_);
  settings_.dialer = [&](const asio::any_io_executor& executor, const util::Context& ctx,
                         const std::string& address) {
    {
      std::lock_guard lock(mu);
      addresses.push_back(address);
    }
    // The address is recorded but not used for dialing. That lets the endpoint be a name that need
    // not resolve while the connection still reaches the local broker.
    return mqtt5::DialTls(executor, "127.0.0.1", static_cast<std::uint16_t>(broker.Port()), tls, ctx);
  };
  // Not consulted while a dialer is set.
  ::setenv("HTTPS_PROXY", "socks5://127.0.0.1:1080", 1);
  settings_.proxyFromEnvironment = true;
  auto remote = info(broker.Port());
  remote.mqttEndpoint = "mqtt.example:" + std::to_string(broker.Port());
  auto client = CreateMQTTClient(settings_, withTimeout(20s), remote);
  ::unsetenv("HTTPS_PROXY");
  ASSERT_TRUE(client) << client.error().Text();
  std::lock_guard lock(mu);
  // One entry means one dial was enough. The dialer gets plain host:port, without the scheme that
  // ServerURL puts in front.
  EXPECT_EQ(addresses, std::vector<std::string>{"mqtt.example:" + std::to_string(broker.Port())});
}

TEST_F(CreateClientTest, SendsTheConnectSettingsOfTheConnectionInformation) {
  std::promise<mqtt5::Connect> sent;
  mqtt5::testing::FakeServer server(ca_, [&](mqtt5::testing::FakeConnection& c, int index) {
    if (!c.Accept()) return;
    // A promise can be set once, so only the first connection stores its CONNECT; a reconnection
    // must not reach set_value again.
    if (index == 0) sent.set_value(c.connect);
    auto subscribe = c.Read();
    if (!subscribe || !std::holds_alternative<mqtt5::Subscribe>(*subscribe)) return;
    mqtt5::Suback suback;
    // The SUBACK must repeat the packet ID of the SUBSCRIBE, which is how the client matches the
    // answer to its request.
    suback.packetId = std::get<mqtt5::Subscribe>(*subscribe).packetId;
    suback.reasonCodes = {mqtt5::ReasonCode::GrantedQoS1};
    c.Send(suback);
    // Keeps the connection open until the client leaves; returning earlier would look like a lost
    // connection and start a reconnection.
    c.WaitClosed(std::chrono::seconds(30));
  });
  auto connection = info(server.Port());
  // 65536 + 45 is 65581, and its low 16 bits are 45, the value expected in the CONNECT packet.
  connection.mqttKeepAliveSeconds = 65536 + 45;  // only the low 16 bits count
  auto client = CreateMQTTClient(settings_, withTimeout(20s), connection);
  ASSERT_TRUE(client) << client.error().Text();
  auto connect = sent.get_future().get();
  EXPECT_EQ(connect.clientId, "c1");
  // Without a clean start the server may resume an earlier session, which the session expiry below
  // keeps alive for 900 seconds.
  EXPECT_FALSE(connect.cleanStart);
  EXPECT_EQ(connect.keepAlive, 45);
  EXPECT_EQ(connect.properties.sessionExpiryInterval, 900u);  // MqttDisconnectSeconds
  EXPECT_EQ(connect.properties.maximumPacketSize, 256u * 1024);
  EXPECT_EQ(connect.password, "secret");
  ASSERT_TRUE(connect.username);
  // 32 random bytes in Base64 (44 characters, "+", "/" and "=" percent-encoded) and the signature.
  EXPECT_TRUE(std::regex_match(*connect.username,
                               std::regex("agent\\?token=([A-Za-z0-9]|%2B|%2F|%3D){44}"
                                          "&x-amz-customauthorizer-signature=([A-Za-z0-9]|%2B|%2F|%3D)+")))
      << *connect.username;
  EXPECT_TRUE((*client)->Disconnect(util::Context::Background()));
}

// A time limit of 0 or less leaves only the packet time limit, as for the subscription: the
// UNSUBSCRIBE is sent, not failed at once.
TEST_F(CreateClientTest, UnsubscribeWithoutATimeLimitOfItsOwnIsSent) {
  std::atomic<int> unsubscribes{0};
  mqtt5::testing::FakeServer server(ca_, [&](mqtt5::testing::FakeConnection& c, int) {
    if (!c.Accept()) return;
    // Ends when the client closes the connection or stays silent for ten seconds. Packets of other
    // kinds are read and ignored.
    while (auto p = c.Read(10s)) {
      if (auto* subscribe = std::get_if<mqtt5::Subscribe>(&*p)) {
        mqtt5::Suback suback;
        suback.packetId = subscribe->packetId;
        suback.reasonCodes = {mqtt5::ReasonCode::GrantedQoS1};
        c.Send(suback);
      } else if (auto* unsubscribe = std::get_if<mqtt5::Unsubscribe>(&*p)) {
        // Counted before the answer goes out, so once Unsubscribe has its UNSUBACK the count
        // already includes it.
        ++unsubscribes;
        mqtt5::Unsuback unsuback;
        unsuback.packetId = unsubscribe->packetId;
        unsuback.reasonCodes = {mqtt5::ReasonCode::Success};
        c.Send(unsuback);
      }
    }
  });
  auto client = CreateMQTTClient(settings_, withTimeout(20s), info(server.Port()));
  ASSERT_TRUE(client) << client.error().Text();
  (*client)->Unsubscribe("broker/requests/c1", 0);
  (*client)->Unsubscribe("broker/requests/c1", -1);
  // Read right after the calls, without waiting: Unsubscribe has to block until the answer
  // arrives. A limit of 0 or -1 taken literally would expire at once and leave the count at 0.
  EXPECT_EQ(unsubscribes.load(), 2);  // one attempt each, answered
  EXPECT_TRUE((*client)->Disconnect(util::Context::Background()));
}

TEST_F(CreateClientTest, PassesTheServersDisconnectToTheLifecycle) {
  // mosquitto never sends DISCONNECT; a scripted server does, after granting the subscription.
  mqtt5::testing::FakeServer server(ca_, [](mqtt5::testing::FakeConnection& c, int index) {
    if (!c.Accept()) return;
    auto subscribe = c.Read();
    if (!subscribe || !std::holds_alternative<mqtt5::Subscribe>(*subscribe)) return;
    mqtt5::Suback suback;
    suback.packetId = std::get<mqtt5::Subscribe>(*subscribe).packetId;
    suback.reasonCodes = {mqtt5::ReasonCode::GrantedQoS1};
    c.Send(suback);
    // Only the first connection is sent away. Later ones stay open, so the client can settle after
    // reconnecting and the promise below is set a single time.
    if (index > 0) return (void)c.WaitClosed(std::chrono::seconds(30));
    mqtt5::Disconnect disconnect;
    disconnect.reason = mqtt5::ReasonCode::ServerShuttingDown;
    disconnect.properties.reasonString = "maintenance";
    c.Send(disconnect);
    c.WaitClosed();
  });
  std::promise<std::tuple<ClientID, int, std::string>> disconnected;
  settings_.onServerDisconnect = [&](const ClientID& id, std::uint8_t code, const std::string& reason) {
    disconnected.set_value({id, code, reason});
  };
  auto client = CreateMQTTClient(settings_, withTimeout(20s), info(server.Port()));
  ASSERT_TRUE(client) << client.error().Text();
  auto got = disconnected.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  // 0x8B is Server shutting down, the reason set in the packet above; the callback gets the raw
  // code and the reason string.
  EXPECT_EQ(got.get(), std::make_tuple(ClientID("c1"), 0x8B, std::string("maintenance")));
  // Back up and subscribed again on the next connection.
  EXPECT_TRUE(events_.WaitFor("success:c1", 2));
  EXPECT_TRUE((*client)->Disconnect(util::Context::Background()));
}

// Grants the first SUBSCRIBE, then drops the connection without DISCONNECT.
void grantThenDrop(mqtt5::testing::FakeConnection& c) {
  auto subscribe = c.Read();
  if (!subscribe || !std::holds_alternative<mqtt5::Subscribe>(*subscribe)) return;
  mqtt5::Suback suback;
  suback.packetId = std::get<mqtt5::Subscribe>(*subscribe).packetId;
  suback.reasonCodes = {mqtt5::ReasonCode::GrantedQoS1};
  c.Send(suback);
  // Leaves time for the SUBACK to be processed and creation to finish, so that the drop hits a
  // finished client and not one still being created.
  std::this_thread::sleep_for(200ms);
  c.Close();
}

// Grants or refuses each SUBSCRIBE as refuse says, answers pings, until the client leaves.
void serveSubscriptions(mqtt5::testing::FakeConnection& c, const std::function<bool()>& refuse) {
  // A null result, from a closed connection or 30 silent seconds, ends the loop just as a
  // DISCONNECT does.
  while (auto p = c.Read(30s)) {
    if (auto* subscribe = std::get_if<mqtt5::Subscribe>(&*p)) {
      mqtt5::Suback suback;
      suback.packetId = subscribe->packetId;
      // Calls refuse exactly once for each SUBSCRIBE, so a caller can count subscriptions inside
      // it.
      suback.reasonCodes = {refuse() ? mqtt5::ReasonCode::NotAuthorized : mqtt5::ReasonCode::GrantedQoS1};
      c.Send(suback);
    } else if (std::holds_alternative<mqtt5::Pingreq>(*p)) {
      c.Send(mqtt5::Pingresp{});
    } else if (std::holds_alternative<mqtt5::Disconnect>(*p)) {
      return;
    }
  }
}

// After a reconnection the server refuses the subscription once: the client is not live, says so,
// and subscribes again by itself instead of staying connected but deaf until its rotation.
TEST_F(CreateClientTest, ARefusedResubscriptionIsRetried) {
  std::atomic<int> subscribes{0};
  mqtt5::testing::FakeServer server(ca_, [&](mqtt5::testing::FakeConnection& c, int index) {
    if (!c.Accept()) return;
    if (index == 0) return grantThenDrop(c);
    // The first connection is handled above and not counted, so count 1 is the first SUBSCRIBE
    // after the reconnection. That one is refused and the next, number 2, is granted.
    serveSubscriptions(c, [&] { return ++subscribes == 1; });
  });
  // Must exist before the client is made, so that it sees the warnings logged on the client's
  // threads.
  halvern::testing::LogCapture logs;
  auto client = CreateMQTTClient(settings_, withTimeout(20s), info(server.Port()));
  ASSERT_TRUE(client) << client.error().Text();

  ASSERT_TRUE(events_.WaitFor("failure:c1", 1)) << "the refusal feeds the stale-credential watch";
  // The retry comes one second after the refusal, as the log check below confirms, so there is a
  // window in which the client is connected to the server but reports that it is not live.
  EXPECT_FALSE((*client)->IsConnected()) << "not live while deaf";
  // The first success came from creation, so the second can come only from the repeated
  // subscription.
  ASSERT_TRUE(events_.WaitFor("success:c1", 2, 10s)) << "subscribed again by itself";
  EXPECT_TRUE((*client)->IsConnected());
  EXPECT_EQ(subscribes.load(), 2) << "refused once, then granted";
  const auto warned = logs.Find("MQTT connection failed; retrying");
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->level, logging::Level::Warn);
  EXPECT_EQ(halvern::testing::LogCapture::Attr(*warned, "error"),
            "subscribe to broker/requests/c1 failed: reason code 135");
  // Two separate messages are expected: the general connection failure with the server's reason,
  // and this one, which gives the delay before the next SUBSCRIBE.
  const auto retrying = logs.Find("Subscription to the request topic failed; retrying");
  ASSERT_TRUE(retrying);
  EXPECT_EQ(halvern::testing::LogCapture::Attr(*retrying, "retryInSeconds"), "1");
  EXPECT_TRUE((*client)->Disconnect(util::Context::Background()));
}

// A CONNACK that sends the broker to another server, once the client is made, is heard as the same
// DISCONNECT would be, instead of asking the same server again until the credentials go stale.
TEST_F(CreateClientTest, AConnackToAnotherServerAfterCreationReachesTheLifecycle) {
  mqtt5::testing::FakeServer server(ca_, [&](mqtt5::testing::FakeConnection& c, int index) {
    // The first connection works normally, so creation succeeds and the refusal meets a client
    // that already exists.
    if (index == 0) {
      if (c.Accept()) grantThenDrop(c);
      return;
    }
    mqtt5::Connack refused;
    refused.reason = mqtt5::ReasonCode::UseAnotherServer;
    refused.properties.reasonString = "go elsewhere";
    // Answers the CONNECT with this CONNACK in place of the default success, so the client never
    // gets as far as subscribing.
    c.Accept(refused);
  });
  std::promise<std::tuple<ClientID, int, std::string>> sentAway;
  std::atomic<bool> once{false};
  settings_.onServerDisconnect = [&](const ClientID& id, std::uint8_t code, const std::string& reason) {
    // Every later connection is refused in the same way, so the callback may run again. The
    // exchange lets only the first call set the promise; a second set_value would throw.
    if (!once.exchange(true)) sentAway.set_value({id, code, reason});
  };
  auto client = CreateMQTTClient(settings_, withTimeout(20s), info(server.Port()));
  ASSERT_TRUE(client) << client.error().Text();
  auto got = sentAway.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  // 0x9C is Use another server. The code and reason string of the CONNACK arrive in the same form
  // as those of a DISCONNECT.
  EXPECT_EQ(got.get(), std::make_tuple(ClientID("c1"), 0x9C, std::string("go elsewhere")));
  EXPECT_TRUE((*client)->Disconnect(util::Context::Background()));
}

TEST_F(CreateClientTest, ResubscribesAfterTheServerComesBack) {
  MosquittoOptions options;
  // Lets the broker write its state to disk, so that it can carry sessions over the stop and start
  // below.
  options.persistence = true;
  Mosquitto broker(dir_ / "mosquitto", ca_, options);
  auto lifecycle = util::Context::Background().WithCancel();
  // With this set, the context passed to CreateMQTTClient bounds only the creation, and this one
  // decides how long the client runs.
  settings_.lifecycleCtx = lifecycle;
  auto creation = withTimeout(20s);
  auto client = CreateMQTTClient(settings_, creation, info(broker.Port()));
  ASSERT_TRUE(client) << client.error().Text();
  ASSERT_TRUE((*client)->IsConnected());
  creation.Cancel();  // the client lives by the lifecycle context, not by its creator's

  broker.Stop();
  ASSERT_TRUE(events_.WaitFor("clientError:c1", 1)) << "no error reported for the lost connection";
  // The connection-down callback follows the error report.
  EXPECT_TRUE(Eventually([&] { return !(*client)->IsConnected(); }));

  broker.Start();
  // Count 2 needs the reconnection and the subscription both to have succeeded, since success is
  // reported after the grant.
  ASSERT_TRUE(events_.WaitFor("success:c1", 2)) << broker.Log();
  EXPECT_TRUE((*client)->IsConnected());
  lifecycle.Cancel();
  // Cancelling only signals the client; its threads stop some time later, so the end is waited for
  // and not read at once.
  EXPECT_TRUE((*client)->Done().WaitFor(10s));
  // A stopped client reports no lost connection; it is not connected all the same.
  EXPECT_FALSE((*client)->IsConnected());
}

}  // namespace
}  // namespace halvern::mqtt
