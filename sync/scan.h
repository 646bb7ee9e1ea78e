// Local paths of the sync engine: the site root, the project folder, path segment lists, the
// two scans of a project folder, and the check of names that come from the cloud.
//
// A path segment list holds [parent of the data root, name of the data root, "current",
// "Baustelle", project, sub-folders..., last], so index 4 is the project and 5... are the
// folders below it; join_segments() gives the absolute path back.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zarvo {

using PathSegments = std::vector<std::string>;

// shared.data_root / "current" / "Baustelle".
std::filesystem::path site_root();
// site_root() / shared.project.
std::filesystem::path project_folder();

// The segment list of `path`: everything above its last four components as the first
// segment, then one segment per component. For a path below the data root this is the
// layout above.
PathSegments segments_of(const std::filesystem::path& path);
// The path that `segments` name (segments joined with the native separator).
std::filesystem::path join_segments(const PathSegments& segments);

// File scan: every file below `rootdir`, top-down (a folder's files before those of its
// sub-folders), entries in the order the file system lists them, as path segment lists.
// A file is left out when the path of the folder holding it contains "_PAL"; the file's own
// name does not count. Symbolic links to folders are listed, not followed.
// Throws std::filesystem::filesystem_error when `rootdir` cannot be listed; a sub-folder that
// cannot be listed is skipped with a WARNING.
std::vector<PathSegments> getFilesLocal(const std::filesystem::path& rootdir);

// Folder scan: `rootdir` first, then every folder below it in the same walk, leaving out
// every folder whose full path contains "_PAL" (and with it everything below). Same errors.
std::vector<PathSegments> getFoldersLocal(const std::filesystem::path& rootdir);

// A name from the cloud may become one component of a local path only when this holds: not
// empty, not "." or "..", no "/", "\" or NUL, and no drive prefix (a letter and ":").
bool is_safe_local_name(const std::string& name);

// True for the names of the agent's own unfinished files: a download's temporary file
// (".name.part-" and up to 16 hexadecimal digits) and a whole-file replacement's (name +
// ".tmp-" and digits). One is left behind only when the process was killed mid-write; the
// scans never list it, so it is never uploaded or taken for a file of the project.
bool is_transfer_temp_name(const std::string& name);

}  // namespace zarvo
