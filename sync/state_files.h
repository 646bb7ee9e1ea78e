// The sync engine's state files in the working folder, as JSON:
//   local_files      [["seg", ...], ...]                  path segment lists, in order
//   infrakit_folders [{folder record}, ...]                records exactly as listed
//   infrakit_files   [{"document": {record}, "project": "name" [, "heldBack": true]}, ...]
//                    "heldBack": the mass-deletion guard holds this entry's deletion back
//   sync_record      [{"project": "name", "path": ["seg", ...], "uuid": "...", "timestamp": "...",
//                      "filesize": N, "localModified": N, "localSize": N
//                      [, "uploadPending": true, "uploadedAt": N]}, ...]
//                    one record per synced file: both sides as they looked at the last sync
//   sync_record.previous  the same, as the last load found it intact: the record's previous
//                    generation, which a lost or damaged sync_record falls back to
//   synced_projects  ["name", ...]  the projects of which a pass ran to its end on this PC
// Every write replaces the whole file through the one atomic replace (platform/replace_file.h:
// a temporary file in the same folder, flushed, renamed, the folder flushed), so a reader never
// sees half a file; a file that already holds exactly the bytes to be written is left
// untouched. The writes reach the disk through an Env, the real file system by default. Every read takes the whole file and
// throws StateFileError when it is missing, unreadable or not of the shape above; the
// message names the file and the fault.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/getProject.h"
#include "platform/env.h"
#include "rules/sync_rules.h"
#include "sync/journal.h"
#include "sync/scan.h"

namespace zarvo {

class StateFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// workdir / name.
std::filesystem::path state_file(const std::filesystem::path& workdir, const char* name);
inline constexpr const char* kLocalFiles = "local_files";
inline constexpr const char* kInfrakitFolders = "infrakit_folders";
inline constexpr const char* kInfrakitFiles = "infrakit_files";
inline constexpr const char* kSyncRecord = "sync_record";
inline constexpr const char* kSyncRecordPrevious = "sync_record.previous";
inline constexpr const char* kSyncedProjects = "synced_projects";

std::vector<PathSegments> read_local_files(const std::filesystem::path& path);
void write_local_files(const std::filesystem::path& path, const std::vector<PathSegments>& list,
                       Env& env = Env::system());

Folders read_infrakit_folders(const std::filesystem::path& path);
void write_infrakit_folders(const std::filesystem::path& path, const Folders& listing,
                            Env& env = Env::system());

std::vector<DocumentEntry> read_infrakit_files(const std::filesystem::path& path);
void write_infrakit_files(const std::filesystem::path& path, const std::vector<DocumentEntry>& entries,
                          Env& env = Env::system());
// The same with each entry's "heldBack" mark (false where the file has none); `held` has one
// element per entry.
std::vector<DocumentEntry> read_infrakit_files(const std::filesystem::path& path, std::vector<bool>& held);
void write_infrakit_files(const std::filesystem::path& path, const std::vector<DocumentEntry>& entries,
                          const std::vector<bool>& held, Env& env = Env::system());

std::vector<rules::SyncRecord> read_sync_records(const std::filesystem::path& path);
void write_sync_records(const std::filesystem::path& path, const std::vector<rules::SyncRecord>& records,
                        Env& env = Env::system());
// The previous generation of the sync record file `file` (beside it).
std::filesystem::path previous_generation(const std::filesystem::path& file);

std::vector<std::string> read_synced_projects(const std::filesystem::path& path);
void write_synced_projects(const std::filesystem::path& path, const std::vector<std::string>& projects,
                           Env& env = Env::system());

// True when the agent synced `project` on this PC before: a pass of it ran to its end
// (synced_projects), or a sync record of it is kept (sync_record or its previous generation,
// as an earlier version left them). A missing or damaged file says nothing. Logs nothing.
bool synced_before(const std::filesystem::path& workdir, const std::string& project);
// Notes in synced_projects that a pass of `project` ran to its end. Throws what the write throws.
void mark_synced(const std::filesystem::path& workdir, const std::string& project, Env& env = Env::system());
// True when neither the sync record file nor its previous generation is in `workdir`.
bool sync_record_gone(const std::filesystem::path& workdir);

// Group commit of one state that many threads change in memory and that is saved as a whole
// file: every save writes the state as it stands and so covers every change counted before
// it; a thread whose change must be saved waits for a save that covers it instead of writing
// once more. Guarded by the owner's mutex, which every call holds (`lock`).
class GroupCommit {
 public:
  static constexpr std::uint64_t kEveryChange = ~std::uint64_t{0};

