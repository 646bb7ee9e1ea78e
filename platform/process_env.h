// The process's own environment variables.
#pragma once

#include <string>

namespace zarvo {

// Sets the environment variable `name` of this process to `value` unless it is set already
// (an empty value counts as set). Returns true when it was set here. Call it before other
// threads start: the C runtime's environment is not guarded.
bool set_environment_default(const std::string& name, const std::string& value);

}  // namespace zarvo
