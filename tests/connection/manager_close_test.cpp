// Draining a closing client, and shutdown, in virtual time.
#include <latch>

#include "executor/request_executor.h"
#include "manager_fixture.h"
#include "model/encrypted_payload.h"
#include "pipeline/request_tracker.h"

namespace halvern::connection::testing {
namespace {

constexpr const char* kWaiting = "Waiting for outstanding broker requests";

// While a closing client still has requests in use, the close waits 5 s at a time, six times at
// most, and logs a kWaiting record before each wait. The helpers bring a client into that state
// and step through the waits.
class CloseTest : public ManagerFixture {
 protected:
  // c-1 with one request in progress, its close begun by its disconnect timer at 3600 s.
  void closeBusyClient() {
    connectNow();
    ASSERT_TRUE(inUse_.IncrementInUseCount(serial("c-1")));
    // Stops 300 s short of the disconnect timer and goes on only when three timers are pending.
    // Whatever the first advance sets off has then armed its timers before the last 300 s make up
    // the 3600.
    clock_.Advance(3300s);
    ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers() == 3; }));
    clock_.Advance(300s);
  }
  // Lets the close sleep through its kth wait.
  void passWait(std::size_t k) {
    // The order matters: the record shows that wait k has been reached, and the sleeper that it
    // has begun. Moving the clock before the close sleeps would not count towards its wait. A
    // fatal failure leaves only the helper it occurs in, so the wrapper is needed to end this
    // function too.
    ASSERT_NO_FATAL_FAILURE(awaitRecords(kWaiting, k));
    clock_.WaitForSleepers(1);
    clock_.Advance(5s);
  }
  std::vector<std::string> attempts() {
    std::vector<std::string> out;
    for (const auto& r : records(kWaiting)) out.push_back(LogCapture::Attr(r, "attempt"));
    return out;
  }
};

