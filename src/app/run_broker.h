#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "config/config.h"
#include "util/error.h"

namespace halvern::app {

// The configuration file: HALVERN_BROKER_CONFIG when set and not empty, else the default path.
std::string ConfigPath();

// Makes the executable's directory the working directory, which every relative path is taken from.
void ChangeToExecutableDirectory();

// The status file of the running broker: beside the log file.
std::filesystem::path StatusFilePath(const config::LoggingConfig& logging);

// The start-up sequence: working directory, logging, configuration, run identifier, start record,
// then the components. Returns the exit status. Throws only what a library it calls throws and
// nothing catches on the way (an invalid integer override).
int RunBroker();

// The exit status of a start-up that cannot go on.
inline constexpr int kFatalStartupStatus = 2;

// Reports an error that ends start-up: its line on standard error, as always, and once logging is
// set up also an ERROR record, so that an operator who reads only the log file or the journal
// sees why the broker stopped. The one place every such failure goes through.
void ReportStartupFailure(std::string_view stderrLine, std::string_view error);
// The same for an error value; returns kFatalStartupStatus.
int ReportFatalStartupError(const util::Error& error);

}  // namespace halvern::app
