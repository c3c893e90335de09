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
  time_point Now() const override { return now_; }
  bool SleepFor(const util::Context& /*ctx*/, duration d) override {
    sleeps.push_back(d);
    now_ += d;
    return true;
  }
  std::unique_ptr<Timer> AfterFunc(duration /*d*/, std::function<void()> /*fn*/) override { return nullptr; }

  std::vector<duration> sleeps;

 private:
  time_point now_ = std::chrono::system_clock::from_time_t(1700000000);
};

// An in-memory service manager that counts its open handles and fails where told to.
class FakeManager : public ServiceManager {
 public:
  struct Installed {
    ServiceEntry entry;
    bool started = false;
  };

  explicit FakeManager(util::Clock& clock) : clock_(clock) {}

  std::map<std::string, Installed> services;
  std::set<std::string> eventSources;
  std::map<std::string, std::string> failures;  // operation -> error text
  // How long a stopped service takes to reach the stopped state.
  util::Clock::duration stopTime{};
  int openHandles = 0;
  int queries = 0;

  util::Result<std::unique_ptr<ServiceManagerConnection>> Connect() override {
    if (auto f = failure("connect")) return util::Fail(*f);
    return std::make_unique<Connection>(*this);
  }
  util::Status InstallEventSource(std::string_view name) override {
    if (!eventSources.insert(std::string(name)).second) return util::Fail("registry key already exists");
    return {};
  }
  util::Status RemoveEventSource(std::string_view name) override {
    if (auto f = failure("remove source")) return util::Fail(*f);
    eventSources.erase(std::string(name));
    return {};
  }
  util::Result<bool> StartedByManager() override { return false; }

 private:
  std::optional<std::string> failure(const std::string& op) const {
    auto it = failures.find(op);
    if (it == failures.end()) return std::nullopt;
    return it->second;
  }

  struct Handle {
    explicit Handle(FakeManager& m) : m(m) { ++m.openHandles; }
    ~Handle() { --m.openHandles; }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    FakeManager& m;
  };

  struct Service : ManagedService, Handle {
    Service(FakeManager& m, std::string name) : Handle(m), name(std::move(name)) {}
    util::Status Delete() override {
      if (auto f = m.failure("delete")) return util::Fail(*f);
      m.services.erase(name);
      return {};
    }
    util::Status Start() override {
      if (auto f = m.failure("start")) return util::Fail(*f);
      m.services.at(name).started = true;
      return {};
    }
    util::Result<ServiceState> SendStop() override {
      if (auto f = m.failure("stop")) return util::Fail(*f);
      stopDone = m.clock_.Now() + m.stopTime;
      return state();
    }
    util::Result<ServiceState> Query() override {
      ++m.queries;
      if (auto f = m.failure("query")) return util::Fail(*f);
      return state();
    }
    ServiceState state() const {
      return m.clock_.Now() >= stopDone ? ServiceState::Stopped : ServiceState::StopPending;
    }
    std::string name;
    util::Clock::time_point stopDone;
  };

  struct Connection : ServiceManagerConnection, Handle {
    using Handle::Handle;
    util::Result<std::unique_ptr<ManagedService>> Open(std::string_view name) override {
      if (!m.services.contains(std::string(name))) return util::Fail(kNotInstalled);
      return std::make_unique<Service>(m, std::string(name));
    }
    util::Result<std::unique_ptr<ManagedService>> Create(const ServiceEntry& entry) override {
      if (auto f = m.failure("create")) return util::Fail(*f);
      m.services[entry.name] = {entry};
      return std::make_unique<Service>(m, entry.name);
    }
  };

  util::Clock& clock_;
};

class ServiceControlTest : public ::testing::Test {
 protected:
  // Every handle is closed on every path, the failing ones included.
  void TearDown() override { EXPECT_EQ(manager.openHandles, 0); }

  static std::string ErrorOf(const util::Status& s) { return s ? "" : s.error().Text(); }

  SteppingClock clock;
  FakeManager manager{clock};
  testing::LogCapture logs;
};

TEST_F(ServiceControlTest, InstallCreatesTheEntryAndTheEventSource) {
  ASSERT_TRUE(InstallService(manager));
  ASSERT_TRUE(manager.services.contains("Halvern Broker"));
  const ServiceEntry& entry = manager.services.at("Halvern Broker").entry;
  EXPECT_EQ(entry.displayName, "Halvern Broker");
  EXPECT_EQ(entry.description, "Halvern on-premise broker agent");
  EXPECT_EQ(entry.executable, *ExecutablePath());
  EXPECT_TRUE(manager.eventSources.contains("Halvern Broker"));
  EXPECT_FALSE(logs.Find("Could not install event log source"));
}

TEST_F(ServiceControlTest, InstallingTwiceFailsTheSecondTime) {
  ASSERT_TRUE(InstallService(manager));
  EXPECT_EQ(ErrorOf(InstallService(manager)), "service Halvern Broker already installed");
  EXPECT_EQ(manager.services.size(), 1u);
}

