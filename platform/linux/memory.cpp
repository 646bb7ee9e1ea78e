/*
 * Wraps two glibc allocator calls, which compile to nothing under other C libraries.
 */
#include "platform/memory.h"

#include <malloc.h>

namespace zarvo {

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void limit_heap_arenas() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, kHeapArenas);
#endif
}

}  // namespace zarvo
