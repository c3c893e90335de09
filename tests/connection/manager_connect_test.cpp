// Connecting with retries, in virtual time.
#include "connection/manager.h"
#include "manager_fixture.h"
#include "model/enums.h"

namespace halvern::connection::testing {
namespace {

// Attempt n waits 2^(n-1) seconds: attempt 11 gives 1024, and attempt 12 would give 2048 but is
// cut to 1800. The case of 1000 shows that a large attempt number does not overflow the doubling.
TEST(ConnectBackoffTest, DoublesFromOneSecondThenStaysAtHalfAnHour) {
  for (const auto& [attempt, seconds] : std::vector<std::pair<std::uint64_t, std::int64_t>>{
           {1, 1}, {2, 2}, {3, 4}, {11, 1024}, {12, 1800}, {13, 1800}, {1000, 1800}}) {
    EXPECT_EQ(ConnectBackoff(attempt), std::chrono::seconds(seconds)) << attempt;
  }
}

// The expiry interval is an optional property in MQTT 5, so the first check runs without one.
TEST(MessageLifetimeTest, ExpiryIntervalOrSixtySeconds) {
  mqtt5::Publish publish;
  EXPECT_EQ(MessageLifetimeSeconds(publish), 60u);
  publish.properties.messageExpiryInterval = 15;
  EXPECT_EQ(MessageLifetimeSeconds(publish), 15u);
}

using RetryConnectTest = ManagerFixture;

// The waits add up to attempts at 0, 1, 3, 7 and 15 s, which are compared with the recorded call
// times.
TEST_F(RetryConnectTest, WaitsOneTwoFourAndEightSecondsBetweenFailedAttempts) {
  failing_ = true;
  auto done = startRetryConnect(runCtx_);
  awaitCalls(1);
  // Read after the first call, but the clock has not moved since, so this is the time of that
  // call.
  const auto start = clock_.WallNow();
  int n = 1;
  for (const auto wait : {1s, 2s, 4s, 8s}) {
    // n is the number of calls made so far. The flag is changed before the clock moves on, so it
    // applies to the next attempt.
    if (n == 4) failing_ = false;  // the fifth attempt succeeds
    clock_.WaitForSleepers(1);
    // In two steps: an attempt made before the whole wait has passed shows in the call times.
    clock_.Advance(wait - 1ms);
    clock_.Advance(1ms);
    awaitCalls(++n);
  }
  ASSERT_TRUE(ready(done));
  EXPECT_TRUE(done.get().has_value());
  std::vector<util::Clock::WallTime> want;
  for (const auto offset : {0s, 1s, 3s, 7s, 15s}) want.push_back(start + offset);
  EXPECT_EQ(callTimes(), want);
  const auto failures = records("Broker bootstrap failed");
  ASSERT_EQ(failures.size(), 4u);
  EXPECT_EQ(LogCapture::Attr(failures[0], "error"), "bootstrap: connection refused");
  // Client numbers follow the calls, so the four failures leave the first client with number 5.
  EXPECT_EQ(tracked(), std::vector<mqtt::ClientID>{"c-5"});
  EXPECT_TRUE(registered("c-5"));
  EXPECT_EQ(bootstrapper_.lifecycleCtx.has_value(), true);
}

TEST_F(RetryConnectTest, CountsAttemptsAndSaysOnceWhenTheWaitStopsGrowing) {
  failing_ = true;
  auto done = startRetryConnect(runCtx_);
  // Each round waits for one failure and then advances by exactly the wait that belongs to it.
  // Failure 12 is the first to wait 1800 s, so the notice appears there and must not be repeated
  // at 13.
  for (std::uint64_t calls = 1; calls <= 13; ++calls) {
    awaitCalls(static_cast<int>(calls));
    clock_.WaitForSleepers(1);  // the failure is logged before the wait begins
    EXPECT_EQ(records("Bootstrap retries have reached their longest interval").size(), calls >= 12 ? 1u : 0u)
        << calls;
    clock_.Advance(ConnectBackoff(calls));
  }
  runCtx_.Cancel();
  ASSERT_TRUE(ready(done));
  const auto failures = records("Broker bootstrap failed");
  // The last advance lets attempt 14 start, and its failure may or may not be logged before the
  // cancel takes effect, so the exact number is left open.
  ASSERT_GE(failures.size(), 13u);
  for (std::size_t i = 0; i < failures.size(); ++i) {
    EXPECT_EQ(LogCapture::Attr(failures[i], "attempt"), std::to_string(i + 1));
  }
  const auto capped = records("Bootstrap retries have reached their longest interval");
  ASSERT_EQ(capped.size(), 1u);
  EXPECT_EQ(LogCapture::Attr(capped[0], "intervalSeconds"), "1800");
}

// The clock stands still once the wait has begun, so only the cancel can end it, and no second
// call is made.
TEST_F(RetryConnectTest, ACancelledContextEndsTheWaitAtOnce) {
  failing_ = true;
  auto done = startRetryConnect(runCtx_);
  awaitCalls(1);
  clock_.WaitForSleepers(1);
  runCtx_.Cancel();
  ASSERT_TRUE(ready(done));
  auto result = done.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(util::ErrorKind::Cancelled));
  EXPECT_EQ(calls(), 1);
}

// The flag does not cut a wait short: the attempt after it still runs.
class ShutdownDuringRetryTest : public ManagerFixture {
 protected:
  // Raises the shutdown flag while the loop sleeps after its first failure, lets that 1 s wait run
  // out and returns what the second attempt led to.
  util::Status flagDuringFirstWait(bool lastAttemptSucceeds) {
    failing_ = true;
    auto done = startRetryConnect(runCtx_);
    awaitCalls(1);
    clock_.WaitForSleepers(1);
    inUse_.SignalShutdown();
    // The loop is still asleep, so this decides the outcome of the second attempt.
    failing_ = !lastAttemptSucceeds;
    clock_.Advance(1s);
    // Not an ASSERT, because GoogleTest allows those only in functions that return void.
    EXPECT_TRUE(ready(done));
    EXPECT_EQ(calls(), 2);
    return done.get();
  }
};

// With the flag up, a failed attempt is not followed by another wait; the loop returns the
// shutdown error instead.
TEST_F(ShutdownDuringRetryTest, AFailedAttemptThenEndsWithTheShutdownError) {
  auto result = flagDuringFirstWait(false);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), kShutdownConnectMessage);
}

