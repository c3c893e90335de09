#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "logging/logger.h"
#include "support/temp_dir.h"

namespace halvern::config::test {

// An environment made of the given variables only.
inline EnvLookup EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// Keeps every record logged while it is installed as the process-wide handler.
class CapturingHandler : public logging::Handler {
 public:
  bool Enabled(logging::Level) const override { return true; }
  void Handle(const logging::Record& record) override {
    std::lock_guard lock(mu_);
    records_.push_back(record);
  }
  std::vector<logging::Record> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  std::mutex mu_;
  std::vector<logging::Record> records_;
};

// A temporary directory with a config file in it and the log records of the test.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = logging::Default();
    logging::SetDefault(log_);
  }
  void TearDown() override { logging::SetDefault(previous_); }

  std::string WriteConfig(const std::string& yaml) {
    halvern::testing::WriteFile(Path(), yaml);
    return Path();
  }
  std::string Path() const { return (dir_ / "broker-config.yml").string(); }

  Config MustLoad(const std::string& yaml, std::map<std::string, std::string> env = {}) {
    auto cfg = Load(WriteConfig(yaml), EnvOf(std::move(env)));
    if (!cfg) ADD_FAILURE() << cfg.error().Text();
    return cfg.value_or(Config{});
  }

  halvern::testing::TempDir dir_;
  std::shared_ptr<CapturingHandler> log_ = std::make_shared<CapturingHandler>();

 private:
  std::shared_ptr<logging::Handler> previous_;
};

inline std::string AttrText(const logging::Record& r, const std::string& key) {
  for (const auto& a : r.attrs) {
    if (a.key == key) {
      if (auto* s = std::get_if<std::string>(&a.value)) return *s;
    }
  }
  return "<absent>";
}

}  // namespace halvern::config::test
