#include "sync/backup.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/fs.h"
#include "platform/long_fs.h"
#include "platform/replace_file.h"
#include "platform/temp_name.h"
#include "sync/scan.h"
#include "log/logger.h"

namespace zarvo {

namespace fs = std::filesystem;
using namespace std::chrono;
using nlohmann::ordered_json;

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
  const auto st = lfs::symlink_status(p, ec);
  if (ec) return 0;
  if (lfs::is_regular_file(st)) {
    const auto n = lfs::file_size(p, ec);
    return ec ? 0 : n;
  }
  if (!lfs::is_directory(st)) return 0;
  std::uintmax_t total = 0;
  for (const auto& e : list_tree(p, ec)) {
    std::error_code fec;
    if (e.kind == FolderEntry::Kind::file) {
      const auto n = lfs::file_size(e.path, fec);
      if (!fec) total += n;
    }
  }
  return total;
}

// The area is for the user only: its folders 0700, its copies 0600. A file system without
// modes (a FAT card) keeps what it has; that is no reason to keep nothing.
void keep_private(const fs::path& path) {
  try {
    make_private(path);
  } catch (const std::system_error&) {
  }
}

// Every folder from `root` down to `folder`, both included.
void keep_private_below(const fs::path& root, const fs::path& folder) {
  fs::path p = root;
  keep_private(p);
  const fs::path rel = folder.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return;
  for (const auto& part : rel) {
    if (part == ".") continue;
    p /= part;
    keep_private(p);
  }
}

// Copies `from` (file or folder, links left out) to `to`, each file flushed, through `env`.
void copy_tree(Env& env, const fs::path& from, const fs::path& to) {
  const auto st = lfs::symlink_status(from);
  if (lfs::is_directory(st)) {
    env.create_folders(to);
    keep_private(to);
    std::error_code ec;
    const std::vector<FolderEntry> entries = list_folder(from, ec);
    if (ec) throw fs::filesystem_error("cannot list folder", from, ec);
    for (const auto& e : entries) {
      if (e.kind == FolderEntry::Kind::link) continue;
      copy_tree(env, e.path, to / e.path.filename());
    }
  } else if (lfs::is_regular_file(st)) {
    copy_to_new_file(from, to, 0600, env);
    std::error_code ec;
    lfs::last_write_time(to, lfs::last_write_time(from), ec);
  }
}

// ---------------------------------------------------------------------------
// The index.

// The area's lock: every thread of the process reads, changes and writes the index under it,
// and names a copy under it (so two copies kept at once never take one name).
std::mutex& area_mutex() {
  static std::mutex m;
  return m;
}
// Copies listed in an index whose bytes are still on their way (under area_mutex()).
std::set<fs::path>& in_flight() {
  static std::set<fs::path> s;
  return s;
}

struct Index {
  std::vector<BackupCopy> copies;
  std::uint64_t warned_pass = 0;  // the pass that was told the area is over its limit
};

class IndexUnreadable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool valid_utf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    i += n;
  }
  return true;
}

// A name of the PC can be any bytes: one that is not UTF-8 is stored as {"hex": "..."}.
ordered_json encode_segment(const std::string& s) {
  if (valid_utf8(s)) return s;
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : s) {
    hex += digits[c >> 4];
    hex += digits[c & 0xf];
  }
  return ordered_json{{"hex", hex}};
}

std::optional<std::string> decode_segment(const ordered_json& j) {
  if (j.is_string()) return j.get<std::string>();
  if (!j.is_object() || !j.contains("hex") || !j["hex"].is_string()) return std::nullopt;
  const std::string hex = j["hex"].get<std::string>();
  if (hex.size() % 2) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

fs::path join(const fs::path& root, const std::vector<std::string>& segments) {
  fs::path p = root;
  for (const auto& s : segments) p /= s;
  return p;
}

std::vector<std::string> segments_below(const fs::path& root, const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p.lexically_relative(root)) out.push_back(c.string());
  return out;
}

// A segment that names one entry of its folder here (so a path of the index stays inside the area).
bool plain_segment(const std::string& s) {
  if (s.empty() || s == "." || s == ".." || s.find('\0') != std::string::npos) return false;
  const fs::path p(s);
  return !p.has_root_path() && !p.has_parent_path() && p.filename() == p;
}

