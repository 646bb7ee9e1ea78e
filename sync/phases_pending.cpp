// Interim bodies of the phases that are not part of this build yet. Each does none of its
// work and says so in a DEBUG line; none reports work it did not do.
#include "shell/shared.h"
#include "sync/phases.h"
#include "ui/logger.h"

namespace zarvo {

}  // namespace zarvo
