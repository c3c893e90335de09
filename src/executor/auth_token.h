#pragma once

#include <string>

#include "config/config.h"
#include "executor/script_runner.h"

namespace halvern::executor {

// Gives the value of the bootstrap's authentication headers.
class AuthTokenProvider {
 public:
  AuthTokenProvider(const config::Config& config, const ScriptRunner& bootstrapExec)
      : config_(config), bootstrapExec_(bootstrapExec) {}

  // The generator's trimmed output when a generator is configured (it wins over a literal
  // token), else "TOKEN <token>" trimmed. Throws model::BrokerError (FAIL, BROKER_CONFIG) when
  // the generator fails or neither is configured, and passes on what running it throws.
  std::string GetAuthToken() const;

 private:
  const config::Config& config_;
  const ScriptRunner& bootstrapExec_;
};

}  // namespace halvern::executor
