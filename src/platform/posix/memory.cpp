#include "platform/memory.h"

#include <cstdlib>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace halvern::platform {
namespace {

// Request workers mostly wait on their scripts; two arenas keep contention low and the heap small.
[[maybe_unused]] constexpr int kMaxArenas = 2;

}  // namespace

void BoundMemoryArenas() {
#ifdef __GLIBC__
  // NOLINTNEXTLINE(concurrency-mt-unsafe): runs before any thread starts
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, kMaxArenas);
#endif
}

void ReleaseFreeMemory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

}  // namespace halvern::platform