// Nothing tracks a client made once shutdown has begun, so it is closed at once.
TEST_F(ShutdownDuringRetryTest, AClientMadeThenIsClosedAgain) {
  // The connect still reports success, although its client is not kept.
  EXPECT_TRUE(flagDuringFirstWait(true).has_value());
  EXPECT_TRUE(tracked().empty());
  EXPECT_FALSE(registered("c-2"));
  auto unsubscribed = logs_.Find("Unsubscribing MQTT client from request topic");
  ASSERT_TRUE(unsubscribed);
  EXPECT_EQ(LogCapture::Attr(*unsubscribed, "clientID"), "c-2");
}

// The handler can do without an executor here, because the message is no envelope and is given up
// when it is read.
TEST_F(RetryConnectTest, RequestsAfterShutdownNeverReachTheHandler) {
  pipeline::RequestTracker tracker{clock_};
  pipeline::MessageHandler handler(nullptr, inUse_, tracker, publisher_, nullptr);
  makeManager(&handler);
  connectNow();

  manager_->DispatchMessage(serial("c-1"), "not an envelope", 60);
  ASSERT_TRUE(handler.WaitIdle(util::Context::Background().WithTimeout(10s)));
  EXPECT_TRUE(logs_.Find("Error retrieving broker request"))
      << "a request before shutdown reaches the handler";

  manager_->Shutdown();
  // Taken after Shutdown has written its own records, so that the refusal is the one record that
  // may follow.
  const auto before = logs_.Records().size();
  manager_->DispatchMessage(serial("c-1"), "not an envelope", 60);
  EXPECT_EQ(handler.Pending(), 0u);
  const auto records = logs_.Records();
  ASSERT_EQ(records.size(), before + 1);
  EXPECT_EQ(records.back().message, "Broker shutting down. Ignoring broker request after shutdown started");
  manager_.reset();  // before the handler it points to
}

}  // namespace
}  // namespace halvern::connection::testing
