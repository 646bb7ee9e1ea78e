// The phases that the sync iteration runs after the first-level folders are matched: the
// remote deletions, the DG1 conversion, the download step (download phase and folder walk)
// and the upload phase. All run on the sync driver thread; what each lets through goes to
// the iteration's failure handling.
#pragma once

#include <string>
#include <vector>

#include "client/getProject.h"
#include "sync/pass_listings.h"
#include "sync/context.h"
#include "sync/scan.h"

namespace zarvo {

// Deletes on the PC the documents of the device tree that disappeared from the cloud since
// the last pass (kept in the state file infrakit_files); returns the document entries listed
// now.
std::vector<DocumentEntry> delFileInfrakitToLocal(Pass& pass, const Folders& folders_toughpad,
                                                  const std::string& project);
// The same on the listings of the running pass (every folder of `folders_toughpad` listed
// in `listings` already); no request of its own.
std::vector<DocumentEntry> delFileInfrakitToLocal(Pass& pass, const Folders& folders_toughpad,
                                                  const std::string& project, const PassListings& listings);

// The download step: downloads new and newer documents of `device_tree` (appending to
// `local_files` and saving it), then matches the local folders of `folder_scan` with the
// cloud, deleting those the cloud dropped since `known_folders` and creating new ones.
// Returns the project's folder listing with the device filter as read after the walk.
Folders downloadFromInfrakit_yield(Pass& pass, const Folders& device_tree, std::vector<PathSegments>& local_files,
                                   const Folders& known_folders, const Project& project,
                                   const std::vector<PathSegments>& folder_scan);
// The same within a pass: the download phase decides on `listings`, and the walk starts from
// `listing` (the project's folder listing with the device filter as the pass read it, of
// which `device_tree` is the device tree), reading the folder tree again only after it
// created folders; those are recorded in `listings` as empty.
Folders downloadFromInfrakit_yield(Pass& pass, const Folders& device_tree, std::vector<PathSegments>& local_files,
                                   const Folders& known_folders, const Project& project,
                                   const std::vector<PathSegments>& folder_scan, const Folders& listing,
                                   PassListings& listings);

// The upload phase: uploads the new and changed files of `allLocalFiles` into the folders
// of `folders` (the iteration's folder listing) and turns PointsAndLines.xml into logpoints.
void uploadToInfrakit(Pass& pass, const std::vector<PathSegments>& allLocalFiles, const Project& project,
                      const Folders& folders);

namespace functions {
// Converts every DG1 file of `allLocalFiles` that has no LandXML file beside it yet.
void convertDG1toXML(const Settings& settings, const std::vector<PathSegments>& allLocalFiles);
}  // namespace functions

}  // namespace zarvo
