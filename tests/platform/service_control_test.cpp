/*
 * Runs the install, remove, start and stop commands against an in-memory service manager on a
 * clock that advances only when slept on, so waits of minutes take no real time. A command
 * connects to the fake manager, opens or creates a service through that connection, and acts on
 * the handle it gets. All handles work on the manager's one table of services, and the clock
 * decides when a stopping service counts as stopped. Tests set up named failures and a stop
 * duration first, then check the error text, the recorded requests, the sleeps and the handle
 * count.
 */
#include "platform/service_control.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>

#include "platform/executable_path.h"
#include "support/log_capture.h"

namespace halvern::platform {
namespace {

using namespace std::chrono_literals;

constexpr char kNotInstalled[] = "The specified service does not exist as an installed service.";

// Virtual time that moves only when the code under test sleeps.
class SteppingClock : public util::Clock {
 public:
  WallTime WallNow() const override { return now_; }
  // Steady time is the distance moved from start_, so a fresh clock reads zero and two clocks of
  // this type can be compared.
  SteadyTime SteadyNow() const override { return SteadyTime{} + (now_ - start_); }
  // Records the wait and moves time by exactly that much. It returns true at once and ignores the
  // context, so cancellation is not modelled here.
  bool SleepFor(const util::Context& /*ctx*/, Duration d) override {
    sleeps.push_back(d);
    now_ += d;
    return true;
  }
  // Yields no timer and drops the callback, so code on this clock can pass time only through
  // SleepFor.
  std::unique_ptr<Timer> AfterFunc(Duration /*d*/, std::function<void()> /*fn*/) override { return nullptr; }

  std::vector<Duration> sleeps;

 private:
  // Must stay declared before now_, which is initialised from it; members are initialised in
  // declaration order.
  const WallTime start_ = std::chrono::system_clock::from_time_t(1700000000);
  WallTime now_ = start_;
};

// An in-memory service manager that counts its open handles and fails where told to.
class FakeManager : public ServiceManager {
 public:
  struct Installed {
    ServiceEntry entry{};
    bool started = false;
    bool running = false;
    std::optional<util::Clock::SteadyTime> stopsAt{};  // set by the stop control
  };

  explicit FakeManager(util::Clock& clock) : clock_(clock) {}

  std::map<std::string, Installed> services;
  std::set<std::string> eventSources;
  std::map<std::string, std::string> failures;  // operation -> error text
  // How long a stopped service takes to reach the stopped state.
  util::Clock::Duration stopTime{};
  // Connections and service handles both count here, through their shared Handle base.
  int openHandles = 0;
  // Counts Query calls, including those that then fail. The state returned by the stop control is
  // not counted.
  int queries = 0;
  // What each command asked for: "connect" or "connect to create", then the access of each open.
  std::vector<std::string> requests;

  // The request is recorded before the failure check, so a refused connection still shows what was
  // asked for.
  util::Result<std::unique_ptr<ServiceManagerConnection>> Connect(bool forCreate) override {
    requests.emplace_back(forCreate ? "connect to create" : "connect");
    if (auto f = failure("connect")) return util::Fail(*f);
    return std::make_unique<Connection>(*this);
  }
  util::Status InstallEventSource(std::string_view name) override {
    if (auto f = failure("install source")) return util::Fail(*f);
    eventSources.insert(std::string(name));
    return {};
  }
  util::Status RemoveEventSource(std::string_view name) override {
    if (auto f = failure("remove source")) return util::Fail(*f);
    eventSources.erase(std::string(name));
    return {};
  }
  util::Result<bool> StartedByManager() override { return false; }

 private:
  // Looks up the text planted for one operation; no entry means the operation goes ahead. A
  // planted failure stays in force until the test removes it from the map.
  std::optional<std::string> failure(const std::string& op) const {
    auto it = failures.find(op);
    if (it == failures.end()) return std::nullopt;
    return it->second;
  }

  // Ties the count to object lifetime: construction adds one and destruction takes one away.
  // Copying is disabled because a copy would skip the increment yet still decrement, and the count
  // would drift below the truth.
  struct Handle {
    explicit Handle(FakeManager& manager) : m(manager) { ++m.openHandles; }
    ~Handle() { --m.openHandles; }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    FakeManager& m;
  };

