#include "platform/core_dumps.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace zarvo {

bool disable_core_dumps() {
  const struct rlimit none {0, 0};
  const bool no_core = ::setrlimit(RLIMIT_CORE, &none) == 0;
  // Not dumpable: no core file even where a core pattern pipes to a helper (which ignores
  // RLIMIT_CORE), and no ptrace or /proc/PID/mem by other processes of the user.
  const bool not_dumpable = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
  return no_core && not_dumpable;
}

}  // namespace zarvo
