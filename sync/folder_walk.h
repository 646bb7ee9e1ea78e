// The download step: the download phase, then the folder walk that matches the local
// folders of the project folder with the device folder tree in the cloud.
//
// For each local folder, outermost first, each of its segments is looked up in the current
// cloud listing (followed when found), then in the known listing of the last walk (found
// there only: the cloud dropped it, so the local folder goes with everything in it), and is
// otherwise created in the cloud. After every handled local folder the listing is read anew
// and written to infrakit_folders, which is the known listing of the next iteration.
//
// infrakit_folders carries, in every record, the uuid of the project whose listing it is
// (kListingProjectKey). A known listing of another project, or one without that mark (as
// written when the file had to be rebuilt), counts as empty: no local folder is deleted on
// the strength of a listing that may not be this project's.
//
// downloadFromInfrakit_yield() itself is declared in sync/phases.h.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "client/getProject.h"
#include "sync/scan.h"

namespace zarvo {

// Field added to each record of infrakit_folders: the uuid of the listing's project.
inline constexpr const char* kListingProjectKey = "listingProjectUuid";

// "/00 ZARVO-PILOT-DATA/" + shared.username + "_" + shared.sn.
std::string common_prefix();

// `known` when every record of it is marked with `project_uuid`, else an empty listing.
Folders known_listing_for(const Folders& known, const std::string& project_uuid);

// Writes `listing` to infrakit_folders, each record marked with `project_uuid`.
void write_folder_listing(const Folders& listing, const std::string& project_uuid);

// Removes one file or empty folder (not following links); throws
// std::filesystem::filesystem_error on failure.
using RemovalOperation = std::function<void(const std::filesystem::path&)>;

// The removal the recursive deletion uses; tests replace it to play a file system that
// refuses entries as the Windows read-only attribute does.
RemovalOperation& removal_operation();

// The failure rule of the recursive deletion: when `failure` is an access refusal, clears
// the read-only state of `path` (clear_readonly()) and runs `remove` once more, which
// throws on a second failure; any other failure is thrown again as it is.
void remove_readonly(const RemovalOperation& remove, const std::filesystem::path& path,
                     const std::filesystem::filesystem_error& failure);

// Deletes `folder` with everything below it through removal_operation() and
// remove_readonly(). Links are removed, never followed. The first failure that the rule
// cannot mend ends the deletion and is thrown; what was removed before stays removed.
void delete_folder_tree(const std::filesystem::path& folder);

// The folder walk for `folder_scan` (the project folder first, then every folder below it,
// top-down) against the cloud listing `current` (the device tree listing at the start) and
// the known listing `known` (already filtered by known_listing_for()). Logs and throws as
// the step's failure handler says: "Error processing API call: " for a failed request,
// "Unexpected error: " for anything else.
void folder_walk(const http::Headers& hed, Folders current, const Folders& known, const Project& project,
                 const std::vector<PathSegments>& folder_scan);

}  // namespace zarvo
