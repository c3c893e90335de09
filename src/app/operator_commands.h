#pragma once

#include <string>

#include "config/config.h"
#include "util/error.h"

// The commands an operator asks a broker: each reads the configuration as a run would (from the
// executable's directory, with the same variables), starts nothing, prints to standard output and
// returns the exit status.
namespace halvern::app {

// "version": the version, the build's service domain, the configuration's version, the platform.
int VersionCommand();
// "check": a self-check of the configuration and of the roads to the service; 0 when all pass.
int CheckCommand();
// "status": the running broker's state from its status file, and whether the process is alive.
int StatusCommand();

// The configuration and its logging section as a run would load them, with nothing logged: the
// commands report what matters themselves.
struct LoadedConfig {
  std::string path;
  config::LoggingConfig logging;
  util::Result<config::Config> config;
};
LoadedConfig LoadConfigQuietly();

}  // namespace halvern::app
