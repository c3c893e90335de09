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
  void ThroughRelay(std::int64_t keepAliveSeconds) {
    cloud.Endpoint().Customize([port = relay.port(), keepAliveSeconds](model::ConnectionInfo& info) {
      info.MqttEndpoint = "127.0.0.1:" + std::to_string(port);
      info.MqttKeepAliveSeconds = keepAliveSeconds;
      info.MqttPingTimeoutMillis = kPacketLimitMillis;
    });
  }

  // A checkout that notes each run, waits for the test to open its gate, prints its answer and
  // notes that it did.
  void HoldScript() {
    broker.WriteScript("hold", "echo run >> '" + runs.string() + "'\ni=0\nwhile [ ! -e '" + gate.string() +
                                   "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n" +
                                   "printf 'answered-once'\ntouch '" + printed.string() + "'");
  }
  // Lets the script answer; returns once the answer is printed, moments before it is published.
  void Answer() {
    WriteFile(gate, "");
    ASSERT_TRUE(WaitForFile(printed, 10s));
  }

  int Runs() const {
    std::ifstream in(runs);
    int count = 0;
    for (std::string line; std::getline(in, line);) ++count;
    return count;
  }

  std::size_t ResponsesFor(const std::string& id) const {
    std::size_t count = 0;
    for (const auto& r : cloud.Responses()) count += r.response.MessageID == id ? 1 : 0;
    return count;
  }

  // The answer came, and only once: a second copy would follow the first within moments. It had
  // waited past the packet time limit for its PUBACK, and was never given up.
  void ExpectAnsweredOnce(const std::string& id) {
    EXPECT_EQ(ExpectResponse(id, 30s).credential, "answered-once");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(ResponsesFor(id), 1u);
    EXPECT_EQ(Runs(), 1);
    EXPECT_TRUE(broker.IndexOf("No PUBACK within the packet time limit; still waiting for it"));
    EXPECT_EQ(broker.CountRecords("Unable to publish broker response"), 0u);
  }

  const std::filesystem::path runs = dir / "runs";
  const std::filesystem::path gate = dir / "gate";
  const std::filesystem::path printed = dir / "printed";
  FaultRelay relay{"127.0.0.1", cloud.Broker().port()};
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
  ThroughRelay(kKeepAliveSeconds);
  HoldScript();
  Start(Config({"hold"}));
  const IssuedClient client = WaitSubscribed(0);
  ASSERT_TRUE(
      cloud.SendRequest(client, Checkout("e2e-stalled", "hold"), kRequestLifetimeSeconds).has_value());
  ASSERT_TRUE(WaitForFile(runs, 30s));

  relay.Stall();
  const auto stalled = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(Answer());
  std::this_thread::sleep_until(stalled + fault.stall);
  if (fault.cut) relay.Cut(FaultRelay::CutMode::kReset);
  relay.Resume();

  ExpectAnsweredOnce("e2e-stalled");
  EXPECT_EQ(relay.Accepted() > 1, fault.reconnects) << relay.Accepted() << " connections";
  EXPECT_EQ(broker.CountRecords("Connection success", {{"clientID", client.info.ClientID}}) > 1,
            fault.reconnects);
  ExpectStopsCleanlyOn(SIGTERM);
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
                         [](const auto& info) { return std::string(info.param.name); });

// A link so slow that the answer takes seconds to cross it, past the packet time limit: it is
// delivered once, and the broker does not call it lost.
TEST_F(Delivery, AnAnswerOnASlowLinkIsDeliveredAndNotReportedLost) {
  // The default keep-alive: a slow link is not a dead one.
  ThroughRelay(30);
  HoldScript();
  Start(Config({"hold"}));
  const IssuedClient client = WaitSubscribed(0);
  ASSERT_TRUE(cloud.SendRequest(client, Checkout("e2e-slow", "hold"), kRequestLifetimeSeconds).has_value());
  ASSERT_TRUE(WaitForFile(runs, 30s));

  relay.Throttle(100);  // bytes per second, each way
  ASSERT_NO_FATAL_FAILURE(Answer());
  ExpectAnsweredOnce("e2e-slow");
  EXPECT_EQ(relay.Accepted(), 1);
  relay.Throttle(0);
  ExpectStopsCleanlyOn(SIGTERM);
}

}  // namespace
}  // namespace halvern::testing
