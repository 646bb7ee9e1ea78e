// The decisions of both directions for one file, over typed values: what the cloud holds at
// the file's exact path, what the PC holds, and the record of the last sync.
//
// With a record, only the side that changed since the record travels; both changed is a
// conflict, which the cloud copy wins on disk after the PC's copy was kept. A cloud copy of
// a record that is gone while the PC's copy is unchanged was deleted in the cloud: it never
// goes up again (except a PointsAndLines.xml, which a cloud deletion only archives on the
// PC and which then goes up again as a file missing in the cloud). When both changed but the
// PC already holds the cloud's copy (its time and size), the two are in step.
//
// Without a record, a file whose two sides have one time and one size is in step. When only
// the times differ the contents are compared (the cloud copy is downloaded to a temporary
// file): equal bytes are recorded in step, different ones are a conflict. When the sizes
// differ, it matters whether the agent synced the project before:
//  - never (its first pass on this PC): the cloud copy comes down when it is later
//    (PointsAndLines.xml by its own rows), the PC's copy goes up when it is later;
//  - before: the record was lost, or both sides made the name since the last pass; neither
//    copy may silently win, so it is a conflict (a PointsAndLines.xml keeps its own rows).
// Both phases decide with one `synced_before`, taken at the start of the pass.
//
// Our own upload is recorded at once with the PC's side and the cloud version it replaced
// (`upload_pending`); the first listing that shows a document of the uploaded size at that
// path, other than the version it replaced or not older than the upload, becomes the
// record's cloud side (adopts_upload()).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rules/paths.h"

namespace zarvo::rules {

inline constexpr const char* kPointsAndLinesName = "PointsAndLines.xml";

// A document of the cloud as the decisions see it.
struct CloudFile {
  std::string uuid;
  std::string name;       // the cloud's own name
  std::string timestamp;  // as the service wrote it
  std::int64_t instant = 0;  // timestamp as an instant
  std::int64_t size = 0;     // "filesize"
  std::string creator;    // "creatorUuid"
};

// A file on the PC.
struct LocalFile {
  std::int64_t mtime = 0;  // modification time, whole seconds since the epoch
  std::int64_t size = 0;
};

// What both sides looked like when the file was last synced.
struct SyncRecord {
  std::string project;
  Segments path;  // below the project folder, file name last
  // The cloud side: the document's uuid, "timestamp" and "filesize". While upload_pending,
  // the version our upload replaced (empty uuid when there was none).
  std::string uuid;
  std::string timestamp;
  std::int64_t filesize = 0;
  // The PC side.
  std::int64_t local_mtime = 0;
  std::int64_t local_size = 0;
  // Set by our own upload until a listing shows the uploaded document.
  bool upload_pending = false;
  std::int64_t uploaded_at = 0;  // when the upload began, seconds since the epoch

  bool operator==(const SyncRecord&) const = default;
};

// The record of a file in step now: both sides as they are.
SyncRecord synced_record(const std::string& project, const Segments& path, const CloudFile& cloud,
                         const LocalFile& local);

// The record our own upload leaves: the PC's side as uploaded, the cloud version it replaces.
// `uploaded` is {-1, -1} when the file changed while it went up (what the cloud got is not
// known): the next listing's new version is then taken for the upload, and the file goes up
// again.
SyncRecord uploaded_record(const std::string& project, const Segments& path, const LocalFile& uploaded,
                           const std::optional<CloudFile>& replaced, std::int64_t started_at);

// True when `cloud` is the document our pending upload of `record` created: of the uploaded
// size, and either not the version the upload replaced or not older than the upload (the
// service's minute-only timestamps allowed for); of any size when what went up is not known,
// if it is both.
bool adopts_upload(const SyncRecord& record, const CloudFile& cloud);

// True when the cloud side changed since `record` (a pending upload that `cloud` completes
// counts as unchanged).
bool cloud_changed(const SyncRecord& record, const CloudFile& cloud);
// True when the PC side changed since `record`.
bool local_changed(const SyncRecord& record, const LocalFile& local);

// What a decision does to the record of the file.
enum class RecordUpdate {
  None,
  Synced,       // record both sides as they are now (synced_record())
  AdoptUpload,  // the listed document completes our pending upload: it becomes the cloud side
};

struct LogLine {
  enum class Level { Debug, Info, Warning } level;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

// ---------------------------------------------------------------------------------------
// The download side

enum class DownloadAction {
  None,
  Fetch,     // missing on the PC: download
  Replace,   // the cloud copy replaces the PC's copy, which is kept first
  Conflict,  // both changed: as Replace, with a WARNING and a notification
  Compare,   // no record, one size, two times: download aside and compare the bytes
};

// How the PC's copy is kept before it is replaced.
enum class Keep { Nothing, BackupArea, PalArchive };

struct DownloadDecision {
  DownloadAction action = DownloadAction::None;
  Keep keep = Keep::Nothing;
  RecordUpdate record = RecordUpdate::None;  // besides the record a successful download writes
  std::vector<LogLine> lines;                // "{F}" stands for the local folder
};

// The creator's user name of a PointsAndLines.xml, as far as the lookup told it.
struct Creator {
  std::optional<std::string> username;  // nothing: the user record had no "username"
};

// True when decide_download() needs the creator of `cloud` looked up first: a
// PointsAndLines.xml without a record whose cloud copy is later than the PC's.
bool download_needs_creator(const std::optional<SyncRecord>& record, const CloudFile& cloud,
                            const std::optional<LocalFile>& local);

// The decision for `cloud` and the PC's copy `local` (nothing: missing). `creator` is
// read only when download_needs_creator() said so; `username_full` and `username` are the
// signed-in user's full and short names.
// `synced_before`: the agent synced this project before this pass (see above).
DownloadDecision decide_download(const std::optional<SyncRecord>& record, const CloudFile& cloud,
                                 const std::optional<LocalFile>& local, const std::optional<Creator>& creator,
                                 const std::string& username_full, const std::string& username,
                                 bool synced_before = false);

// What a Compare comes to once the bytes are known: equal, the two are recorded in step;
// different, a conflict (the PC's copy kept, the downloaded copy put in its place).
DownloadDecision decide_compared(const CloudFile& cloud, bool same_bytes);

// ---------------------------------------------------------------------------------------
// The upload side

enum class UploadAction {
  None,
  UploadChanged,       // the cloud holds the file: document upload over it
  UploadNew,           // the cloud does not hold it: image or document upload
  DeletedInCloud,      // the cloud dropped the file since the last sync: never uploaded again
};

struct UploadDecision {
  UploadAction action = UploadAction::None;
  RecordUpdate record = RecordUpdate::None;
  std::vector<LogLine> lines;  // "{P}" stands for the local path
};

// The decision for the PC's copy `local` against `cloud`, the document at the file's exact
// path (nothing: none there).
UploadDecision decide_upload(const std::optional<SyncRecord>& record, const std::optional<CloudFile>& cloud,
                             const LocalFile& local, bool synced_before = false);

}  // namespace zarvo::rules
