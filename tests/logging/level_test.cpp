/*
 * Checks the conversion between level names and numbers, where an optional signed offset reaches
 * the values between and beyond the four names. ParseLevel reports failure in a status beside the
 * level, and LevelName must give text that it reads back.
 */
#include "logging/level.h"

#include <gtest/gtest.h>

namespace halvern::logging {
namespace {

// The offset is decimal even with leading zeros: "warn+007" is 4 + 7 = 11. Empty text means Info
// and is no error.
TEST(ParseLevel, AcceptsNamesInAnyCaseWithOffsets) {
  const struct {
    const char* text;
    int want;
  } cases[] = {
      {"", 0},           {"debug", -4}, {"INFO", 0},      {"Info", 0},   {"warn", 4},
      {"WARN", 4},       {"ERROR", 8},  {"ERROR+1", 9},   {"WARN+2", 6}, {"info-4", -4},
      {"DEBUG-10", -14}, {"iNfO+0", 0}, {"warn+007", 11},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseLevel(c.text);
    EXPECT_TRUE(parsed.status.has_value()) << c.text;
    EXPECT_EQ(static_cast<int>(parsed.level), c.want) << c.text;
  }
}

TEST(ParseLevel, RefusesOtherTextAndReturnsInfo) {
  for (const char* text : {"WARNING", "information", "INFO+", "INFO-", "INFO+x", "INFO+1x", " info", "info ",
                           "INFO +1", "+1", "4", "INFO++1", "INFO+99999999999999999999"}) {
    const auto parsed = ParseLevel(text);
    ASSERT_FALSE(parsed.status.has_value()) << text;
    // The level is usable even after a failure.
    EXPECT_EQ(parsed.level, Level::Info) << text;
  }
  const auto parsed = ParseLevel("WARNING");
  EXPECT_EQ(parsed.status.error().Text(), "unknown log level \"WARNING\"");
}

// Counts up from the nearest name at or below the level, so 7 is WARN+3, not ERROR-1. Only below
// DEBUG is the offset negative: -6 is DEBUG-2.
TEST(LevelName, UsesLowerNameWithSignedOffset) {
  const struct {
    int level;
    const char* want;
  } cases[] = {
      {-4, "DEBUG"},   {0, "INFO"},   {4, "WARN"},     {8, "ERROR"},    {2, "INFO+2"},
      {-1, "DEBUG+3"}, {7, "WARN+3"}, {12, "ERROR+4"}, {-6, "DEBUG-2"},
  };
  for (const auto& c : cases) EXPECT_EQ(LevelName(static_cast<Level>(c.level)), c.want) << c.level;
}

TEST(LevelName, RoundTripsThroughParseLevel) {
  for (int level = -10; level <= 14; ++level) {
    const auto parsed = ParseLevel(LevelName(static_cast<Level>(level)));
    ASSERT_TRUE(parsed.status.has_value()) << level;
    EXPECT_EQ(static_cast<int>(parsed.level), level);
  }
}

}  // namespace
}  // namespace halvern::logging
