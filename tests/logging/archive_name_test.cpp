/*
 * Checks the name of an archived log in both directions: ArchiveFileName joins base, date, index
 * and extension, and ParseArchiveName takes such a name apart again when given the same base and
 * extension.
 */
#include "logging/archive_name.h"

#include <gtest/gtest.h>

namespace halvern::logging {
namespace {

using namespace std::chrono;

TEST(ArchiveName, FormatsBaseDateIndexAndExtension) {
  EXPECT_EQ(ArchiveFileName("halvern-broker", "2024-03-01", 0, ".log"), "halvern-broker-2024-03-01.0.log");
  EXPECT_EQ(ArchiveFileName("broker", "2024-03-01", 12, ""), "broker-2024-03-01.12");
}

// Everything between base and extension must be a real date, a full stop and a whole number. A
// longer base is no match: after "halvern-broker-" the name with "x-2024-03-01" has no date where
// one is due. The index may carry a sign, so "+3" gives 3 and "-1" gives -1, while twenty nines
// exceed 64 bits and are refused, not clipped.
TEST(ArchiveName, ParsesOnlyThisLogsArchives) {
  const struct {
    const char* name;
    const char* base;
    const char* ext;
    bool ok;
    year_month_day date;
    std::int64_t index;
  } cases[] = {
      {"halvern-broker-2024-03-01.0.log", "halvern-broker", ".log", true, 2024y / 3 / 1, 0},
      {"halvern-broker-2024-12-31.17.log", "halvern-broker", ".log", true, 2024y / 12 / 31, 17},
      {"halvern-broker-2024-02-29.+3.log", "halvern-broker", ".log", true, 2024y / 2 / 29, 3},
      {"halvern-broker-2024-02-29.-1.log", "halvern-broker", ".log", true, 2024y / 2 / 29, -1},
      {"broker-2024-03-01.2", "broker", "", true, 2024y / 3 / 1, 2},
      {"halvern-broker-2024-02-30.0.log", "halvern-broker", ".log", false, {}, 0},  // no such day
      {"halvern-broker-2023-02-29.0.log", "halvern-broker", ".log", false, {}, 0},
      {"halvern-broker-2024-3-01.0.log", "halvern-broker", ".log", false, {}, 0},
      {"halvern-broker-2024-03-01.log", "halvern-broker", ".log", false, {}, 0},  // no index
      {"halvern-broker-2024-03-01.x.log", "halvern-broker", ".log", false, {}, 0},
      {"halvern-broker-2024-03-01..log", "halvern-broker", ".log", false, {}, 0},
      {"halvern-broker-2024-03-01.0.txt", "halvern-broker", ".log", false, {}, 0},
      {"other-2024-03-01.0.log", "halvern-broker", ".log", false, {}, 0},
      {"halvern-broker-x-2024-03-01.0.log", "halvern-broker", ".log", false, {}, 0},
      {"halvern-broker.log", "halvern-broker", ".log", false, {}, 0},
      {"halvern-broker-2024-03-01.99999999999999999999.log", "halvern-broker", ".log", false, {}, 0},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseArchiveName(c.name, c.base, c.ext);
    // Stops the test on a mismatch, since reading an empty result below would be undefined.
    // Refused rows carry only filler for date and index.
    ASSERT_EQ(parsed.has_value(), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(parsed->date, c.date) << c.name;
    EXPECT_EQ(parsed->index, c.index) << c.name;
  }
}

}  // namespace
}  // namespace halvern::logging