  // Holds only the service's name and looks its record up in the manager on each call, so separate
  // handles see the same state. Once Delete has erased the record, a further Start, or a stop or
  // query that gets past the planted failures, would throw from at().
  struct Service : ManagedService, Handle {
    Service(FakeManager& manager, std::string serviceName) : Handle(manager), name(std::move(serviceName)) {}
    util::Status Delete() override {
      if (auto f = m.failure("delete")) return util::Fail(*f);
      m.services.erase(name);
      return {};
    }
    util::Status Start() override {
      if (auto f = m.failure("start")) return util::Fail(*f);
      m.services.at(name).started = true;
      m.services.at(name).running = true;
      return {};
    }
    // A planted failure wins over the "not started" answer. Otherwise the stop is only scheduled:
    // with a stopTime of 5 s the reply is StopPending, while with zero the time has already come
    // and the reply is Stopped.
    util::Result<ServiceState> SendStop() override {
      if (auto f = m.failure("stop")) return util::Fail(*f);
      Installed& s = m.services.at(name);
      if (!s.running) return util::Fail("The service has not been started.");
      s.stopsAt = m.clock_.SteadyNow() + m.stopTime;
      return State();
    }
    util::Result<ServiceState> Query() override {
      ++m.queries;
      if (auto f = m.failure("query")) return util::Fail(*f);
      return State();
    }
    // The change to stopped happens lazily, when somebody asks after stopsAt has passed. The
    // method is const but still updates the manager's record through the reference. Clearing
    // stopsAt matters for a restart: a leftover past time would make the newly started service
    // read as stopped at once.
    ServiceState State() const {
      Installed& s = m.services.at(name);
      if (s.running && s.stopsAt && m.clock_.SteadyNow() >= *s.stopsAt) {
        s.running = false;
        s.stopsAt.reset();
      }
      if (!s.running) return ServiceState::Stopped;
      return s.stopsAt ? ServiceState::StopPending : ServiceState::Running;
    }
    std::string name;
  };

  struct Connection : ServiceManagerConnection, Handle {
    using Handle::Handle;
    util::Result<std::unique_ptr<ManagedService>> Open(std::string_view name, ServiceAccess access) override {
      // Recorded before the existence check, so opening a service that is not there also leaves an
      // entry.
      m.requests.emplace_back(access == ServiceAccess::Query       ? "query"
                              : access == ServiceAccess::StartStop ? "start and stop"
                                                                   : "remove");
      if (!m.services.contains(std::string(name))) return util::Fail(kNotInstalled);
      return std::make_unique<Service>(m, std::string(name));
    }
    util::Result<std::unique_ptr<ManagedService>> Create(const ServiceEntry& entry) override {
      if (auto f = m.failure("create")) return util::Fail(*f);
      // Assignment replaces an existing record and resets it to not started. This fake does not
      // reject duplicates, so the command itself has to notice them.
      m.services[entry.name] = {.entry = entry};
      return std::make_unique<Service>(m, entry.name);
    }
  };

  util::Clock& clock_;
};

class ServiceControlTest : public ::testing::Test {
 protected:
  // Every handle is closed on every path, the failing ones included.
  void TearDown() override { EXPECT_EQ(manager_.openHandles, 0); }

  // Success becomes an empty string, so comparing with an expected message also fails when a
  // command unexpectedly succeeds.
  static std::string errorOf(const util::Status& s) { return s ? "" : s.error().Text(); }

  // A failed ASSERT returns from this helper only; the calling test carries on.
  void installRunning() {
    ASSERT_TRUE(InstallService(manager_));
    ASSERT_TRUE(StartService(manager_));
  }

