#include "sync/synch.h"

#include "ui/logger.h"

namespace zarvo {

void syncInfrakit(const std::string&) {
  // The iteration's phases are not part of this build yet: end early, honestly.
  log_window(Level::Debug, "sync iteration: no phases available in this build");
}

}  // namespace zarvo
