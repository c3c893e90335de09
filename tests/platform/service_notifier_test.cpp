/*
 * Binds a datagram receiver in systemd's place and checks which messages the notifier sends to it.
 * A controllable clock drives the watchdog, so ping times are exact. Settings are passed directly
 * in the first tests and read from the environment in the last.
 */
#include "platform/service_notifier.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/posix/systemd_notifier.h"
#include "support/notify_socket.h"
#include "support/recording_clock.h"
#include "support/temp_dir.h"
#include "util/fake_clock.h"

namespace halvern::platform {
namespace {

using halvern::testing::NotifySocket;
using namespace std::chrono_literals;

using halvern::testing::RecordingClock;

TEST(ServiceNotifier, ReadyAndStoppingAreSentOnce) {
  testing::TempDir dir;
  // Covers both address forms: a socket file, and a leading "@" for Linux's abstract namespace.
  // Abstract names have no directory to keep them apart, so the process id does that.
  for (const std::string& address :
       {(dir / "notify").string(), "@halvern-notify-" + std::to_string(::getpid())}) {
    SCOPED_TRACE(address);
    NotifySocket systemd(address);
    util::FakeClock clock;
    auto notifier = NewSystemdNotifier(address, {}, clock);
    notifier->Ready();
    notifier->Ready();
    notifier->Stopping();
    notifier->Stopping();
    EXPECT_EQ(systemd.Receive(), "READY=1");
    EXPECT_EQ(systemd.Receive(), "STOPPING=1");
    // Destroyed before the final check so that a message sent during teardown would be caught too.
    notifier.reset();
    EXPECT_TRUE(systemd.Pending().empty());
  }
}

TEST(ServiceNotifier, WatchdogPingsAtHalfTheInterval) {
  testing::TempDir dir;
  NotifySocket systemd((dir / "notify").string());
  RecordingClock clock;
  auto notifier = NewSystemdNotifier(systemd.Address(), 10s, clock);
  for (int i = 0; i < 2; ++i) {
    // Advancing before the watchdog is asleep would move time past no sleeper, and the expected
    // ping might not come.
    clock.WaitForSleepers(1);
    clock.Advance(5s);
    EXPECT_EQ(systemd.Receive(), "WATCHDOG=1");
  }
  // The third sleep is under way when the notifier goes, hence three sleeps but two pings.
  clock.WaitForSleepers(1);
  notifier.reset();
  EXPECT_EQ(clock.Sleeps(), std::vector<util::Clock::Duration>(3, 5s));
  EXPECT_TRUE(systemd.Pending().empty()) << "no ping once the notifier is gone";
}

// systemd passes the socket and the watchdog interval in the environment.
TEST(ServiceNotifier, TakesItsSettingsFromTheEnvironment) {
  testing::TempDir dir;
  NotifySocket systemd((dir / "notify").string());
  setenv("NOTIFY_SOCKET", systemd.Address().c_str(), 1);
  setenv("WATCHDOG_USEC", "3000000", 1);
  // systemd's protocol addresses the watchdog to one process, so the id must be this one's.
  setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
  RecordingClock clock;
  auto notifier = NewServiceNotifier(clock);
  notifier->Ready();
  EXPECT_EQ(systemd.Receive(), "READY=1");
  clock.WaitForSleepers(1);
  // 3,000,000 µs are 3 s, and half of that is 1.5 s.
  EXPECT_EQ(clock.Sleeps(), std::vector<util::Clock::Duration>{1500ms});
  notifier.reset();

  // The watchdog variables stay set, so the missing socket alone must silence the notifier.
  unsetenv("NOTIFY_SOCKET");
  NewServiceNotifier(clock)->Ready();
  EXPECT_TRUE(systemd.Pending().empty()) << "without NOTIFY_SOCKET nothing is sent";
}

}  // namespace
}  // namespace halvern::platform
