// The lifecycle handler's decisions, in virtual time.
#include "connection/lifecycle.h"

#include "connection/bind_lifecycle.h"
#include "manager_fixture.h"

namespace halvern::connection::testing {
namespace {

constexpr const char* kTrigger = "Triggering stale-creds handover";

// The WARN and DEBUG records of the failures, as "W:<reason>" and "D".
std::vector<std::string> decisions(const LogCapture& logs) {
  // A failure that triggers is logged as the trigger instead of the plain failure, so each failure
  // adds one entry and the result can be compared with the calls one by one.
  std::vector<std::string> out;
  for (const auto& r : logs.Records()) {
    if (r.message == kTrigger) out.push_back("W:" + LogCapture::Attr(r, "reason"));
    if (r.message == "Connection failed") out.push_back("D");
  }
  return out;
}

// The handler gets no manager here, so its decisions show only in the log. Times are offsets from
// start_, and the clock is set to them outright.
class LifecycleDecisionTest : public ::testing::Test {
 protected:
  void failAt(std::chrono::seconds at) {
    clock_.Set(start_ + at);
    handler_.OnConnectionFailure("c-1", "dial: connection refused");
  }
  void succeedAt(std::chrono::seconds at) {
    clock_.Set(start_ + at);
    handler_.OnConnectionSuccess("c-1");
  }

