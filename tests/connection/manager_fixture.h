#pragma once

// A connection manager in virtual time whose bootstraps hand back clients without an MQTT
// connection ("c-1", "c-2", ..., or IDs given in advance), and can be made to fail or to block.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "connection/manager.h"
#include "support/log_capture.h"
#include "util/fake_clock.h"

namespace halvern::connection::testing {

using namespace std::chrono_literals;
using halvern::testing::LogCapture;

// Waits (in real time, at most 10 s) for a condition another thread makes true.
inline bool Eventually(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class ManagerFixture : public ::testing::Test {
 protected:
  ManagerFixture() { MakeManager(nullptr); }
  ~ManagerFixture() override {
    runCtx.Cancel();  // ends a replacement still waiting out a backoff
    Release();
    manager.reset();
  }

  void MakeManager(pipeline::MessageHandler* handler) {
    manager = std::make_unique<Manager>(bootstrapper, inUse, publisher, handler, clock,
                                        [this](const util::Context& ctx) { return Bootstrap(ctx); });
  }

  // Timing of the next clients made, in seconds (D, O); D = 3600, O = 300 once the list is used up.
  void NextTimings(std::vector<std::pair<std::int64_t, std::int64_t>> timings) {
    std::lock_guard lock(mu);
    timings_.assign(timings.begin(), timings.end());
  }
  // Client IDs of the next clients made, in place of "c-N" (the service may hand one out again).
  void NextIDs(std::vector<mqtt::clientID> ids) {
    std::lock_guard lock(mu);
    ids_.assign(ids.begin(), ids.end());
  }
  // The clients made so far, oldest first.
  std::vector<mqtt::BrokerClientPtr> Made() const {
    std::lock_guard lock(mu);
    return made_;
  }
  // The serial of the latest client made with the ID; 0 when none was.
  mqtt::ClientSerial Serial(const mqtt::clientID& id) const {
    std::lock_guard lock(mu);
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      if ((*it)->ID == id) return (*it)->Serial;
    }
    return 0;
  }
  // From now on bootstraps wait until Release (or their context ends).
  void BlockBootstraps() {
    std::lock_guard lock(mu);
    blocked_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu);
      blocked_ = false;
    }
    cv_.notify_all();
  }

  int Calls() const { return calls.load(); }
  void AwaitCalls(int n) {
    ASSERT_TRUE(Eventually([&] { return Calls() >= n; })) << "bootstrap calls: " << Calls();
  }
  std::vector<util::Clock::wall_time> CallTimes() {
    std::lock_guard lock(mu);
    return callTimes_;
  }

  std::vector<mqtt::clientID> Tracked() const { return manager->TrackedClients(); }
  bool Registered(const mqtt::clientID& id) const { return publisher.GetClient(Serial(id)) != nullptr; }
  void AwaitTracked(std::vector<mqtt::clientID> want) {
    ASSERT_TRUE(Eventually([&] { return Tracked() == want; }))
        << "tracked: " << ::testing::PrintToString(Tracked());
  }

  // Records with the message, in order.
  std::vector<logging::Record> Records(const std::string& message) const {
    std::vector<logging::Record> out;
    for (const auto& r : logs.Records()) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }
  void AwaitRecords(const std::string& message, std::size_t n) {
    ASSERT_TRUE(Eventually([&] { return Records(message).size() >= n; })) << message;
  }

  // RetryConnect on a thread of its own.
  std::future<util::Status> StartRetryConnect(const util::Context& ctx) {
    return std::async(std::launch::async, [this, ctx] { return manager->RetryConnect(ctx); });
  }
  static bool Ready(const std::future<util::Status>& f) {
    return f.wait_for(10s) == std::future_status::ready;
  }

  // Connects one client at the current moment.
  void ConnectNow() { ASSERT_TRUE(manager->RetryConnect(runCtx).has_value()); }

  // A client whose wrapper has no MQTT connection: never connected, every operation a no-op.
  static std::shared_ptr<mqtt::BrokerClient> OfflineClient(const mqtt::clientID& id, std::int64_t d = 3600,
                                                           std::int64_t o = 300) {
    auto client = std::make_shared<mqtt::BrokerClient>();
    client->ID = id;
    client->Client = std::make_shared<mqtt::ManagedClient>();
    client->ConnectionInfo.ClientID = id;
    client->ConnectionInfo.RequestTopic = "req/" + id;
    client->ConnectionInfo.RespondTopic = "resp/" + id;
    client->ConnectionInfo.MqttSubscribeTimeoutSeconds = 10;
    client->ConnectionInfo.MaxCredentialSizeKB = 20;
    client->ConnectionInfo.MqttDisconnectSeconds = d;
    client->ConnectionInfo.ClientRotateOverlapSeconds = o;
    client->MessageSecurer = *crypto::NewSecurer();
    client->CredentialSecurer = *crypto::NewSecurer();
    return client;
  }

  util::FakeClock clock;
  pipeline::InUseManager inUse;
  pipeline::Publisher publisher{clock};
  Bootstrapper bootstrapper{httpclient::Client::WithSettings({})};  // never called
  LogCapture logs;
  util::Context runCtx = util::Context::Background().WithCancel();
  std::atomic<bool> failing{false};
  std::atomic<int> calls{0};
  std::unique_ptr<Manager> manager;

 private:
  util::Result<BootstrapResult> Bootstrap(const util::Context& ctx) {
    const int n = ++calls;
    std::pair<std::int64_t, std::int64_t> timing{3600, 300};
    mqtt::clientID id = "c-" + std::to_string(n);
    auto reg = ctx.OnDone([this] {
      std::lock_guard l(mu);
      cv_.notify_all();
    });
    {
      std::unique_lock lock(mu);
      callTimes_.push_back(clock.WallNow());
      cv_.wait(lock, [&] { return !blocked_ || ctx.Done(); });
      if (ctx.Done()) return util::Fail(*ctx.Err());
      if (!timings_.empty()) {
        timing = timings_.front();
        timings_.pop_front();
      }
      if (failing) return util::Fail("bootstrap: connection refused");
      if (!ids_.empty()) {
        id = ids_.front();
        ids_.pop_front();
      }
    }
    auto client = OfflineClient(id, timing.first, timing.second);
    {
      std::lock_guard lock(mu);
      made_.push_back(client);
    }
    return BootstrapResult{.Client = client,
                           .ConnectionInfo = client->ConnectionInfo,
                           .MessageSecurer = client->MessageSecurer,
                           .CredentialSecurer = client->CredentialSecurer};
  }

  mutable std::mutex mu;
  std::condition_variable cv_;
  bool blocked_ = false;
  std::deque<std::pair<std::int64_t, std::int64_t>> timings_;
  std::deque<mqtt::clientID> ids_;
  std::vector<mqtt::BrokerClientPtr> made_;
  std::vector<util::Clock::wall_time> callTimes_;
};

}  // namespace halvern::connection::testing
