#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "config/config.h"

namespace halvern::app {

// The configuration file: HALVERN_BROKER_CONFIG when set and not empty, else the default path.
std::string ConfigPath();

// Makes the executable's directory the working directory, which every relative path is taken from.
void ChangeToExecutableDirectory();

// The status file of the running broker: beside the log file.
std::filesystem::path StatusFilePath(const config::LoggingConfig& logging);

// The start-up sequence: working directory, logging, configuration, run identifier, start record,
// then the components. Returns the exit status. Throws what start-up cannot recover from.
int runBroker();

// Reports an error that ends start-up: its line on standard error, as always, and once logging is
// set up also an ERROR record, so that an operator who reads only the log file or the journal
// sees why the broker stopped. The one place every such failure goes through.
void ReportStartupFailure(std::string_view stderrLine, std::string_view error);

}  // namespace halvern::app
