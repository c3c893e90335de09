// The client against a real mosquitto over TLS with the test CA.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "mqtt5/client.h"
#include "recorder.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace halvern::mqtt5::testing {
namespace {

using halvern::testing::Mosquitto;
using halvern::testing::MosquittoOptions;
using halvern::testing::RunProgram;
using halvern::testing::TempDir;
using halvern::testing::TestCA;

// Takes a client through connecting, subscribing, publishing, losing the broker and stopping, and
// judges the outcome from both ends: results and recorded callbacks on the client's side, log
// lines on the broker's. Each test starts with startBroker, because url and mosquittoPub read the
// port from broker_, which is null until then. Client::Start does not stand for an established
// connection, so tests wait for a recorded "up" or "connect error" before they go on. Clients are
// locals of the test bodies and so are destroyed before the fixture's recorder, broker and
// directory.
class ClientMosquittoTest : public ::testing::Test {
 protected:
  void startBroker(MosquittoOptions options = {}) {
    broker_ = std::make_unique<Mosquitto>(dir_ / "mosquitto", ca_, std::move(options));
  }
  std::string url() const { return "tls://localhost:" + std::to_string(broker_->Port()); }

  std::unique_ptr<Client> startClient(ClientOptions options) {
    auto client = Client::Start(std::move(options), recorder_.Callbacks(), util::Context::Background());
    EXPECT_TRUE(client.has_value()) << client.error().Text();
    return std::move(*client);
  }

