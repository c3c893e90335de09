#pragma once

#include <optional>
#include <string>

#include "util/context.h"

namespace halvern::platform {

// The two stop requests of the operating system, by their POSIX numbers. On Windows, Ctrl+C and
// Ctrl+Break are the interrupt; closing the console, logging off and shutting down the terminate.
inline constexpr int kSignalInterrupt = 2;
inline constexpr int kSignalTerminate = 15;

// "interrupt" or "terminated"; "signal N" for any other number.
std::string SignalName(int signal);

// From now on the interrupt and terminate requests no longer end the process: they are kept for
// WaitStopSignal instead. Never undone; calling it again changes nothing. On Windows the console
// handler does not return from close, log-off and shut-down, so that the stop can run until the
// system ends the process on its own time limit.
void SubscribeStopSignals();

// The first stop request delivered since SubscribeStopSignals, or nothing when ctx ends first.
std::optional<int> WaitStopSignal(const util::Context& ctx);

}  // namespace halvern::platform
