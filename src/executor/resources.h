#pragma once

#include <vector>

#include "config/config.h"
#include "executor/script_runner.h"
#include "model/bootstrap_request.h"

namespace halvern::executor {

// Gives the resources the broker announces in the bootstrap request.
class ResourcesProvider {
 public:
  ResourcesProvider(const config::Config& config, const ScriptRunner& bootstrapExec)
      : config_(config), bootstrapExec_(bootstrapExec) {}

  // The JSON array printed by the resources generator, in its order; the empty list when no
  // generator is configured, it fails, or its output is not such an array. Never fails.
  std::vector<model::Resource> GetResources() const;

 private:
  const config::Config& config_;
  const ScriptRunner& bootstrapExec_;
};

}  // namespace halvern::executor
