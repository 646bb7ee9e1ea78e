// Interim bodies of the phases that are not part of this build yet. Each does none of its
// work and says so in a DEBUG line; none reports work it did not do.
#include "shell/shared.h"
#include "sync/phases.h"
#include "ui/logger.h"

namespace zarvo {

std::vector<DocumentEntry> delFileInfrakitToLocal(const std::string&, const http::Headers&, const Folders&,
                                                  const std::string&) {
  log_window(Level::Debug, "remote deletions: not part of this build, nothing deleted");
  return {};
}

Folders downloadFromInfrakit_yield(const http::Headers& hed, const Folders&, std::vector<PathSegments>&,
                                   const Folders&, const Project& project, const std::vector<PathSegments>&) {
  log_window(Level::Debug, "download phase and folder walk: not part of this build, nothing downloaded");
  // The step's result is the listing read after it; with no walk that is simply a fresh read.
  auto listing = getFolders(project.uuid, shared.baseUrl, hed, "project", shared.sn, false);
  if (!listing) throw std::runtime_error("folder listing of " + project.name + " failed: status is not true");
  return *listing;
}

void uploadToInfrakit(const http::Headers&, const std::vector<PathSegments>&, const Project&, const Folders&) {
  log_window(Level::Debug, "upload phase: not part of this build, nothing uploaded");
}

namespace functions {
void convertDG1toXML(const std::vector<PathSegments>&) {
  log_window(Level::Debug, "DG1 conversion: not part of this build, nothing converted");
}
}  // namespace functions

}  // namespace zarvo
