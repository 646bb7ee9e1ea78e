// The upload phase: files of the project folder that are new or changed on the PC go up to
// the matching folders of the device folder tree; every PointsAndLines.xml is first turned
// into logpoints.
//
// Files are examined one at a time, in scan order, on the calling thread (the sync driver
// thread), on the documents listings of the pass: each folder is listed once, not once per
// file. The uploads it decides on run as tasks on a worker pool of their own with at most
// the settings' upload_concurrency workers (ZARVO_UPLOAD_CONCURRENCY, default 16) and overlap with
// the examination of the remaining files, so a site with thousands of new files never opens
// thousands of connections at once; while the pool's queue is full, the examination waits.
// When the phase returns, or fails, no upload task of it is left running. The stability checks
// of files that keep changing go on beyond the phase (client/stability.h, in the pass's memory):
// such a file holds its worker for one wait of 1 s, later passes skip it until its check has
// ended, and after a failed check it goes up as a snapshot.
#pragma once

#include "rules/names.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/getProject.h"
#include "platform/worker_pool.h"
#include "sync/context.h"
#include "sync/download_phase.h"
#include "sync/scan.h"

namespace zarvo {

// Time-outs of the documents listings, in seconds.
inline constexpr double kUploadListingConnectTimeout = 15;
inline constexpr double kUploadListingTotalTimeout = 120;

// (local time, server time) of `local_path` against `document`, both instants: the file's
// modification time and the document's "timestamp" read as UTC. Throws std::filesystem::filesystem_error when the file cannot be examined,
// std::invalid_argument for a timestamp in neither form, http::BodyError for a record
// without "timestamp".
TimePair getDateLocalServer(const std::filesystem::path& local_path, const Record& document);

// The cloud folder a file of the scan goes to, by the uuid of its folder record, given the
// iteration's folder listing, the serial `sn`, the device folder's name `device_name`
// (user name + "_" + serial), the active project name and the device folder's uuid: the
// device folder for a file directly in the project folder, else the folder whose path below
// the device folder is, segment by segment, the file's folders below the project folder
// (rules::folder_below_device()); of several such folders (one folder on the PC) the one
// with the lowest uuid; nothing when there is no such folder.
std::optional<std::string> upload_target(const PathSegments& file, const Folders& folders, const std::string& sn,
                                         const std::string& device_name, const std::string& project,
                                         const std::string& device_uuid);

// The records of a listing by their "name" (compared as local folder names under `names`,
// rules::local_name_key()), each name's in
// listing order; records without a text "name" are left out. It points into the listing, which must outlive it. The phase
// builds one per listing, so that a lookup costs the records of one name, not the listing.
class RecordsByName {
 public:
  RecordsByName() = default;
  explicit RecordsByName(const Folders& records, rules::NameRules names = {});
  // Adds `record` under `name` (a record may stand under more than one name).
  void add(const std::string& name, const Record& record);
  const std::vector<const Record*>& named(const std::string& name) const;
  rules::NameRules names() const { return names_; }

 private:
  rules::NameRules names_;
  std::unordered_map<std::string, std::vector<const Record*>> by_name_;
};

// upload_target over a listing indexed by name.
std::optional<std::string> upload_target(const PathSegments& file, const RecordsByName& folders,
                                         const std::string& sn, const std::string& device_name,
                                         const std::string& project, const std::string& device_uuid);

// The phase's worker pool: `concurrency` workers (at least one), a queue twice as deep, a
// failing upload does not stop the others.
WorkerPool::Options upload_pool_options(int concurrency);

// The whole phase for `allLocalFiles` (the iteration's file scan), the active project
// `project` and `folders` (the iteration's folder listing); returns once every upload it
// started has finished, after logging ERROR "Upload error: " + why for every upload task
// that failed. Throws, after dropping the uploads not yet started and waiting for the
// running ones, when the equipment list, the device tree documents or a documents listing
// cannot be read, when a file that exists in the cloud vanished locally, or when a cloud
// timestamp is in neither form.
// Each file is decided by rules::decide_upload() with its record of the last sync (state
// file sync_record): a file the cloud changed since, or deleted since while the PC's copy
// stayed as it was, never goes up. A successful upload is recorded; records whose file is
// gone on both sides are dropped.
void uploadToInfrakit(Pass& pass, const std::vector<PathSegments>& allLocalFiles, const Project& project,
                      const Folders& folders);
// The same on the documents listings of the running pass: a folder already listed in
// `listings` is not asked for again, one not listed yet is listed once, and the uploads the
// phase starts are recorded there.
void uploadToInfrakit(Pass& pass, const std::vector<PathSegments>& allLocalFiles, const Project& project,
                      const Folders& folders, PassListings& listings);

}  // namespace zarvo
