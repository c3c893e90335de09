#include "platform/standard_streams.h"

namespace halvern::platform {

// The C runtime keeps descriptors 0 to 2 reserved even when the process has no standard handles
// (a service has none), so a file opened later never takes their place.
void OpenMissingStandardStreams() {}

}  // namespace halvern::platform
