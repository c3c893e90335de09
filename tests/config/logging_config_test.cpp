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
  LoggingConfig lc = LoadLoggingConfig(WriteConfig(kFile), EnvOf({}));
  EXPECT_EQ(lc.Level, "warn");
  EXPECT_EQ(lc.Format, "json");
  EXPECT_EQ(lc.File, "logs/file.log");
  EXPECT_EQ(lc.MaxSizeMB, 10);
  EXPECT_EQ(lc.MaxAgeDays, 3);
  EXPECT_EQ(lc.TotalSizeCapMB, 50);
  EXPECT_TRUE(lc.LogDecodedEnvironment);
  EXPECT_TRUE(log_->Records().empty()) << "logging is not set up yet when this runs";
}

TEST_F(ConfigTest, LoggingVariablesOverrideAndBadNumbersAreIgnored) {
  LoggingConfig lc =
      LoadLoggingConfig(WriteConfig(kFile), EnvOf({
                                                {"HALVERN_BROKER_LOG_LEVEL", " debug "},
                                                {"HALVERN_BROKER_LOG_FORMAT", "text"},
                                                {"HALVERN_BROKER_LOG_FILE", "  "},
                                                {"HALVERN_BROKER_LOG_MAX_SIZE_MB", "abc"},
                                                {"HALVERN_BROKER_LOG_MAX_AGE_DAYS", " -2 "},
                                                {"HALVERN_BROKER_LOG_TOTAL_SIZE_CAP_MB", "1e3"},
                                                {"HALVERN_BROKER_LOG_DECODED_ENVIRONMENT", "F"},
                                            }));
  EXPECT_EQ(lc.Level, "debug");
  EXPECT_EQ(lc.Format, "text");
  EXPECT_EQ(lc.File, "logs/file.log");
  EXPECT_EQ(lc.MaxSizeMB, 10);
  EXPECT_EQ(lc.MaxAgeDays, -2) << "raw value; the logging set-up substitutes the default";
  EXPECT_EQ(lc.TotalSizeCapMB, 50);
  EXPECT_FALSE(lc.LogDecodedEnvironment);
}

TEST_F(ConfigTest, DecodedEnvironmentVariableSpellings) {
  const std::pair<const char*, bool> cases[] = {
      {"1", true},    {"t", true},     {"T", true},   {"TRUE", true}, {"true", true}, {"True", true},
      {"yes", false}, {"tRuE", false}, {"on", false}, {"2", false},   {"0", false},   {"False", false},
  };
  for (const auto& [value, want] : cases) {
    LoggingConfig lc = LoadLoggingConfig((dir_ / "absent.yml").string(),
                                         EnvOf({{"HALVERN_BROKER_LOG_DECODED_ENVIRONMENT", value}}));
    EXPECT_EQ(lc.LogDecodedEnvironment, want) << value;
  }
}

// A file that does not parse gives the empty record plus the variables, silently.
TEST_F(ConfigTest, BrokenFileGivesEmptyLoggingSection) {
  for (const char* yaml :
       {"config: [unclosed\n", "config:\n  logging:\n    max_size_mb: big\n    level: warn\n",
        "config:\n  logging: verbose\n", "- a\n"}) {
    SCOPED_TRACE(yaml);
    LoggingConfig lc = LoadLoggingConfig(WriteConfig(yaml), EnvOf({{"HALVERN_BROKER_LOG_FORMAT", "json"}}));
    EXPECT_EQ(lc.Level, "");
    EXPECT_EQ(lc.MaxSizeMB, 0);
    EXPECT_EQ(lc.Format, "json");
  }
  LoggingConfig lc = LoadLoggingConfig(dir_.path().string(), EnvOf({}));
  EXPECT_EQ(lc.File, "") << "an unreadable path is passed over too";
}

}  // namespace
}  // namespace halvern::config::test
