#include "platform/memory.h"

#include <malloc.h>

#include "platform/windows/win_util.h"

namespace zarvo {

void release_free_memory() {
  _heapmin();                               // the C runtime's heap
  ::HeapCompact(::GetProcessHeap(), 0);     // and the process heap it draws on
}

// The Windows heap has no per-thread arenas to cap.
void limit_heap_arenas() {}

}  // namespace zarvo
