#pragma once

namespace halvern::platform {

// Opens the null device on each of the three standard streams that the broker was started
// without, so that the next file opened (the log file) cannot take the place of one of them and
// receive what is written to that stream. Call first thing, before anything opens a file.
void OpenMissingStandardStreams();

}  // namespace halvern::platform
