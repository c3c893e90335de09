// QoS 1 publishes through a link that stalls or is cut, between the client and a real mosquitto:
// each arrives exactly once while its caller waits, whatever the packet time limit says.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "mqtt5/client.h"
#include "recorder.h"
#include "support/fault_relay.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace halvern::mqtt5::testing {
namespace {

using halvern::testing::FaultRelay;
using halvern::testing::Mosquitto;
using halvern::testing::TempDir;
using halvern::testing::TestCA;
using namespace std::chrono_literals;

class ClientRelayTest : public ::testing::Test {
 protected:
  ClientRelayTest() {
    // Another client, straight to mosquitto, counts what arrives.
    auto options = TestOptions("tls://localhost:" + std::to_string(broker.port()), ca, "service");
    auto started = Client::Start(options, serviceRecorder.Callbacks(), util::Context::Background());
    EXPECT_TRUE(started) << started.error().Text();
    service = std::move(*started);
    service->AddPublishHandler([this](const mqtt5::Publish& p) -> util::Result<bool> {
      std::lock_guard lock(mu);
      arrived.push_back(p.payload);
      return true;
    });
    EXPECT_TRUE(serviceRecorder.WaitCount("up", 1));
    Subscription s;
    s.topic_filter = "resp/#";
    s.max_qos = QoS::AtLeastOnce;
    EXPECT_TRUE(service->Subscribe(Within(), {s}));
  }

  // The client under test, through the relay, with limits scaled down: a 1 s packet time limit, and
  // a 2 s keep-alive, so that 3 s of silence drop the link.
  std::unique_ptr<Client> Broker(Recorder& recorder) {
    auto options = TestOptions("tls://localhost:" + std::to_string(relay.port()), ca, "broker");
    options.keep_alive = 2;
    options.packet_timeout = 1s;
    options.connect_timeout = 2s;
    options.backoff = [](int round) { return std::chrono::milliseconds(round == 0 ? 0 : 200); };
    auto started = Client::Start(options, recorder.Callbacks(), util::Context::Background());
    EXPECT_TRUE(started) << started.error().Text();
    EXPECT_TRUE(recorder.WaitCount("up", 1));
    return std::move(*started);
  }

  int Arrived(const std::string& payload) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count(arrived.begin(), arrived.end(), payload));
  }

  TempDir dir;
  TestCA ca{dir / "ca"};
  Mosquitto broker{dir / "mosquitto", ca};
  FaultRelay relay{"127.0.0.1", broker.port()};
  Recorder serviceRecorder;
  std::unique_ptr<Client> service;
  std::mutex mu;
  std::vector<std::string> arrived;
};

TEST_F(ClientRelayTest, APublishArrivesOnceAcrossAStallOrACut) {
  struct Case {
    const char* name;
    std::chrono::milliseconds stall;
    bool cut;
    int connections;  // connections the client made in all
  };
  const std::vector<Case> cases{
      {"stall within the keep-alive: the connection is kept", 2s, false, 1},
      {"stall past the keep-alive: dropped, resumed, sent again", 6s, false, 2},
      {"cut mid-stream: resumed, sent again", 300ms, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    auto client = Broker(recorder);
    relay.Stall();
    auto published = std::async(std::launch::async,
                                [&] { return client->Publish(Within(30s), Message("resp/broker", c.name)); });
    std::this_thread::sleep_for(c.stall);
    if (c.cut) relay.Cut(FaultRelay::CutMode::kReset);
    relay.Resume();
    auto result = published.get();
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    EXPECT_EQ(result->reason, ReasonCode::Success);
    ASSERT_TRUE(Eventually([&] { return Arrived(c.name) >= 1; }));
    std::this_thread::sleep_for(300ms);  // room for a second copy
    EXPECT_EQ(Arrived(c.name), 1);
    EXPECT_EQ(recorder.Count("up"), c.connections);
  }
}

}  // namespace
}  // namespace halvern::mqtt5::testing
