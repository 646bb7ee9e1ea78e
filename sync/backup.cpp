/*
 * Keeps local files and folders under a root folder with the keeping time in their names, and
 * removes them again by age and total size. The name is the only record of that time: keep()
 * writes it with backup_time_suffix(), and prune() reads it back through collect() and kept_at(),
 * so writer and reader must agree on the format. A successful keep() ends with a prune() that uses
 * the same clock value.
 */
#include "sync/backup.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "platform/replace_file.h"
#include "platform/temp_name.h"
#include "sync/scan.h"
#include "log/logger.h"

namespace zarvo {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// ".20261221T051530Z" or ".20261221T051530Z-2" at the end of `name`: the time it was kept.
std::optional<system_clock::time_point> kept_at(const std::string& name) {
  // Works from the end of the name, so dots and dashes in the original name do not matter.
  // "a.txt.20261221T051530Z-2" has its last Z at index 21 and the dash at 22, so `end` becomes 22
  // and the 17 characters from index 5 are checked.
  std::size_t end = name.size();
  const std::size_t dash = name.rfind('-');
  const std::size_t z = name.rfind('Z');
  if (z == std::string::npos) return std::nullopt;
  if (dash != std::string::npos && dash == z + 1) {
    if (dash + 1 == name.size()) return std::nullopt;
    for (std::size_t i = dash + 1; i < name.size(); ++i)
      if (name[i] < '0' || name[i] > '9') return std::nullopt;
    end = z + 1;
  } else if (z + 1 != end) {
    return std::nullopt;
  }
  // "." + 8 digits + "T" + 6 digits + "Z"
  if (end < 17) return std::nullopt;
  const std::string s = name.substr(end - 17, 17);
  if (s[0] != '.' || s[9] != 'T' || s[16] != 'Z') return std::nullopt;
  for (std::size_t i : {1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15})
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  auto num = [&](std::size_t at, std::size_t n) { return std::atoi(s.substr(at, n).c_str()); };
  const year_month_day ymd{year{num(1, 4)}, month{static_cast<unsigned>(num(5, 2))},
                           day{static_cast<unsigned>(num(7, 2))}};
  // Digits alone do not make a date: 20260230 passes the loop above but is no calendar day.
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd} + hours{num(10, 2)} + minutes{num(12, 2)} + seconds{num(14, 2)};
}

std::uintmax_t size_of(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  if (ec) return 0;
  if (fs::is_regular_file(st)) {
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
  }
  if (!fs::is_directory(st)) return 0;
  std::uintmax_t total = 0;
  for (fs::recursive_directory_iterator it(p, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (it->is_regular_file(fec) && !it->is_symlink(fec)) {
      const auto n = it->file_size(fec);
      if (!fec) total += n;
    }
  }
  return total;
}

struct Kept {
  fs::path path;
  // Taken from the name, not the file system: copy_tree() gives a copy its source's write time,
  // which does not tell when it was kept.
  system_clock::time_point at;
  std::uintmax_t bytes;
};

void collect(const fs::path& dir, std::vector<Kept>& out) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    // A kept folder is one unit: it is listed with its whole size and not entered, so files inside
    // it whose names end in a time are not pruned one by one.
    if (auto at = kept_at(p.filename().string())) {
      out.push_back({p, *at, size_of(p)});
      continue;
    }
    std::error_code sec;
    if (it->is_directory(sec) && !it->is_symlink(sec)) collect(p, out);
  }
}

// Removes the folders between `p` and `root` that are left empty.
void remove_empty_parents(fs::path p, const fs::path& root) {
  std::error_code ec;
  // The length test ends the loop even if `p` never equals `root`. With root /w/backup and p
  // /w/backup/P/sub/x, it tries /w/backup/P/sub, then /w/backup/P, and stops at the root, which
  // stays.
  for (p = p.parent_path(); p != root && p.native().size() > root.native().size(); p = p.parent_path()) {
    if (!fs::is_empty(p, ec) || ec) return;
    fs::remove(p, ec);
    if (ec) return;
  }
}

// Copies `from` (file or folder, links left out) to `to`, each file flushed, through `env`.
void copy_tree(Env& env, const fs::path& from, const fs::path& to) {
  const auto st = fs::symlink_status(from);
  if (fs::is_directory(st)) {
    env.create_folders(to);
    for (const auto& e : fs::directory_iterator(from)) {
      if (e.is_symlink()) continue;
      copy_tree(env, e.path(), to / e.path().filename());
    }
  } else if (fs::is_regular_file(st)) {
    copy_to_new_file(from, to, static_cast<unsigned>(st.permissions() & fs::perms::mask), env);
    std::error_code ec;
    fs::last_write_time(to, fs::last_write_time(from), ec);
  }
}

}  // namespace

