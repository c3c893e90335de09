/*
 * Sends records through a handler and examines what reaches the sink: which levels pass, in which
 * format, and whether records from several threads stay whole. SlowWriter collects the output in
 * memory; the test of the default sink instead points the process's standard error at a file while
 * it runs.
 */
#include "logging/handler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <thread>
#include <vector>

#include "test_support.h"

namespace halvern::logging {
namespace {

// Appends each record in two halves with a yield between, without a lock of its own: records
// handed over concurrently would interleave here unless the handler serialises them.
class SlowWriter : public Writer {
 public:
  WriteResult Write(std::string_view data) override {
    const std::size_t half = data.size() / 2;
    out += data.substr(0, half);
    std::this_thread::yield();
    out += data.substr(half);
    return {data.size(), {}};
  }
  std::string out;
};

// The line break that ends the text yields no empty last element, so the size equals the number of
// records.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

TEST(Handler, FiltersBelowTheMinimumAndPicksTheFormat) {
  testing::SetTimeZone("UTC0");
  const auto t = std::chrono::system_clock::from_time_t(1709298309);  // 2024-03-01 13:05:09 UTC
  for (Format format : {Format::Text, Format::JSON}) {
    auto out = std::make_shared<SlowWriter>();
    auto h = NewHandler(out, format, Level::Warn);
    EXPECT_FALSE(h->Enabled(Level::Info));
    // 5 has no name of its own, being one above Warn; the filter compares numbers.
    EXPECT_TRUE(h->Enabled(static_cast<Level>(5)));
    // Handle must filter by itself, even if the caller never asked Enabled: the comparison below
    // allows for the second record only.
    h->Handle({t, Level::Info, "dropped", {}});
    h->Handle({t, Level::Error, "kept", {{"n", 1}}});
    EXPECT_EQ(out->out, format == Format::Text
                            ? "time=2024-03-01T13:05:09.000Z level=ERROR msg=kept n=1\n"
                            : R"({"time":"2024-03-01T13:05:09Z","level":"ERROR","msg":"kept","n":1})"
                              "\n");
  }
}

TEST(Handler, DefaultSinkWritesInfoAndAboveAsTextToStandardError) {
  testing::TempDir dir;
  const auto captured = dir.Path() / "stderr.txt";
  // Empties the buffer first, so that earlier output still goes to the real stream. The duplicate
  // descriptor keeps that stream open while stderr points at the file.
  std::fflush(stderr);
  const int saved = ::dup(2);
  ASSERT_TRUE(std::freopen(captured.c_str(), "w", stderr));
  auto h = NewStderrHandler();
  const auto t = std::chrono::system_clock::now();
  h->Handle({t, Level::Debug, "hidden", {}});
  h->Handle({t, Level::Info, "shown", {{"k", "v"}}});
  // Must come before the descriptor is restored, or buffered text would go to the real stream and
  // be absent from the file read below.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  const std::string out = testing::ReadFile(captured);
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  // Searching backwards from position 0 can match only at the very start, so this asks whether the
  // output begins with "time=".
  EXPECT_EQ(out.rfind("time=", 0), 0u) << out;
  EXPECT_NE(out.find(" level=INFO msg=shown k=v\n"), std::string::npos) << out;
}

TEST(Handler, ConcurrentRecordsNeverInterleave) {
  auto out = std::make_shared<SlowWriter>();
  auto h = NewHandler(out, Format::Text, Level::Debug);
  constexpr int kThreads = 4;
  constexpr int kRecords = 50;
  {
    // The threads join when this block ends, so the output is read below without a lock after the
    // last write.
    std::vector<std::jthread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&h, t] {
        for (int i = 0; i < kRecords; ++i) {
          h->Handle({std::chrono::system_clock::now(), Level::Info, "tick", {{"thread", t}, {"i", i}}});
        }
      });
    }
  }
  const auto all = lines(out->out);
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kRecords));
  // The next number due from each thread. Threads may mix in any order, but each one's own records
  // must run from 0 to 49 without a gap.
  std::vector<int> next(kThreads, 0);
  for (const auto& line : all) {
    const auto at = line.find(" level=INFO msg=tick thread=");
    ASSERT_NE(at, std::string::npos) << line;
    int thread = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + at, " level=INFO msg=tick thread=%d i=%d", &thread, &i), 2) << line;
    ASSERT_EQ(i, next[thread]++) << "records of one thread out of order: " << line;
  }
}

}  // namespace
}  // namespace halvern::logging
