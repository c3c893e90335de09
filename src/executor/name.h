#pragma once

#include <string>

#include "config/config.h"
#include "executor/script_runner.h"

namespace halvern::executor {

// Time limit of the "hostname" command.
inline constexpr std::int64_t kHostnameTimeoutSeconds = 5;

// Gives the broker's name for the bootstrap request.
class NameProvider {
 public:
  NameProvider(const config::Config& config, const ScriptRunner& runner) : config_(config), runner_(runner) {}

  // The name generator's trimmed output (even when empty); else the trimmed output of
  // "hostname"; else the operating system's host name; else "unknown". Never fails.
  std::string GetBrokerName() const;

 private:
  const config::Config& config_;
  const ScriptRunner& runner_;
};

// The operating system's host name, or nothing when the query fails.
std::optional<std::string> OSHostname();

}  // namespace halvern::executor
