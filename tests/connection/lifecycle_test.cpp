// The lifecycle handler's decisions, in virtual time.
#include "connection/lifecycle.h"

#include "connection/bind_lifecycle.h"
#include "manager_fixture.h"

namespace halvern::connection::testing {
namespace {

constexpr const char* kTrigger = "Triggering stale-creds handover";

// The WARN and DEBUG records of the failures, as "W:<reason>" and "D".
std::vector<std::string> Decisions(const LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.Records()) {
    if (r.message == kTrigger) out.push_back("W:" + LogCapture::Attr(r, "reason"));
    if (r.message == "Connection failed") out.push_back("D");
  }
  return out;
}

class LifecycleDecisionTest : public ::testing::Test {
 protected:
  void FailAt(std::chrono::seconds at) {
    clock.Set(start + at);
    handler.OnConnectionFailure("c-1", "dial: connection refused");
  }
  void SucceedAt(std::chrono::seconds at) {
    clock.Set(start + at);
    handler.OnConnectionSuccess("c-1");
  }

  util::FakeClock clock;
  const util::Clock::wall_time start = clock.WallNow();
  LogCapture logs;
  LifecycleHandler handler{nullptr, clock};
};

TEST_F(LifecycleDecisionTest, TheDeadlineTriggersOncePerStreakAndAgainAfterASuccess) {
  handler.SetStaleCredsAt("c-1", start + 100s);
  FailAt(10s);
  FailAt(99s);
  FailAt(100s);
  FailAt(101s);
  SucceedAt(102s);
  FailAt(103s);
  FailAt(104s);
  EXPECT_EQ(Decisions(logs), (std::vector<std::string>{"D", "D", "W:bootstrap token past TTL", "D",
                                                       "W:bootstrap token past TTL", "D"}));
  const auto warn = *logs.Find(kTrigger);
  EXPECT_EQ(warn.level, logging::Level::Warn);
  EXPECT_EQ(LogCapture::Attr(warn, "clientID"), "c-1");
  EXPECT_EQ(LogCapture::Attr(warn, "error"), "dial: connection refused");
  EXPECT_EQ(LogCapture::Attr(warn, "elapsed"), "1m30s");
  for (const char* key : {"now", "firstFailureAt", "stalesAt"})
    EXPECT_FALSE(LogCapture::Attr(warn, key).empty()) << key;
  EXPECT_EQ(logs.Find("Connection failed")->level, logging::Level::Debug);
  EXPECT_TRUE(logs.Find("Connection success"));
}

TEST_F(LifecycleDecisionTest, WithoutADeadlineAnHourOfFailuresTriggersAndASuccessRestartsTheHour) {
  FailAt(0s);
  SucceedAt(1800s);
  FailAt(2000s);
  FailAt(5599s);
  FailAt(5600s);
  FailAt(9000s);
  EXPECT_EQ(Decisions(logs),
            (std::vector<std::string>{"D", "D", "D", "W:failure streak exceeded 1h ceiling", "D"}));
  EXPECT_EQ(LogCapture::Attr(*logs.Find(kTrigger), "elapsed"), "1h0m0s");
}

TEST_F(LifecycleDecisionTest, DisconnectionsAreLogged) {
  handler.OnDisconnection("c-1", 0x9C, "use another server");
  const auto record = *logs.Find("Broker disconnected");
  EXPECT_EQ(record.level, logging::Level::Info);
  EXPECT_EQ(LogCapture::Attr(record, "clientID"), "c-1");
  EXPECT_EQ(LogCapture::Attr(record, "reasonCode"), "156");
  EXPECT_EQ(LogCapture::Attr(record, "reason"), "use another server");
}

// With a manager behind it: what each decision starts.
class LifecycleActionTest : public ManagerFixture {
 protected:
  LifecycleActionTest() { lifecycle = std::make_unique<LifecycleHandler>(manager.get(), clock); }
  ~LifecycleActionTest() override { lifecycle.reset(); }
  std::unique_ptr<LifecycleHandler> lifecycle;
};

TEST_F(LifecycleActionTest, AStaleClientIsHandedOverToTheManager) {
  ConnectNow();
  lifecycle->SetStaleCredsAt("c-1", clock.WallNow());
  lifecycle->OnConnectionFailure("c-1", "dial: connection refused");
  AwaitTracked({"c-2"});
  EXPECT_TRUE(logs.Find("Stale-creds with no fresh rotation; performing full re-bootstrap"));
  // Closed once its successor is up.
  EXPECT_TRUE(Eventually([&] { return !Registered("c-1"); }));
}

TEST_F(LifecycleActionTest, ServerShuttingDownUseAnotherServerAndServerMovedReconnect) {
  ConnectNow();
  int n = 1;
  for (const std::uint8_t code : {0x8B, 0x9C, 0x9D}) {
    clock.Advance(30s);  // each connection lived: no pause before the next bootstrap
    lifecycle->OnDisconnection("c-" + std::to_string(n), code, "");
    ++n;
    AwaitTracked({"c-" + std::to_string(n)});
  }
}

// None of the codes before 0x9C starts a reconnection; the one that 0x9C started is ended by Close,
// which is no failure.
TEST_F(LifecycleActionTest, OtherReasonCodesAndClientErrorsOnlyLog) {
  BlockBootstraps();
  for (const std::uint8_t code : {0x00, 0x04, 0x80, 0x8E, 0x89}) lifecycle->OnDisconnection("c-0", code, "x");
  lifecycle->OnDisconnection("c-9", 0x9C, "use another server");
  AwaitCalls(1);
  lifecycle->Close();
  EXPECT_TRUE(Records("Failed to reconnect after server disconnect").empty());
  EXPECT_EQ(Records("Broker disconnected").size(), 6u);
  EXPECT_EQ(Calls(), 1);
}

TEST_F(LifecycleActionTest, BoundCallbacksReachTheHandler) {
  BindLifecycle(bootstrapper, *lifecycle, publisher);
  model::ConnectionInfo info;
  info.ClientID = "c-7";
  info.MqttDisconnectSeconds = 900;
  info.ClientRotateOverlapSeconds = 300;
  bootstrapper.OnBootstrap(info);  // stale 600 s from now

  bootstrapper.OnClientError("c-7", util::Error("read: connection reset"));
  const auto disconnected = *logs.Find("Broker disconnected");
  EXPECT_EQ(LogCapture::Attr(disconnected, "reasonCode"), "128");
  EXPECT_EQ(LogCapture::Attr(disconnected, "reason"), "read: connection reset");

  clock.Advance(599s);
  bootstrapper.OnConnectionFailure("c-7", util::Error("dial: refused"));
  EXPECT_FALSE(logs.Find(kTrigger));
  bootstrapper.OnConnectionSuccess("c-7");
  EXPECT_TRUE(logs.Find("Connection success"));
  clock.Advance(1s);
  bootstrapper.OnConnectionFailure("c-7", util::Error("dial: refused"));
  ASSERT_TRUE(logs.Find(kTrigger));
  EXPECT_EQ(LogCapture::Attr(*logs.Find(kTrigger), "reason"), "bootstrap token past TTL");
  // The handover for c-7, which nothing tracks, bootstraps anew.
  AwaitTracked({"c-1"});
  EXPECT_EQ(Calls(), 1);
  lifecycle->Close();
  bootstrapper.OnServerDisconnect("c-1", 0x8E, "session taken over");
  EXPECT_EQ(LogCapture::Attr(logs.Records().back(), "reasonCode"), "142");
}

}  // namespace
}  // namespace halvern::connection::testing