std::string backup_time_suffix(system_clock::time_point t) {
  // Rounds down to a whole second, so two keeps within one second get the same suffix, which
  // keep() then numbers.
  const auto secs = floor<seconds>(t);
  const sys_days d = floor<days>(secs);
  const year_month_day ymd{d};
  const hh_mm_ss<seconds> hms{secs - d};
  char buf[32];
  // Zero padding fixes the length at 16 characters; kept_at() counts back 17, the dot included,
  // and would miss a shorter form.
  std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02ld%02ld%02ldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                static_cast<long>(hms.seconds().count()));
  return buf;
}

// Holds the address of `env`, which must therefore outlive this object and its copies.
BackupArea::BackupArea(fs::path root, BackupLimits limits, Env& env)
    : root_(std::move(root)), limits_(limits), env_(&env) {}

std::optional<fs::path> BackupArea::keep(const fs::path& file, const std::string& project, const fs::path& project_dir,
                                         How how, system_clock::time_point now) {
  std::error_code ec;
  const auto st = fs::symlink_status(file, ec);
  if (ec || !fs::exists(st)) return std::nullopt;
  if (fs::is_symlink(st)) {
    log_window(Level::Warning, "backup: " + printable(file.string()) + " is a symbolic link: not kept");
    return std::nullopt;
  }
  const fs::path rel = file.lexically_relative(project_dir);
  if (rel.empty() || rel == "." || *rel.begin() == ".." || project.empty() || !is_safe_local_name(project)) {
    log_window(Level::Warning, "backup: " + printable(file.string()) + " is not inside the project folder: not kept");
    return std::nullopt;
  }
  const fs::path base = root_ / project / rel;
  const std::string suffix = "." + backup_time_suffix(now);
  fs::path target = base;
  target += suffix;
  // symlink_status() reports a link whose target is gone as existing, so its name counts as taken
  // too. A lookup error ends the loop, since an unknown status is not "exists".
  for (int n = 2; fs::exists(fs::symlink_status(target, ec)); ++n) {
    target = base;
    target += suffix + "-" + std::to_string(n);
  }
  // A copy is made under the agent's mark for unfinished files: a killed run's leftover is
  // removed at the next start and never taken for a kept copy.
  const fs::path partial = target.parent_path() / agent_temp_name();
  // Set once `target` holds the whole copy: from then on it is never taken away again.
  bool complete = false;
  try {
    env_->create_folders(target.parent_path());
    const bool folder = fs::is_directory(st);
    if (how == How::Move || folder) {
      try {
        env_->rename(file, target);
        complete = true;
      } catch (const std::system_error&) {  // another file system: copy, then take the original away
        copy_tree(*env_, file, target);
        complete = true;
        // If this throws, `complete` is already true, so the handler leaves the copy alone: it may
        // hold files already gone from the original. The caller still gets an empty result.
        fs::remove_all(file);
      }
    } else {
      copy_tree(*env_, file, partial);
      env_->rename(partial, target);
      complete = true;
    }
  } catch (const std::exception& e) {
    log_window(Level::Warning, "backup: " + printable(file.string()) + " could not be kept: " + e.what());
    // A part of a copy is no backup: it would pass for one and be restored in place of the file.
    std::error_code rec;
    if (!complete) {
      fs::remove_all(partial, rec);
      fs::remove_all(target, rec);
    }
    return std::nullopt;
  }
  log_window(Level::Info, "backup: kept " + printable(file.string()) + " as " + printable(target.string()));
  prune(now);
  return target;
}

void BackupArea::prune(system_clock::time_point now) {
  std::error_code ec;
  if (!fs::is_directory(root_, ec)) return;
  std::vector<Kept> kept;
  collect(root_, kept);
  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.at < b.at; });
  std::uintmax_t total = 0;
  for (const auto& k : kept) total += k.bytes;
  // `total` falls with each removal, which ends the pruning by size. With a limit of 100 and sizes
  // 60, 50 and 30 from oldest to newest, 140 drops to 80 after the first removal, and the others
  // go only if too old.
  for (const auto& k : kept) {
    const bool too_old = now - k.at > limits_.max_age;
    // The newest copy stays even when it alone exceeds the size limit.
    const bool too_big = total > limits_.max_bytes && &k != &kept.back();
    if (!too_old && !too_big) continue;
    std::error_code rec;
    fs::remove_all(k.path, rec);
    // The size is not subtracted after a failed removal, so the loop goes on to newer copies to
    // get under the limit.
    if (rec) {
      log_window(Level::Warning, "backup: could not prune " + printable(k.path.string()) + ": " + rec.message());
      continue;
    }
    total -= k.bytes;
    log_file_only(Level::Info, "backup: pruned " + printable(k.path.string()));
    remove_empty_parents(k.path, root_);
  }
}

BackupArea backup_area(const Settings& settings) {
  // The megabytes are widened before they are multiplied: 4096 MB is 4294967296 bytes, one more
  // than 32 bits can count up to.
  return BackupArea(settings.workdir / "backup",
                    BackupLimits{std::chrono::hours(24) * settings.backup_max_age_days,
                                 static_cast<std::uintmax_t>(settings.backup_max_mb) * 1024 * 1024});
}

}  // namespace zarvo