  GroupCommit() = default;
  // Takes over the counts (not a running save: the source must be idle).
  GroupCommit(GroupCommit&& other) noexcept
      : changes_(other.changes_), saved_(other.saved_), last_save_(other.last_save_) {}

  // Counts one change; returns its number.
  std::uint64_t changed() { return ++changes_; }
  bool saving() const { return saving_; }
  // When the last save finished (the epoch before the first).
  std::chrono::steady_clock::time_point last_save() const { return last_save_; }

  // Returns once a finished save covers change `upto` (kEveryChange: every change, also those
  // counted while this call writes). While another thread saves, waits for it; otherwise takes
  // `snapshot()` under the lock and calls `write(snapshot)` without it. A failed write wakes
  // the waiters (each then tries itself) and is thrown.
  template <class Snapshot, class Write>
  void save(std::unique_lock<std::mutex>& lock, Snapshot&& snapshot, Write&& write,
            std::uint64_t upto = kEveryChange) {
    while (saved_ < std::min(upto, changes_)) {
      if (saving_) {
        saved_cv_.wait(lock);
        continue;
      }
      saving_ = true;
      const std::uint64_t covers = changes_;
      auto taken = snapshot();
      lock.unlock();
      try {
        write(taken);
      } catch (...) {
        lock.lock();
        saving_ = false;
        saved_cv_.notify_all();
        throw;
      }
      lock.lock();
      saving_ = false;
      saved_ = std::max(saved_, covers);
      last_save_ = std::chrono::steady_clock::now();
      saved_cv_.notify_all();
    }
  }

 private:
  std::condition_variable saved_cv_;
  std::uint64_t changes_ = 0;  // changes counted so far
  std::uint64_t saved_ = 0;    // changes covered by the last finished save
  bool saving_ = false;
  std::chrono::steady_clock::time_point last_save_{};
};

// The records of the last sync of one phase run, keyed by project and path (compared as
// rules::segments_key()), and their saving to one state file. Any thread.
//
// Every change is also appended to the journal beside the file (sync/journal.h), so that a
// kill between two whole writes loses no finished transfer: loading replays the journal over
// the file, and each whole write cuts the lines it took in.
class SyncRecords {
 public:
  // Reads `file`, then replays the journal over it. An intact file is kept as its previous
  // generation too. A missing or damaged file falls back to that generation (a WARNING names
  // the fault) and is written anew from it. With neither, no records: silently when both are
  // missing, after a WARNING naming the fault otherwise (every file is then decided as one
  // without a record, and the file is replaced whole at the next save).
  static SyncRecords load(const std::filesystem::path& file, Env& env = Env::system());
  explicit SyncRecords(std::filesystem::path file, std::vector<rules::SyncRecord> records = {},
                       Env& env = Env::system());
  SyncRecords(SyncRecords&& other) noexcept;

  std::optional<rules::SyncRecord> find(const std::string& project, const rules::Segments& path) const;
  // `finished`: the change of a finished download or upload, on the disk (in the journal)
  // when this returns. Other changes reach the journal unflushed. A journal that cannot be
  // written is reported (WARNING); the change still reaches the file at the next save.
  void put(rules::SyncRecord record, bool finished = false);
  void erase(const std::string& project, const rules::Segments& path);
  // The records of `project` at `from` or below it move to `to`, the rest of each path kept
  // (a folder renamed on the PC takes its files' records along). Returns how many moved.
  std::size_t move_below(const std::string& project, const rules::Segments& from, const rules::Segments& to);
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
  void save_all(std::unique_lock<std::mutex>& lock);
  void journal(const JournalLine& line, bool finished);

  std::filesystem::path file_;
  Env* env_;
  mutable std::mutex mutex_;
  std::map<std::string, rules::SyncRecord> records_;
  GroupCommit commit_;
  std::unique_ptr<SyncJournal> journal_;
};

}  // namespace zarvo
