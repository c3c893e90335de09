// A sink that cannot keep up costs records, never the caller's time; what is held back under a
// quiet mutex goes out on release; no attribute makes a record huge.
#include "logging/queued_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <future>
#include <mutex>
#include <thread>

#include "logging/handler.h"
#include "logging/setup.h"
#include "support/log_capture.h"
#include "test_support.h"

namespace halvern::logging {
namespace {

using namespace std::chrono_literals;
using halvern::testing::LogCapture;

// A sink that blocks every write until it is opened, as a paused terminal does.
class GatedWriter : public Writer {
 public:
  WriteResult Write(std::string_view data) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
    out_ += data;
    return {data.size(), {}};
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::string Out() {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::string out_;
};

TEST(QueuedWriterTest, AStalledSinkDropsAndCountsRecordsAndReportsThemOnceItRecovers) {
  LogCapture logs;
  auto sink = std::make_shared<GatedWriter>();
  QueuedWriter queued("stdout", sink, 100);
  const std::string record(30, 'r');
  int accepted = 0;
  // The first record may already be in the sink's (blocked) hands; three more fill the queue.
  for (int i = 0; i < 10; ++i) accepted += queued.Write(record).status ? 1 : 0;
  EXPECT_GE(accepted, 3);
  EXPECT_LE(accepted, 4);
  EXPECT_FALSE(logs.Find("Log records dropped")) << "not while the sink is still stuck";

  sink->Open();
  ASSERT_TRUE(queued.Flush(20s));
  EXPECT_EQ(sink->Out().size(), record.size() * static_cast<std::size_t>(accepted));
  for (int i = 0; i < 200 && !logs.Find("Log records dropped"); ++i) std::this_thread::sleep_for(10ms);
  auto notice = logs.Find("Log records dropped");
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->level, Level::Warn);
  EXPECT_EQ(LogCapture::Attr(*notice, "sink"), "stdout");
  EXPECT_EQ(LogCapture::Attr(*notice, "dropped"), std::to_string(10 - accepted));
}

// Standard output is a pipe that nobody reads: without the queues the first full pipe buffer
// would block the logging thread, and with it the file.
TEST(QueuedWriterTest, UnreadStandardOutputNeitherBlocksTheCallerNorTheFile) {
  testing::TempDir dir;
  ::signal(SIGPIPE, SIG_IGN);  // as the broker does
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::fflush(stdout);
  const int savedStdout = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  auto previous = Default();
  const std::string path = (dir.Path() / "broker.log").string();
  logging::Setup(Level::Info, path, false, 100, 7, 1024);

  auto logged = std::async(std::launch::async, [] {
    for (int i = 0; i < 20000; ++i) Info("A record of some length to fill the pipe", {{"n", i}});
  });
  const bool finished = logged.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(finished) << "logging waited for standard output";
  if (!finished) {
    ::close(fds[0]);  // writes fail from now on, so that the test can end
    fds[0] = -1;
    logged.wait();
  }

  bool complete = false;
  for (int i = 0; i < 2000 && !complete; ++i) {
    complete = testing::ReadFile(path).find("n=19999\n") != std::string::npos;
    if (!complete) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(complete) << "the file got every record while standard output was stuck";

  if (fds[0] >= 0) ::close(fds[0]);  // the stuck writer fails now, and the handler can go
  SetDefault(previous);
  std::fflush(stdout);
  ::dup2(savedStdout, STDOUT_FILENO);
  ::close(savedStdout);
  ::close(fds[1]);
}

TEST(QuietMutexTest, RecordsLoggedWhileHeldGoOutOnReleaseInOrder) {
  LogCapture logs;
  QuietMutex outer, inner;
  {
    std::lock_guard a(outer);
    Info("first");
    {
      std::lock_guard b(inner);
      Info("second");
    }
    EXPECT_TRUE(logs.Records().empty()) << "held while the outer lock is";
  }
  const auto records = logs.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "first");
  EXPECT_EQ(records[1].message, "second");
  Info("third");
  EXPECT_EQ(logs.Records().size(), 3u) << "no lock held: out at once";
}

TEST(AttributeLengthTest, LongTextIsCutWithItsLengthAndShortTextStays) {
  LogCapture logs;
  const std::string longText = std::string(kMaxAttrBytes - 1, 'a') + "\xc3\xa9" + std::string(170000, 'b');
  Info("m", {{"short", "kept"},
             {"long", longText},
             {"group", Group{{"inner", longText}}},
             {"rendered", Rendered{longText, "\"" + longText + "\""}}});
  const auto record = logs.Find("m");
  ASSERT_TRUE(record);
  const std::string cut = std::string(kMaxAttrBytes - 1, 'a') +
                          "...[cut: " + std::to_string(longText.size()) +
                          " bytes]";  // the split character goes whole
  EXPECT_EQ(LogCapture::Attr(*record, "short"), "kept");
  EXPECT_EQ(LogCapture::Attr(*record, "long"), cut);
  EXPECT_EQ(std::get<std::string>(std::get<Group>(record->attrs[2].value)[0].value), cut);
  EXPECT_EQ(LogCapture::Attr(*record, "rendered"), cut);
}

TEST(FirstNamesTest, ShowsTheFirstNamesAndCountsTheRest) {
  EXPECT_EQ(std::get<std::string>(FirstNames("keys", {"A", "B"}).value), "A, B");
  EXPECT_EQ(std::get<std::string>(FirstNames("keys", {"A", "B", "C", "D"}, 2).value), "A, B and 2 more");
  EXPECT_EQ(std::get<std::string>(FirstNames("keys", {}).value), "");
}

}  // namespace
}  // namespace halvern::logging
