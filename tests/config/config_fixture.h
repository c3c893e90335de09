#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "logging/logger.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace halvern::config::test {

// An environment made of the given variables only.
inline EnvLookup EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// A temporary directory with a config file in it and the log records of the test.
class ConfigTest : public ::testing::Test {
 protected:
  std::string writeConfig(const std::string& yaml) {
    halvern::testing::WriteFile(path(), yaml);
    return path();
  }
  std::string path() const { return (dir_ / "broker-config.yml").string(); }

  Config mustLoad(const std::string& yaml, std::map<std::string, std::string> env = {}) {
    auto cfg = Load(writeConfig(yaml), EnvOf(std::move(env)));
    if (!cfg) ADD_FAILURE() << cfg.error().Text();
    return cfg.value_or(Config{});
  }

  halvern::testing::TempDir dir_;
  std::optional<halvern::testing::LogCapture> log_{std::in_place};
};

}  // namespace halvern::config::test
