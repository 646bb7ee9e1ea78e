// Handing freed heap memory back to the system.
#pragma once

namespace zarvo {

// Returns the heap memory that is free but still held by the allocator (the arenas of the
// phases' worker threads, the buffers of large listings) to the system, so that the process
// rests small between iterations. Cheap when there is nothing to return; any thread.
void release_free_memory();

}  // namespace zarvo
