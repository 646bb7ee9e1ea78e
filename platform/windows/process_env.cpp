#include "platform/process_env.h"

#include <cstdlib>

namespace zarvo {

bool set_environment_default(const std::string& name, const std::string& value) {
  if (std::getenv(name.c_str())) return false;
  // The C runtime's own call: it updates the runtime's copy (what getenv reads) and the
  // process environment that child processes inherit. An empty value would remove the
  // variable, so it stands as it is: nothing to set.
  if (value.empty()) return false;
  return ::_putenv_s(name.c_str(), value.c_str()) == 0;
}

}  // namespace zarvo