// The request ends at 7 s, 2 s into the second wait, yet the client stays until that wait is over
// at 10 s. The count is looked at between waits and does not cut one short.
TEST_F(CloseTest, ARequestEndingAfterSevenSecondsCostsTwoWaits) {
  closeBusyClient();
  ASSERT_NO_FATAL_FAILURE(passWait(1));
  ASSERT_NO_FATAL_FAILURE(awaitRecords(kWaiting, 2));
  clock_.WaitForSleepers(1);
  clock_.Advance(2s);
  inUse_.DecrementInUseCount(serial("c-1"));
  EXPECT_TRUE(registered("c-1")) << "still draining";
  clock_.Advance(3s);
  ASSERT_TRUE(Eventually([&] { return !registered("c-1"); }));
  EXPECT_EQ(attempts(), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(LogCapture::Attr(records(kWaiting)[0], "count"), "1");
  EXPECT_EQ(LogCapture::Attr(records(kWaiting)[0], "clientID"), "c-1");
}

// Six waits of 5 s give the request 30 s. Then the client is closed although its count was never
// brought down.
TEST_F(CloseTest, RequestsThatNeverEndAreGivenSixWaits) {
  closeBusyClient();
  for (std::size_t k = 1; k <= 6; ++k) {
    EXPECT_TRUE(registered("c-1")) << k;
    ASSERT_NO_FATAL_FAILURE(passWait(k));
  }
  ASSERT_TRUE(Eventually([&] { return !registered("c-1"); }));
  EXPECT_EQ(attempts(), (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
  EXPECT_EQ(inUse_.GetCount(serial("c-1")), 0) << "its counter is gone";
}

TEST_F(CloseTest, ShutdownRunsOnceAndLeavesNothingBehind) {
  pipeline::RequestTracker tracker{clock_};
  pipeline::MessageHandler handler(nullptr, inUse_, tracker, publisher_, nullptr);
  makeManager(&handler);
  connectNow();
  manager_->Shutdown();
  // The second call must add nothing, which is why the records below are counted and not just
  // looked for.
  manager_->Shutdown();
  EXPECT_EQ(records("All in-flight handler tasks completed").size(), 1u);
  EXPECT_EQ(records("Unsubscribing MQTT client from request topic").size(), 1u);
  EXPECT_TRUE(tracked().empty());
  EXPECT_FALSE(registered("c-1"));
  EXPECT_EQ(clock_.PendingTimers(), 0);

  // Connecting after shutdown fails before a bootstrap is tried: the one call counted below is the
  // one from connectNow.
  auto retry = manager_->RetryConnect(runCtx_);
  ASSERT_FALSE(retry.has_value());
  EXPECT_EQ(retry.error().Text(), kShutdownConnectMessage);
  EXPECT_EQ(calls(), 1);
  // The fixture's manager would otherwise outlive the local handler it was given.
  manager_.reset();
}

// A stop signal cancels the run context before Shutdown begins: the connections outlive it, so that
// the requests still running can answer and the clients leave in order.
TEST_F(CloseTest, ConnectionsOutliveTheRunContextUntilShutdownClosesThem) {
  connectNow();
  ASSERT_TRUE(bootstrapper_.lifecycleCtx.has_value());
  const util::Context lifetime = *bootstrapper_.lifecycleCtx;
  runCtx_.Cancel();
  EXPECT_FALSE(lifetime.Done());
  manager_->Shutdown();
  EXPECT_TRUE(lifetime.Done());
}

// Holds every permission request in its command lookup until released.
class HeldRetriever : public script::CommandRetriever {
 public:
  // entered tells the test that the handler is inside the lookup, and release keeps it there. The
  // latch starts at 1, so this object serves a single call; a second would count it below zero,
  // which std::latch does not allow.
  util::Result<std::string> GetCommand(const model::Request&) const override {
    entered.count_down();
    release.wait();
    return std::string();
  }
  // Mutable because GetCommand is const and count_down is not.
  mutable std::latch entered{1};
  mutable std::latch release{1};
};

TEST_F(CloseTest, AHandlerThatDoesNotDrainInTwoMinutesDoesNotStopShutdown) {
  auto retriever = std::make_shared<HeldRetriever>();
  auto executor = std::make_shared<executor::RequestExecutor>(
      executor::RequestExecutor::CommandRetrieverMap{{std::string(model::kCategoryPermission), retriever}},
      executor::RequestExecutor::ActionExecutorMap{});
  pipeline::RequestTracker tracker{clock_};
  pipeline::MessageHandler handler(executor, inUse_, tracker, publisher_, nullptr);
  makeManager(&handler);
  // Registered where requests look for it, but not tracked: no timers of its own in the clock.
  const auto client = offlineClient("c-9");
  publisher_.AddContext(client);
  inUse_.Add(client->serial);
  // Sealed with the client's own securer, so that the handler can open the message and get as far
  // as the lookup.
  manager_->DispatchMessage(client->serial,
                            model::EncodeEncryptedPayload(
                                {.cipherText = *client->messageSecurer->Encrypt(R"({"messageId":"m-1"})")}),
                            300);
  // Shutdown has something to drain only once the handler is held in the lookup.
  retriever->entered.wait();

  // Shutdown blocks while it drains, so it runs on another thread and this one moves the clock.
  // The single pending timer shows that the limit is armed; an earlier advance would not count
  // towards the 120 s.
  auto shutdown = std::async(std::launch::async, [&] { manager_->Shutdown(); });
  ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers() == 1; })) << "the drain limit";
  clock_.Advance(120s);
  awaitRecords("Handler tasks did not drain; forcing shutdown", 1);
  const auto forced = records("Handler tasks did not drain; forcing shutdown")[0];
  EXPECT_EQ(forced.level, logging::Level::Warn);
  EXPECT_EQ(LogCapture::Attr(forced, "timeoutSeconds"), "120");
  ASSERT_EQ(shutdown.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(publisher_.GetClient(client->serial)) << "registry emptied";

  // The forced shutdown has left the handler task still held. It is released and waited for here,
  // because it uses the handler, tracker and executor that are local to this test.
  retriever->release.count_down();
  ASSERT_TRUE(handler.WaitIdle(util::Context::Background().WithTimeout(10s)));
  manager_.reset();
}

}  // namespace
}  // namespace halvern::connection::testing