// The index as stored; nothing when there is none. An entry that cannot be used is left out
// (its copy is then unknown and never pruned). Throws IndexUnreadable when the file cannot be
// read and std::runtime_error when it is not an index.
std::optional<Index> read_index(const fs::path& file, Env& env) {
  std::error_code ec;
  const auto st = lfs::symlink_status(file, ec);
  if (st.type() == fs::file_type::not_found) return std::nullopt;
  if (ec) throw IndexUnreadable(ec.message());
  std::string text;
  try {
    text = read_file(file, env);
  } catch (const std::system_error& e) {
    throw IndexUnreadable(e.what());
  }
  const ordered_json doc = ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || !doc.contains("copies") || !doc["copies"].is_array())
    throw std::runtime_error("not an index of copies");
  Index index;
  if (doc.contains("warnedPass") && doc["warnedPass"].is_number_unsigned())
    index.warned_pass = doc["warnedPass"].get<std::uint64_t>();
  for (const auto& e : doc["copies"]) {
    if (!e.is_object()) continue;
    const auto path = e.find("path");
    const auto size = e.find("size");
    const auto at = e.find("keptAt");
    const auto running = e.find("keptRunning");
    const auto pass = e.find("pass");
    if (path == e.end() || !path->is_array() || path->size() < 2 || size == e.end() || !size->is_number_unsigned() ||
        at == e.end() || !at->is_number_integer() || running == e.end() || !running->is_number_integer() ||
        pass == e.end() || !pass->is_number_unsigned())
      continue;
    BackupCopy c;
    bool ok = true;
    for (const auto& s : *path) {
      auto seg = decode_segment(s);
      if (!seg || !plain_segment(*seg)) {
        ok = false;
        break;
      }
      c.path.push_back(std::move(*seg));
    }
    if (!ok) continue;
    c.size = size->get<std::uintmax_t>();
    c.kept_at = system_clock::time_point{seconds{at->get<std::int64_t>()}};
    c.kept_running = running->get<std::int64_t>();
    c.pass = pass->get<std::uint64_t>();
    index.copies.push_back(std::move(c));
  }
  return index;
}

void write_index(const fs::path& file, const Index& index, Env& env) {
  ordered_json copies = ordered_json::array();
  for (const auto& c : index.copies) {
    ordered_json path = ordered_json::array();
    for (const auto& s : c.path) path.push_back(encode_segment(s));
    copies.push_back({{"path", std::move(path)},
                      {"size", c.size},
                      {"keptAt", duration_cast<seconds>(c.kept_at.time_since_epoch()).count()},
                      {"keptRunning", c.kept_running},
                      {"pass", c.pass}});
  }
  const ordered_json doc = {{"copies", std::move(copies)}, {"warnedPass", index.warned_pass}};
  env.create_folders(file.parent_path());
  keep_private(file.parent_path());
  replace_private_file(file, doc.dump() + "\n", env);
}

bool names_a_copy_inside(const fs::path& dir) {
  std::error_code ec;
  for (const auto& e : list_tree(dir, ec))
    if (kept_at(e.path.filename().string())) return true;
  return false;
}

// An area of an earlier version, which named its copies only: below each project, the first
// name on a path that reads like a copy is one. A file of that name is a copy; so is a folder
// of that name in which no name reads like a copy (a folder kept whole). A folder of that name
// that holds such names may be a project folder holding copies, or a kept folder holding
// project folders of such names: it is not indexed, and nothing in it is ever pruned. The
// copies found count as kept at the time of their names, at `now`'s running time, in no pass.
std::vector<BackupCopy> import_names(const fs::path& root, const BackupMoment& now) {
  std::vector<BackupCopy> out;
  std::error_code ec;
  std::function<void(const fs::path&)> walk = [&](const fs::path& dir) {
    std::error_code dec;
    std::vector<fs::path> entries;
    for (const auto& e : list_folder(dir, dec)) entries.push_back(e.path);
    std::sort(entries.begin(), entries.end());
    for (const auto& p : entries) {
      const std::string name = p.filename().string();
      if (is_agent_temp_name(name) || is_agent_aside_name(name)) continue;
      std::error_code sec;
      const auto st = lfs::symlink_status(p, sec);
      if (sec || lfs::is_symlink(st)) continue;
      if (const auto at = kept_at(name)) {
        if (lfs::is_regular_file(st) || (lfs::is_directory(st) && !names_a_copy_inside(p)))
          out.push_back({segments_below(root, p), size_of(p), *at, now.running, 0});
        else if (lfs::is_directory(st))
          log_file_only(Level::Info, "backup: " + printable(p.string()) +
                                         " reads like a copy and holds names like copies: it is not indexed and "
                                         "never pruned");
        continue;
      }
      if (lfs::is_directory(st)) walk(p);
    }
  };
  // The first level holds the projects, never copies.
  for (const auto& e : list_folder(root, ec))
    if (e.kind == FolderEntry::Kind::folder) walk(e.path);
  std::stable_sort(out.begin(), out.end(),
                   [](const BackupCopy& a, const BackupCopy& b) { return a.kept_at < b.kept_at; });
  return out;
}

