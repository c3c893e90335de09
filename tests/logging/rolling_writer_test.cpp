/*
 * Drives a rolling log writer through real files in a temporary directory, under a clock moved by
 * hand. Where a test needs files from an earlier run, it lays them out before making the writer,
 * then writes records and compares the active file and the archive directory with what is
 * expected. Several tests write exactly one megabyte, which fills the file to its limit, so that
 * one more byte forces a roll. A roll archives the content under its local date and an index, and
 * old archives are then pruned by age and total size.
 */
#include "logging/rolling_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "test_support.h"
#include "util/fake_clock.h"

namespace halvern::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LocalTimePoint;
using testing::ReadFile;
using testing::WriteFile;

constexpr std::int64_t kMB = 1048576;

class RollingWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ten hours east of UTC: local dates differ from UTC dates for part of each day.
    testing::SetTimeZone("XST-10");
    // The zone must be set first, because LocalTimePoint goes through mktime, which reads it. Noon
    // here is 02:00 UTC.
    clock_.Set(LocalTimePoint(2024, 3, 1, 12, 0, 0));
  }

  // The default cap of 1024 MB is far above what the tests write, so pruning by size happens only
  // where a test passes a smaller cap.
  std::shared_ptr<RollingWriter> make(int maxSizeMB = 1, int maxAgeDays = 7, std::int64_t cap = 1024 * kMB,
                                      const std::string& name = "halvern-broker.log") {
    return NewRollingWriter((dir_.Path() / "logs" / name).string(), maxSizeMB, maxAgeDays, cap, clock_);
  }

  // A failed ASSERT leaves only this helper, not the calling test, so the checks after the call
  // still run.
  void write(RollingWriter& w, const std::string& data) {
    const auto result = w.Write(data);
    ASSERT_TRUE(result.status.has_value()) << result.status.error().Text();
    ASSERT_EQ(result.written, data.size());
  }

  fs::path active() const { return dir_.Path() / "logs" / "halvern-broker.log"; }
  fs::path archived(const std::string& name) const { return dir_.Path() / "logs" / "archive" / name; }

  std::vector<std::string> archiveNames() const {
    std::vector<std::string> names;
    // With an error code, a missing archive directory gives an end iterator instead of an
    // exception, so "no archives yet" reads as an empty list.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_.Path() / "logs" / "archive", ec)) {
      names.push_back(e.path().filename().string());
    }
    // Directory order is unspecified; sorting lets the tests compare against a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir dir_;
  util::FakeClock clock_;
};

TEST_F(RollingWriterTest, RollsBySizeWithIncreasingIndexesAndNeverSplitsARecord) {
  auto w = make();
  const std::string big(2 * kMB, 'a');  // larger than the limit: goes whole into the empty file
  write(*w, big);
  EXPECT_EQ(fs::file_size(active()), big.size());
  EXPECT_TRUE(archiveNames().empty());

  // 524289 bytes: one fits the 1048576 limit, two make 1048578 and pass it by two bytes.
  const std::string half(kMB / 2 + 1, 'b');
  write(*w, half);   // roll 1: the big record is archived
  write(*w, half);   // roll 2: two halves exceed the limit
  write(*w, "c\n");  // fits beside the third half
  write(*w, half);   // roll 3
  EXPECT_EQ(archiveNames(),
            (std::vector<std::string>{"halvern-broker-2024-03-01.0.log", "halvern-broker-2024-03-01.1.log",
                                      "halvern-broker-2024-03-01.2.log"}));
  EXPECT_EQ(ReadFile(archived("halvern-broker-2024-03-01.0.log")), big);
  EXPECT_EQ(ReadFile(archived("halvern-broker-2024-03-01.1.log")), half);
  EXPECT_EQ(ReadFile(archived("halvern-broker-2024-03-01.2.log")), half + "c\n");
  EXPECT_EQ(ReadFile(active()), half);
}

