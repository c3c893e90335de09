#pragma once

#include <string>

namespace halvern::app {

// The configuration file: HALVERN_BROKER_CONFIG when set and not empty, else the default path.
std::string ConfigPath();

// The start-up sequence: working directory, logging, configuration, run identifier, start record,
// then the components. Returns the exit status. Throws what start-up cannot recover from.
int runBroker();

}  // namespace halvern::app
