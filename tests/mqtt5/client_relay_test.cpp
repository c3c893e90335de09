// The client and a real mosquitto through a link that stalls or is cut: QoS 1 publishes arrive
// exactly once while their callers wait, whatever the packet time limit says, and callers blocked
// together all return, whichever of them reads the connection.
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
    auto options = TestOptions("tls://localhost:" + std::to_string(broker_.Port()), ca_, "service");
    auto started = Client::Start(options, serviceRecorder_.Callbacks(), util::Context::Background());
    EXPECT_TRUE(started) << started.error().Text();
    service_ = std::move(*started);
    service_->AddPublishHandler([this](const mqtt5::Publish& p) -> util::Result<bool> {
      std::lock_guard lock(mu_);
      arrived_.push_back(p.payload);
      return true;
    });
    EXPECT_TRUE(serviceRecorder_.WaitCount("up", 1));
    Subscription s;
    s.topicFilter = "resp/#";
    s.maxQos = QoS::AtLeastOnce;
    EXPECT_TRUE(service_->Subscribe(Within(), {s}));
  }

  // The client under test, through the relay, with limits scaled down: a 1 s packet time limit, and
  // a 2 s keep-alive, so that 3 s of silence drop the link.
  std::unique_ptr<Client> broker(Recorder& recorder) {
    auto options = TestOptions("tls://localhost:" + std::to_string(relay_.Port()), ca_, "broker");
    options.keepAlive = 2;
    options.packetTimeout = 1s;
    options.connectTimeout = 2s;
    options.backoff = [](int round) { return std::chrono::milliseconds(round == 0 ? 0 : 200); };
    auto started = Client::Start(options, recorder.Callbacks(), util::Context::Background());
    EXPECT_TRUE(started) << started.error().Text();
    EXPECT_TRUE(recorder.WaitCount("up", 1));
    return std::move(*started);
  }

  // The client under test, through the relay, with protocol limits far beyond the test's waits, so
  // that no timer of its own wakes a blocked caller.
  std::unique_ptr<Client> patient(Recorder& recorder) {
    auto options = TestOptions("tls://localhost:" + std::to_string(relay_.Port()), ca_, "patient");
    options.keepAlive = 120;
    options.packetTimeout = 120s;
    auto started = Client::Start(options, recorder.Callbacks(), util::Context::Background());
    EXPECT_TRUE(started) << started.error().Text();
    EXPECT_TRUE(recorder.WaitCount("up", 1));
    return std::move(*started);
  }

  static Subscription filter(const std::string& topic) {
    Subscription s;
    s.topicFilter = topic;
    s.maxQos = QoS::AtLeastOnce;
    return s;
  }

  int arrived(const std::string& payload) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(arrived_.begin(), arrived_.end(), payload));
  }

  TempDir dir_;
  TestCA ca_{dir_ / "ca"};
  Mosquitto broker_{dir_ / "mosquitto", ca_};
  FaultRelay relay_{"127.0.0.1", broker_.Port()};
  Recorder serviceRecorder_;
  std::unique_ptr<Client> service_;
  std::mutex mu_;
  std::vector<std::string> arrived_;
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
    auto client = broker(recorder);
    relay_.Stall();
    auto published = std::async(std::launch::async,
                                [&] { return client->Publish(Within(30s), Message("resp/broker", c.name)); });
    std::this_thread::sleep_for(c.stall);
    if (c.cut) relay_.Cut(FaultRelay::CutMode::Reset);
    relay_.Resume();
    auto result = published.get();
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    EXPECT_EQ(result->reason, ReasonCode::Success);
    ASSERT_TRUE(Eventually([&] { return arrived(c.name) >= 1; }));
    std::this_thread::sleep_for(300ms);  // room for a second copy
    EXPECT_EQ(arrived(c.name), 1);
    EXPECT_EQ(recorder.Count("up"), c.connections);
  }
}

// Callers blocked at once waiting for acknowledgements: the first of them reads the connection for
// all (where callers read it; elsewhere the I/O thread does). When that reader's deadline ends,
// reading passes on, and every other caller still gets its acknowledgement.
TEST_F(ClientRelayTest, WaitersOutliveTheReaderThatGaveUp) {
  Recorder recorder;
  auto client = patient(recorder);
  relay_.Stall();  // no acknowledgement comes back until Resume
  auto reader = std::async(std::launch::async,
                           [&] { return client->Publish(Within(1s), Message("resp/reader", "reader")); });
  std::this_thread::sleep_for(200ms);  // the reader waits first
  std::vector<std::future<util::Result<PublishResult>>> publishes;
  publishes.reserve(3);
  for (int i = 0; i < 3; ++i) {
    publishes.push_back(std::async(std::launch::async, [&, i] {
      return client->Publish(Within(30s), Message("resp/waiter", "waiter-" + std::to_string(i)));
    }));
  }
  auto subscribed =
      std::async(std::launch::async, [&] { return client->Subscribe(Within(30s), {filter("req/#")}); });

  auto gaveUp = reader.get();
  ASSERT_FALSE(gaveUp.has_value());
  EXPECT_EQ(gaveUp.error().Kind(), util::ErrorKind::DeadlineExceeded) << gaveUp.error().Text();
  relay_.Resume();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto result = publishes[i].get();
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    EXPECT_EQ(result->reason, ReasonCode::Success);
    EXPECT_TRUE(Eventually([&] { return arrived("waiter-" + std::to_string(i)) == 1; }));
  }
  auto suback = subscribed.get();
  ASSERT_TRUE(suback.has_value()) << suback.error().Text();
  EXPECT_EQ(suback->reasonCodes, std::vector<ReasonCode>{ReasonCode::GrantedQoS1});
  EXPECT_EQ(recorder.Count("up"), 1) << "all on the first connection";
}

// The connection drops under several callers waiting for their SUBACK or UNSUBACK, one of them
// reading it: each returns at once with the loss, long before its own deadline. (A waiting
// publish is sent again on the next connection instead; see the test above.)
TEST_F(ClientRelayTest, EveryWaiterReturnsWhenTheConnectionDrops) {
  Recorder recorder;
  auto client = patient(recorder);
  relay_.Stall();
  std::vector<std::future<util::Status>> calls;
  for (int i = 0; i < 3; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i]() -> util::Status {
      auto suback = client->Subscribe(Within(30s), {filter("req/" + std::to_string(i))});
      if (!suback) return util::Fail(suback.error());
      return {};
    }));
    std::this_thread::sleep_for(50ms);
  }
  calls.push_back(std::async(std::launch::async, [&]() -> util::Status {
    auto unsuback = client->Unsubscribe(Within(30s), {"req/old"});
    if (!unsuback) return util::Fail(unsuback.error());
    return {};
  }));
  std::this_thread::sleep_for(200ms);  // all of them wait

  relay_.Cut(FaultRelay::CutMode::Reset);
  relay_.Resume();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(calls[i].wait_for(10s), std::future_status::ready)
        << "still waiting after the connection dropped";
    auto result = calls[i].get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Kind(), util::ErrorKind::ConnectionLost) << result.error().Text();
  }
  EXPECT_TRUE(recorder.WaitCount("up", 2)) << "the client connects again";
}

}  // namespace
}  // namespace halvern::mqtt5::testing