TEST_F(RollingWriterTest, FirstRecordAfterLocalMidnightStartsANewFile) {
  auto w = make();
  clock_.Set(LocalTimePoint(2024, 3, 1, 23, 59, 59));
  write(*w, "day one\n");
  // Two seconds later the UTC date is still 1 March (14:00:01), so only a comparison of local
  // dates rolls here.
  clock_.Set(LocalTimePoint(2024, 3, 2, 0, 0, 1));
  write(*w, "day two\n");
  EXPECT_EQ(archiveNames(), std::vector<std::string>{"halvern-broker-2024-03-01.0.log"});
  EXPECT_EQ(ReadFile(archived("halvern-broker-2024-03-01.0.log")), "day one\n");
  EXPECT_EQ(ReadFile(active()), "day two\n");

  // Quiet for two days: the content keeps the date it was written on.
  clock_.Set(LocalTimePoint(2024, 3, 4, 9, 0, 0));
  // This write rolls the file, and the archive is named 2 March, neither the day of the roll nor
  // the day before it.
  write(*w, "day four\n");
  EXPECT_EQ(ReadFile(archived("halvern-broker-2024-03-02.0.log")), "day two\n");
}

TEST_F(RollingWriterTest, ExistingFileFromAnEarlierDayIsArchivedUnderItsModificationDate) {
  WriteFile(active(), "old run\n");
  // The time is set after the file is written, since writing would refresh it, and before the
  // writer is made.
  fs::last_write_time(active(), std::chrono::file_clock::from_sys(LocalTimePoint(2024, 2, 27, 23, 30, 0)));
  auto w = make();
  write(*w, "new run\n");
  EXPECT_EQ(archiveNames(), std::vector<std::string>{"halvern-broker-2024-02-27.0.log"});
  EXPECT_EQ(ReadFile(archived("halvern-broker-2024-02-27.0.log")), "old run\n");
  EXPECT_EQ(ReadFile(active()), "new run\n");
}

TEST_F(RollingWriterTest, ExistingFileFromTodayIsAppendedTo) {
  WriteFile(active(), "earlier today\n");
  // 00:30 local is 14:30 UTC on 29 February, so a writer comparing UTC dates would take this file
  // for yesterday's and archive it.
  fs::last_write_time(active(), std::chrono::file_clock::from_sys(LocalTimePoint(2024, 3, 1, 0, 30, 0)));
  auto w = make();
  write(*w, "now\n");
  EXPECT_TRUE(archiveNames().empty());
  EXPECT_EQ(ReadFile(active()), "earlier today\nnow\n");
}

TEST_F(RollingWriterTest, IndexFollowsTheHighestArchiveStillPresent) {
  WriteFile(archived("halvern-broker-2024-03-01.4.log"), "x");
  WriteFile(archived("halvern-broker-2024-02-29.9.log"), "other day");
  auto w = make();
  write(*w, std::string(kMB, 'a'));
  write(*w, "b");
  // Index 4 is the highest for 1 March, so the next is 5; the 9 belongs to another day and does
  // not count.
  EXPECT_TRUE(fs::exists(archived("halvern-broker-2024-03-01.5.log")));

  // A cap of 10 bytes: the size pass deletes the 1 MB archive, so the next roll of the same day
  // starts again at index 0.
  fs::remove_all(dir_.Path() / "logs");
  auto tiny = make(1, 7, 10);
  write(*tiny, std::string(kMB, 'a'));
  write(*tiny, "c");
  EXPECT_TRUE(archiveNames().empty());
  // The file holds one byte, so this record passes the limit and "c" is archived; at one byte it
  // stays under the cap of 10.
  write(*tiny, std::string(kMB, 'd'));
  EXPECT_EQ(archiveNames(), std::vector<std::string>{"halvern-broker-2024-03-01.0.log"});
  EXPECT_EQ(ReadFile(archived("halvern-broker-2024-03-01.0.log")), "c");
}

TEST_F(RollingWriterTest, PrunesByAgeKeepingTheCutoffDayAndLeavesForeignFilesAlone) {
  clock_.Set(LocalTimePoint(2024, 3, 10, 8, 0, 0));
  // With a maximum age of 7 days on 10 March, the cutoff is 3 March: that day stays and 2 March
  // goes. The others do not match the archive name pattern or hold no real date, so their age is
  // never judged.
  const std::vector<std::string> untouched = {
      "halvern-broker-2024-03-03.0.log",  // exactly on the cutoff day
      "halvern-broker-2024-02-30.0.log",  // no such date
      "other-2024-01-01.0.log",          "halvern-broker-2024-01-01.0.txt", "notes.txt",
  };
  for (const auto& name : untouched) WriteFile(archived(name), name);
  WriteFile(archived("halvern-broker-2024-03-02.0.log"), "too old");
  WriteFile(archived("halvern-broker-2024-01-01.3.log"), "much too old");
  // Its name and date would qualify for deletion; it stays because it is not a regular file.
  fs::create_directories(archived("halvern-broker-2024-01-02.0.log"));  // a directory, not an archive

  auto w = make();
  write(*w, std::string(kMB, 'a'));
  write(*w, "b");

  auto want = untouched;
  want.push_back("halvern-broker-2024-01-02.0.log");
  want.push_back("halvern-broker-2024-03-10.0.log");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(archiveNames(), want);
}

