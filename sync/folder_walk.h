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
// A folder that the walk takes away on the PC is moved into the backup area, never deleted;
// files in it that no cloud listing ever held are named in a WARNING and one notification.
// A removal that fails keeps the folder's record in infrakit_folders, so that the next pass
// tries the removal again instead of creating the folder in the cloud anew. Removals held
// back by the mass-deletion guard stay pending the same way. Folders named "_trash" or like
// the pilot-data folder are never created in the cloud. Names are compared in Unicode NFC.
//
// downloadFromInfrakit_yield() itself is declared in sync/phases.h.
#pragma once

#include "rules/names.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/getProject.h"
#include "sync/pass_listings.h"
#include "sync/context.h"
#include "sync/scan.h"

namespace zarvo {

// Field added to each record of infrakit_folders: the uuid of the listing's project.
inline constexpr const char* kListingProjectKey = "listingProjectUuid";

// "/00 ZARVO-PILOT-DATA/" + the user name + "_" + the serial number.
std::string common_prefix(const Pass& pass);

// True for the local folder names that are never created in the cloud: "_trash" and the
// pilot-data folder's name `pilot_name`.
bool is_reserved_folder_name(const std::string& name, const std::string& pilot_name);

// The local folder of a folder record of the device folder tree below `device_path`:
// project_dir / the folderPath parts below the device folder / name. Nothing for a record
// outside the device folder or with a name that cannot be a local name here.
// Under Windows' name rules (`names`) the names take their safe form, and a name Windows
// cannot take (rules::unfit_name()) gives nothing.
std::optional<std::filesystem::path> local_folder_in_device_tree(const Record& folder, const std::string& device_path,
                                                                 const std::filesystem::path& project_dir,
                                                                 rules::NameRules names = {});

// Where the walk finds one segment of a local folder, below the parent path `parent_path`
// (names compared by their local names, rules::local_name_key(); of several records that are
// one folder on the PC the kept one, rules::kept_among()): in the cloud listing `current` (the walk follows it), else only in
// the known listing `known` of the last walk (the cloud dropped it: the local folder goes),
// else nowhere (the walk creates it in the cloud). `folder` is the record found. Pure.
enum class SegmentMatch { InCloud, DroppedByCloud, NotInCloud };
struct SegmentLookup {
  SegmentMatch match = SegmentMatch::NotInCloud;
  const Record* folder = nullptr;
};
SegmentLookup match_segment(const Folders& current, const Folders& known, const std::string& name,
                            const std::string& parent_path, rules::NameRules names = {});

// A folder of the known listing that is no longer in the cloud listing under its name and
// path. `renamed_to` is the record of the same uuid in the cloud listing, when there is one.
struct GoneFolder {
  Record known;
  std::optional<Record> renamed_to;
};

// The records of `known` below `device_path` that `current` no longer holds under their
// name and parent path (compared as match_segment() does), in the order of `known`: a folder
// whose local folder another record of `current` still is, is not gone. Pure.
std::vector<GoneFolder> gone_folders(const Folders& known, const Folders& current, const std::string& device_path,
                                     rules::NameRules names = {});

// The existing local folders that the walk will remove for `known` against `current`: those
// of gone folders that were not renamed, outermost only.
std::vector<std::filesystem::path> folders_to_remove(const Folders& known, const Folders& current,
                                                     const std::string& device_path,
                                                     const std::filesystem::path& project_dir,
                                                     rules::NameRules names = {});

// The local paths (normalised) of the files of the active project that a cloud listing held,
// from the memory of the deletion step (infrakit_files of `workdir`, entries of `project`);
// empty without a readable memory.
std::set<std::filesystem::path> files_the_cloud_held(const std::filesystem::path& workdir, const std::string& project,
                                                     const std::filesystem::path& project_dir,
                                                     rules::NameRules names = {});

// A known folder record whose removal the mass-deletion guard held back: the walk keeps it in
// infrakit_folders marked "heldBack": true, and its removal waits for the allowance, whatever
// later counts say. Pure.
bool is_held_back(const Record& folder);
// The records of `known` that are held back, in order. Pure.
Folders held_back_records(const Folders& known);

// How many regular files below `folder` (links not followed) are in `held`.
std::size_t held_files_below(const std::filesystem::path& folder, const std::set<std::filesystem::path>& held);

// Renames on the PC the local folders of `known` that `current` holds under the same uuid
// with another name or path, when the old local folder exists and the new one does not; one
// INFO line per rename. Failures are logged as WARNING and leave the folder where it was.
void follow_cloud_renames(const Pass& pass, const Folders& known, const Folders& current,
                          const std::filesystem::path& project_dir);

// `known` when every record of it is marked with `project_uuid`, else an empty listing. With
// `pilot_uuid` (the pass's pilot-data folder), the records of its tree alone where `known`
// holds more than one pilot-data folder (in_pilot_data_tree()).
Folders known_listing_for(const Folders& known, const std::string& project_uuid, const std::string& pilot_uuid = "");

// Writes `listing` to infrakit_folders of `workdir`, each record marked with `project_uuid`.
void write_folder_listing(const std::filesystem::path& workdir, const Folders& listing, const std::string& project_uuid);

// The folder walk for `folder_scan` (the project folder first, then every folder below it,
// top-down) against the project's folder listing with the device filter `start` as this
// pass read it (read here at the start when not given) and the known listing `known`
// (already filtered by known_listing_for()). Each folder it creates is added to the listing
// from the creation's answer and, with `listings`, recorded there as empty. Returns the
// listing read once after the walk when it created folders (also written to
// infrakit_folders), nothing when it created none: the cloud is then as `start` shows it.
// Logs and throws as the step's failure handler says: "Error processing API call: " for a
// failed request, "Unexpected error: " for anything else.
std::optional<Folders> folder_walk(Pass& pass, std::optional<Folders> start, const Folders& known,
                                   const Project& project, const std::vector<PathSegments>& folder_scan,
                                   PassListings* listings);

}  // namespace zarvo
