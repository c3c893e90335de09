#pragma once

namespace halvern::app {

// The start-up sequence: working directory, logging, configuration, run identifier, start record,
// then the components. Returns the exit status. Throws what start-up cannot recover from.
int runBroker();

}  // namespace halvern::app
