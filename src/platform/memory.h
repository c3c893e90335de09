#pragma once

namespace halvern::platform {

// Bounds the allocator's per-thread arenas (glibc makes up to eight per core, each keeping what
// its threads once used), unless the operator set MALLOC_ARENA_MAX. Call before threads start.
void BoundMemoryArenas();

// Hands memory the allocator holds free back to the system, so that resident memory returns near
// its idle figure after a burst. Takes a moment on a large heap: call it when work has drained.
void ReleaseFreeMemory();

}  // namespace halvern::platform
