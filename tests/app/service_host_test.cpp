#include "app/service_host.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "support/log_capture.h"
#include "support/recording_clock.h"
#include "util/fake_clock.h"

namespace halvern::app {
namespace {

using namespace std::chrono_literals;
using platform::ServiceState;
using platform::ServiceStatus;

// The service manager's side: the dispatcher runs the handler on a thread of its own, records
// its reports, and delivers the test's controls with the status last reported.
class FakeHost : public platform::ServiceHost {
 public:
  struct Event {
    platform::EventType type;
    std::uint32_t id;
    std::string message;
    bool operator==(const Event&) const = default;
  };

  std::optional<util::Error> openError;
  std::optional<util::Error> dispatchError;

  util::Result<std::unique_ptr<platform::EventSource>> OpenEventSource(std::string_view name) override {
    sourceName = name;
    if (openError) return util::Fail(*openError);
    return std::make_unique<Source>(*this);
  }

  util::Status RunDispatcher(std::string_view name, platform::ServiceHandler& handler) override {
    serviceName = name;
    std::thread serviceThread([&] { exit = handler.Execute({std::string(name)}, requests_, reporter_); });
    serviceThread.join();
    if (dispatchError) return util::Fail(*dispatchError);
    return {};
  }

  void Send(std::uint32_t control) {
    std::lock_guard lock(mu_);
    requests_.Push({control, reports_.empty() ? ServiceStatus{} : reports_.back()});
  }
  void WaitFor(ServiceState state) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !reports_.empty() && reports_.back().state == state; });
  }
  std::vector<ServiceStatus> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  std::vector<ServiceState> States() {
    std::vector<ServiceState> states;
    for (const auto& r : Reports()) states.push_back(r.state);
    return states;
  }
  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  std::string sourceName, serviceName;
  bool sourceOpen = false;
  std::optional<platform::ServiceExit> exit;

 private:
  struct Reporter : platform::StatusReporter {
    explicit Reporter(FakeHost& host) : h(host) {}
    void Report(const ServiceStatus& status) override {
      {
        std::lock_guard lock(h.mu_);
        h.reports_.push_back(status);
      }
      h.cv_.notify_all();
    }
    FakeHost& h;
  };
  struct Source : platform::EventSource {
    explicit Source(FakeHost& host) : h(host) { h.sourceOpen = true; }
    ~Source() override { h.sourceOpen = false; }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    util::Status Report(platform::EventType type, std::uint32_t id, std::string_view message) override {
      std::lock_guard lock(h.mu_);
      h.events_.push_back({type, id, std::string(message)});
      return {};
    }
    FakeHost& h;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ServiceStatus> reports_;
  std::vector<Event> events_;
  platform::ChangeRequestQueue requests_;
  Reporter reporter_{*this};
};

// A broker that runs until its context is cancelled, or fails at once, or ignores the stop
// until released. It shares its state, since a runner that did not stop outlives the service.
struct FakeRunner {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;
    bool released = false;
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  RunWithContext UntilCancelled() {
    return [s = state](const util::Context& ctx) -> util::Status {
      ctx.Wait();
      std::lock_guard lock(s->mu);
      s->cancelled = true;
      return {};
    };
  }
  static RunWithContext Failing(const std::string& error) {
    return [error](const util::Context&) -> util::Status { return util::Fail(error); };
  }
  RunWithContext IgnoringTheStop() {
    return [s = state](const util::Context&) -> util::Status {
      std::unique_lock lock(s->mu);
      s->cv.wait(lock, [&] { return s->released; });
      return {};
    };
  }
  void Release() {
    {
      std::lock_guard lock(state->mu);
      state->released = true;
    }
    state->cv.notify_all();
  }
};

using halvern::testing::RecordingClock;

using Messages = std::vector<std::pair<logging::Level, std::string>>;

class ServiceHostTest : public ::testing::Test {
 protected:
  void start(RunWithContext runner) {
    result_ = std::async(std::launch::async, [this, runner = std::move(runner)] {
      return RunService(runner, host_, clock_, StuckRunner::Join);
    });
  }
  util::Status finish() { return result_.get(); }

  // The records logged, and the same in the event log with the matching types and event ID 1.
  Messages logged() {
    Messages out;
    for (const auto& r : logs_.Records()) out.emplace_back(r.level, r.message);
    Messages events;
    for (const auto& e : host_.Events()) {
      EXPECT_EQ(e.id, 1u);
      logging::Level level = e.type == platform::EventType::Information ? logging::Level::Info
                             : e.type == platform::EventType::Warning   ? logging::Level::Warn
                                                                        : logging::Level::Error;
      events.emplace_back(level, e.message);
    }
    EXPECT_EQ(events, out) << "every message also goes to the event log";
    return out;
  }

  testing::LogCapture logs_;
  FakeHost host_;
  RecordingClock clock_;
  FakeRunner runner_;

