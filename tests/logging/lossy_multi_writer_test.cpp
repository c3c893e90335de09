/*
 * Checks that a LossyMultiWriter hands each record to its sinks in turn and reports full success
 * whatever they return. The recording sinks append to one shared string, which shows both their
 * order and what each of them took.
 */
#include "logging/lossy_multi_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace halvern::logging {
namespace {

// Records what it is given; accepts at most `limit` bytes and can report an error.
class RecordingWriter : public Writer {
 public:
  RecordingWriter(std::string* log, std::string name, std::size_t limit, bool fail)
      : log_(log), name_(std::move(name)), limit_(limit), fail_(fail) {}

  // Logs even when it takes nothing or fails, so a sink that was called can be told from one that
  // was skipped.
  WriteResult Write(std::string_view data) override {
    const std::size_t n = std::min(limit_, data.size());
    *log_ += name_ + ":" + std::string(data.substr(0, n)) + ";";
    if (fail_) return {n, util::Fail("sink broken")};
    return {n, {}};
  }

 private:
  std::string* log_;
  std::string name_;
  std::size_t limit_;
  bool fail_;
};

TEST(LossyMultiWriter, FailingOrShortSinksNeverStopTheOthers) {
  const struct {
    std::size_t firstLimit;
    bool firstFails;
  } cases[] = {{0, true}, {3, true}, {3, false}, {100, false}};
  for (const auto& c : cases) {
    std::string log;
    LossyMultiWriter w({std::make_shared<RecordingWriter>(&log, "stdout", c.firstLimit, c.firstFails),
                        std::make_shared<RecordingWriter>(&log, "file", 100, false)});
    const auto result = w.Write("record\n");
    // All 7 bytes of "record\n" count as written, even where the first sink took 0 or 3 of them.
    EXPECT_EQ(result.written, 7u);
    EXPECT_TRUE(result.status.has_value());
    EXPECT_EQ(log, "stdout:" + std::string("record\n").substr(0, c.firstLimit) + ";file:record\n;");
  }
}

TEST(LossyMultiWriter, SecondSinkFailingIsHiddenToo) {
  std::string log;
  LossyMultiWriter w({std::make_shared<RecordingWriter>(&log, "stdout", 100, false),
                      std::make_shared<RecordingWriter>(&log, "file", 0, true)});
  const auto result = w.Write("r");
  EXPECT_EQ(result.written, 1u);
  EXPECT_TRUE(result.status.has_value());
  // "file:;" proves that the failing sink was called, though it accepted no bytes.
  EXPECT_EQ(log, "stdout:r;file:;");
}

}  // namespace
}  // namespace halvern::logging
