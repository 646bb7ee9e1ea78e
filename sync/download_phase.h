// The download phase: the documents of the device folder tree come down into the project
// folder. A document missing locally is fetched; one whose cloud copy is newer than the
// local file is fetched again under the decision table of process_document(). The phase
// never uploads and never deletes.
//
// Also here: the local path mapping (cloud folder or document to local folder and file),
// the time pair that compares a local file with its cloud copy, and the saving of the state
// file local_files. The decisions themselves are those of rules/sync_rules.h, with the
// record of the last sync (state file sync_record) that the phase keeps up to date.
//
// Nothing from the cloud is written through a symbolic link below the project folder, nor into
// the working folder's own folders; a name the file system cannot take is passed over with
// a WARNING, as is the second of two documents that share one local name.
//
// Concurrency: one phase runs every folder task and every document task on one worker pool
// (kDownloadConnections threads, a bounded queue), one HTTP pool for the phase with the same
// bound. Folder tasks queue their document tasks and return; nothing waits for work queued
// behind it. The first failure that escapes a task ends the phase: tasks not yet started are
// dropped, running ones are waited for, then the failure is thrown to the caller.
#pragma once

#include "rules/names.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/getProject.h"
#include "client/http.h"
#include "platform/fs.h"
#include "platform/worker_pool.h"
#include "rules/sync_rules.h"
#include "sync/context.h"
#include "sync/pass_listings.h"
#include "sync/scan.h"
#include "sync/state_files.h"

namespace zarvo {

// Connections of the phase's pool, and worker threads of one phase.
inline constexpr std::size_t kDownloadConnections = 100;
// Tasks waiting for a worker of the phase at most.
inline constexpr std::size_t kDownloadQueuedTasks = 2 * kDownloadConnections;
// Time-outs of every request through the phase's pool, in seconds.
inline constexpr double kDownloadConnectTimeout = 15;
inline constexpr double kDownloadTotalTimeout = 120;

inline constexpr const char* kPointsAndLines = "PointsAndLines.xml";

// ---------------------------------------------------------------------------------------
// Local path mapping

// The parts of a cloud "folderPath", split at every "/" (the leading "/" gives an empty
// first part: "/00 ZARVO-PILOT-DATA/op1_8XK2" has three parts).
std::vector<std::string> folder_path_parts(const std::string& folderPath);

// The local folder of folder record `folder` inside `project_dir`:
//   depth > 0,  folderPath "/00 ZARVO-PILOT-DATA"   -> project_dir (the device folder)
//   depth > 0,  at most three parts                 -> project_dir / name
//   depth > 0,  more than three parts               -> project_dir / parts[3..] / name
//   depth <= 0, folderPath "/00 ZARVO-PILOT-DATA"   -> project_dir
//   depth <= 0, any other folderPath                -> workdir / listed name / listed
//                                                      folderPath parts (`listed` is the
//                                                      "folder" of the documents listing)
// Nothing when a name or folderPath part that the mapping uses could lead out of the folder
// it is built in (see is_safe_local_name()), and for the record's own name in every case.
// The last case never names one of the working folder's own folders (see
// is_agent_folder_name()): the converter, the logs and the backup area stay the agent's.
// Under Windows' name rules (`names`) the folder names below the project folder take their
// safe form (rules::folder_local_name()).
// Throws http::BodyError for a record without "name", "folderPath" or a whole "depth".
std::optional<std::filesystem::path> local_folder_of(const Record& folder, const Record& listed,
                                                     const std::filesystem::path& project_dir,
                                                     const std::filesystem::path& workdir,
                                                     rules::NameRules names = {});

// The local folder of a document record: project_dir / every part of its "folderPath" from
// the fourth on (in their safe form under Windows' name rules). Nothing when one of those
// parts is not a safe local name.
std::optional<std::filesystem::path> local_folder_of_document(const Record& document,
                                                              const std::filesystem::path& project_dir,
                                                              rules::NameRules names = {});

// The cloud records of one listing whose names become one local name under `names`
// (rules::local_name_key(); `documents` for document records, else folder records), each
// but the kept one (rules::kept_among()). Each of those is named in one WARNING per pass,
// with the one that is kept. Records without a text name are not looked at.
std::vector<bool> passed_over_name_clashes(Pass& pass, const std::vector<Record>& records, bool documents,
                                           const std::string& where);

// `folders` without the folders that passed_over_name_clashes() passes over among the
// folders of one parent, and without everything below those.
Folders without_folder_name_clashes(Pass& pass, const Folders& folders);

// True for the names of the working folder's own folders ("convert", "logs", "backup"),
// whatever their letter case.
bool is_agent_folder_name(const std::string& name);

// The notification of a conflict on `name`: the Infrakit copy is used, and the PC's copy is
// kept at `kept_in` (the copy in the backup area, or the "_PAL" folder when `pal`).
std::string conflict_notification(const std::string& name, bool pal, const std::filesystem::path& kept_in);

// The local file name of a document: make_windows_safe("name"); nothing when even that
// cannot be one path component ("", ".", "..", a NUL byte).
std::optional<std::string> local_file_name(const Record& document);

// The path segment list of `path`, which lies inside `project_dir`: the segments of the
// project folder, then one per component below it. Other paths are split by segments_of().
PathSegments segments_in_project(const std::filesystem::path& path, const std::filesystem::path& project_dir);

// ---------------------------------------------------------------------------------------
// Times

struct TimePair {
  std::int64_t local;   // L: the file's modification time, seconds since the epoch
  std::int64_t server;  // S: the document's "timestamp", read as UTC, as an instant
};

// (L, S) of `local_file` against `document`, compared as instants. Throws
// std::filesystem::filesystem_error when the file cannot be examined, std::invalid_argument
// for a timestamp in neither form, http::BodyError for a record without "timestamp".
TimePair getDateLocalServer_async(const std::filesystem::path& local_file, const Record& document);

// ---------------------------------------------------------------------------------------
// local_files

// Writes the whole list to the state file local_files of `workdir` (atomic replace). Throws
// what the write throws.
void save_local_files(const std::filesystem::path& workdir, const std::vector<PathSegments>& local_files);

// The list that the document tasks of one phase append to, and its saves. append() adds an
// entry and returns once a save that began after the entry was added has finished, so the
// caller's entry is on disk. Saves never overlap, and each writes the whole list as it was
// when the save began; appends that arrive while a save runs share the next one. Any thread.
class LocalFilesLog {
 public:
  // `list` (not owned) must outlive this object; `save` writes one snapshot.
  LocalFilesLog(std::vector<PathSegments>& list, std::function<void(const std::vector<PathSegments>&)> save);

