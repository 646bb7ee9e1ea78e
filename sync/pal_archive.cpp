#include "sync/pal_archive.h"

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
    lfs::rename(part, to);
  } catch (...) {
    std::error_code ignored;
    lfs::remove(part, ignored);
    throw;
  }
}

}  // namespace

std::string archive_name(LocalTime modified, const std::string& name) {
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
  copy_whole(file, archive / archive_name(to_local_time(modification_seconds(file)), name));
  log_window(Level::Info, "COPY _PAL: " + folder.string() + std::string(1, fs::path::preferred_separator));
}

}  // namespace zarvo
