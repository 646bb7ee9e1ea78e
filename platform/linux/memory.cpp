#include "platform/memory.h"

#include <malloc.h>

namespace zarvo {

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace zarvo
