#include "platform/names.h"

namespace zarvo {

// Windows compares names without letter case on every volume the agent works with.
bool system_folds_case(const std::filesystem::path&) { return true; }

}  // namespace zarvo
