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
  ManagerFixture() { makeManager(nullptr); }
  ~ManagerFixture() override {
    runCtx_.Cancel();  // ends a replacement still waiting out a backoff
    release();
    manager_.reset();
  }

  void makeManager(pipeline::MessageHandler* handler) {
    manager_ = std::make_unique<Manager>(bootstrapper_, inUse_, publisher_, handler, clock_,
                                         [this](const util::Context& ctx) { return bootstrap(ctx); });
  }

  // Timing of the next clients made, in seconds (D, O); D = 3600, O = 300 once the list is used up.
  void nextTimings(std::vector<std::pair<std::int64_t, std::int64_t>> timings) {
    std::lock_guard lock(mu_);
    timings_.assign(timings.begin(), timings.end());
  }
  // Client IDs of the next clients made, in place of "c-N" (the service may hand one out again).
  void nextIDs(std::vector<mqtt::ClientID> ids) {
    std::lock_guard lock(mu_);
    ids_.assign(ids.begin(), ids.end());
  }
  // The clients made so far, oldest first.
  std::vector<mqtt::BrokerClientPtr> made() const {
    std::lock_guard lock(mu_);
    return made_;
  }
  // The serial of the latest client made with the ID; 0 when none was.
  mqtt::ClientSerial serial(const mqtt::ClientID& id) const {
    std::lock_guard lock(mu_);
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      if ((*it)->id == id) return (*it)->serial;
    }
    return 0;
  }
  // From now on bootstraps wait until Release (or their context ends).
  void blockBootstraps() {
    std::lock_guard lock(mu_);
    blocked_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      blocked_ = false;
    }
    cv_.notify_all();
  }

  int calls() const { return calls_.load(); }
  void awaitCalls(int n) {
    ASSERT_TRUE(Eventually([&] { return calls() >= n; })) << "bootstrap calls: " << calls();
  }
  std::vector<util::Clock::WallTime> callTimes() {
    std::lock_guard lock(mu_);
    return callTimes_;
  }

  std::vector<mqtt::ClientID> tracked() const { return manager_->TrackedClients(); }
  bool registered(const mqtt::ClientID& id) const { return publisher_.GetClient(serial(id)) != nullptr; }
  void awaitTracked(std::vector<mqtt::ClientID> want) {
    ASSERT_TRUE(Eventually([&] { return tracked() == want; }))
        << "tracked: " << ::testing::PrintToString(tracked());
  }

  // Records with the message, in order.
  std::vector<logging::Record> records(const std::string& message) const {
    std::vector<logging::Record> out;
    for (const auto& r : logs_.Records()) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }
  void awaitRecords(const std::string& message, std::size_t n) {
    ASSERT_TRUE(Eventually([&] { return records(message).size() >= n; })) << message;
  }

  // RetryConnect on a thread of its own.
  std::future<util::Status> startRetryConnect(const util::Context& ctx) {
    return std::async(std::launch::async, [this, ctx] { return manager_->RetryConnect(ctx); });
  }
  static bool ready(const std::future<util::Status>& f) {
    return f.wait_for(10s) == std::future_status::ready;
  }

  // Connects one client at the current moment.
  void connectNow() { ASSERT_TRUE(manager_->RetryConnect(runCtx_).has_value()); }

  // A client whose wrapper has no MQTT connection: never connected, every operation a no-op.
  static std::shared_ptr<mqtt::BrokerClient> offlineClient(const mqtt::ClientID& id, std::int64_t d = 3600,
                                                           std::int64_t o = 300) {
    auto client = std::make_shared<mqtt::BrokerClient>();
    client->id = id;
    client->client = std::make_shared<mqtt::ManagedClient>();
    client->connectionInfo.clientID = id;
    client->connectionInfo.requestTopic = "req/" + id;
    client->connectionInfo.respondTopic = "resp/" + id;
    client->connectionInfo.mqttSubscribeTimeoutSeconds = 10;
    client->connectionInfo.maxCredentialSizeKB = 20;
    client->connectionInfo.mqttDisconnectSeconds = d;
    client->connectionInfo.clientRotateOverlapSeconds = o;
    client->messageSecurer = *crypto::NewSecurer();
    client->credentialSecurer = *crypto::NewSecurer();
    return client;
  }

  util::FakeClock clock_;
  pipeline::InUseManager inUse_;
  pipeline::Publisher publisher_{clock_};
  Bootstrapper bootstrapper_{httpclient::Client::WithSettings({})};  // never called
  LogCapture logs_;
  util::Context runCtx_ = util::Context::Background().WithCancel();
  std::atomic<bool> failing_{false};
  std::atomic<int> calls_{0};
  std::unique_ptr<Manager> manager_;

 private:
  util::Result<BootstrapResult> bootstrap(const util::Context& ctx) {
    const int n = ++calls_;
    std::pair<std::int64_t, std::int64_t> timing{3600, 300};
    mqtt::ClientID id = "c-" + std::to_string(n);
    auto reg = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    {
      std::unique_lock lock(mu_);
      callTimes_.push_back(clock_.WallNow());
      cv_.wait(lock, [&] { return !blocked_ || ctx.Done(); });
      if (ctx.Done()) return util::Fail(*ctx.Err());
      if (!timings_.empty()) {
        timing = timings_.front();
        timings_.pop_front();
      }
      if (failing_) return util::Fail("bootstrap: connection refused");
      if (!ids_.empty()) {
        id = ids_.front();
        ids_.pop_front();
      }
    }
    auto client = offlineClient(id, timing.first, timing.second);
    {
      std::lock_guard lock(mu_);
      made_.push_back(client);
    }
    return BootstrapResult{.client = client,
                           .connectionInfo = client->connectionInfo,
                           .messageSecurer = client->messageSecurer,
                           .credentialSecurer = client->credentialSecurer};
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool blocked_ = false;
  std::deque<std::pair<std::int64_t, std::int64_t>> timings_;
  std::deque<mqtt::ClientID> ids_;
  std::vector<mqtt::BrokerClientPtr> made_;
  std::vector<util::Clock::WallTime> callTimes_;
};

}  // namespace halvern::connection::testing