  // Declared before manager_, which keeps a reference to it and so must be built later and
  // destroyed earlier.
  SteppingClock clock_;
  std::vector<std::string> progress_;
  Progress tell_ = [this](std::string_view line) { progress_.emplace_back(line); };
  FakeManager manager_{clock_};
  testing::LogCapture logs_;
};

TEST_F(ServiceControlTest, InstallCreatesTheEntryWithRecoveryAndTheEventSource) {
  ASSERT_TRUE(InstallService(manager_));
  ASSERT_TRUE(manager_.services.contains("Halvern Broker"));
  const ServiceEntry& entry = manager_.services.at("Halvern Broker").entry;
  EXPECT_EQ(entry.displayName, "Halvern Broker");
  EXPECT_EQ(entry.description, "Halvern on-premise broker agent");
  EXPECT_EQ(entry.executable, *ExecutablePath());
  EXPECT_EQ(entry.restartDelays, (std::vector<std::chrono::seconds>{5s, 10s, 60s}));
  EXPECT_EQ(entry.failureResetAfter, 24h);
  EXPECT_EQ(entry.shutdownTimeLimit, 210s) << "the broker's 180 s stop and a margin";
  EXPECT_TRUE(manager_.eventSources.contains("Halvern Broker"));
  EXPECT_FALSE(logs_.Find("Could not install event log source"));
}

TEST_F(ServiceControlTest, InstallingTwiceFailsTheSecondTime) {
  ASSERT_TRUE(InstallService(manager_));
  EXPECT_EQ(errorOf(InstallService(manager_)), "service Halvern Broker already installed");
  EXPECT_EQ(manager_.services.size(), 1u);
}

TEST_F(ServiceControlTest, InstallWithAnEventSourceThatCannotBeWrittenWarnsAndSucceeds) {
  // Only the event source is refused. The service entry must still exist afterwards, with the
  // cause kept in the warning's "error" attribute.
  manager_.failures["install source"] = "access is denied";
  ASSERT_TRUE(InstallService(manager_));
  EXPECT_TRUE(manager_.services.contains("Halvern Broker"));
  auto warning = logs_.Find("Could not install event log source");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->level, logging::Level::Warn);
  EXPECT_EQ(testing::LogCapture::Attr(*warning, "error"), "access is denied");
}

// Each command asks only for what it does: a delegated operator may start and stop the service
// without the right to create or delete it.
TEST_F(ServiceControlTest, EachCommandAsksForItsOwnRights) {
  ASSERT_TRUE(InstallService(manager_));
  ASSERT_TRUE(StartService(manager_));
  ASSERT_TRUE(StopService(manager_, clock_));
  ASSERT_TRUE(RemoveService(manager_, clock_));
  // Install accounts for the first two entries: it opens the service for query, which finds
  // nothing, and then creates it. Create adds no entry of its own. The other three commands each
  // connect without the create right and open once.
  EXPECT_EQ(manager_.requests,
            (std::vector<std::string>{"connect to create", "query", "connect", "start and stop", "connect",
                                      "start and stop", "connect", "remove"}));
}

TEST_F(ServiceControlTest, RemoveDeletesTheEntryAndTheEventSource) {
  ASSERT_TRUE(InstallService(manager_));
  ASSERT_TRUE(RemoveService(manager_, clock_, tell_));
  EXPECT_TRUE(manager_.services.empty());
  EXPECT_TRUE(manager_.eventSources.empty());
  EXPECT_TRUE(progress_.empty()) << "nothing to stop";
}

// Deleted while running, the entry would linger marked for deletion and block the next install.
TEST_F(ServiceControlTest, RemoveStopsARunningServiceFirst) {
  installRunning();
  manager_.stopTime = 5s;
  ASSERT_TRUE(RemoveService(manager_, clock_, tell_));
  EXPECT_TRUE(manager_.services.empty());
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_.front(), "Stopping service \"Halvern Broker\" before removing it.");
  // A new SteppingClock reads zero, so the difference is all the virtual time that has passed on
  // clock_.
  EXPECT_GE(clock_.SteadyNow() - SteppingClock().SteadyNow(), 5s)
      << "the entry went once the service had stopped";
}

TEST_F(ServiceControlTest, RemovingAMissingServiceCarriesTheManagersError) {
  EXPECT_EQ(errorOf(RemoveService(manager_, clock_)),
            std::string("service Halvern Broker not installed: ") + kNotInstalled);
}

TEST_F(ServiceControlTest, RemoveWarnsWhenTheEventSourceStays) {
  ASSERT_TRUE(InstallService(manager_));
  // Planted after the install so that only the removal meets it. The service entry must go even
  // though its event source stays.
  manager_.failures["remove source"] = "access is denied";
  ASSERT_TRUE(RemoveService(manager_, clock_));
  EXPECT_TRUE(manager_.services.empty());
  auto warning = logs_.Find("Could not remove event log source");
  ASSERT_TRUE(warning);
  EXPECT_EQ(testing::LogCapture::Attr(*warning, "error"), "access is denied");
}

TEST_F(ServiceControlTest, StartStartsTheInstalledService) {
  ASSERT_TRUE(InstallService(manager_));
  ASSERT_TRUE(StartService(manager_));
  EXPECT_TRUE(manager_.services.at("Halvern Broker").started);
  EXPECT_TRUE(clock_.sleeps.empty()) << "start does not wait for the service to run";
}