// The index of the area at `root`, under area_mutex(): as stored, else (none yet, or one that
// is not an index) from the names in the area. `changed` tells that it must be written.
// Throws IndexUnreadable when the stored index cannot be read.
Index load_index(const fs::path& root, const BackupMoment& now, Env& env, bool& changed) {
  const fs::path file = root / kBackupIndexName;
  try {
    if (auto index = read_index(file, env)) return std::move(*index);
  } catch (const IndexUnreadable&) {
    throw;
  } catch (const std::exception& e) {
    log_window(Level::Warning, "backup: the index " + printable(file.string()) + " cannot be used (" + e.what() +
                                   "): the copies are indexed again from their names");
  }
  Index index;
  std::error_code ec;
  if (lfs::is_directory(root, ec)) {
    index.copies = import_names(root, now);
    if (!index.copies.empty())
      log_file_only(Level::Info, "backup: indexed " + std::to_string(index.copies.size()) +
                                     " copies found in " + printable(root.string()));
  }
  changed = true;
  return index;
}

bool is_below(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin(), o = outer.begin();
  for (; o != outer.end(); ++i, ++o)
    if (i == inner.end() || *i != *o) return false;
  return i != inner.end();
}

// Takes the copy at `p` away, but none of `stay` below it (copies kept inside a folder copy
// later) nor the folders that lead to them.
void remove_copy(const fs::path& p, const std::set<fs::path>& stay, std::error_code& ec) {
  bool holds = false;
  for (const auto& s : stay)
    if (is_below(s, p)) {
      holds = true;
      break;
    }
  if (!holds) {
    remove_tree(p, ec);
    return;
  }
  std::vector<fs::path> entries;
  for (const auto& e : list_folder(p, ec)) entries.push_back(e.path);
  if (ec) return;
  for (const auto& e : entries) {
    if (stay.count(e)) continue;
    remove_copy(e, stay, ec);
    if (ec) return;
  }
}

// Removes the folders between `p` and `root` that are left empty, up to the first that is a copy.
void remove_empty_parents(fs::path p, const fs::path& root, const std::set<fs::path>& copies) {
  std::error_code ec;
  for (p = p.parent_path(); p != root && p.native().size() > root.native().size(); p = p.parent_path()) {
    if (copies.count(p) || !lfs::is_empty(p, ec) || ec) return;
    lfs::remove(p, ec);
    if (ec) return;
  }
}

std::string megabytes(std::uintmax_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return buf;
}

// Whether the copy's path is empty (and not one whose bytes are on their way); under area_mutex().
bool copy_gone(const fs::path& root, const BackupCopy& c) {
  const fs::path p = join(root, c.path);
  std::error_code ec;
  return !in_flight().count(p) && lfs::symlink_status(p, ec).type() == fs::file_type::not_found;
}

