// The broker's answer written into a link that stalls (no RST), is cut, or crawls, between the
// broker's MQTT client and mosquitto: it reaches the service exactly once after the link recovers,
// and the script runs once. The service's own client talks to mosquitto directly.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "e2e_fixture.h"
#include "support/fault_relay.h"

namespace halvern::testing {
namespace {

// Scaled down from the service's usual 30 s keep-alive and 10 s packet time limit: 6 s without a
// byte from the server drop the connection. The request arrived moments before each stall begins,
// so a stall of 2 s stays well within that, one of 8 s is well past it.
constexpr std::int64_t kKeepAliveSeconds = 4;
constexpr std::int64_t kPacketLimitMillis = 1000;
// Long enough for every case: the answer is owed for the whole of it.
constexpr std::uint32_t kRequestLifetimeSeconds = 60;

class Delivery : public BrokerE2E {
 protected:
  // Every client the endpoint hands out connects through the relay, with the given keep-alive.
  void throughRelay(std::int64_t keepAliveSeconds) {
    cloud_.Endpoint().Customize([port = relay_.Port(), keepAliveSeconds](model::ConnectionInfo& info) {
      info.mqttEndpoint = "127.0.0.1:" + std::to_string(port);
      info.mqttKeepAliveSeconds = keepAliveSeconds;
      info.mqttPingTimeoutMillis = kPacketLimitMillis;
    });
  }

  // A checkout that notes each run, waits for the test to open its gate, prints its answer and
  // notes that it did.
  void holdScript() {
    broker_.WriteScript("hold", "echo run >> '" + runs_.string() + "'\ni=0\nwhile [ ! -e '" + gate_.string() +
                                    "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n" +
                                    "printf 'answered-once'\ntouch '" + printed_.string() + "'");
  }
  // Lets the script answer; returns once the answer is printed, moments before it is published.
  void answer() {
    WriteFile(gate_, "");
    ASSERT_TRUE(waitForFile(printed_, 10s));
  }

  int runs() const {
    std::ifstream in(runs_);
    int count = 0;
    for (std::string line; std::getline(in, line);) ++count;
    return count;
  }

  std::size_t responsesFor(const std::string& id) const {
    std::size_t count = 0;
    for (const auto& r : cloud_.Responses()) count += r.response.messageID == id ? 1 : 0;
    return count;
  }

  // The answer came, and only once: a second copy would follow the first within moments. It had
  // waited past the packet time limit for its PUBACK, and was never given up.
  void expectAnsweredOnce(const std::string& id) {
    EXPECT_EQ(expectResponse(id, 30s).credential, "answered-once");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(responsesFor(id), 1u);
    EXPECT_EQ(runs(), 1);
    EXPECT_TRUE(broker_.IndexOf("No PUBACK within the packet time limit; still waiting for it"));
    EXPECT_EQ(broker_.CountRecords("Unable to publish broker response"), 0u);
  }

  const std::filesystem::path runs_ = dir_ / "runs";
  const std::filesystem::path gate_ = dir_ / "gate";
  const std::filesystem::path printed_ = dir_ / "printed";
  FaultRelay relay_{"127.0.0.1", cloud_.Broker().Port()};
};

struct Fault {
  const char* name;
  std::chrono::milliseconds stall;  // from the moment the answer is written into the link
  bool cut;                         // then every connection is reset
  bool reconnects;                  // the broker's client connects again
};

class StalledAnswer : public Delivery, public ::testing::WithParamInterface<Fault> {};

TEST_P(StalledAnswer, ArrivesOnceAfterTheLinkRecovers) {
  const Fault& fault = GetParam();
  throughRelay(kKeepAliveSeconds);
  holdScript();
  start(brokerConfig({"hold"}));
  const IssuedClient client = waitSubscribed(0);
  ASSERT_TRUE(
      cloud_.SendRequest(client, checkout("e2e-stalled", "hold"), kRequestLifetimeSeconds).has_value());
  ASSERT_TRUE(waitForFile(runs_, 30s));

  relay_.Stall();
  const auto stalled = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(answer());
  std::this_thread::sleep_until(stalled + fault.stall);
  if (fault.cut) relay_.Cut(FaultRelay::CutMode::Reset);
  relay_.Resume();

  expectAnsweredOnce("e2e-stalled");
  EXPECT_EQ(relay_.Accepted() > 1, fault.reconnects) << relay_.Accepted() << " connections";
  EXPECT_EQ(broker_.CountRecords("Connection success", {{"clientID", client.info.clientID}}) > 1,
            fault.reconnects);
  expectStopsCleanlyOn(SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Faults, StalledAnswer,
                         ::testing::Values(
                             // Past the packet time limit, within 1.5 keep-alives: the connection is kept and
                             // the late PUBACK completes the publish.
                             Fault{"StallWithinTheKeepAlive", 2s, false, false},
                             // Past 1.5 keep-alives: the connection drops, the session is resumed and the
                             // PUBLISH is sent again with DUP.
                             Fault{"StallPastTheKeepAlive", 8s, false, true},
                             // Reset while the answer is held: the session is resumed at once.
                             Fault{"Cut", 1500ms, true, true}),
                         [](const auto& test) { return std::string(test.param.name); });

// A link so slow that the answer takes seconds to cross it, past the packet time limit: it is
// delivered once, and the broker does not call it lost.
TEST_F(Delivery, AnAnswerOnASlowLinkIsDeliveredAndNotReportedLost) {
  // The default keep-alive: a slow link is not a dead one.
  throughRelay(30);
  holdScript();
  start(brokerConfig({"hold"}));
  const IssuedClient client = waitSubscribed(0);
  ASSERT_TRUE(cloud_.SendRequest(client, checkout("e2e-slow", "hold"), kRequestLifetimeSeconds).has_value());
  ASSERT_TRUE(waitForFile(runs_, 30s));

  relay_.Throttle(100);  // bytes per second, each way
  ASSERT_NO_FATAL_FAILURE(answer());
  expectAnsweredOnce("e2e-slow");
  EXPECT_EQ(relay_.Accepted(), 1);
  relay_.Throttle(0);
  expectStopsCleanlyOn(SIGTERM);
}

}  // namespace
}  // namespace halvern::testing
