// Handing freed heap memory back to the system.
#pragma once

namespace zarvo {

// Returns the heap memory that is free but still held by the allocator (the arenas of the
// phases' worker threads, the buffers of large listings) to the system, so that the process
// rests small between iterations. Cheap when there is nothing to return; any thread.
void release_free_memory();

// How many heap arenas the allocator may keep. Each of the phases' up to 100 worker threads
// would otherwise get an arena of its own (glibc allows eight per core), each holding its
// freed memory, which more than doubles the peak of a download phase for no speed: the
// workers wait on the network, not on the allocator.
inline constexpr int kHeapArenas = 4;

// Caps the allocator's arenas at kHeapArenas. Call once at start, before any thread starts.
void limit_heap_arenas();

}  // namespace zarvo
