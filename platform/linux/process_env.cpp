#include "platform/process_env.h"

#include <cstdlib>

namespace zarvo {

bool set_environment_default(const std::string& name, const std::string& value) {
  if (std::getenv(name.c_str())) return false;
  return ::setenv(name.c_str(), value.c_str(), 0) == 0;
}

}  // namespace zarvo