  // Throws what the save throws; the entry stays in the list either way.
  void append(PathSegments entry);

 private:
  std::vector<PathSegments>& list_;
  std::function<void(const std::vector<PathSegments>&)> save_;
  std::mutex mutex_;
  GroupCommit commit_;  // one change per entry added through this log
};

// ---------------------------------------------------------------------------------------
// Tasks

// The phase's worker pool: kDownloadConnections workers, at most kDownloadQueuedTasks
// queued tasks, the first failure stops it. A folder task that finds the queue full runs
// its document task itself (see WorkerPool::submit()).
WorkerPool::Options download_pool_options();

// ---------------------------------------------------------------------------------------
// The phase

// The whole phase for the folder records `folders` (the device tree listing) of project
// `project`; returns when every task has finished. Throws http::TrustError before any
// request when "AmazonRootCA1.pem" of the working folder is missing or unreadable, and the
// first failure that escapes a folder or document task.
void download_folder_content_async(Pass& pass, const Folders& folders, std::vector<PathSegments>& local_files);
// The same on the documents listings of the running pass, which hold every folder of
// `folders` already: the phase itself lists nothing.
void download_folder_content_async(Pass& pass, const Folders& folders, std::vector<PathSegments>& local_files,
                                   const PassListings& listings);
void download_folder_content_async(http::Pool& pool, Pass& pass, const Folders& folders,
                                   std::vector<PathSegments>& local_files, const PassListings& listings);
// The options of the phase's pool: the phase trust, the session's service header.
http::Options download_pool_http_options(const Pass& pass);

// One folder record with its documents listing of this pass (nothing when it was not
// listed): its local folder (created when missing), and one document task per document
// queued on `tasks`. A listing that failed is logged and ends only this folder's task
// ("caused by network error" for no answer, an error status or an answer not declared as
// JSON; "Unexpected error" for a body that is not JSON); an answer without a list
// "documents" ends the phase. So does a local folder that passes through a symbolic link or
// cannot be made.
void process_folder(Pass& pass, http::Pool& pool, const Record& folder, const DocumentsListing* listing,
                    LocalFilesLog& local_files, SyncRecords& records, WorkerPool& tasks);

// The decision for one document record in `local_folder` (inside `project_dir` of
// the pass's project) by rules::decide_download(): download when missing (and append to
// local_files), or replace the PC's copy, which is first kept (backup area, or the _PAL
// archive for a PointsAndLines.xml). Every successful download is recorded in `records`.
// The creator of a PointsAndLines.xml is looked up when the rule needs it.
void process_document(Pass& pass, http::Pool& pool, const std::filesystem::path& local_folder, const Record& document,
                      LocalFilesLog& local_files, const std::filesystem::path& project_dir, SyncRecords& records);

}  // namespace zarvo
