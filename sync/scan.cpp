#include "sync/scan.h"

#include <cctype>
#include <string_view>
#include <system_error>

#include "platform/temp_name.h"
#include "shell/shared.h"
#include "ui/logger.h"

namespace zarvo {

namespace fs = std::filesystem;

fs::path site_root() { return shared.data_root / "current" / "Baustelle"; }

fs::path project_folder() { return site_root() / shared.project; }

PathSegments segments_of(const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& c : path) parts.push_back(c.string());
  // A trailing separator yields an empty last component; it names no folder.
  if (!parts.empty() && parts.back().empty()) parts.pop_back();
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

bool holds_pal(const fs::path& p) { return p.string().find(kPal) != std::string::npos; }

// One level of the walk: the entries of `dir` split into files and folders, in listing order.
// Folders are entries that are directories and not symbolic links (a link is listed as a
// file would be by the walk, and never followed).
struct Entries {
  std::vector<fs::path> files;
  std::vector<fs::path> folders;
};

Entries list_level(const fs::path& dir, bool top) {
  Entries out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (top) throw fs::filesystem_error("cannot list folder", dir, ec);
    log_window(Level::Warning, "cannot list folder " + dir.string() + ": " + ec.message());
    return out;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    const bool link = it->is_symlink(e2);
    const bool folder = !link && it->is_directory(e2);
    if (!folder && is_transfer_temp_name(it->path().filename().string())) {
      log_window(Level::Debug, "left out of the scan, an unfinished file of an earlier run: " + it->path().string());
      continue;
    }
    (folder ? out.folders : out.files).push_back(it->path());
  }
  if (ec) {
    if (top) throw fs::filesystem_error("cannot list folder", dir, ec);
    log_window(Level::Warning, "cannot list folder " + dir.string() + ": " + ec.message());
  }
  return out;
}

// Pre-order walk. Every path below a "_PAL" folder contains "_PAL" as well, so the walk
// does not descend into one; `rootdir` itself is always listed, so a missing root fails.
template <typename Visit>
void walk(const fs::path& dir, bool top, Visit&& visit) {
  if (!top && holds_pal(dir)) return;
  Entries level = list_level(dir, top);
  if (holds_pal(dir)) return;
  visit(dir, level);
  for (const auto& sub : level.folders) walk(sub, false, visit);
}

}  // namespace

std::vector<PathSegments> getFilesLocal(const fs::path& rootdir) {
  std::vector<PathSegments> out;
  const PathSegments root = segments_of(rootdir);
  walk(rootdir, true, [&](const fs::path& dir, const Entries& level) {
    // Segments below the root come from the relative path, so the root's split is kept.
    PathSegments base = root;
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

std::vector<PathSegments> getFoldersLocal(const fs::path& rootdir) {
  std::vector<PathSegments> out;
  const PathSegments root = segments_of(rootdir);
  walk(rootdir, true, [&](const fs::path& dir, const Entries&) {
    PathSegments s = root;
    for (const auto& c : dir.lexically_relative(rootdir))
      if (c != ".") s.push_back(c.string());
    out.push_back(std::move(s));
  });
  return out;
}

namespace {

bool all_of_class(std::string_view text, std::size_t max, int (*is)(int)) {
  if (text.empty() || text.size() > max) return false;
  for (unsigned char c : text)
    if (!is(c)) return false;
  return true;
}

int is_lower_hex(int c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); }

}  // namespace

bool is_transfer_temp_name(const std::string& name) {
  if (is_agent_temp_name(name)) return true;  // a download's unfinished file
  const std::string_view n = name;
  if (auto at = n.rfind(".part-"); at != std::string_view::npos && n.size() > 1 && n[0] == '.' && at > 1 &&
                                   all_of_class(n.substr(at + 6), 16, is_lower_hex))
    return true;
  if (auto at = n.rfind(".tmp-"); at != std::string_view::npos && at > 0 &&
                                  all_of_class(n.substr(at + 5), 20, [](int c) { return std::isdigit(c); }))
    return true;
  return false;
}

bool is_safe_local_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of(std::string("/\\\0", 3)) != std::string::npos) return false;
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  return true;
}

}  // namespace zarvo
