#include "platform/memory.h"

#include <windows.h>

namespace halvern::platform {

// The Windows heap has no per-thread arenas to bound.
void BoundMemoryArenas() {}

void ReleaseFreeMemory() { HeapCompact(GetProcessHeap(), 0); }

}  // namespace halvern::platform
