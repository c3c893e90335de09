// Client rotation, interruption and stale-credential handover, in virtual time.
#include <map>

#include "manager_fixture.h"

namespace halvern::connection::testing {
namespace {

using RotationTest = ManagerFixture;
using Ids = std::vector<mqtt::ClientID>;

TEST_F(RotationTest, ReplacedAtLifetimeMinusOverlapAndClosedAtLifetime) {
  const auto start = clock_.WallNow();
  connectNow();
  EXPECT_EQ(tracked(), Ids{"c-1"});

  clock_.Advance(3300s - 1ms);
  EXPECT_EQ(clock_.PendingTimers(), 2) << "nothing fires before D - O";
  clock_.Advance(1ms);
  awaitTracked({"c-1", "c-2"});
  // c-2's two timers and c-1's disconnect timer: the replacement has finished.
  ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers() == 3; }));
  auto replacing = logs_.Find("Replacing MQTT client");
  ASSERT_TRUE(replacing);
  EXPECT_EQ(LogCapture::Attr(*replacing, "clientID"), "c-1");
  EXPECT_TRUE(registered("c-1") && registered("c-2")) << "both serve during the overlap";

  clock_.Advance(300s);  // 3600 s
  awaitTracked({"c-2"});
  ASSERT_TRUE(Eventually([&] { return !registered("c-1"); }));
  auto disconnecting = logs_.Find("Disconnecting MQTT client");
  ASSERT_TRUE(disconnecting);
  EXPECT_EQ(LogCapture::Attr(*disconnecting, "clientID"), "c-1");
  auto unsubscribing = logs_.Find("Unsubscribing MQTT client from request topic");
  ASSERT_TRUE(unsubscribing);
  EXPECT_EQ(LogCapture::Attr(*unsubscribing, "topic"), "req/c-1");
  EXPECT_TRUE(registered("c-2"));

  clock_.Advance(3000s);  // 6600 s: c-2's turn
  awaitTracked({"c-2", "c-3"});
  EXPECT_EQ(callTimes(), (std::vector<util::Clock::WallTime>{start, start + 3300s, start + 6600s}));
}

// The service may hand out a client ID again. The successor is a client of its own: it is replaced
// at its own D - O, and the predecessor is closed exactly once: at once when the successor took its
// ID (the server keeps one connection per ID), else at its D.
class ReusedIDTest : public ManagerFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(ReusedIDTest, AClientIDHandedOutAgainRotatesLikeAnyOther) {
  const bool sameID = GetParam();
  const auto start = clock_.WallNow();
  connectNow();
  const mqtt::BrokerClientPtr first = made().back();
  nextIDs({sameID ? first->id : "successor"});