 private:
  std::future<util::Status> result_;
};

const ServiceStatus kRunning{
    ServiceState::Running, platform::kAcceptStop | platform::kAcceptShutdown | platform::kAcceptPreshutdown};
// Pending states carry a check point and the 15 s within which the manager hears again.
ServiceStatus pending(ServiceState state, std::uint32_t checkPoint) {
  return {.state = state, .checkPoint = checkPoint, .waitHint = 15000};
}
const ServiceStatus kStarting = pending(ServiceState::StartPending, 1);
const ServiceStatus kStopping = pending(ServiceState::StopPending, 1);

TEST_F(ServiceHostTest, StopEndsTheServiceInOrder) {
  start(runner_.UntilCancelled());
  host_.WaitFor(ServiceState::Running);
  host_.Send(platform::kControlStop);
  ASSERT_TRUE(finish());

  EXPECT_EQ(host_.serviceName, "Halvern Broker");
  EXPECT_EQ(host_.sourceName, "Halvern Broker");
  EXPECT_FALSE(host_.sourceOpen) << "the event source is closed on the way out";
  EXPECT_EQ(host_.Reports(),
            (std::vector<ServiceStatus>{kStarting, kRunning, kStopping, {ServiceState::Stopped}}));
  EXPECT_TRUE(runner_.state->cancelled);
  ASSERT_TRUE(host_.exit);
  EXPECT_FALSE(host_.exit->serviceSpecific);
  EXPECT_EQ(host_.exit->exitCode, 0u);
  EXPECT_EQ(logged(), (Messages{
                          {logging::Level::Info, "HalvernBroker service starting"},
                          {logging::Level::Info, "HalvernBroker service running"},
                          {logging::Level::Info, "HalvernBroker service received control: 1"},
                          {logging::Level::Info, "HalvernBroker service stopping"},
                          {logging::Level::Info, "HalvernBroker service stopped"},
                      }));
}

// At the system's shut-down the preshutdown control comes first, and the system waits for the
// stop as long as the entry allows; the shut-down control stops the service all the same.
TEST_F(ServiceHostTest, ShutDownAndPreshutdownStopTheService) {
  for (std::uint32_t control : {platform::kControlShutdown, platform::kControlPreshutdown}) {
    SCOPED_TRACE(control);
    FakeHost one;
    FakeRunner broker;
    auto done =
        std::async(std::launch::async, [&] { return RunService(broker.UntilCancelled(), one, clock_); });
    one.WaitFor(ServiceState::Running);
    one.Send(control);
    ASSERT_TRUE(done.get());
    EXPECT_EQ(one.States(), (std::vector<ServiceState>{ServiceState::StartPending, ServiceState::Running,
                                                       ServiceState::StopPending, ServiceState::Stopped}));
    EXPECT_TRUE(logs_.Find("HalvernBroker service received control: " + std::to_string(control)));
    EXPECT_TRUE(broker.state->cancelled);
  }
}

// Interrogate is answered with the status that came with it; an unknown control only warns.
TEST_F(ServiceHostTest, InterrogateAndUnknownControlsLeaveTheServiceRunning) {
  start(runner_.UntilCancelled());
  host_.WaitFor(ServiceState::Running);
  host_.Send(platform::kControlInterrogate);
  host_.Send(2);  // pause, which the service does not accept
  host_.Send(platform::kControlStop);
  ASSERT_TRUE(finish());
  EXPECT_EQ(host_.Reports(),
            (std::vector<ServiceStatus>{kStarting, kRunning, kRunning, kStopping, {ServiceState::Stopped}}));
  EXPECT_EQ(logged(), (Messages{
                          {logging::Level::Info, "HalvernBroker service starting"},
                          {logging::Level::Info, "HalvernBroker service running"},
                          {logging::Level::Warn, "Unexpected service control request: 2"},
                          {logging::Level::Info, "HalvernBroker service received control: 1"},
                          {logging::Level::Info, "HalvernBroker service stopping"},
                          {logging::Level::Info, "HalvernBroker service stopped"},
                      }));
}

// A broker that fails by itself (a configuration that does not load, a first connection that
// never comes) stops the service without waiting, with a service-specific exit code that the
// recovery actions count as a failure, and its reason in the event log.
TEST_F(ServiceHostTest, ARunnerThatFailsStopsTheServiceWithAFailure) {
  start(FakeRunner::Failing("connect: no route to host"));
  ASSERT_TRUE(finish());
  EXPECT_EQ(host_.States(), (std::vector<ServiceState>{ServiceState::StartPending, ServiceState::Running,
                                                       ServiceState::StopPending, ServiceState::Stopped}));
  EXPECT_EQ(logged(),
            (Messages{
                {logging::Level::Info, "HalvernBroker service starting"},
                {logging::Level::Info, "HalvernBroker service running"},
                {logging::Level::Error, "HalvernBroker runner exited with error: connect: no route to host"},
                {logging::Level::Info, "HalvernBroker service stopping"},
                {logging::Level::Info, "HalvernBroker service stopped"},
            }));
  EXPECT_TRUE(clock_.Sleeps().empty()) << "nothing to wait for";
  ASSERT_TRUE(host_.exit);
  EXPECT_TRUE(host_.exit->serviceSpecific);
  EXPECT_EQ(host_.exit->exitCode, 1u);
}

