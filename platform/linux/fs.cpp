#include "platform/fs.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

namespace zarvo {

namespace fs = std::filesystem;
using namespace std::chrono;

LocalTime to_local_time(std::int64_t epoch_seconds) {
  const time_t t = static_cast<time_t>(epoch_seconds);
  struct tm tm {};
  if (::localtime_r(&t, &tm) == nullptr) throw std::system_error(errno, std::generic_category(), "localtime_r");
  const local_days day{year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                       static_cast<unsigned>(tm.tm_mday)};
  return day + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
}

std::int64_t from_local_time(LocalTime reading) {
  const local_days day = floor<days>(reading);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{reading - day};
  struct tm tm {};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = static_cast<int>(hms.hours().count());
  tm.tm_min = static_cast<int>(hms.minutes().count());
  tm.tm_sec = static_cast<int>(hms.seconds().count());
  tm.tm_isdst = -1;  // let the zone rules decide
  errno = 0;
  const time_t t = ::mktime(&tm);
  if (t == static_cast<time_t>(-1) && errno != 0)
    throw std::system_error(errno, std::generic_category(), "mktime");
  return static_cast<std::int64_t>(t);
}

std::int64_t modification_seconds(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    throw fs::filesystem_error("cannot read the modification time", path, std::error_code(errno, std::generic_category()));
  return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

fs::file_time_type modification_time(const fs::path& path) { return fs::last_write_time(path); }

namespace {

void utimens(const fs::path& path, std::int64_t epoch_seconds) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(epoch_seconds);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
    throw fs::filesystem_error("cannot set the file times", path, std::error_code(errno, std::generic_category()));
}

// Sets `t` and tells whether the file system holds it as it is (instead of clamping or
// wrapping it).
bool holds(const fs::path& path, std::int64_t t) {
  utimens(path, t);
  return modification_seconds(path) == t;
}

}  // namespace

void set_file_times(const fs::path& path, std::int64_t epoch_seconds) {
  // time_t is 64 bits here; the bound keeps the search below away from the kernel's limits.
  constexpr std::int64_t kFar = std::int64_t{1} << 40;  // some 34,000 years
  const std::int64_t want = std::clamp(epoch_seconds, -kFar, kFar);
  if (holds(path, want)) return;
  // The file system's range ends short of `want`: some clamp on their own, others wrap a
  // time past their end into the distant past. Find the last second toward `want` that it
  // holds (every time between the epoch and the range's end does), and keep that.
  std::int64_t good = 0, bad = want;
  if (!holds(path, good)) throw fs::filesystem_error("cannot set the file times", path,
                                                    std::make_error_code(std::errc::value_too_large));
  while (bad - good > 1 || good - bad > 1) {
    const std::int64_t mid = good + (bad - good) / 2;
    (holds(path, mid) ? good : bad) = mid;
  }
  utimens(path, good);
}

bool is_access_denied(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

std::error_code clear_readonly(const fs::path& path) {
  std::error_code first;
  auto add_write = [&](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      if (!first) first = std::error_code(errno, std::generic_category());
      return;
    }
    if (S_ISLNK(st.st_mode)) return;  // a link has no permissions of its own
    if (::chmod(p.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0 && !first)
      first = std::error_code(errno, std::generic_category());
  };
  add_write(path);
  const fs::path parent = path.parent_path();
  if (!parent.empty()) add_write(parent);
  return first;
}

void copy_file_over(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

std::unique_ptr<std::istream> open_for_reading(const fs::path& path) {
  // An open file never stands in the way of a rename or an unlink here.
  return std::make_unique<std::ifstream>(path, std::ios::binary);
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw fs::filesystem_error("cannot examine the file", path, std::error_code(errno, std::generic_category()));
  }
  FileStamp s;
  s.volume = static_cast<std::uint64_t>(st.st_dev);
  s.index = static_cast<std::uint64_t>(st.st_ino);
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return s;
}

bool same_file_version(const FileStamp& seen, const FileStamp& now, const std::optional<FileStamp>&) {
  return seen == now;
}

namespace {

int rename2(const fs::path& from, const fs::path& to, unsigned flags) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0 ? 0 : errno;
}

bool no_such_flags(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

[[noreturn]] void fail_place(int err, const fs::path& target) {
  throw std::system_error(err, std::generic_category(), "cannot put the new file in place of '" + target.string() + "'");
}

// After an exchange the replaced file stands at `fresh`'s name; it goes on to `displaced`.
Placement exchanged(const fs::path& fresh, const std::optional<FileStamp>& seen, const fs::path& displaced) {
  Placement p;
  p.displaced = fresh;
  if (::rename(fresh.c_str(), displaced.c_str()) == 0) p.displaced = displaced;
  const auto out = file_stamp(*p.displaced);
  p.changed = !seen || !out || !same_file_version(*seen, *out);
  return p;
}

// For a file system without renameat2's flags: the present file is compared with `seen` at
// the last moment, and set aside when it differs, before the plain rename.
Placement checked_rename(const fs::path& fresh, const fs::path& target, const std::optional<FileStamp>& seen,
                         const fs::path& displaced) {
  Placement p;
  p.checked_before = true;
  const auto now = file_stamp(target);
  if (now && (!seen || !same_file_version(*seen, *now))) {
    if (::rename(target.c_str(), displaced.c_str()) != 0) fail_place(errno, target);
    p.displaced = displaced;
    p.changed = true;
  }
  if (::rename(fresh.c_str(), target.c_str()) != 0) {
    const int err = errno;
    if (p.changed) ::rename(displaced.c_str(), target.c_str());
    fail_place(err, target);
  }
  return p;
}

}  // namespace

Placement place_file(const fs::path& fresh, const fs::path& target, const std::optional<FileStamp>& seen,
                     const fs::path& displaced) {
  for (int tries = 0; tries < 4; ++tries) {
    if (seen || tries > 0) {
      const int err = rename2(fresh, target, RENAME_EXCHANGE);
      if (err == 0) return exchanged(fresh, seen, displaced);
      if (no_such_flags(err)) return checked_rename(fresh, target, seen, displaced);
      if (err != ENOENT || !fs::exists(fs::symlink_status(fresh))) fail_place(err, target);
      // The file was taken away meanwhile: the new one goes in as into a free place.
    }
    const int err = rename2(fresh, target, RENAME_NOREPLACE);
    if (err == 0) return {};
    if (no_such_flags(err)) return checked_rename(fresh, target, seen, displaced);
    if (err != EEXIST) fail_place(err, target);
    // A file appeared meanwhile: it is exchanged out like one that was seen.
  }
  fail_place(EAGAIN, target);
}

}  // namespace zarvo

namespace zarvo {

std::vector<FolderEntry> list_folder(const std::filesystem::path& folder, std::error_code& ec) {
  ec.clear();
  std::vector<FolderEntry> out;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    const auto st = it->symlink_status(sec);
    FolderEntry::Kind kind = FolderEntry::Kind::other;
    if (std::filesystem::is_symlink(st)) kind = FolderEntry::Kind::link;
    else if (std::filesystem::is_directory(st)) kind = FolderEntry::Kind::folder;
    else if (std::filesystem::is_regular_file(st)) kind = FolderEntry::Kind::file;
    out.push_back({it->path(), kind});
  }
  return out;
}

std::uintmax_t remove_tree(const std::filesystem::path& path, std::error_code& ec) {
  const std::uintmax_t n = std::filesystem::remove_all(path, ec);
  return n == static_cast<std::uintmax_t>(-1) ? 0 : n;
}

}  // namespace zarvo
