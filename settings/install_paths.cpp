/*
 * Finds the agent's working folder and its installed data, and makes the working folder ready. The
 * choice of a folder only names a path; preparing it creates the folder when needed and links
 * missing data files into it. The installed folders are found relative to the program's own path.
 */
#include "settings/install_paths.h"

#include <cstdlib>
#include <system_error>

#include "platform/process_signals.h"

#ifndef ZARVO_BIN_TO_DATA
// Leads from the program's folder to the data folder unless the build defines another way:
// /usr/bin/x gives /usr/bin/../share, normalised to /usr/share.
#define ZARVO_BIN_TO_DATA "../share"
#endif

namespace zarvo {

namespace fs = std::filesystem;

bool is_working_folder(const fs::path& folder) {
  std::error_code ec;
  // One of these names is enough. With the error_code form, a failed lookup counts as absent
  // instead of throwing.
  for (const char* name : {"logo.png", "favicon_new.ico", "AmazonRootCA1.pem", "config.txt", "logs"})
    if (fs::exists(folder / name, ec)) return true;
  return false;
}

std::optional<fs::path> state_home() {
  // An empty or relative value is passed over and HOME is tried next.
  if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x && fs::path(x).is_absolute()) return fs::path(x);
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / ".local" / "state";
  return std::nullopt;
}

std::optional<fs::path> choose_workdir(const fs::path& current, const std::optional<fs::path>& state) {
  if (!current.empty() && is_working_folder(current)) return current;
  if (!state) return std::nullopt;
  return *state / "zarvo-infrakit";
}

fs::path share_dir_of(const fs::path& program) {
  if (program.empty()) return {};
  const fs::path dir = (program.parent_path() / ZARVO_BIN_TO_DATA / "zarvo-infrakit").lexically_normal();
  std::error_code ec;
  return fs::is_directory(dir, ec) ? dir : fs::path();
}

fs::path icon_dir_of(const fs::path& program) {
  if (program.empty()) return {};
  const fs::path dir = (program.parent_path() / ZARVO_BIN_TO_DATA / "icons" / "hicolor").lexically_normal();
  std::error_code ec;
  return fs::is_directory(dir, ec) ? dir : fs::path();
}

fs::path installed_share_dir() { return share_dir_of(executable_path()); }
fs::path installed_icon_dir() { return icon_dir_of(executable_path()); }

std::vector<std::string> prepare_workdir(const fs::path& workdir, const fs::path& share_dir) {
  std::error_code ec;
  if (!fs::is_directory(workdir, ec)) {
    fs::create_directories(workdir, ec);
    if (ec) throw std::system_error(ec, "cannot make the working folder " + workdir.string());
    // Owner-only access is set just on a folder made here; an existing one keeps its mode.
    fs::permissions(workdir, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  std::vector<std::string> problems;
  if (share_dir.empty()) return problems;
  for (const std::string& name : kInstalledDataFiles) {
    const fs::path here = workdir / name, installed = share_dir / name;
    if (fs::exists(here, ec)) continue;  // a file of its own, or a link that works
    if (!fs::exists(installed, ec)) continue;
    // create_symlink() fails when the name is taken, so the dead link has to go first.
    if (fs::is_symlink(fs::symlink_status(here, ec))) fs::remove(here, ec);  // a broken link
    fs::create_symlink(installed, here, ec);
    // A failed link is noted and the loop goes on with the other files.
    if (ec) problems.push_back("cannot link " + here.string() + " to " + installed.string() + ": " + ec.message());
  }
  return problems;
}

}  // namespace zarvo
