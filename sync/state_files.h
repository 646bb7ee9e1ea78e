// The sync engine's state files in the working folder, as JSON:
//   local_files      [["seg", ...], ...]                  path segment lists, in order
//   infrakit_folders [{folder record}, ...]                records exactly as listed
//   infrakit_files   [{"document": {record}, "project": "name"}, ...]
// Every write replaces the whole file through a temporary file in the same folder (flushed,
// then renamed), so a reader never sees half a file; a file that already holds exactly the
// bytes to be written is left untouched. Every read takes the whole file and
// throws StateFileError when it is missing, unreadable or not of the shape above; the
// message names the file and the fault.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "client/getProject.h"
#include "sync/scan.h"

namespace zarvo {

class StateFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// shared.workdir / name.
std::filesystem::path state_file(const char* name);
inline constexpr const char* kLocalFiles = "local_files";
inline constexpr const char* kInfrakitFolders = "infrakit_folders";
inline constexpr const char* kInfrakitFiles = "infrakit_files";

std::vector<PathSegments> read_local_files(const std::filesystem::path& path);
void write_local_files(const std::filesystem::path& path, const std::vector<PathSegments>& list);

Folders read_infrakit_folders(const std::filesystem::path& path);
void write_infrakit_folders(const std::filesystem::path& path, const Folders& listing);

std::vector<DocumentEntry> read_infrakit_files(const std::filesystem::path& path);
void write_infrakit_files(const std::filesystem::path& path, const std::vector<DocumentEntry>& entries);

}  // namespace zarvo