// The retention rule applied to `index` (under area_mutex()); true when `index` changed.
bool prune_index(const fs::path& root, Index& index, const BackupMoment& now, const BackupLimits& limits) {
  bool changed = false;
  // Copies that are gone (restored by hand, say, or never made by a run that was cut off) no
  // longer count.
  const auto before = index.copies.size();
  std::erase_if(index.copies, [&](const BackupCopy& c) { return copy_gone(root, c); });
  changed |= index.copies.size() != before;
  // A running time ahead of the agent's (its counter was lost) counts as kept now.
  for (auto& c : index.copies)
    if (c.kept_running > now.running) {
      c.kept_running = now.running;
      changed = true;
    }

  const PruneChoice choice = choose_prunes(index.copies, now, limits);
  std::set<fs::path> stay;
  for (std::size_t i = 0; i < index.copies.size(); ++i)
    if (std::find(choice.prune.begin(), choice.prune.end(), i) == choice.prune.end())
      stay.insert(join(root, index.copies[i].path));
  for (const auto& p : in_flight()) stay.insert(p);

  std::vector<bool> pruned(index.copies.size(), false);
  for (std::size_t i : choice.prune) {
    const fs::path p = join(root, index.copies[i].path);
    std::error_code ec;
    remove_copy(p, stay, ec);
    if (ec) {
      log_window(Level::Warning, "backup: could not prune " + printable(p.string()) + ": " + ec.message());
      stay.insert(p);
      continue;
    }
    pruned[i] = true;
    changed = true;
    log_file_only(Level::Info, "backup: pruned " + printable(p.string()));
    remove_empty_parents(p, root, stay);
  }
  std::vector<BackupCopy> left;
  for (std::size_t i = 0; i < index.copies.size(); ++i)
    if (!pruned[i]) left.push_back(std::move(index.copies[i]));
  index.copies = std::move(left);

  if (choice.over_limit && (now.pass == 0 || index.warned_pass != now.pass)) {
    const std::string over = "backup: the backup area " + printable(root.string()) + " is over its limit (" +
                             megabytes(choice.kept_bytes) + " MB of " + megabytes(limits.max_bytes) + " MB): ";
    log_window(Level::Warning,
               choice.protected_copies > 0
                   ? over + std::to_string(choice.protected_copies) +
                         " of its copies were kept in this pass or within the last 24 hours of the agent's running "
                         "time, and such copies are never pruned: they are kept"
                   : over + "its newest copy alone passes the limit and is kept");
    index.warned_pass = now.pass;
    changed = true;
  }
  return changed;
}

bool same_name_ignoring_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool backup_copy_protected(const BackupCopy& copy, const BackupMoment& now) {
  if (now.pass != 0 && copy.pass == now.pass) return true;
  return now.running - copy.kept_running < kBackupGrace.count();
}

PruneChoice choose_prunes(const std::vector<BackupCopy>& copies, const BackupMoment& now, const BackupLimits& limits) {
  PruneChoice choice;
  std::vector<bool> goes(copies.size(), false);
  std::vector<bool> stays(copies.size(), false);
  for (std::size_t i = 0; i < copies.size(); ++i) {
    stays[i] = backup_copy_protected(copies[i], now);
    if (!stays[i] && now.wall - copies[i].kept_at > limits.max_age) {
      goes[i] = true;
      choice.prune.push_back(i);
    }
  }
  std::uintmax_t total = 0;
  for (std::size_t i = 0; i < copies.size(); ++i)
    if (!goes[i]) total += copies[i].size;
  // The oldest first; the newest copy stays even when it alone is over the limit.
  for (std::size_t i = 0; i + 1 < copies.size() && total > limits.max_bytes; ++i) {
    if (goes[i] || stays[i]) continue;
    goes[i] = true;
    choice.prune.push_back(i);
    total -= copies[i].size;
  }
  choice.kept_bytes = total;
  choice.over_limit = total > limits.max_bytes;
  for (std::size_t i = 0; i < copies.size(); ++i)
    if (stays[i]) ++choice.protected_copies;
  return choice;
}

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

BackupArea::BackupArea(fs::path root, BackupLimits limits, Env& env, MomentSource moment)
    : root_(std::move(root)), limits_(limits), env_(&env), moment_(std::move(moment)) {}

BackupMoment BackupArea::moment() const {
  if (moment_) return moment_();
  return BackupMoment{system_clock::now(), 0, 0};
}

std::optional<fs::path> BackupArea::keep(const fs::path& file, const std::string& project, const fs::path& project_dir,
                                         How how) {
  return keep(file, project, project_dir, how, moment());
}

std::optional<fs::path> BackupArea::keep_as(const fs::path& source, const fs::path& file, const std::string& project,
                                            const fs::path& project_dir) {
  return keep_from(source, file, project, project_dir, How::Move, moment());
}

BackupArea::Checked BackupArea::keep_checked(const fs::path& file, const std::string& project,
                                             const fs::path& project_dir, const FileStamp& seen) {
  return keep_checked(file, project, project_dir, [&seen](const fs::path& taken) {
    const auto now = file_stamp(taken);
    return now && same_file_version(seen, *now);
  });
}