  // Declared first because start_ reads it and handler_ is given it.
  util::FakeClock clock_;
  const util::Clock::WallTime start_ = clock_.WallNow();
  LogCapture logs_;
  LifecycleHandler handler_{nullptr, clock_};
};

// The deadline itself counts as past: the failure at 99 s is a plain one, the one at 100 s
// triggers, and the one at 101 s belongs to the same streak and does not. The success at 102 s
// ends the streak but leaves the deadline in place, so the next failure, at 103 s, triggers at
// once.
TEST_F(LifecycleDecisionTest, TheDeadlineTriggersOncePerStreakAndAgainAfterASuccess) {
  handler_.SetStaleCredsAt("c-1", start_ + 100s);
  failAt(10s);
  failAt(99s);
  failAt(100s);
  failAt(101s);
  succeedAt(102s);
  failAt(103s);
  failAt(104s);
  EXPECT_EQ(decisions(logs_), (std::vector<std::string>{"D", "D", "W:bootstrap token past TTL", "D",
                                                        "W:bootstrap token past TTL", "D"}));
  const auto warn = *logs_.Find(kTrigger);
  EXPECT_EQ(warn.level, logging::Level::Warn);
  EXPECT_EQ(LogCapture::Attr(warn, "clientID"), "c-1");
  EXPECT_EQ(LogCapture::Attr(warn, "error"), "dial: connection refused");
  // Measured from the first failure of the streak, at 10 s, to the trigger at 100 s, which is 90
  // s.
  EXPECT_EQ(LogCapture::Attr(warn, "elapsed"), "1m30s");
  for (const char* key : {"now", "firstFailureAt", "stalesAt"})
    EXPECT_FALSE(LogCapture::Attr(warn, key).empty()) << key;
  EXPECT_EQ(logs_.Find("Connection failed")->level, logging::Level::Debug);
  EXPECT_TRUE(logs_.Find("Connection success"));
}

// The success at 1800 s ends the first streak, so the hour runs from the failure at 2000 s. At
// 5599 s only 3599 s have passed; at 5600 s it is exactly 3600 s and the handler triggers. The
// failure at 9000 s is in the same streak and does not trigger again.
TEST_F(LifecycleDecisionTest, WithoutADeadlineAnHourOfFailuresTriggersAndASuccessRestartsTheHour) {
  failAt(0s);
  succeedAt(1800s);
  failAt(2000s);
  failAt(5599s);
  failAt(5600s);
  failAt(9000s);
  EXPECT_EQ(decisions(logs_),
            (std::vector<std::string>{"D", "D", "D", "W:failure streak exceeded 1h ceiling", "D"}));
  EXPECT_EQ(LogCapture::Attr(*logs_.Find(kTrigger), "elapsed"), "1h0m0s");
}

TEST_F(LifecycleDecisionTest, DisconnectionsAreLogged) {
  handler_.OnDisconnection("c-1", 0x9C, "use another server");
  const auto record = *logs_.Find("Broker disconnected");
  EXPECT_EQ(record.level, logging::Level::Info);
  EXPECT_EQ(LogCapture::Attr(record, "clientID"), "c-1");
  // 0x9C in decimal.
  EXPECT_EQ(LogCapture::Attr(record, "reasonCode"), "156");
  EXPECT_EQ(LogCapture::Attr(record, "reason"), "use another server");
}

// With a manager behind it: what each decision starts.
class LifecycleActionTest : public ManagerFixture {
 protected:
  LifecycleActionTest() { lifecycle_ = std::make_unique<LifecycleHandler>(manager_.get(), clock_); }
  // The handler points to the manager, so it goes first, while the base fixture that owns the
  // manager is still whole.
  ~LifecycleActionTest() override { lifecycle_.reset(); }
  std::unique_ptr<LifecycleHandler> lifecycle_;
};

// The deadline is the current instant, so the very first failure triggers. No newer client is
// ready to take over, so the manager bootstraps again and gets c-2.
TEST_F(LifecycleActionTest, AStaleClientIsHandedOverToTheManager) {
  connectNow();
  lifecycle_->SetStaleCredsAt("c-1", clock_.WallNow());
  lifecycle_->OnConnectionFailure("c-1", "dial: connection refused");
  awaitTracked({"c-2"});
  EXPECT_TRUE(logs_.Find("Stale-creds with no fresh rotation; performing full re-bootstrap"));
  // Closed once its successor is up.
  EXPECT_TRUE(Eventually([&] { return !registered("c-1"); }));
}

// Each reconnection makes the client with the next number, so the disconnect of c-1 leads to c-2
// and the three codes end at c-4.
TEST_F(LifecycleActionTest, ServerShuttingDownUseAnotherServerAndServerMovedReconnect) {
  connectNow();
  int n = 1;
  for (const std::uint8_t code : {0x8B, 0x9C, 0x9D}) {
    clock_.Advance(30s);  // each connection lived: no pause before the next bootstrap
    lifecycle_->OnDisconnection("c-" + std::to_string(n), code, "");
    ++n;
    awaitTracked({"c-" + std::to_string(n)});
  }
}

// None of the codes before 0x9C starts a reconnection; the one that 0x9C started is ended by Close,
// which is no failure.
TEST_F(LifecycleActionTest, OtherReasonCodesAndClientErrorsOnlyLog) {
  // With bootstraps held, the reconnection that 0x9C starts is still under way when Close is
  // called.
  blockBootstraps();
  for (const std::uint8_t code : {0x00, 0x04, 0x80, 0x8E, 0x89})
    lifecycle_->OnDisconnection("c-0", code, "x");
  lifecycle_->OnDisconnection("c-9", 0x9C, "use another server");
  // Waits until that reconnection has reached its bootstrap, so that Close meets it there. The
  // count is still 1 at the end, so the five earlier codes made no call.
  awaitCalls(1);
  lifecycle_->Close();
  EXPECT_TRUE(records("Failed to reconnect after server disconnect").empty());
  EXPECT_EQ(records("Broker disconnected").size(), 6u);
  EXPECT_EQ(calls(), 1);
}

TEST_F(LifecycleActionTest, BoundCallbacksReachTheHandler) {
  BindLifecycle(bootstrapper_, *lifecycle_, publisher_);
  model::ConnectionInfo info;
  info.clientID = "c-7";
  // The deadline is the disconnect time less the rotation overlap: 900 - 300 = 600 s.
  info.mqttDisconnectSeconds = 900;
  info.clientRotateOverlapSeconds = 300;
  bootstrapper_.onBootstrap(info);  // stale 600 s from now

  bootstrapper_.onClientError("c-7", util::Error("read: connection reset"));
  const auto disconnected = *logs_.Find("Broker disconnected");
  // A client error brings no reason code from the server, so it is reported as 0x80, the
  // unspecified error of MQTT 5, which is 128 in decimal.
  EXPECT_EQ(LogCapture::Attr(disconnected, "reasonCode"), "128");
  EXPECT_EQ(LogCapture::Attr(disconnected, "reason"), "read: connection reset");

  // One second before the deadline a failure is only logged. The success that follows ends this
  // streak, and one more second brings the clock to 600 s, where the next failure triggers.
  clock_.Advance(599s);
  bootstrapper_.onConnectionFailure("c-7", util::Error("dial: refused"));
  EXPECT_FALSE(logs_.Find(kTrigger));
  bootstrapper_.onConnectionSuccess("c-7");
  EXPECT_TRUE(logs_.Find("Connection success"));
  clock_.Advance(1s);
  bootstrapper_.onConnectionFailure("c-7", util::Error("dial: refused"));
  ASSERT_TRUE(logs_.Find(kTrigger));
  EXPECT_EQ(LogCapture::Attr(*logs_.Find(kTrigger), "reason"), "bootstrap token past TTL");
  // The handover for c-7, which nothing tracks, bootstraps anew.
  awaitTracked({"c-1"});
  EXPECT_EQ(calls(), 1);
  lifecycle_->Close();
  bootstrapper_.onServerDisconnect("c-1", 0x8E, "session taken over");
  // The client error above has already left a record with this message, so the newest record is
  // read here. 0x8E is 142 in decimal.
  EXPECT_EQ(LogCapture::Attr(logs_.Records().back(), "reasonCode"), "142");
}

}  // namespace
}  // namespace halvern::connection::testing