  clock_.Advance(3300s);
  ASSERT_TRUE(Eventually([&] { return made().size() == 2; }));
  const mqtt::BrokerClientPtr second = made().back();
  ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers() == (sameID ? 2 : 3); }));
  clock_.Advance(300s);  // the first client's D
  ASSERT_TRUE(Eventually([&] { return !publisher_.GetClient(first->serial); }));
  EXPECT_EQ(inUse_.GetCount(first->serial), 0);
  EXPECT_TRUE(publisher_.GetClient(second->serial));
  EXPECT_EQ(tracked(), Ids{second->id});

  clock_.Advance(3000s);  // the second client's D - O
  awaitCalls(3);
  ASSERT_TRUE(Eventually([&] { return tracked().size() == 2 && clock_.PendingTimers() == 3; }));
  EXPECT_EQ(callTimes(), (std::vector<util::Clock::WallTime>{start, start + 3300s, start + 6600s}));
  EXPECT_EQ(records("Closing MQTT client whose client ID went to its successor").size(), sameID ? 1u : 0u);
  EXPECT_EQ(records("Disconnecting MQTT client").size(), sameID ? 0u : 1u);
  // The successor holds the session and its subscription: the predecessor leaves them alone.
  EXPECT_EQ(records("Unsubscribing MQTT client from request topic").size(), sameID ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(SuccessorID, ReusedIDTest, ::testing::Values(true, false),
                         [](const auto& test) { return test.param ? "Same" : "New"; });

// A reconnection cancels a replacement that waits out its backoff, instead of waiting for it.
TEST_F(RotationTest, ReconnectInterruptsAReplacementInItsBackoff) {
  connectNow();
  failing_ = true;
  clock_.Advance(3300s);
  awaitCalls(2);
  clock_.WaitForSleepers(1);

  failing_ = false;
  auto reconnected = std::async(std::launch::async, [&] { return manager_->Reconnect(runCtx_); });
  ASSERT_TRUE(ready(reconnected));
  EXPECT_TRUE(reconnected.get().has_value());
  // Superseded, not failed: no ERROR record.
  awaitRecords("Replacement of MQTT client superseded", 1);
  const auto superseded = records("Replacement of MQTT client superseded")[0];
  EXPECT_EQ(superseded.level, logging::Level::Info);
  EXPECT_EQ(LogCapture::Attr(superseded, "error"), "context canceled");
  EXPECT_TRUE(records("Broker bootstrap failed").size() == 1) << "only the failure before the backoff";
  EXPECT_EQ(tracked(), Ids{"c-3"});
  EXPECT_FALSE(registered("c-1"));
  EXPECT_EQ(calls(), 3);
}

// An MQTT outage at start outlasts the first client's deadline. The handover supersedes the start-up
// attempt that still waits for its connection: one client comes out of it, not two rotating chains.
TEST_F(RotationTest, AHandoverSupersedesTheStartUpAttempt) {
  blockBootstraps();  // as an MQTT server that is down keeps a bootstrap waiting
  auto started = startRetryConnect(runCtx_);
  awaitCalls(1);
  auto handedOver =
      std::async(std::launch::async, [&] { return manager_->HandleStaleCreds(runCtx_, "c-1"); });
  awaitCalls(2);
  release();
  ASSERT_TRUE(ready(started));
  EXPECT_TRUE(started.get().has_value());
  ASSERT_TRUE(ready(handedOver));
  EXPECT_TRUE(handedOver.get().has_value());
  EXPECT_EQ(tracked(), Ids{"c-2"});
  EXPECT_EQ(calls(), 2);
  EXPECT_TRUE(logs_.Find("Connection attempt superseded by a handover or reconnection"));
  EXPECT_TRUE(records("Broker bootstrap failed").empty()) << "a superseded attempt did not fail";
}

// The only client's successor meets a bootstrap outage: once the client closes the broker has none,
// so the successor is tried at least every 5 s, and the operator is warned once.
TEST_F(RotationTest, TheSuccessorOfTheOnlyClientIsTriedAtLeastEveryFiveSeconds) {
  nextTimings({{120, 30}});
  const auto start = clock_.WallNow();
  connectNow();  // replaced at 90 s, closed at 120 s
  failing_ = true;
  clock_.Advance(90s);
  int calls = 2;
  for (const auto gap : {1s, 2s, 4s, 5s, 5s, 5s}) {
    awaitCalls(calls++);
    clock_.WaitForSleepers(1);
    clock_.Advance(gap);
  }
  awaitCalls(calls);
  EXPECT_EQ(callTimes(),
            (std::vector<util::Clock::WallTime>{start, start + 90s, start + 91s, start + 93s, start + 97s,
                                                start + 102s, start + 107s, start + 112s}));
  const auto warned =
      records("Successor of the only MQTT client not connected; no live client once it closes");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, logging::Level::Warn);
  EXPECT_EQ(LogCapture::Attr(warned[0], "closesInSeconds"), "30");

  failing_ = false;
  clock_.WaitForSleepers(1);
  clock_.Advance(5s);
  awaitTracked({"c-1", "c-9"});
}

// A server that sends every connection elsewhere at once: each full reconnection after a
// short-lived connection waits longer (1, 2, 4 s ...), with a warning; one after a connection that
// lived does not wait.
TEST_F(RotationTest, ReconnectionsAfterShortLivedConnectionsBackOff) {
  constexpr const char* kWaiting = "Connections end right after they begin; waiting before connecting anew";
  const auto start = clock_.WallNow();
  connectNow();
  for (std::size_t n = 1; n <= 3; ++n) {
    auto reconnected = std::async(std::launch::async, [&] { return manager_->Reconnect(runCtx_); });
    awaitRecords(kWaiting, n);
    EXPECT_EQ(LogCapture::Attr(records(kWaiting)[n - 1], "waitSeconds"), std::to_string(1 << (n - 1)));
    clock_.WaitForSleepers(1);
    clock_.Advance(std::chrono::seconds(1 << (n - 1)));
    ASSERT_TRUE(ready(reconnected));
    EXPECT_TRUE(reconnected.get().has_value());
  }
  clock_.Advance(30s);  // this connection lived
  ASSERT_TRUE(manager_->Reconnect(runCtx_).has_value());
  EXPECT_EQ(records(kWaiting).size(), 3u);
  EXPECT_EQ(callTimes(),
            (std::vector<util::Clock::WallTime>{start, start + 1s, start + 3s, start + 7s, start + 37s}));
  EXPECT_EQ(tracked(), Ids{"c-5"});
}

