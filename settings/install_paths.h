// Where the agent runs and finds its data files when it is installed.
//
// The working folder holds config.txt, the state files and logs/. A start in a folder that is
// one (it holds a data file, config.txt or logs/: a folder laid out by hand, the build folder,
// one used before) works there as always; any other start works in $XDG_STATE_HOME/zarvo-infrakit (default
// ~/.local/state/zarvo-infrakit), made on the first start. The installed program's data files
// live in <prefix>/share/zarvo-infrakit and its icons in <prefix>/share/icons/hicolor, found
// from the program's own path, so an installation moved as a whole (a scratch root) works too.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zarvo {

// The data files a working folder needs, taken from the installation when missing.
inline const std::vector<std::string> kInstalledDataFiles = {"logo.png", "favicon_new.ico", "AmazonRootCA1.pem"};

// True when `folder` already is a working folder.
bool is_working_folder(const std::filesystem::path& folder);

// $XDG_STATE_HOME when it is an absolute path, else $HOME/.local/state; nothing without either.
std::optional<std::filesystem::path> state_home();

// The working folder for a start in `current`: `current` when it is one, else
// `state_home` / "zarvo-infrakit". Nothing when neither works.
std::optional<std::filesystem::path> choose_workdir(const std::filesystem::path& current,
                                                    const std::optional<std::filesystem::path>& state_home);

// <prefix>/share/zarvo-infrakit and <prefix>/share/icons/hicolor of the running program, for
// a program in <prefix>/bin; empty when that folder does not exist (a program in a build folder).
std::filesystem::path installed_share_dir();
std::filesystem::path installed_icon_dir();
// The same for a program at `program`.
std::filesystem::path share_dir_of(const std::filesystem::path& program);
std::filesystem::path icon_dir_of(const std::filesystem::path& program);

// Makes `workdir` (owner only) when missing and links each of kInstalledDataFiles that it
// lacks, or holds only as a broken link, to the file in `share_dir`. A file of its own in the
// working folder is kept as it is. Returns one text per file that could not be linked; throws
// std::system_error when the folder cannot be made.
std::vector<std::string> prepare_workdir(const std::filesystem::path& workdir, const std::filesystem::path& share_dir);

}  // namespace zarvo