BackupArea::Checked BackupArea::keep_checked(const fs::path& path, const std::string& project,
                                             const fs::path& project_dir, const Judge& still_as_seen) {
  Checked out;
  out.copy = keep_from(path, path, project, project_dir, How::Move, moment(), &still_as_seen, &out.changed);
  return out;
}

std::optional<fs::path> BackupArea::keep(const fs::path& file, const std::string& project, const fs::path& project_dir,
                                         How how, BackupMoment at) {
  return keep_from(file, file, project, project_dir, how, at);
}

std::optional<fs::path> BackupArea::keep_from(const fs::path& source, const fs::path& file, const std::string& project,
                                              const fs::path& project_dir, How how, BackupMoment at,
                                              const Judge* still_as_seen, bool* went_back) {
  std::error_code ec;
  const auto st = lfs::symlink_status(source, ec);
  if (ec || !lfs::exists(st)) return std::nullopt;
  if (lfs::is_symlink(st)) {
    log_window(Level::Warning, "backup: " + printable(file.string()) + " is a symbolic link: not kept");
    return std::nullopt;
  }
  const fs::path rel = file.lexically_relative(project_dir);
  if (rel.empty() || rel == "." || *rel.begin() == ".." || project.empty() || !is_safe_local_name(project)) {
    log_window(Level::Warning, "backup: " + printable(file.string()) + " is not inside the project folder: not kept");
    return std::nullopt;
  }
  if (same_name_ignoring_case(project, kBackupIndexName)) {
    log_window(Level::Warning, "backup: " + printable(file.string()) + " could not be kept: the project's name is "
                                   "the backup area's index");
    return std::nullopt;
  }
  const fs::path base = root_ / project / rel;
  const std::string suffix = "." + backup_time_suffix(at.wall);
  const fs::path index_file = root_ / kBackupIndexName;
  const bool folder = lfs::is_directory(st);

  // The copy is listed in the index before it takes its name: a run killed in between leaves
  // an entry without a copy (forgotten at the next prune), never a copy the index lacks.
  fs::path target;
  {
    std::lock_guard lock(area_mutex());
    try {
      bool changed = false;
      Index index = load_index(root_, at, *env_, changed);
      target = base;
      target += suffix;
      for (int n = 2; lfs::exists(lfs::symlink_status(target, ec)) || in_flight().count(target); ++n) {
        target = base;
        target += suffix + "-" + std::to_string(n);
      }
      const std::vector<std::string> segments = segments_below(root_, target);
      std::erase_if(index.copies, [&](const BackupCopy& c) { return c.path == segments; });
      index.copies.push_back({segments, size_of(source), at.wall, at.running, at.pass});
      write_index(index_file, index, *env_);
      in_flight().insert(target);
    } catch (const std::exception& e) {
      log_window(Level::Warning, "backup: " + printable(file.string()) + " could not be kept: the index " +
                                     printable(index_file.string()) + ": " + e.what());
      return std::nullopt;
    }
  }

  // A copy is made under the agent's mark for unfinished files: a killed run's leftover is
  // removed at the next start and never taken for a kept copy.
  const fs::path partial = target.parent_path() / agent_temp_name();
  // Set once `target` holds the whole copy: from then on it is never taken away again.
  bool complete = false;
  bool failed = false;
  std::string failure;
  try {
    env_->create_folders(target.parent_path());
    keep_private_below(root_, target.parent_path());
    if (how == How::Move || folder) {
      // The entry is taken in one step, so the copy is what was there at that instant: renamed
      // into the area, or, on another file system, first set aside beside itself, then copied.
      fs::path taken = target;
      try {
        env_->rename(source, target);
        complete = true;  // whatever follows, what was moved is never removed again
      } catch (const std::system_error&) {
        taken = source.parent_path() / agent_aside_name();
        env_->rename(source, taken);
      }
      if (still_as_seen) {
        if (!(*still_as_seen)(taken)) {
          // Changed after the decision: back to its place when that is still free.
          if (!lfs::exists(lfs::symlink_status(source, ec))) {
            env_->rename(taken, source);
            if (went_back) *went_back = true;
            throw std::runtime_error("it changed after the decision: it stays for the next pass");
          }
        }
      }
      if (taken != target) {
        try {
          copy_tree(*env_, taken, target);
        } catch (...) {
          if (!lfs::exists(lfs::symlink_status(source, ec))) env_->rename(taken, source);
          throw;
        }
        complete = true;
        std::error_code rec;
        remove_tree(taken, rec);
        if (rec) throw fs::filesystem_error("cannot remove", taken, rec);
      }
      complete = true;
    } else {
      copy_tree(*env_, source, partial);
      env_->rename(partial, target);
      complete = true;
    }
  } catch (const std::exception& e) {
    failed = true;
    failure = e.what();
    // A part of a copy is no backup: it would pass for one and be restored in place of the file.
    std::error_code rec;
    if (!complete) {
      remove_tree(partial, rec);
      remove_tree(target, rec);
    }
  }

  std::lock_guard lock(area_mutex());
  in_flight().erase(target);
  bool changed = false;
  Index index;
  try {
    index = load_index(root_, at, *env_, changed);
  } catch (const std::exception& e) {
    log_window(Level::Warning, "backup: the index " + printable(index_file.string()) + " cannot be read: " + e.what());
    if (failed) {
      log_window(Level::Warning, "backup: " + printable(file.string()) + " could not be kept: " + failure);
      return std::nullopt;
    }
    log_window(Level::Info, "backup: kept " + printable(file.string()) + " as " + printable(target.string()));
    return target;
  }
  const std::vector<std::string> segments = segments_below(root_, target);
  auto entry = std::find_if(index.copies.begin(), index.copies.end(),
                            [&](const BackupCopy& c) { return c.path == segments; });
  if (!complete) {
    if (entry != index.copies.end()) {
      index.copies.erase(entry);
      changed = true;
    }
  } else {
    // A whole copy stays listed, also when taking the original away failed afterwards.
    const std::uintmax_t size = size_of(target);
    if (entry == index.copies.end()) {
      index.copies.push_back({segments, size, at.wall, at.running, at.pass});
      changed = true;
    } else if (entry->size != size) {
      entry->size = size;
      changed = true;
    }
  }
  if (!failed) {
    log_window(Level::Info, "backup: kept " + printable(file.string()) + " as " + printable(target.string()));
    changed |= prune_index(root_, index, at, limits_);
  }
  if (changed) {
    try {
      write_index(index_file, index, *env_);
    } catch (const std::exception& e) {
      log_window(Level::Warning, "backup: the index " + printable(index_file.string()) + " cannot be written: " +
                                     e.what());
    }
  }
  if (failed) {
    log_window(Level::Warning, "backup: " + printable(file.string()) + " could not be kept: " + failure);
    return std::nullopt;
  }
  return target;
}

