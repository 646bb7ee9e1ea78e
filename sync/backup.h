// The backup area: a copy of every local file that the agent replaces or takes away.
//
// Before a download overwrites a file, before a cloud deletion removes one, before a folder
// removal takes a whole folder, and when both sides changed a file, the local copy goes to
//   <working folder>/backup/<project>/<path below the project folder>.<UTC time>
// where the UTC time reads "YYYYMMDDTHHMMSSZ" (a second copy within the same second gets
// "-2", "-3", ... after it). The area lies outside the data root, so the machine-control
// software never sees it, and the scans never list it.
//
// Retention: copies older than the maximum age, and the oldest copies beyond the maximum
// total size, are pruned (oldest first) after every keep and at every prune() call.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/env.h"
#include "settings/settings.h"

namespace zarvo {

struct BackupLimits {
  std::chrono::seconds max_age{std::chrono::hours(24 * 30)};
  std::uintmax_t max_bytes = std::uintmax_t{1024} * 1024 * 1024;
};

class BackupArea {
 public:
  // `root` is the area itself (normally the working folder / "backup").
  // The copies reach the disk through `env` (each flushed before it takes its name).
  explicit BackupArea(std::filesystem::path root, BackupLimits limits = {}, Env& env = Env::system());

  enum class How { Copy, Move };

  // Keeps `file` (below `project_dir`, the local folder of `project`) in the area: copied,
  // or moved when `how` is Move (a folder is always moved, with everything in it). Logs INFO
  // "backup: kept " + file + " as " + the copy. Returns the copy's path, or nothing after
  // logging a WARNING when the file is not below the project folder or cannot be kept; a
  // file that does not exist is not kept and not logged. Never follows a symbolic link: a
  // link is passed over.
  std::optional<std::filesystem::path> keep(const std::filesystem::path& file, const std::string& project,
                                            const std::filesystem::path& project_dir, How how,
                                            std::chrono::system_clock::time_point now =
                                                std::chrono::system_clock::now());

  // Removes copies older than the maximum age, then the oldest ones until the area fits the
  // maximum total size. Failures are logged as WARNING and never thrown.
  void prune(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  BackupLimits limits_;
  Env* env_;
};

// The area of the agent: the working folder's "backup" with the limits of the settings
// ZARVO_BACKUP_MAX_AGE_DAYS (default 30) and ZARVO_BACKUP_MAX_MB (default 1024).
BackupArea backup_area(const Settings& settings);

// "20261221T051530Z".
std::string backup_time_suffix(std::chrono::system_clock::time_point t);

}  // namespace zarvo
