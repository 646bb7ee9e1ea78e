// One sync iteration and the active-project lookup.
#pragma once

#include <string>

namespace zarvo {

// One iteration of the sync engine; ends with finishing_sync(sync) when it reaches its end
// step. Failures it does not handle itself propagate to the driver loop.
void syncInfrakit(const std::string& sync);

}  // namespace zarvo