void BackupArea::prune() { prune(moment()); }

void BackupArea::prune(BackupMoment at) {
  std::error_code ec;
  if (!lfs::is_directory(root_, ec)) return;
  const fs::path index_file = root_ / kBackupIndexName;
  std::lock_guard lock(area_mutex());
  try {
    bool changed = false;
    Index index = load_index(root_, at, *env_, changed);
    changed |= prune_index(root_, index, at, limits_);
    if (changed) write_index(index_file, index, *env_);
  } catch (const std::exception& e) {
    log_window(Level::Warning, "backup: the backup area " + printable(root_.string()) + " is not pruned: its index " +
                                   printable(index_file.string()) + ": " + e.what());
  }
}

std::vector<BackupCopy> BackupArea::copies() {
  std::lock_guard lock(area_mutex());
  bool changed = false;
  try {
    std::vector<BackupCopy> out = load_index(root_, moment(), *env_, changed).copies;
    std::erase_if(out, [&](const BackupCopy& c) { return copy_gone(root_, c); });
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

BackupArea backup_area(const Settings& settings) {
  Clock* clock = settings.clock;
  std::shared_ptr<RunningTime> running = settings.running_time;
  return BackupArea(settings.workdir / "backup",
                    BackupLimits{std::chrono::hours(24) * settings.backup_max_age_days,
                                 static_cast<std::uintmax_t>(settings.backup_max_mb) * 1024 * 1024},
                    *settings.backup_disk, [clock, running] {
                      return BackupMoment{clock->now(), running ? running->seconds(*clock) : 0,
                                          running ? running->pass() : 0};
                    });
}

}  // namespace zarvo