// B's replace timer fires while A's replacement is still bootstrapping; B is closed at its end of
// life before its replacement gets its turn, which then finds nothing to replace.
TEST_F(RotationTest, AReplaceTimerThatFiresForAClosedClientDoesNothing) {
  nextTimings({{120, 30}, {200, 60}});
  connectNow();  // c-1: replaced at 90 s, closed at 120 s
  connectNow();  // c-2: replaced at 140 s, closed at 200 s
  blockBootstraps();
  clock_.Advance(90s);
  awaitCalls(3);  // c-1's replacement, held in its bootstrap
  clock_.Advance(50s);
  awaitTracked({"c-2"});
  clock_.Advance(60s);
  awaitTracked({});

  release();
  awaitRecords("Replace timer fired for untracked client; skipping", 1);
  const auto skipped = records("Replace timer fired for untracked client; skipping")[0];
  EXPECT_EQ(skipped.level, logging::Level::Debug);
  EXPECT_EQ(LogCapture::Attr(skipped, "clientID"), "c-2");
  EXPECT_EQ(tracked(), Ids{"c-3"});
  EXPECT_EQ(calls(), 3);
  EXPECT_EQ(records("Replacing MQTT client").size(), 1u);
}

TEST_F(RotationTest, StaleCredentialsAreHandedOverByWhatIsTracked) {
  struct Case {
    const char* name;
    int clients;           // connected before, the second by rotation
    mqtt::ClientID stale;  // the client whose credentials went stale
    const char* record;    // the record that tells the case
    logging::Level level;
    Ids trackedAfter;
    int callsAfter;
  };
  const char* superseded = "Stale-creds client superseded by rotation; closing early";
  const char* removed = "Stale-creds client already removed; fresh client present";
  const char* rebootstrap = "Stale-creds with no fresh rotation; performing full re-bootstrap";
  const auto info = logging::Level::Info;
  for (const Case& c : {Case{"superseded", 2, "c-1", superseded, info, {"c-2"}, 2},
                        Case{"already removed", 1, "c-0", removed, logging::Level::Debug, {"c-1"}, 1},
                        Case{"only client", 1, "c-1", rebootstrap, info, {"c-2"}, 2},
                        Case{"no client", 0, "c-1", rebootstrap, info, {"c-1"}, 1}}) {
    SCOPED_TRACE(c.name);
    LogCapture caseLogs;
    util::FakeClock caseClock;
    pipeline::InUseManager caseInUse;
    pipeline::Publisher casePublisher{caseClock};
    std::atomic<int> caseCalls{0};
    std::map<mqtt::ClientID, mqtt::ClientSerial> serials;
    Manager m(bootstrapper_, caseInUse, casePublisher, nullptr, caseClock, [&](const util::Context&) {
      auto client = offlineClient("c-" + std::to_string(++caseCalls));
      serials[client->id] = client->serial;
      return util::Result<BootstrapResult>(
          BootstrapResult{client, client->connectionInfo, client->messageSecurer, client->credentialSecurer});
    });
    if (c.clients >= 1) {
      ASSERT_TRUE(m.RetryConnect(runCtx_).has_value());
    }
    if (c.clients == 2) {
      caseClock.Advance(3300s);
      ASSERT_TRUE(
          Eventually([&] { return m.TrackedClients().size() == 2 && caseClock.PendingTimers() == 3; }));
    }
    ASSERT_TRUE(m.HandleStaleCreds(runCtx_, c.stale).has_value());
    auto record = caseLogs.Find(c.record);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->level, c.level);
    EXPECT_EQ(LogCapture::Attr(*record, "clientID"), c.stale);
    EXPECT_EQ(m.TrackedClients(), c.trackedAfter);
    EXPECT_EQ(caseCalls.load(), c.callsAfter);
    // The stale client's own timers are gone with it: only the survivor's two remain.
    EXPECT_EQ(caseClock.PendingTimers(), 2);
    if (c.stale != "c-0") {
      EXPECT_EQ(casePublisher.GetClient(serials[c.stale]) != nullptr, c.trackedAfter[0] == c.stale);
    }
  }
}

}  // namespace
}  // namespace halvern::connection::testing