// Each failing step names itself; the cause follows.
TEST_F(ServiceControlTest, FailuresNameTheirStep) {
  // One row: the operation to fail, or an empty string for none; whether the service exists
  // beforehand; the command; and the full error text expected.
  struct Case {
    const char* failing;
    bool installed;
    std::function<util::Status()> command;
    std::string want;
  };
  // The lambdas capture by reference and run inside the loop, so each one sees the state prepared
  // for its own row.
  auto install = [&] { return InstallService(manager_); };
  auto remove = [&] { return RemoveService(manager_, clock_); };
  auto start = [&] { return StartService(manager_); };
  auto stop = [&] { return StopService(manager_, clock_); };
  const std::string open = std::string("open service Halvern Broker: ") + kNotInstalled;
  // The rows without a planted failure rely on the service being absent, which makes the open step
  // fail. The remove rows for "query" and "stop" show that removal reads the state and stops a
  // running service before deleting it.
  const Case cases[] = {
      {"connect", false, install, "connect to service manager: boom"},
      {"create", false, install, "create service: boom"},
      {"connect", true, remove, "connect to service manager: boom"},
      {"query", true, remove, "query service: boom"},
      {"stop", true, remove, "send stop control: boom"},
      {"delete", true, remove, "delete service: boom"},
      {"connect", true, start, "connect to service manager: boom"},
      {"", false, start, open},
      {"start", true, start, "start service: boom"},
      {"connect", true, stop, "connect to service manager: boom"},
      {"", false, stop, open},
      {"stop", true, stop, "send stop control: boom"},
      {"query", true, stop, "query service: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // All rows share one fixture, so services and failures left by the previous row must go first.
    manager_.services.clear();
    manager_.failures.clear();
    // Marked running directly, without a start command. Otherwise the stop control would answer
    // "not been started" and removal would have nothing to stop.
    if (c.installed) manager_.services["Halvern Broker"] = {.entry = {}, .running = true};
    // A non-zero time makes the stop control answer StopPending, so the stop command has to poll
    // and can meet the planted query failure.
    manager_.stopTime = 1s;
    if (*c.failing != '\0') manager_.failures[c.failing] = "boom";
    EXPECT_EQ(errorOf(c.command()), c.want);
    // Checked per row so that a leaked handle is reported under the row that caused it.
    EXPECT_EQ(manager_.openHandles, 0);
  }
}

TEST_F(ServiceControlTest, StopPollsEvery300MillisecondsUntilStopped) {
  installRunning();
  manager_.stopTime = 1s;
  ASSERT_TRUE(StopService(manager_, clock_, tell_));
  // The answer to the stop control, then a query after each sleep until stopped.
  EXPECT_EQ(clock_.sleeps, std::vector<util::Clock::Duration>(4, 300ms));
  EXPECT_EQ(manager_.queries, 4);
  EXPECT_TRUE(progress_.empty()) << "a quick stop is not worth a word";
}

TEST_F(ServiceControlTest, StopOfAStoppedServiceCarriesTheManagersAnswer) {
  ASSERT_TRUE(InstallService(manager_));
  EXPECT_EQ(errorOf(StopService(manager_, clock_)), "send stop control: The service has not been started.");
  EXPECT_TRUE(clock_.sleeps.empty());
}

// The service finishes the requests in flight before it stops, which can take minutes: stop
// waits that long and tells the operator why it waits.
TEST_F(ServiceControlTest, StopWaitsForTheDrainAndSaysSo) {
  installRunning();
  manager_.stopTime = 150s;
  ASSERT_TRUE(StopService(manager_, clock_, tell_));
  // Messages come at 3, 18, 33 s and so on; the tenth is at 3 + 9 × 15 = 138 s. The next would be
  // due at 153 s, after the service has stopped.
  ASSERT_EQ(progress_.size(), 10u) << "at 3 s, then every 15 s";
  EXPECT_EQ(progress_.front(),
            "Waiting for service \"Halvern Broker\" to stop: 3 s so far, at most 210 s while it finishes the "
            "requests in flight.");
  EXPECT_NE(progress_.back().find(": 138 s so far"), std::string::npos) << progress_.back();
}

TEST_F(ServiceControlTest, StopGivesUpAfter210Seconds) {
  installRunning();
  // Polling every 300 ms first sees the stop at 209.1 s, the 697th sleep, just inside the limit.
  manager_.stopTime = 209s;
  ASSERT_TRUE(StopService(manager_, clock_)) << "209 s is within the limit";

  // The stop above left the service stopped, so it must be started again before a second stop can
  // be accepted.
  ASSERT_TRUE(StartService(manager_));
  manager_.stopTime = 211s;
  const auto begin = clock_.SteadyNow();
  EXPECT_EQ(errorOf(StopService(manager_, clock_)), "timeout waiting for service to stop");
  const auto waited = clock_.SteadyNow() - begin;
  // 700 sleeps of 300 ms land exactly on 210 s, which is not yet over the limit. The 701st reaches
  // 210.3 s and ends the wait, before the service would have stopped at 211 s.
  EXPECT_GT(waited, 210s);
  EXPECT_LE(waited, 210s + 300ms);
}

}  // namespace
}  // namespace halvern::platform
