// The "_PAL" archive: copies of a PointsAndLines.xml kept in the "_PAL" folder beside it,
// named by the file's local modification time ("%Y-%m-%d_%H-%M-%S" + "_" + name). The scans
// skip every "_PAL" folder, so archived copies are neither uploaded nor mirrored.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace zarvo {

// The name of an archived copy: "%Y-%m-%d_%H-%M-%S" of `modified`, "_", `name`.
std::string archive_name(LocalTime modified, const std::string& name);

// Copies `file` into the "_PAL" folder beside it (made on first use, logging INFO "making new
// dir: " + its path), replacing a copy of the same name only with a complete one, and logs
// INFO "COPY _PAL: " + the file's folder + a separator. Throws std::filesystem::filesystem_error.
void archive_points_and_lines(const std::filesystem::path& file, const std::string& name);

// True when `entry` is the name archive_name() gives a copy of a file named `name`.
bool is_archived_copy_name(const std::string& entry, const std::string& name);

// The archived copies of `file` in the "_PAL" folder beside it, oldest name first: regular
// files only (no link, no unfinished copy). Empty when there is no such folder or it cannot
// be listed.
std::vector<std::filesystem::path> archived_copies(const std::filesystem::path& file);

}  // namespace zarvo
