/*
 * Keeps time-stamped copies of a file in a "_PAL" folder beside it and finds them again.
 * archive_points_and_lines() names each copy with archive_name(), and archived_copies() recognises
 * those names with is_archived_copy_name(). The stamp's fixed layout is shared by both sides, so a
 * change to one must be made in the other.
 */
#include "sync/pal_archive.h"

#include <algorithm>
#include <cstdio>

#include "log/logger.h"
#include "platform/fs.h"
#include "platform/long_fs.h"

namespace zarvo {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// Copies `from` to `to` through a temporary name beside `to`: an existing copy of that name
// is replaced only by a complete one.
void copy_whole(const fs::path& from, const fs::path& to) {
  fs::path part = to;
  part += ".part";
  try {
    copy_file_over(from, part);
    // The final name appears only once the copy is complete; a failure before that removes the
    // partial file and passes the error on.
    lfs::rename(part, to);
  } catch (...) {
    std::error_code ignored;
    lfs::remove(part, ignored);
    throw;
  }
}

}  // namespace

std::string archive_name(LocalTime modified, const std::string& name) {
  // Rounding down keeps the time of day non-negative even before 1970: -1 second becomes
  // 1969-12-31 23:59:59.
  const local_days d = floor<days>(modified);
  const year_month_day ymd{d};
  const hh_mm_ss<seconds> hms{modified - d};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u_%02ld-%02ld-%02ld_", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                static_cast<long>(hms.seconds().count()));
  return buf + name;
}

void archive_points_and_lines(const fs::path& file, const std::string& name) {
  const fs::path folder = file.parent_path();
  const fs::path archive = folder / "_PAL";
  if (!lfs::exists(lfs::symlink_status(archive))) {
    log_window(Level::Info, "making new dir: " + archive.string());
    lfs::create_directory(archive);
  }
  // The stamp comes from the file's modification time, so archiving an unchanged file again
  // replaces its earlier copy.
  copy_whole(file, archive / archive_name(to_local_time(modification_seconds(file)), name));
  log_window(Level::Info, "COPY _PAL: " + folder.string() + std::string(1, fs::path::preferred_separator));
}

bool is_archived_copy_name(const std::string& entry, const std::string& name) {
  // "YYYY-MM-DD_HH-MM-SS_" is 20 characters.
  static const char shape[] = "0000-00-00_00-00-00_";
  const std::size_t stamp = sizeof shape - 1;
  // The exact length also rules out an unfinished copy, whose ".part" makes it five characters too
  // long.
  if (entry.size() != stamp + name.size() || entry.compare(stamp, std::string::npos, name) != 0) return false;
  for (std::size_t i = 0; i < stamp; ++i) {
    const bool digit = entry[i] >= '0' && entry[i] <= '9';
    // A '0' in the shape stands for any digit; other characters must match exactly.
    if (shape[i] == '0' ? !digit : entry[i] != shape[i]) return false;
  }
  return true;
}

std::vector<fs::path> archived_copies(const fs::path& file) {
  std::vector<fs::path> out;
  const fs::path archive = file.parent_path() / "_PAL";
  const std::string name = file.filename().string();
  std::error_code ec;
  if (!lfs::is_directory(lfs::symlink_status(archive, ec))) return out;
  for (const FolderEntry& entry : list_folder(archive, ec)) {
    if (entry.kind != FolderEntry::Kind::file) continue;
    if (is_archived_copy_name(entry.path.filename().string(), name)) out.push_back(entry.path);
  }
  // Stamps are zero-padded and run from year to second, so name order is time order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zarvo