TEST_F(ServiceHostTest, ARunnerThatEndsWithoutErrorStopsTheServiceQuietly) {
  start([](const util::Context&) -> util::Status { return {}; });
  ASSERT_TRUE(finish());
  EXPECT_EQ(host_.States().back(), ServiceState::Stopped);
  EXPECT_FALSE(logs_.Find("HalvernBroker runner exited with error: "));
  for (const auto& r : logs_.Records()) EXPECT_EQ(r.level, logging::Level::Info) << r.message;
  ASSERT_TRUE(host_.exit);
  EXPECT_FALSE(host_.exit->serviceSpecific);
  EXPECT_EQ(host_.exit->exitCode, 0u);
}

// While the broker drains, the manager hears every 5 s (virtual) with a rising check point; after
// three minutes the service stops anyway.
TEST_F(ServiceHostTest, ASlowStopReportsProgressAndIsLeftAfterThreeMinutes) {
  start(runner_.IgnoringTheStop());
  host_.WaitFor(ServiceState::Running);
  host_.Send(platform::kControlStop);
  for (std::size_t n = 1; n <= 36; ++n) {
    // The nth sleep has begun once it is recorded and its sleeper waits.
    while (clock_.Sleeps().size() < n) std::this_thread::yield();
    clock_.WaitForSleepers(1);
    const auto last = host_.Reports().back();
    EXPECT_EQ(last, pending(ServiceState::StopPending, static_cast<std::uint32_t>(n)));
    clock_.Advance(5s);
  }
  // Stopped while the runner still runs; the handler joins it once it ends.
  host_.WaitFor(ServiceState::Stopped);
  runner_.Release();
  ASSERT_TRUE(finish());
  EXPECT_EQ(clock_.Sleeps(), std::vector<util::Clock::Duration>(36, 5s));
  EXPECT_EQ(host_.States().back(), ServiceState::Stopped);
  auto warning = logs_.Find("HalvernBroker runner did not stop within 3 minutes");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->level, logging::Level::Warn);
  EXPECT_EQ(logged().back().second, "HalvernBroker service stopped");
  ASSERT_TRUE(host_.exit);
  EXPECT_EQ(host_.exit->exitCode, 0u) << "it was asked to stop";
}

// A service has no console: the broker's own warnings and errors (a connection that keeps
// failing) reach the event log with their cause; its ordinary records do not.
TEST_F(ServiceHostTest, TheBrokersWarningsReachTheEventLog) {
  start([](const util::Context& ctx) -> util::Status {
    logging::Info("Connecting");
    logging::Warn("MQTT connection failed", {{"error", "connection refused"}});
    ctx.Wait();
    return {};
  });
  host_.WaitFor(ServiceState::Running);
  while (!logs_.Find("MQTT connection failed")) std::this_thread::yield();
  host_.Send(platform::kControlStop);
  ASSERT_TRUE(finish());
  std::vector<FakeHost::Event> warnings;
  for (const auto& e : host_.Events()) {
    if (e.type != platform::EventType::Information) warnings.push_back(e);
    EXPECT_EQ(e.message.find("Connecting"), std::string::npos);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].type, platform::EventType::Warning);
  EXPECT_TRUE(warnings[0].message.starts_with("MQTT connection failed\n")) << warnings[0].message;
  EXPECT_NE(warnings[0].message.find("error=\"connection refused\""), std::string::npos)
      << warnings[0].message;
}

// Without an event log the service runs all the same; the dispatcher's error is the result.
TEST_F(ServiceHostTest, WithoutEventLogAndWithADispatcherError) {
  host_.openError = util::Error("access denied");
  host_.dispatchError = util::Error("the service process could not connect to the service controller");
  start(runner_.UntilCancelled());
  host_.WaitFor(ServiceState::Running);
  host_.Send(platform::kControlStop);
  auto result = finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "the service process could not connect to the service controller");
  auto warning = logs_.Find("Could not open Windows event log; using stderr only");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->level, logging::Level::Warn);
  EXPECT_EQ(testing::LogCapture::Attr(*warning, "error"), "access denied");
  EXPECT_TRUE(host_.Events().empty());
  EXPECT_TRUE(logs_.Find("HalvernBroker service stopped"));
}

}  // namespace
}  // namespace halvern::app
