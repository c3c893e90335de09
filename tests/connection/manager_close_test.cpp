// Draining a closing client, and shutdown, in virtual time.
#include <latch>

#include "executor/request_executor.h"
#include "manager_fixture.h"
#include "model/encrypted_payload.h"
#include "pipeline/request_tracker.h"

namespace halvern::connection::testing {
namespace {

constexpr const char* kWaiting = "Waiting for outstanding broker requests";

class CloseTest : public ManagerFixture {
 protected:
  // c-1 with one request in progress, its close begun by its disconnect timer at 3600 s.
  void CloseBusyClient() {
    ConnectNow();
    ASSERT_TRUE(inUse.IncrementInUseCount(Serial("c-1")));
    clock.Advance(3300s);
    ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() == 3; }));
    clock.Advance(300s);
  }
  // Lets the close sleep through its kth wait.
  void PassWait(std::size_t k) {
    ASSERT_NO_FATAL_FAILURE(AwaitRecords(kWaiting, k));
    clock.WaitForSleepers(1);
    clock.Advance(5s);
  }
  std::vector<std::string> Attempts() {
    std::vector<std::string> out;
    for (const auto& r : Records(kWaiting)) out.push_back(LogCapture::Attr(r, "attempt"));
    return out;
  }
};

TEST_F(CloseTest, ARequestEndingAfterSevenSecondsCostsTwoWaits) {
  CloseBusyClient();
  ASSERT_NO_FATAL_FAILURE(PassWait(1));
  ASSERT_NO_FATAL_FAILURE(AwaitRecords(kWaiting, 2));
  clock.WaitForSleepers(1);
  clock.Advance(2s);
  inUse.DecrementInUseCount(Serial("c-1"));
  EXPECT_TRUE(Registered("c-1")) << "still draining";
  clock.Advance(3s);
  ASSERT_TRUE(Eventually([&] { return !Registered("c-1"); }));
  EXPECT_EQ(Attempts(), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(LogCapture::Attr(Records(kWaiting)[0], "count"), "1");
  EXPECT_EQ(LogCapture::Attr(Records(kWaiting)[0], "clientID"), "c-1");
}

TEST_F(CloseTest, RequestsThatNeverEndAreGivenSixWaits) {
  CloseBusyClient();
  for (std::size_t k = 1; k <= 6; ++k) {
    EXPECT_TRUE(Registered("c-1")) << k;
    ASSERT_NO_FATAL_FAILURE(PassWait(k));
  }
  ASSERT_TRUE(Eventually([&] { return !Registered("c-1"); }));
  EXPECT_EQ(Attempts(), (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
  EXPECT_EQ(inUse.GetCount(Serial("c-1")), 0) << "its counter is gone";
}

TEST_F(CloseTest, ShutdownRunsOnceAndLeavesNothingBehind) {
  pipeline::RequestTracker tracker{clock};
  pipeline::MessageHandler handler(nullptr, inUse, tracker, publisher, nullptr);
  MakeManager(&handler);
  ConnectNow();
  manager->Shutdown();
  manager->Shutdown();
  EXPECT_EQ(Records("All in-flight handler tasks completed").size(), 1u);
  EXPECT_EQ(Records("Unsubscribing MQTT client from request topic").size(), 1u);
  EXPECT_TRUE(Tracked().empty());
  EXPECT_FALSE(Registered("c-1"));
  EXPECT_EQ(clock.PendingTimers(), 0);

  auto retry = manager->RetryConnect(runCtx);
  ASSERT_FALSE(retry.has_value());
  EXPECT_EQ(retry.error().Text(), kShutdownConnectMessage);
  EXPECT_EQ(Calls(), 1);
  manager.reset();
}

// A stop signal cancels the run context before Shutdown begins: the connections outlive it, so that
// the requests still running can answer and the clients leave in order.
TEST_F(CloseTest, ConnectionsOutliveTheRunContextUntilShutdownClosesThem) {
  ConnectNow();
  ASSERT_TRUE(bootstrapper.LifecycleCtx.has_value());
  const util::Context lifetime = *bootstrapper.LifecycleCtx;
  runCtx.Cancel();
  EXPECT_FALSE(lifetime.Done());
  manager->Shutdown();
  EXPECT_TRUE(lifetime.Done());
}

// Holds every permission request in its command lookup until released.
class HeldRetriever : public script::CommandRetriever {
 public:
  util::Result<std::string> GetCommand(const model::Request&) const override {
    entered.count_down();
    release.wait();
    return std::string();
  }
  mutable std::latch entered{1};
  mutable std::latch release{1};
};

TEST_F(CloseTest, AHandlerThatDoesNotDrainInTwoMinutesDoesNotStopShutdown) {
  auto retriever = std::make_shared<HeldRetriever>();
  auto executor = std::make_shared<executor::RequestExecutor>(
      executor::RequestExecutor::CommandRetrieverMap{{std::string(model::kCategoryPermission), retriever}},
      executor::RequestExecutor::ActionExecutorMap{});
  pipeline::RequestTracker tracker{clock};
  pipeline::MessageHandler handler(executor, inUse, tracker, publisher, nullptr);
  MakeManager(&handler);
  // Registered where requests look for it, but not tracked: no timers of its own in the clock.
  const auto client = OfflineClient("c-9");
  publisher.AddContext(client);
  inUse.Add(client->Serial);
  manager->dispatchMessage(client->Serial,
                           model::EncodeEncryptedPayload(
                               {.CipherText = *client->MessageSecurer->Encrypt(R"({"messageId":"m-1"})")}),
                           300);
  retriever->entered.wait();

  auto shutdown = std::async(std::launch::async, [&] { manager->Shutdown(); });
  ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() == 1; })) << "the drain limit";
  clock.Advance(120s);
  AwaitRecords("Handler tasks did not drain; forcing shutdown", 1);
  const auto forced = Records("Handler tasks did not drain; forcing shutdown")[0];
  EXPECT_EQ(forced.level, logging::Level::Warn);
  EXPECT_EQ(LogCapture::Attr(forced, "timeoutSeconds"), "120");
  ASSERT_EQ(shutdown.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(publisher.GetClient(client->Serial)) << "registry emptied";

  retriever->release.count_down();
  ASSERT_TRUE(handler.WaitIdle(util::Context::Background().WithTimeout(10s)));
  manager.reset();
}

}  // namespace
}  // namespace halvern::connection::testing
