#pragma once

#include <optional>
#include <string>

#include "config/config.h"
#include "executor/script_runner.h"

namespace halvern::executor {

// Gives the broker's name for the bootstrap request.
class NameProvider {
 public:
  NameProvider(const config::Config& config, const ScriptRunner& runner) : config_(config), runner_(runner) {}

  // The name generator's trimmed output (even when empty); else the operating system's host name
  // (what "hostname" prints), trimmed; else "unknown". Never fails.
  std::string GetBrokerName() const;

 private:
  const config::Config& config_;
  const ScriptRunner& runner_;
};

// The operating system's host name, or nothing when the query fails.
std::optional<std::string> OSHostname();

}  // namespace halvern::executor
