#include "sync/scan.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>

#include "client/download.h"
#include "client/getProject.h"
#include "platform/fs.h"
#include "platform/long_fs.h"
#include "platform/long_path.h"
#include "platform/temp_name.h"
#include "log/logger.h"

namespace zarvo {

namespace fs = std::filesystem;

fs::path site_root(const fs::path& data_root) { return data_root / "current" / "Baustelle"; }

fs::path project_folder(const fs::path& data_root, const std::string& project) {
  return site_root(data_root) / project;
}

// The split counts from the end. "/home/u/data/current/Baustelle/P1" has seven components counting
// "/", so the first three join to "/home/u" and P1 lands at index 4. One folder deeper, "data"
// would slip into the head and the indexes would shift; that is why the scans split only their
// root and append the rest.
PathSegments segments_of(const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& c : path) parts.push_back(c.string());
  // A trailing separator yields an empty last component; it names no folder.
  if (!parts.empty() && parts.back().empty()) parts.pop_back();
  // Five components already have the wanted shape, and with fewer than four, end() - 4 below would
  // point before the beginning.
  if (parts.size() <= 5) return parts;
  fs::path head;
  for (std::size_t i = 0; i + 4 < parts.size(); ++i) head /= parts[i];
  PathSegments out{head.string()};
  out.insert(out.end(), parts.end() - 4, parts.end());
  return out;
}

fs::path join_segments(const PathSegments& segments) {
  fs::path p;
  for (const auto& s : segments) p /= s;
  return p;
}

namespace {

constexpr const char* kPal = "_PAL";

// A substring test on the whole path: a folder named "old_PAL2" counts too, and so does a "_PAL"
// anywhere above the root.
bool holds_pal(const fs::path& p) { return p.string().find(kPal) != std::string::npos; }

// One level of the walk: the entries of `dir` split into files and folders, in listing order.
// Symbolic links are in neither list: what a link names may lie outside the data root, so
// it is never read, listed or followed.
struct Entries {
  std::vector<fs::path> files;
  std::vector<fs::path> folders;
};

Entries list_level(const fs::path& dir, bool top, PassWarnings* warnings) {
  Entries out;
  std::error_code ec;
  const std::vector<FolderEntry> entries = list_folder(dir, ec);
  for (const auto& entry : entries) {
    if (entry.kind == FolderEntry::Kind::link) {
      warn_once(warnings, "link " + entry.path.string(),
                "symbolic link " + printable(entry.path.string()) + " is not followed: left out");
      continue;
    }
    const bool folder = entry.kind == FolderEntry::Kind::folder;
    if (!folder && is_agent_temp_name(entry.path.filename().string())) {
      log_window(Level::Debug,
                 "left out of the scan, an unfinished file of an earlier run: " + printable(entry.path.string()));
      continue;
    }
    if (!folder && is_agent_aside_name(entry.path.filename().string())) continue;  // warned about at start
    if (path_too_long(entry.path)) {
      warn_once(warnings, "long " + entry.path.string(),
                std::string(folder ? "folder " : "file ") + printable(entry.path.string(), kLocalPathMax) + " is left out: its path is longer than the file system takes (" +
                    std::to_string(entry.path.native().size()) + ")");
      continue;
    }
    (folder ? out.folders : out.files).push_back(entry.path);
  }
  if (ec) {
    if (top) throw fs::filesystem_error("cannot list folder", dir, ec);
    log_window(Level::Warning, "cannot list folder " + printable(dir.string()) + ": " + ec.message());
  }
  return out;
}

// Pre-order walk. Every path below a "_PAL" folder contains "_PAL" as well, so the walk
// does not descend into one; `rootdir` itself is always listed, so a missing root fails.
template <typename Visit>
void walk(const fs::path& dir, bool top, PassWarnings* warnings, Visit&& visit) {
  // Returning before the listing also avoids warnings about folders inside "_PAL". The same test
  // after the listing can only be met by the root.
  if (!top && holds_pal(dir)) return;
  Entries level = list_level(dir, top, warnings);
  if (holds_pal(dir)) return;
  visit(dir, level);
  for (const auto& sub : level.folders) walk(sub, false, warnings, visit);
}

}  // namespace

std::vector<PathSegments> getFilesLocal(const fs::path& rootdir, PassWarnings* warnings) {
  std::vector<PathSegments> out;
  const PathSegments root = segments_of(rootdir);
  walk(rootdir, true, warnings, [&](const fs::path& dir, const Entries& level) {
    // Segments below the root come from the relative path, so the root's split is kept.
    PathSegments base = root;
    // For the root itself the relative path is ".", which is skipped. For root/A/B it is "A/B",
    // giving the root's segments followed by "A" and "B".
    for (const auto& c : dir.lexically_relative(rootdir))
      if (c != ".") base.push_back(c.string());
    for (const auto& f : level.files) {
      PathSegments s = base;
      s.push_back(f.filename().string());
      out.push_back(std::move(s));
    }
  });
  return out;
}

// A sub-folder that cannot be listed still appears in the result, because walk() calls the visitor
// with empty entries after the warning; only what lies below it is absent.
std::vector<PathSegments> getFoldersLocal(const fs::path& rootdir, PassWarnings* warnings) {
  std::vector<PathSegments> out;
  const PathSegments root = segments_of(rootdir);
  walk(rootdir, true, warnings, [&](const fs::path& dir, const Entries&) {
    PathSegments s = root;
    for (const auto& c : dir.lexically_relative(rootdir))
      if (c != ".") s.push_back(c.string());
    out.push_back(std::move(s));
  });
  return out;
}

