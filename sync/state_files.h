// The sync engine's state files in the working folder, as JSON:
//   local_files      [["seg", ...], ...]                  path segment lists, in order
//   infrakit_folders [{folder record}, ...]                records exactly as listed
//   infrakit_files   [{"document": {record}, "project": "name"}, ...]
//   sync_record      [{"project": "name", "path": ["seg", ...], "uuid": "...", "timestamp": "...",
//                      "filesize": N, "localModified": N, "localSize": N
//                      [, "uploadPending": true, "uploadedAt": N]}, ...]
//                    one record per synced file: both sides as they looked at the last sync
// Every write replaces the whole file through a temporary file in the same folder (flushed,
// then renamed), so a reader never sees half a file; a file that already holds exactly the
// bytes to be written is left untouched. Every read takes the whole file and
// throws StateFileError when it is missing, unreadable or not of the shape above; the
// message names the file and the fault.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/getProject.h"
#include "rules/sync_rules.h"
#include "sync/scan.h"

namespace zarvo {

class StateFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// shared.workdir / name.
std::filesystem::path state_file(const char* name);
inline constexpr const char* kLocalFiles = "local_files";
inline constexpr const char* kInfrakitFolders = "infrakit_folders";
inline constexpr const char* kInfrakitFiles = "infrakit_files";
inline constexpr const char* kSyncRecord = "sync_record";

std::vector<PathSegments> read_local_files(const std::filesystem::path& path);
void write_local_files(const std::filesystem::path& path, const std::vector<PathSegments>& list);

Folders read_infrakit_folders(const std::filesystem::path& path);
void write_infrakit_folders(const std::filesystem::path& path, const Folders& listing);

std::vector<DocumentEntry> read_infrakit_files(const std::filesystem::path& path);
void write_infrakit_files(const std::filesystem::path& path, const std::vector<DocumentEntry>& entries);

std::vector<rules::SyncRecord> read_sync_records(const std::filesystem::path& path);
void write_sync_records(const std::filesystem::path& path, const std::vector<rules::SyncRecord>& records);

// The records of the last sync of one phase run, keyed by project and path (compared as
// rules::segments_key()), and their saving to one state file. Any thread.
class SyncRecords {
 public:
  // Reads `file`. A missing file gives no records; a damaged one gives no records too, after
  // a WARNING naming the fault (every file is then decided as one without a record, and the
  // file is replaced whole at the next save).
  static SyncRecords load(const std::filesystem::path& file);
  explicit SyncRecords(std::filesystem::path file, std::vector<rules::SyncRecord> records = {});
  SyncRecords(SyncRecords&& other) noexcept;

  std::optional<rules::SyncRecord> find(const std::string& project, const rules::Segments& path) const;
  void put(rules::SyncRecord record);
  void erase(const std::string& project, const rules::Segments& path);
  std::vector<rules::SyncRecord> all() const;

  // Writes the records when they changed since the last save and the last save lies at
  // least `min_gap` back; otherwise (or while another thread saves) returns at once, and a
  // later save_soon() or save() writes them. A phase that records thousands of files so
  // writes the whole file a few times, not once per file. Throws what the write throws.
  void save_soon(std::chrono::milliseconds min_gap = std::chrono::milliseconds(1000));
  // Waits for a running save, then writes what is not yet saved. Throws what the write throws.
  void save();

 private:
  static std::string key(const std::string& project, const rules::Segments& path);
  void save_loop(std::unique_lock<std::mutex>& lock);

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::condition_variable saved_cv_;
  std::map<std::string, rules::SyncRecord> records_;
  std::uint64_t changes_ = 0;  // changes made so far
  std::uint64_t saved_ = 0;    // changes covered by the last finished save
  bool saving_ = false;
  std::chrono::steady_clock::time_point last_save_{};
};

}  // namespace zarvo
