#pragma once

namespace halvern::platform {

// Whether a process with this identifier exists now (it may be another program when the
// identifier was reused, which the caller accepts for a status view).
bool ProcessAlive(int pid);

}  // namespace halvern::platform
