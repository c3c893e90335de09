#pragma once

#include <string>
#include <string_view>

namespace halvern::app {

// The configuration file: HALVERN_BROKER_CONFIG when set and not empty, else the default path.
std::string ConfigPath();

// The start-up sequence: working directory, logging, configuration, run identifier, start record,
// then the components. Returns the exit status. Throws what start-up cannot recover from.
int runBroker();

// Reports an error that ends start-up: its line on standard error, as always, and once logging is
// set up also an ERROR record, so that an operator who reads only the log file or the journal
// sees why the broker stopped. The one place every such failure goes through.
void ReportStartupFailure(std::string_view stderrLine, std::string_view error);

}  // namespace halvern::app