bool is_safe_local_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the search set; without it the string would end before
  // the NUL.
  if (name.find_first_of(std::string("/\\\0", 3)) != std::string::npos) return false;
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  return true;
}

std::string nfc_name(const std::string& text) {
  for (const unsigned char c : text)
    if (c >= 0x80) return unicode_nfc(text);
  return text;
}

std::string spelling_in(const fs::path& folder, const std::string& name) {
  // Plain ASCII has one form only.
  if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return name;
  std::error_code ec;
  if (lfs::exists(lfs::symlink_status(folder / name, ec))) return name;
  const std::string wanted = nfc_name(name);
  for (const FolderEntry& e : list_folder(folder, ec)) {
    const std::string entry = e.path.filename().string();
    if (entry != name && nfc_name(entry) == wanted) return entry;
  }
  return name;
}

fs::path as_spelt(const fs::path& base, const fs::path& path) {
  const fs::path rel = path.lexically_relative(base);
  if (rel.empty() || *rel.begin() == "..") return path;
  fs::path out = base;
  for (const auto& part : rel) {
    if (part == ".") continue;
    out /= spelling_in(out, part.string());
  }
  return out;
}

// The limit counts bytes, not characters: 128 two-byte letters make 256 bytes and are refused.
bool is_usable_local_name(const std::string& name) { return is_safe_local_name(name) && name.size() <= kMaxNameBytes; }

bool inside_data_root_without_links(const fs::path& data_root, const fs::path& path) {
  const fs::path root = data_root.lexically_normal();
  const fs::path rel = path.lexically_normal().lexically_relative(root);
  if (rel.empty() || rel == "." || *rel.begin() == "..") return false;
  fs::path at = root;
  for (const auto& part : rel) {
    at /= part;
    std::error_code ec;
    const fs::file_status st = lfs::symlink_status(at, ec);
    if (lfs::is_symlink(st)) return false;
    if (ec || !lfs::exists(st)) return true;  // nothing further down can be a link
  }
  return true;
}

void remove_agent_leftovers(const std::vector<fs::path>& roots, double partial_max_age_days) {
  for (const auto& root : roots) {
    std::error_code ec;
    if (!lfs::is_directory(lfs::symlink_status(root, ec))) continue;
    // The listing does not descend through links to folders.
    std::vector<UnlistedFolder> unlisted;
    const std::vector<FolderEntry> entries = list_tree(root, ec, &unlisted);
    std::vector<fs::path> removed_folders;
    for (const auto& entry : entries) {
      const fs::path& p = entry.path;
      if (entry.kind == FolderEntry::Kind::file && is_agent_aside_name(p.filename().string())) {
        // A file of the user's that a killed run had moved out of the way: never removed.
        log_window(Level::Warning, "a file that an earlier run set aside and could not put back is kept as " +
                                       printable(p.string()) + ": look at it and give it its name again");
        continue;
      }
      if (!is_agent_temp_name(p.filename().string())) continue;
      const bool inside_removed = std::any_of(removed_folders.begin(), removed_folders.end(), [&](const fs::path& f) {
        const fs::path r = p.lexically_relative(f);
        return !r.empty() && *r.begin() != "..";
      });
      if (inside_removed) continue;  // in a folder taken away already
      std::error_code sec;
      if (entry.kind == FolderEntry::Kind::folder) {
        // Only a folder directly in a root: one the agent downloads into to compare a copy,
        // left by a killed run.
        if (p.parent_path() != root) continue;
        if (remove_tree(p, sec) && !sec) {
          removed_folders.push_back(p);
          log_window(Level::Info, "removed an unfinished file of an earlier run: " + printable(p.string()));
        } else if (sec) {
          log_window(Level::Warning,
                     "cannot remove the unfinished file " + printable(p.string()) + " of an earlier run: " + sec.message());
        }
        continue;
      }
      if (entry.kind != FolderEntry::Kind::file) continue;
      if (is_resumable_partial(p, partial_max_age_days)) continue;  // a cut download that its next attempt continues
      if (remove_tree(p, sec))
        log_window(Level::Info, "removed an unfinished file of an earlier run: " + printable(p.string()));
      else if (sec)
        log_window(Level::Warning,
                   "cannot remove the unfinished file " + printable(p.string()) + " of an earlier run: " + sec.message());
    }
    if (!ec && !unlisted.empty()) ec = unlisted.front().second;
    if (ec)
      log_window(Level::Warning, "cannot look for unfinished files below " + printable(root.string()) + ": " +
                                     ec.message());
  }
}

void PassWarnings::warn(const std::string& key, const std::string& text, CallSite where) {
  bool first;
  {
    std::lock_guard lock(mutex_);
    first = keys_.insert(key).second;
  }
  if (first) log_window(Level::Warning, text, where);
}

void warn_once(PassWarnings* warnings, const std::string& key, const std::string& text, CallSite where) {
  if (warnings)
    warnings->warn(key, text, where);
  else
    log_window(Level::Warning, text, where);
}

}  // namespace zarvo
