// A process out of file descriptors: starting a client or making a caller's waiter fails with an
// error the caller can report, never with an exception that would end the process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "mqtt5/client.h"
#include "mqtt5/waiter.h"

namespace halvern::mqtt5 {
namespace {

// Takes every descriptor but `spare` under a low limit; the destructor gives them back.
class Exhausted {
 public:
  explicit Exhausted(int spare) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 256);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    for (int k = 0; k < spare && !held_.empty(); ++k) Release();
  }
  ~Exhausted() {
    while (!held_.empty()) Release();
  }
  void Release() {
    ::close(held_.back());
    held_.pop_back();
  }

 private:
  std::vector<int> held_;
};

ClientOptions unreachable() {
  ClientOptions o;
  o.server.host = "127.0.0.1";
  o.server.port = 9;
  o.server.tls = false;
  o.clientId = "exhausted";
  o.backoff = [](int) { return std::chrono::milliseconds(50); };
  return o;
}

// UBSan's vptr check probes memory through a pipe of its own and, with no descriptor left, reports
// a fault that is not there; the default and TSan builds run these tests.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_WITHOUT_DESCRIPTORS_FOR_SANITIZER() GTEST_SKIP() << "the sanitizer needs descriptors of its own"
#else
#define SKIP_WITHOUT_DESCRIPTORS_FOR_SANITIZER() (void)0
#endif

// Each case runs in a child of its own: the descriptors taken are the whole process's.
TEST(DescriptorExhaustionTest, ClientStartFailsWithAnErrorAtEveryShortage) {
  SKIP_WITHOUT_DESCRIPTORS_FOR_SANITIZER();
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
  enum Outcome { Started = 0, Unnamed = 1, NoEventLoop = 10, NoEpollSet = 11 };
  std::set<int> seen;
  const auto recorded = [&seen](int status) {
    if (!WIFEXITED(status)) return false;
    seen.insert(WEXITSTATUS(status));
    return WEXITSTATUS(status) != Unnamed;
  };
  // From none to enough: asio's event loop, then the watch's epoll set, then a started client.
  for (int spare = 0; spare <= 8; ++spare) {
    SCOPED_TRACE(spare);
    EXPECT_EXIT(
        {
          Exhausted exhausted(spare);
          auto client = Client::Start(unreachable(), {}, util::Context::Background());
          if (client) {
            client->reset();
            std::_Exit(Started);
          }
          const std::string text = client.error().Text();
          if (text.starts_with("start MQTT client: create epoll set: ")) std::_Exit(NoEpollSet);
          std::_Exit(text.starts_with("start MQTT client: ") ? NoEventLoop : Unnamed);
        },
        recorded, "");
  }
  EXPECT_EQ(seen, (std::set<int>{Started, NoEventLoop, NoEpollSet}));
}

TEST(DescriptorExhaustionTest, AWaiterThatCannotBeMadeIsAnErrorAndIsTriedAgain) {
  SKIP_WITHOUT_DESCRIPTORS_FOR_SANITIZER();
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
  EXPECT_EXIT(
      {
        Exhausted exhausted(0);
        auto none = Waiter::ForThisThread();
        if (Waiter::kWatchesSockets) {
          if (none || none.error().Text() != "create wake-up eventfd: Too many open files") std::_Exit(1);
          if (Waiter::OfThisThread() != nullptr) std::_Exit(2);
        }
        exhausted.Release();
        auto made = Waiter::ForThisThread();
        if (!made || Waiter::OfThisThread() != made->get()) std::_Exit(3);
        auto again = Waiter::ForThisThread();
        std::_Exit(again && *again == *made ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace halvern::mqtt5