  // Publishes from a separate process, so the message does not pass through the client under test.
  // Callers compare the returned status with 0; the program's output lands in pub.log.
  int mosquittoPub(const std::vector<std::string>& extra) {
    std::vector<std::string> argv{
        "mosquitto_pub",         "-h", "127.0.0.1", "-p", std::to_string(broker_->Port()), "--cafile",
        ca_.CertPath().string(), "-V", "mqttv5"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunProgram(argv, dir_ / "pub.log");
  }

  static Subscription filter(const std::string& topic) {
    Subscription s;
    s.topicFilter = topic;
    // The SUBACK can grant no more than this, so the tests that expect GrantedQoS1 depend on it.
    s.maxQos = QoS::AtLeastOnce;
    return s;
  }

  // Members are built in this order: the CA writes below dir_, so dir_ has to come first, and it
  // is destroyed last.
  TempDir dir_;
  TestCA ca_{dir_ / "ca"};
  std::unique_ptr<Mosquitto> broker_;
  Recorder recorder_;
};

TEST_F(ClientMosquittoTest, SubscribesReceivesAndPublishesWithAcknowledgements) {
  startBroker();
  auto options = TestOptions(url(), ca_, "round-trip");
  options.username = "agent-7";
  auto client = startClient(options);
  ASSERT_TRUE(recorder_.WaitCount("up", 1));
  EXPECT_TRUE(broker_->WaitForLog("u'agent-7'")) << broker_->Log();

  std::mutex mu;
  std::condition_variable cv;
  std::vector<mqtt5::Publish> received;
  auto remove = client->AddPublishHandler([&](const mqtt5::Publish& p) -> util::Result<bool> {
    std::lock_guard lock(mu);
    received.push_back(p);
    cv.notify_all();
    return true;
  });

  // Subscribing comes before mosquitto_pub runs, since a broker does not hand a non-retained
  // message to a later subscriber.
  auto suback = client->Subscribe(Within(), {filter("requests/#")});
  ASSERT_TRUE(suback.has_value()) << suback.error().Text();
  ASSERT_EQ(suback->reasonCodes, std::vector<ReasonCode>{ReasonCode::GrantedQoS1});

  ASSERT_EQ(mosquittoPub({"-t", "requests/1", "-m", "hello", "-q", "1", "-D", "publish",
                          "message-expiry-interval", "30"}),
            0)
      << halvern::testing::ReadFile(dir_ / "pub.log");
  {
    // The predicate is tested before sleeping, so a message that arrived before this wait is not
    // missed.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !received.empty(); }));
    EXPECT_EQ(received[0].topic, "requests/1");
    EXPECT_EQ(received[0].payload, "hello");
    EXPECT_EQ(received[0].qos, QoS::AtLeastOnce);
    ASSERT_TRUE(received[0].properties.messageExpiryInterval.has_value());
    EXPECT_LE(*received[0].properties.messageExpiryInterval, 30u);
    // A broker forwards the expiry interval less the time the message spent waiting in it: 30 sent
    // and one second spent gives 29. The range 28 to 30 leaves room for a slow run.
    EXPECT_GE(*received[0].properties.messageExpiryInterval, 28u);
  }
  // The QoS 1 delivery was acknowledged once the handler returned.
  EXPECT_TRUE(broker_->WaitForLog("Received PUBACK from round-trip")) << broker_->Log();

  // Our own publish comes back through the subscription after its PUBACK.
  auto result = client->Publish(Within(), Message("requests/2", "from us"));
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  ASSERT_TRUE(result->puback.has_value());
  // MQTT 5 lets a broker answer "no matching subscribers" instead of Success, so this publish has
  // to come before the Unsubscribe below.
  EXPECT_EQ(result->reason, ReasonCode::Success);

  auto unsuback = client->Unsubscribe(Within(), {"requests/#"});
  ASSERT_TRUE(unsuback.has_value()) << unsuback.error().Text();

  // The handler refers to mu, cv and received, which are declared after client and therefore
  // destroyed before it; it is detached while they still exist.
  remove();
  remove();  // harmless twice
  client->Stop();
  EXPECT_TRUE(client->Done().WaitFor(std::chrono::seconds(10)));
  EXPECT_TRUE(broker_->WaitForLog("Client round-trip disconnected.")) << broker_->Log();
  EXPECT_FALSE(client->IsConnected());
  EXPECT_EQ(recorder_.Count("down"), 0);  // a requested stop is no loss
}

// A persistent session delivers what was queued for it right after the CONNACK, before anyone
// could attach a handler: such a message waits for the first handler instead of being
// acknowledged unhandled.
TEST_F(ClientMosquittoTest, AMessageArrivingBeforeAnyHandlerWaitsForTheFirstOne) {
  startBroker();
  // Both clients below use these options, and the shared client id "early" is what ties the second
  // one to the first one's session.
  const auto options = TestOptions(url(), ca_, "early");
  {
    auto client = startClient(options);
    ASSERT_TRUE(recorder_.WaitCount("up", 1));
    ASSERT_TRUE(client->Subscribe(Within(), {filter("requests/#")}).has_value());
    client->Stop();
    // The first client must be gone before the message is published, otherwise it would receive
    // the message itself and nothing would be queued.
    ASSERT_TRUE(client->Done().WaitFor(std::chrono::seconds(10)));
  }
  ASSERT_EQ(mosquittoPub({"-t", "requests/queued", "-m", "while away", "-q", "1"}), 0);

  auto client = startClient(options);
  // Once the broker has logged the send, the message is on its way with no handler attached, which
  // is the situation under test.
  ASSERT_TRUE(broker_->WaitForLog("Sending PUBLISH to early")) << broker_->Log();
  std::promise<std::string> got;
  auto remove = client->AddPublishHandler([&](const mqtt5::Publish& p) -> util::Result<bool> {
    // A promise can be set once; a second delivery to this handler would make set_value throw.
    got.set_value(p.payload);
    return true;
  });
  auto payload = got.get_future();
  ASSERT_EQ(payload.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(payload.get(), "while away");
  remove();
}

// mosquitto closes the socket without DISCONNECT when it stops: the client reports the loss,
// reconnects with its backoff and the up callback resubscribes. With persistence the session is
// resumed, without it the session starts anew.
TEST_F(ClientMosquittoTest, RestartedBrokerIsReconnectedAndSessionResumedOnlyWhenKept) {
  for (bool persistence : {true, false}) {
    SCOPED_TRACE(persistence ? "persistence" : "no persistence");
    MosquittoOptions options;
    options.persistence = persistence;
    startBroker(options);
    // A fresh recorder per round starts the counts at zero. It and subscribed are declared before
    // client, so they outlive its callbacks.
    Recorder local;
    std::atomic<int> subscribed{0};
    local.onUp = [&](Client& client, const Connack&) {
      auto suback = client.Subscribe(Within(), {filter("again/#")});
      std::lock_guard lock(local.mu);
      // Counting under the recorder's mutex and then notifying keeps the waiter from missing the
      // change between testing its condition and going to sleep. A refused or lower grant is not
      // counted.
      if (suback && suback->reasonCodes == std::vector<ReasonCode>{ReasonCode::GrantedQoS1}) ++subscribed;
      local.cv.notify_all();
    };
    auto client =
        Client::Start(TestOptions(url(), ca_, "restarted"), local.Callbacks(), util::Context::Background());
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(local.WaitCount("up", 1));

    broker_->Restart();
    // Two is one subscription from the first connection and one from the connection after the
    // restart.
    ASSERT_TRUE(local.WaitFor([&] { return subscribed.load() == 2; })) << broker_->Log();
    std::lock_guard lock(local.mu);
    EXPECT_EQ(local.CountLocked("down"), 1);
    EXPECT_EQ(local.CountLocked("client error"), 1);
    // The first connection finds no session in either round. The second finds one only if the
    // broker kept it: {false, true} with persistence, {false, false} without.
    EXPECT_EQ(local.sessionPresent, (std::vector<bool>{false, persistence}));
    // Ends this broker before the next round builds one in the same directory; assigning over
    // broker_ would construct the new one while the old still existed.
    broker_.reset();
  }
}

TEST_F(ClientMosquittoTest, CallsFailAtOnceWhileDisconnected) {
  startBroker();
  auto client = startClient(TestOptions(url(), ca_, "goes-down"));
  ASSERT_TRUE(recorder_.WaitCount("up", 1));
  broker_->Stop();
  // Waiting for "down" makes sure the client has noticed the loss, so the calls below meet a
  // connection known to be gone.
  ASSERT_TRUE(recorder_.WaitCount("down", 1));

  // A generous deadline: waiting for it instead of failing at once shows as a different error.
  auto within = Within(std::chrono::seconds(5));
  auto publish = client->Publish(within, Message("t", "x"));
  ASSERT_FALSE(publish.has_value());
  EXPECT_EQ(publish.error().Text(), "connection with the MQTT server is currently down");
  auto subscribe = client->Subscribe(within, {filter("t")});
  ASSERT_FALSE(subscribe.has_value());
  EXPECT_EQ(subscribe.error().Text(), "connection with the MQTT server is currently down");
  EXPECT_FALSE(client->IsConnected());

  // Rounds go on failing to connect until the broker is back.
  ASSERT_TRUE(recorder_.WaitCount("connect error", 1));
  broker_->Start();
  // The count includes the first connection, so 2 means one reconnect.
  EXPECT_TRUE(recorder_.WaitCount("up", 2));
}

// Many callers publish at once, as the request workers do; every publish gets its own PUBACK and
// every message arrives once.
TEST_F(ClientMosquittoTest, ConcurrentPublishersAllGetTheirAcknowledgements) {
  startBroker();
  auto client = startClient(TestOptions(url(), ca_, "concurrent"));
  ASSERT_TRUE(recorder_.WaitCount("up", 1));
  std::mutex mu;
  std::set<std::string> received;
  // Attached before subscribing, so that no message arrives without a handler.
  client->AddPublishHandler([&](const mqtt5::Publish& p) -> util::Result<bool> {
    std::lock_guard lock(mu);
    received.insert(p.payload);
    return true;
  });
  ASSERT_TRUE(client->Subscribe(Within(), {filter("load/#")}).has_value());

  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  std::atomic<int> acknowledged{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r =
            client->Publish(Within(), Message("load/" + std::to_string(t), std::to_string(t * kEach + i)));
        if (r && r->reason == ReasonCode::Success) ++acknowledged;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(acknowledged.load(), kThreads * kEach);
  // A PUBACK confirms that the broker took the message, not that the copy for our subscription has
  // come back, so arrivals are polled for after the joins.
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return received.size() == std::size_t{kThreads} * kEach;
  }));
}

TEST_F(ClientMosquittoTest, UntrustedServerIsAConnectError) {
  startBroker();
  // The broker's certificate comes from ca_, so a client given this second CA cannot build a chain
  // to it.
  TestCA other(dir_ / "other", "Someone Else");
  auto options = TestOptions(url(), other, "untrusting");
  auto client = startClient(options);
  ASSERT_TRUE(recorder_.WaitCount("connect error", 1));
  std::lock_guard lock(recorder_.mu);
  // The TLS handshake fails before any CONNECT is sent, so there is no broker refusal to report.
  EXPECT_FALSE(recorder_.connectErrors[0].rejection.has_value());
  EXPECT_NE(recorder_.connectErrors[0].error.Text().find("certificate verify failed"), std::string::npos)
      << recorder_.connectErrors[0].error.Text();
  EXPECT_EQ(recorder_.CountLocked("up"), 0);
}

TEST_F(ClientMosquittoTest, HostNameMustMatchTheCertificate) {
  startBroker();
  auto options = TestOptions(url(), ca_, "wrong-name");
  // The CA is the right one and the URL still leads to the broker, which leaves the name as the
  // sole reason for the failure.
  options.tls.serverName = "other.example";
  auto client = startClient(options);
  ASSERT_TRUE(recorder_.WaitCount("connect error", 1));
  std::lock_guard lock(recorder_.mu);
  EXPECT_NE(recorder_.connectErrors[0].error.Text().find("hostname mismatch"), std::string::npos)
      << recorder_.connectErrors[0].error.Text();
}

TEST_F(ClientMosquittoTest, EndingTheLifetimeContextStopsTheClient) {
  startBroker();
  auto lifetime = util::Context::Background().WithCancel();
  auto client = Client::Start(TestOptions(url(), ca_, "lifetime"), recorder_.Callbacks(), lifetime);
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(recorder_.WaitCount("up", 1));
  // Stop is not called here: cancelling the context alone has to complete Done and make the broker
  // log the disconnect.
  lifetime.Cancel();
  EXPECT_TRUE((*client)->Done().WaitFor(std::chrono::seconds(10)));
  EXPECT_TRUE(broker_->WaitForLog("Client lifetime disconnected.")) << broker_->Log();
}

}  // namespace
}  // namespace halvern::mqtt5::testing
