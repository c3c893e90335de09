/*
 * Maps a signal number to display text; 9, for example, falls through to "signal 9".
 */
#include "platform/stop_signals.h"

#include <string>

namespace halvern::platform {

std::string SignalName(int signal) {
  if (signal == kSignalInterrupt) return "interrupt";
  if (signal == kSignalTerminate) return "terminated";
  return "signal " + std::to_string(signal);
}

}  // namespace halvern::platform