TEST_F(RollingWriterTest, PrunesOldestArchivesUntilTheTotalFitsTheCap) {
  WriteFile(archived("halvern-broker-2024-02-28.0.log"), std::string(400, 'x'));
  // Index 1 is written before index 0, so the file times contradict the indexes. The test expects
  // the index to decide the order within a day.
  WriteFile(archived("halvern-broker-2024-02-29.1.log"), std::string(400, 'y'));
  WriteFile(archived("halvern-broker-2024-02-29.0.log"), std::string(400, 'z'));
  WriteFile(archived("foreign.log"), std::string(5000, 'f'));  // never counted
  WriteFile(active(), std::string(400, 'a'));
  fs::last_write_time(active(), std::chrono::file_clock::from_sys(LocalTimePoint(2024, 3, 1, 1, 0, 0)));

  // Four archives of 400 bytes after the roll; a cap of 1024 keeps the newest two.
  auto w = make(1, 7, 1024);
  // 400 bytes plus 1 MB pass the limit, so this single write rolls. The total of 1600 falls to
  // 1200 without 02-28.0 and to 800 without 02-29.0, which fits 1024.
  write(*w, std::string(kMB, 'b'));
  EXPECT_EQ(archiveNames(), (std::vector<std::string>{"foreign.log", "halvern-broker-2024-02-29.1.log",
                                                      "halvern-broker-2024-03-01.0.log"}));
}

TEST_F(RollingWriterTest, FailedRollKeepsWritingAndPausesRetriesForSixtySeconds) {
  WriteFile(dir_.Path() / "logs" / "archive", "a file where the archive directory belongs");
  auto w = make();
  write(*w, std::string(kMB, 'a'));
  write(*w, "b");  // roll fails: the record goes to the active file past its limit
  EXPECT_EQ(fs::file_size(active()), static_cast<std::uintmax_t>(kMB + 1));

  // The obstacle is gone, yet the next write must not try to roll until the pause is over.
  fs::remove(dir_.Path() / "logs" / "archive");
  clock_.Advance(59s);
  write(*w, "c");  // still paused
  EXPECT_FALSE(fs::exists(dir_.Path() / "logs" / "archive"));
  EXPECT_EQ(fs::file_size(active()), static_cast<std::uintmax_t>(kMB + 2));

  // Exactly 60 seconds after the failed roll the retry is allowed, so the bound is inclusive.
  clock_.Advance(1s);
  write(*w, "d");
  EXPECT_EQ(archiveNames(), std::vector<std::string>{"halvern-broker-2024-03-01.0.log"});
  // The records written during the pause are archived with the rest; none is lost.
  EXPECT_EQ(ReadFile(archived("halvern-broker-2024-03-01.0.log")), std::string(kMB, 'a') + "bc");
  EXPECT_EQ(ReadFile(active()), "d");
}

TEST_F(RollingWriterTest, FileWithoutExtensionGivesArchivesWithoutExtension) {
  auto w = make(1, 7, 1024 * kMB, "broker");
  write(*w, std::string(kMB, 'a'));
  write(*w, "b");
  EXPECT_EQ(archiveNames(), std::vector<std::string>{"broker-2024-03-01.0"});
}

TEST_F(RollingWriterTest, OpenFailureIsReportedAndRetriedOnTheNextWrite) {
  WriteFile(dir_.Path() / "logs", "a file where the log directory belongs");
  auto w = make();
  // Calls Write directly, because the write helper asserts success. Making the writer did not
  // fail, so the error surfaces only here.
  const auto failed = w->Write("lost\n");
  EXPECT_FALSE(failed.status.has_value());
  EXPECT_EQ(failed.written, 0u);

  fs::remove(dir_.Path() / "logs");
  write(*w, "kept\n");
  // The record of the failed write is not kept for later: only the new one reaches the file.
  EXPECT_EQ(ReadFile(active()), "kept\n");
  EXPECT_TRUE(w->Close().has_value());
}

}  // namespace
}  // namespace halvern::logging