// A removal whose event log source stayed behind: the source only warns.
TEST_F(ServiceControlTest, InstallWithTheEventSourceLeftBehindWarnsAndSucceeds) {
  manager.eventSources.insert("Halvern Broker");
  ASSERT_TRUE(InstallService(manager));
  EXPECT_TRUE(manager.services.contains("Halvern Broker"));
  auto warning = logs.Find("Could not install event log source");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->level, logging::Level::Warn);
  EXPECT_EQ(testing::LogCapture::Attr(*warning, "error"), "registry key already exists");
}

TEST_F(ServiceControlTest, RemoveDeletesTheEntryAndTheEventSource) {
  ASSERT_TRUE(InstallService(manager));
  ASSERT_TRUE(RemoveService(manager));
  EXPECT_TRUE(manager.services.empty());
  EXPECT_TRUE(manager.eventSources.empty());
}

TEST_F(ServiceControlTest, RemovingAMissingServiceCarriesTheManagersError) {
  EXPECT_EQ(ErrorOf(RemoveService(manager)),
            std::string("service Halvern Broker not installed: ") + kNotInstalled);
}

TEST_F(ServiceControlTest, RemoveWarnsWhenTheEventSourceStays) {
  ASSERT_TRUE(InstallService(manager));
  manager.failures["remove source"] = "access is denied";
  ASSERT_TRUE(RemoveService(manager));
  EXPECT_TRUE(manager.services.empty());
  auto warning = logs.Find("Could not remove event log source");
  ASSERT_TRUE(warning);
  EXPECT_EQ(testing::LogCapture::Attr(*warning, "error"), "access is denied");
}

TEST_F(ServiceControlTest, StartStartsTheInstalledService) {
  ASSERT_TRUE(InstallService(manager));
  ASSERT_TRUE(StartService(manager));
  EXPECT_TRUE(manager.services.at("Halvern Broker").started);
  EXPECT_TRUE(clock.sleeps.empty()) << "start does not wait for the service to run";
}

// Each failing step names itself; the cause follows.
TEST_F(ServiceControlTest, FailuresNameTheirStep) {
  struct Case {
    const char* failing;
    bool installed;
    std::function<util::Status()> command;
    std::string want;
  };
  auto install = [&] { return InstallService(manager); };
  auto remove = [&] { return RemoveService(manager); };
  auto start = [&] { return StartService(manager); };
  auto stop = [&] { return StopService(manager, clock); };
  const std::string open = std::string("open service Halvern Broker: ") + kNotInstalled;
  const Case cases[] = {
      {"connect", false, install, "connect to service manager: boom"},
      {"create", false, install, "create service: boom"},
      {"connect", true, remove, "connect to service manager: boom"},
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
    manager.services.clear();
    manager.failures.clear();
    if (c.installed) manager.services["Halvern Broker"] = {};
    manager.stopTime = 1s;
    if (*c.failing != '\0') manager.failures[c.failing] = "boom";
    EXPECT_EQ(ErrorOf(c.command()), c.want);
    EXPECT_EQ(manager.openHandles, 0);
  }
}

TEST_F(ServiceControlTest, StopPollsEvery300MillisecondsUntilStopped) {
  ASSERT_TRUE(InstallService(manager));
  manager.stopTime = 1s;
  ASSERT_TRUE(StopService(manager, clock));
  // The answer to the stop control, then a query after each sleep until stopped.
  EXPECT_EQ(clock.sleeps, std::vector<util::Clock::duration>(4, 300ms));
  EXPECT_EQ(manager.queries, 4);
}

TEST_F(ServiceControlTest, StopAlreadyStoppedDoesNotWait) {
  ASSERT_TRUE(InstallService(manager));
  ASSERT_TRUE(StopService(manager, clock));
  EXPECT_TRUE(clock.sleeps.empty());
}

// The stop may take as long as the drain of running requests and the close (the unit gives it
// 180 s): "stop" waits as long, and says every 10 s that it still waits.
TEST_F(ServiceControlTest, StopWaitsAsLongAsTheDrainMayTakeAndShowsProgress) {
  ASSERT_TRUE(InstallService(manager));
  manager.stopTime = 125s;
  {
    testing::LogCapture log;
    ASSERT_TRUE(StopService(manager, clock)) << "a drain of 120 s is within the limit";
    std::vector<std::string> waited;
    for (const auto& r : log.Records()) {
      EXPECT_EQ(r.message, "Waiting for the service to stop; running requests are being drained");
      waited.push_back(testing::LogCapture::Attr(r, "waitedSeconds"));
    }
    EXPECT_EQ(waited, (std::vector<std::string>{"10", "20", "30", "40", "50", "60", "70", "80", "90", "100",
                                                "110", "120"}));
  }

  manager.stopTime = 181s;
  const auto begin = clock.Now();
  EXPECT_EQ(ErrorOf(StopService(manager, clock)), "timeout waiting for service to stop");
  const auto waited = clock.Now() - begin;
  EXPECT_GT(waited, 180s);
  EXPECT_LE(waited, 180s + 300ms);
}

}  // namespace
}  // namespace halvern::platform
