// The backup area: a copy of every local file that the agent replaces or takes away.
//
// Before a download overwrites a file, before a cloud deletion removes one, before a folder
// removal takes a whole folder, and when both sides changed a file, the local copy goes to
//   <working folder>/backup/<project>/<path below the project folder>.<UTC time>
// where the UTC time reads "YYYYMMDDTHHMMSSZ" (a second copy within the same second gets
// "-2", "-3", ... after it). The area lies outside the data root, so the machine-control
// software never sees it, and the scans never list it.
//
// The index: "backup/.zarvo-backup-index.json" lists every copy the area kept (its path below
// the area, its size, the wall-clock time and the agent's running time when it was kept, and
// the pass). Only what the index lists is a copy: a project folder or file that merely reads
// like one ("Scan.20261201T120000Z") is a part of some copy's path and is never pruned on its
// own, and a folder kept whole is one copy, pruned whole (copies kept inside it later stay).
// An area of an earlier version (no index) is indexed once from its names; see import below.
//
// Retention, after every keep and at every prune() call: a copy kept in the running pass, or
// less than 24 hours of the agent's running time ago, is never pruned, whatever the wall clock
// says. Of the others, those kept longer ago than the maximum age (by the wall clock) go, then
// the oldest until the copies fit the maximum total size; the newest copy always stays. When
// the size limit cannot be kept without the copies that must stay, one WARNING per pass says so
// and they are kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/fs.h"
#include "settings/settings.h"

namespace zarvo {

struct BackupLimits {
  std::chrono::seconds max_age{std::chrono::hours(24 * 30)};
  std::uintmax_t max_bytes = std::uintmax_t{1024} * 1024 * 1024;
};

// A moment in the area's life: the wall-clock time, the agent's running time and the pass.
struct BackupMoment {
  std::chrono::system_clock::time_point wall;
  std::int64_t running = 0;  // seconds of the agent's accumulated running time
  std::uint64_t pass = 0;    // the running pass (0: none)
};

// One copy as the index lists it.
struct BackupCopy {
  std::vector<std::string> path;  // below the area: the project, the folders, the copy's name
  std::uintmax_t size = 0;
  std::chrono::system_clock::time_point kept_at;  // the wall clock when it was kept
  std::int64_t kept_running = 0;                  // the running time when it was kept
  std::uint64_t pass = 0;                         // the pass it was kept in (0: none known)
};

// The running time within which a copy is never pruned.
inline constexpr std::chrono::seconds kBackupGrace{24 * 3600};

// What the rule decides for the copies of the area.
struct PruneChoice {
  std::vector<std::size_t> prune;  // positions in the copies, in the order they go
  std::uintmax_t kept_bytes = 0;   // what the copies that stay hold together
  bool over_limit = false;         // they still pass the size limit
  std::size_t protected_copies = 0;  // copies that must stay (see backup_copy_protected)
};

// Whether `copy` must stay at `now`: kept in the running pass, or less than kBackupGrace of
// running time ago (a copy whose running time lies ahead of `now` counts as just kept).
bool backup_copy_protected(const BackupCopy& copy, const BackupMoment& now);

// The pruning rule. `copies` stand in the order they were kept, oldest first.
PruneChoice choose_prunes(const std::vector<BackupCopy>& copies, const BackupMoment& now, const BackupLimits& limits);

class BackupArea {
 public:
  // Where the moments of keep() and prune() without one come from.
  using MomentSource = std::function<BackupMoment()>;

  // `root` is the area itself (normally the working folder / "backup").
  // The copies reach the disk through `env` (each flushed before it takes its name).
  // Without `moment`: the system's wall clock, running time 0 and no pass.
  explicit BackupArea(std::filesystem::path root, BackupLimits limits = {}, Env& env = Env::system(),
                      MomentSource moment = {});

  enum class How { Copy, Move };

  // Keeps `file` (below `project_dir`, the local folder of `project`) in the area: copied,
  // or moved when `how` is Move (a folder is always moved, with everything in it), and
  // listed in the index before it takes its name. Logs INFO "backup: kept " + file + " as " +
  // the copy. Returns the copy's path, or nothing after logging a WARNING when the file is not
  // below the project folder or cannot be kept (the index cannot be written, for one); a
  // file that does not exist is not kept and not logged. Never follows a symbolic link: a
  // link is passed over.
  std::optional<std::filesystem::path> keep(const std::filesystem::path& file, const std::string& project,
                                            const std::filesystem::path& project_dir, How how);
  std::optional<std::filesystem::path> keep(const std::filesystem::path& file, const std::string& project,
                                            const std::filesystem::path& project_dir, How how, BackupMoment at);

  // Moves `file` into the area as keep() does, provided it is still the version `seen` (a
  // decision's look at it): the entry is taken in one step and compared with `seen`; when it
  // differs, it goes back to its place if that is still free (`changed`, no copy), else it
  // stays kept.
  struct Checked {
    std::optional<std::filesystem::path> copy;
    bool changed = false;
  };
  Checked keep_checked(const std::filesystem::path& file, const std::string& project,
                       const std::filesystem::path& project_dir, const FileStamp& seen);
  // The same for a file or a folder, with `still_as_seen` judging the entry as taken (it gets
  // the entry's path after the move, before anything is copied).
  using Judge = std::function<bool(const std::filesystem::path& taken)>;
  Checked keep_checked(const std::filesystem::path& path, const std::string& project,
                       const std::filesystem::path& project_dir, const Judge& still_as_seen);

  // Keeps the file `source` as the copy of `file` (named and placed as keep() names a copy of
  // `file`): for a version of `file` that the agent set aside under another name. Moved.
  std::optional<std::filesystem::path> keep_as(const std::filesystem::path& source, const std::filesystem::path& file,
                                               const std::string& project, const std::filesystem::path& project_dir);

  // Applies the retention rule to the copies of the index. Failures are logged as WARNING
  // and never thrown.
  void prune();
  void prune(BackupMoment at);

  // The copies the index lists, oldest first (an area without an index is indexed first).
  std::vector<BackupCopy> copies();

  const std::filesystem::path& root() const { return root_; }

 private:
  BackupMoment moment() const;
  std::optional<std::filesystem::path> keep_from(const std::filesystem::path& source, const std::filesystem::path& file,
                                                 const std::string& project, const std::filesystem::path& project_dir,
                                                 How how, BackupMoment at, const Judge* still_as_seen = nullptr,
                                                 bool* went_back = nullptr);

  std::filesystem::path root_;
  BackupLimits limits_;
  Env* env_;
  MomentSource moment_;
};

// The index file's name in the area.
inline constexpr const char* kBackupIndexName = ".zarvo-backup-index.json";

// The area of the agent: the working folder's "backup" with the limits of the settings
// ZARVO_BACKUP_MAX_AGE_DAYS (default 30) and ZARVO_BACKUP_MAX_MB (default 1024), its moments
// from the settings' clock and running time.
BackupArea backup_area(const Settings& settings);

// "20261221T051530Z".
std::string backup_time_suffix(std::chrono::system_clock::time_point t);

}  // namespace zarvo
