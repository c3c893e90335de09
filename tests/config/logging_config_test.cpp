#include <gtest/gtest.h>

#include "config/config.h"
#include "config_fixture.h"

namespace halvern::config::test {
namespace {

const char kFile[] = R"(
config:
  version: abc
  logging:
    level: warn
    format: json
    file: logs/file.log
    max_size_mb: 10
    max_age_days: 3
    total_size_cap_mb: 50
    log_decoded_environment: true
    colour: never
)";

// The logging loader knows only config.logging: a bad "version" elsewhere does not disturb it.
TEST_F(ConfigTest, LoggingSectionIsReadFromTheFile) {
  LoggingConfig lc = LoadLoggingConfig(writeConfig(kFile), EnvOf({}));
  EXPECT_EQ(lc.level, "warn");
  EXPECT_EQ(lc.format, "json");
  EXPECT_EQ(lc.file, "logs/file.log");
  EXPECT_EQ(lc.maxSizeMB, 10);
  EXPECT_EQ(lc.maxAgeDays, 3);
  EXPECT_EQ(lc.totalSizeCapMB, 50);
  EXPECT_TRUE(lc.logDecodedEnvironment);
  EXPECT_TRUE(log_->Records().empty()) << "logging is not set up yet when this runs";
}

TEST_F(ConfigTest, LoggingVariablesOverrideAndBadNumbersAreIgnored) {
  LoggingConfig lc =
      LoadLoggingConfig(writeConfig(kFile), EnvOf({
                                                {"HALVERN_BROKER_LOG_LEVEL", " debug "},
                                                {"HALVERN_BROKER_LOG_FORMAT", "text"},
                                                {"HALVERN_BROKER_LOG_FILE", "  "},
                                                {"HALVERN_BROKER_LOG_MAX_SIZE_MB", "abc"},
                                                {"HALVERN_BROKER_LOG_MAX_AGE_DAYS", " -2 "},
                                                {"HALVERN_BROKER_LOG_TOTAL_SIZE_CAP_MB", "1e3"},
                                                {"HALVERN_BROKER_LOG_DECODED_ENVIRONMENT", "F"},
                                            }));
  EXPECT_EQ(lc.level, "debug");
  EXPECT_EQ(lc.format, "text");
  EXPECT_EQ(lc.file, "logs/file.log");
  EXPECT_EQ(lc.maxSizeMB, 10);
  EXPECT_EQ(lc.maxAgeDays, -2) << "raw value; the logging set-up substitutes the default";
  EXPECT_EQ(lc.totalSizeCapMB, 50);
  EXPECT_FALSE(lc.logDecodedEnvironment);
}

TEST_F(ConfigTest, DecodedEnvironmentVariableSpellings) {
  const std::pair<const char*, bool> cases[] = {
      {"1", true},    {"t", true},     {"T", true},   {"TRUE", true}, {"true", true}, {"True", true},
      {"yes", false}, {"tRuE", false}, {"on", false}, {"2", false},   {"0", false},   {"False", false},
  };
  for (const auto& [value, want] : cases) {
    LoggingConfig lc = LoadLoggingConfig((dir_ / "absent.yml").string(),
                                         EnvOf({{"HALVERN_BROKER_LOG_DECODED_ENVIRONMENT", value}}));
    EXPECT_EQ(lc.logDecodedEnvironment, want) << value;
  }
}

// A file that does not parse gives the empty record plus the variables, silently.
TEST_F(ConfigTest, BrokenFileGivesEmptyLoggingSection) {
  for (const char* yaml :
       {"config: [unclosed\n", "config:\n  logging:\n    max_size_mb: big\n    level: warn\n",
        "config:\n  logging: verbose\n", "- a\n"}) {
    SCOPED_TRACE(yaml);
    LoggingConfig lc = LoadLoggingConfig(writeConfig(yaml), EnvOf({{"HALVERN_BROKER_LOG_FORMAT", "json"}}));
    EXPECT_EQ(lc.level, "");
    EXPECT_EQ(lc.maxSizeMB, 0);
    EXPECT_EQ(lc.format, "json");
  }
  LoggingConfig lc = LoadLoggingConfig(dir_.Path().string(), EnvOf({}));
  EXPECT_EQ(lc.file, "") << "an unreadable path is passed over too";
}

}  // namespace
}  // namespace halvern::config::test
